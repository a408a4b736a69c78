/*
 * Wraps the key-value collections of the qx library, whose methods answer with a bool, in
 * functions that answer with an HRESULT. A refused read becomes kNotFound and a refused write
 * E_OUTOFMEMORY. Object reads pass through GetObjectAs and creations through StoreCreated, and
 * both replace what the out-parameter held even when they fail. The copy functions walk the source
 * by index and move each value with the getter and setter of its stored type.
 */
#include "ZUL_ProductUtils.h"

#include "ZUL_VelPtr.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <memory>
#include <new>
#include <string>

OSTRA_TRACE_FILE(0x9b27e4c0, 0x4f63, 0x4a1d, 0x8c, 0x52, 0x0e, 0x71, 0xb3, 0x9d, 0x26, 0xa8)

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The object under the key as the asked interface, stored in `out` after what it held is released; an object
// without the interface counts as absent. Every answer leaves `out` holding the new reference or null, so that no
// caller mistakes an object of an earlier read for this one's.
template <class T>
HRESULT GetObjectAs(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& iid, T** out) {
  if (!out) return E_POINTER;
  CVelPtr<T> wanted;
  HRESULT hr = E_POINTER;
  if (c) {
    CVelPtr<IVelUnknown> object;
    // The result of QueryInterface can be dropped because wanted stays null without the interface.
    // The one test below then covers a missing key, a null object and a wrong interface alike.
    if (c->GetObjectValue(key, object.Receive()) && object) object->QueryInterface(iid, wanted.ReceiveVoid());
    hr = wanted ? S_OK : kNotFound;
  }
  wanted.MoveTo(out);
  return hr;
}

// A new library object for an out-parameter: what it held is released first.
template <class T>
HRESULT StoreCreated(T* created, T** out, const wchar_t* what) {
  // Adopt takes over the reference that came with the creation. The move runs before the null
  // check so that a failed creation also clears the out-parameter; after it, created serves only
  // as a flag.
  CVelPtr<T>::Adopt(created).MoveTo(out);
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !created, L"no %ls", what);
  return S_OK;
}

}  // namespace

