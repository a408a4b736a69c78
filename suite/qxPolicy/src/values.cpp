/*
 * Copies typed key/value collections entry by entry, so that each CValues has a collection of its
 * own. Assignment and copy construction both go through Merge, which lists the keys of a
 * collection, copies each entry by its type into a new collection, and replaces the old one only
 * when every copy has succeeded.
 */
#include "values.h"

#include <string>
#include <vector>

namespace qxpolicy {
namespace {

using suite::Ref;

// Positions whose key cannot be read are left out, so they do not make a merge fail.
std::vector<uint32_t> KeysOf(qx::IKeyValueCollection* c) {
  std::vector<uint32_t> keys;
  for (uint32_t i = 0, n = c->GetCount(); i < n; ++i) {
    uint32_t key;
    if (c->GetKeyAt(i, &key)) keys.push_back(key);
  }
  return keys;
}

// The getter and setter come as member pointers of one type; when the read fails, nothing is
// written.
template <class T, class Get, class Set>
bool CopyAs(qx::IKeyValueCollection* to, qx::IKeyValueCollection* from, uint32_t key, Get get, Set set) {
  T value{};
  return (from->*get)(key, &value) && (to->*set)(key, value);
}

bool CopyEntry(qx::IKeyValueCollection* to, qx::IKeyValueCollection* from, uint32_t key) {
  using C = qx::IKeyValueCollection;
  switch (from->GetValueType(key)) {
    case qx::kTypeBool: return CopyAs<bool>(to, from, key, &C::GetBool, &C::SetBool);
    case qx::kTypeInt8: return CopyAs<int8_t>(to, from, key, &C::GetInt8, &C::SetInt8);
    case qx::kTypeUInt8: return CopyAs<uint8_t>(to, from, key, &C::GetUInt8, &C::SetUInt8);
    case qx::kTypeInt16: return CopyAs<int16_t>(to, from, key, &C::GetInt16, &C::SetInt16);
    case qx::kTypeUInt16: return CopyAs<uint16_t>(to, from, key, &C::GetUInt16, &C::SetUInt16);
    case qx::kTypeInt32: return CopyAs<int32_t>(to, from, key, &C::GetInt32, &C::SetInt32);
    case qx::kTypeUInt32: return CopyAs<uint32_t>(to, from, key, &C::GetUInt32, &C::SetUInt32);
    case qx::kTypeInt64: return CopyAs<int64_t>(to, from, key, &C::GetInt64, &C::SetInt64);
    case qx::kTypeUInt64: return CopyAs<uint64_t>(to, from, key, &C::GetUInt64, &C::SetUInt64);
    case qx::kTypeDouble: return CopyAs<double>(to, from, key, &C::GetDouble, &C::SetDouble);
    case qx::kTypeGuid: return CopyAs<_VELGUID>(to, from, key, &C::GetGuid, &C::SetGuid);
    case qx::kTypeBytes16: return CopyAs<qx::Bytes16>(to, from, key, &C::GetBytes16, &C::SetBytes16);
    // Same C++ type as the case above, but the entry keeps its own type tag only through its own
    // pair of accessors.
    case qx::kTypeBytes16b: return CopyAs<qx::Bytes16>(to, from, key, &C::GetBytes16b, &C::SetBytes16b);
    case qx::kTypeNarrowText: {
      std::string text;
      return qx::GetCollectionNarrowString(from, key, text) && qx::SetCollectionNarrowString(to, key, text);
    }
    case qx::kTypeWideText: {
      std::wstring text;
      return qx::GetCollectionString(from, key, text) && qx::SetCollectionString(to, key, text);
    }
    case qx::kTypeBuffer: {
      std::vector<uint8_t> bytes(from->GetValueSize(key));
      return from->GetBuffer(key, bytes.data(), static_cast<uint32_t>(bytes.size())) &&
             to->SetBuffer(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case qx::kTypeObject: {
      // Only the reference is carried over: both collections then name the same object.
      Ref<IVelUnknown> object;
      return from->GetObjectValue(key, object.Out()) && to->SetObjectValue(key, object.Get());
    }
    default:
      // An unknown type counts as a failure, which makes Merge give up the whole merge.
      return false;
  }
}

}  // namespace

CValues& CValues::operator=(const CValues& other) {
  if (this != &other) {
    // Merge keeps the keys already there, so they must go first: {1, 2} assigned from {2, 3} would
    // otherwise end as {1, 2, 3}. The self-check above keeps this from emptying the source.
    if (m_values) m_values->Clear();
    Merge(other.Get());
  }
  return *this;
}

// A null source succeeds and changes nothing. Own entries are written first and those of the
// source second, so for a shared key the source has the last write.
bool CValues::Merge(qx::IKeyValueCollection* from) {
  if (!from) return true;
  auto merged = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  if (!merged) return false;
  bool ok = true;
  if (m_values)
    for (uint32_t key : KeysOf(m_values.Get())) ok = ok && CopyEntry(merged.Get(), m_values.Get(), key);
  // After the first failure, ok stays false and no further entry is copied; m_values still holds
  // the old collection.
  for (uint32_t key : KeysOf(from)) ok = ok && CopyEntry(merged.Get(), from, key);
  if (ok) m_values = std::move(merged);
  return ok;
}

}  // namespace qxpolicy