HRESULT GetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool* value) {
  // Without a collection the value is not written, so a caller that ignores the result must have
  // initialised it.
  if (!c) return E_POINTER;
  return c->GetBool(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t* value) {
  if (!c) return E_POINTER;
  return c->GetUInt32(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t* value) {
  if (!c) return E_POINTER;
  return c->GetUInt64(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, _VELGUID* value) {
  RETURN_HR_IF_MSG(E_POINTER, !c, L"no collection for the id under key %u", key);
  if (!c->GetGuid(key, value)) {
    TRACE_VERBOSE(L"no id under key %u", key);
    return kNotFound;
  }
  return S_OK;
}

HRESULT GetCollectionId(qx::IKeyValueCollection* c, _VELGUID* id) {
  // Read into a local first, so that the caller's id changes only on success.
  _VELGUID value;
  HRESULT hr = GetCollectionGuid(c, 0, &value);
  if (SUCCEEDED(hr)) *id = value;
  return hr;
}

HRESULT GetCollectionObject(qx::IKeyValueCollection* c, uint32_t key, qx::IStringObject** out) {
  return GetObjectAs(c, key, qx::IID_IStringObject, out);
}

HRESULT GetCollectionList(qx::IKeyValueCollection* c, uint32_t key, qx::IValueList** out) {
  // Runs before the check for a null collection because it also clears the out-parameter in that
  // case; the macro below then returns the E_POINTER it answered.
  HRESULT hr = GetObjectAs(c, key, qx::IID_IValueList, out);
  RETURN_HR_IF_MSG(hr, !c, L"no collection for the list under key %u", key);
  if (FAILED(hr)) TRACE_VERBOSE(L"no list under key %u", key);
  return hr;
}

HRESULT GetNestedCollection(qx::IKeyValueCollection* c, qx::IKeyValueCollection** out) {
  HRESULT hr = GetObjectAs(c, 0, qx::IID_IKeyValueCollection, out);
  RETURN_HR_IF_MSG(hr, !c, L"no collection for the nested collection");
  if (FAILED(hr)) TRACE_VERBOSE(L"no nested collection under key 0");
  return hr;
}

HRESULT SetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool value) {
  if (!c) return E_POINTER;
  // SetBool gives no reason for a refusal, so every refusal is reported as E_OUTOFMEMORY.
  return c->SetBool(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t value) {
  if (!c) return E_POINTER;
  return c->SetUInt32(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t value) {
  if (!c) return E_POINTER;
  return c->SetUInt64(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& value) {
  RETURN_HR_IF_MSG(E_POINTER, !c, L"no collection for the id under key %u", key);
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !c->SetGuid(key, value), L"id under key %u refused", key);
  return S_OK;
}

HRESULT SetCollectionStringObject(qx::IKeyValueCollection* c, uint32_t key, const wchar_t* text) {
  // A missing collection answers E_INVALIDARG here and E_POINTER in the other setters, which
  // matters to a caller that compares codes.
  RETURN_HR_IF_MSG(E_INVALIDARG, !c, L"no collection for the text under key %u", key);
  // This reference ends with the function, whether or not the collection accepted the object.
  auto object = CVelPtr<qx::IStringObject>::Adopt(qx::CreateStringObject(text));
  if (!object) return E_OUTOFMEMORY;
  return c->SetObjectValue(key, object.Get()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT NewKeyValueCollection(qx::IKeyValueCollection** out) {
  return StoreCreated(qx::CreateKeyValueCollection(), out, L"collection");
}

HRESULT NewObjectList(qx::IValueList** out) { return StoreCreated(qx::CreateValueList(), out, L"list"); }

HRESULT NewStringItem(qx::ITextItem** out, const wchar_t* text) {
  HRESULT hr = StoreCreated(qx::CreateTextItem(), out, L"text item");
  if (FAILED(hr)) return hr;
  // On this failure the out-parameter already holds the new item, and the caller still has to
  // release it.
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !(*out)->SetText(text), L"text item refused its text");
  return S_OK;
}

void CopyKeyValueCollection(qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source) {
  if (!destination || !source) {
    TRACE_ERROR(L"copy without a collection");
    return;
  }
  // Keeps the source alive through the loop, even if a write into the destination releases the
  // object that held it.
  CVelPtr<qx::IKeyValueCollection> held(source);
  uint32_t count = source->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    // An index without a key is skipped and the loop goes on. Nothing clears the destination, so
    // keys that the source lacks keep their values there.
    if (source->GetKeyAt(i, &key)) CopyKeyValueEntry(key, destination, source);
  }
}

void CopyKeyValueEntry(uint32_t key, qx::IKeyValueCollection* d, qx::IKeyValueCollection* s) {
  if (!d || !s) {
    TRACE_ERROR(L"copy of key %u without a collection", key);
    return;
  }
  CVelPtr<qx::IKeyValueCollection> heldDestination(d), heldSource(s);
  // Selects the getter and setter pair, so that the copy keeps the stored type; the size matters
  // only to the buffer case.
  uint32_t type = s->GetValueType(key);
  uint32_t size = s->GetValueSize(key);
  // A value that cannot be read is written as initialised: zero, empty text, null object.
  switch (type) {
    case qx::kTypeBool: { bool v = false; s->GetBool(key, &v); d->SetBool(key, v); break; }
    case qx::kTypeInt8: { int8_t v = 0; s->GetInt8(key, &v); d->SetInt8(key, v); break; }
    case qx::kTypeUInt8: { uint8_t v = 0; s->GetUInt8(key, &v); d->SetUInt8(key, v); break; }
    case qx::kTypeInt16: { int16_t v = 0; s->GetInt16(key, &v); d->SetInt16(key, v); break; }
    case qx::kTypeUInt16: { uint16_t v = 0; s->GetUInt16(key, &v); d->SetUInt16(key, v); break; }
    case qx::kTypeInt32: { int32_t v = 0; s->GetInt32(key, &v); d->SetInt32(key, v); break; }
    case qx::kTypeUInt32: { uint32_t v = 0; s->GetUInt32(key, &v); d->SetUInt32(key, v); break; }
    case qx::kTypeInt64: { int64_t v = 0; s->GetInt64(key, &v); d->SetInt64(key, v); break; }
    case qx::kTypeUInt64: { uint64_t v = 0; s->GetUInt64(key, &v); d->SetUInt64(key, v); break; }
    case qx::kTypeDouble: { double v = 0; s->GetDouble(key, &v); d->SetDouble(key, v); break; }
    case qx::kTypeGuid: { _VELGUID v = {}; s->GetGuid(key, &v); d->SetGuid(key, v); break; }
    case qx::kTypeBytes16: { qx::Bytes16 v = {}; s->GetBytes16(key, &v); d->SetBytes16(key, v); break; }
    case qx::kTypeBytes16b: { qx::Bytes16 v = {}; s->GetBytes16b(key, &v); d->SetBytes16b(key, v); break; }
    case qx::kTypeNarrowText: {
      std::string v;
      qx::GetCollectionNarrowString(s, key, v);
      d->SetNarrowText(key, v.c_str());
      break;
    }
    case qx::kTypeWideText: {
      std::wstring v;
      qx::GetCollectionString(s, key, v);
      d->SetWideText(key, v.c_str());
      break;
    }
    case qx::kTypeBuffer: {
      // A value too large for any buffer here is left out rather than written short.
      std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]());
      // Null only when the allocation failed: a size of 0 still asks for one byte, so an empty
      // value passes this test and is written with length 0.
      if (!buffer) {
        TRACE_ERROR(L"no buffer of %u bytes for key %u", size, key);
        break;
      }
      s->GetBuffer(key, buffer.get(), size);
      d->SetBuffer(key, buffer.get(), size);
      break;
    }
    case qx::kTypeObject: {
      CVelPtr<IVelUnknown> v;
      // Passes on the same object pointer; a nested collection is not copied entry by entry.
      s->GetObjectValue(key, v.Receive());
      d->SetObjectValue(key, v.Get());
      break;
    }
    default:
      // The function returns nothing, so a skipped key shows only in the trace.
      TRACE_ERROR(L"key %u has no value that can be copied (type %u)", key, type);
      break;
  }
}

// Searches the values, not the keys under which they are stored. With the entries 0 = 7 and 1 =
// 12, asking for 12 gives true and asking for 1 gives false. A list without the key-value
// interface answers false, as if it were empty.
bool CollectionContainsU32(qx::IValueList* list, uint32_t key) {
  if (!list) return false;
  CVelPtr<qx::IKeyValueCollection> c;
  if (VelFailed(list->QueryInterface(qx::IID_IKeyValueCollection, c.ReceiveVoid())) || !c) return false;
  uint32_t count = c->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entryKey = 0, value = 0;
    if (c->GetKeyAt(i, &entryKey) && c->GetUInt32(entryKey, &value) && value == key) return true;
  }
  return false;
}
