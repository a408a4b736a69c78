// Serializer and parser of the IPC frames; see Wire.h for the layout.
#include "Wire.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qxipc {
namespace {

using qx::IKeyValueCollection;

// Turns a command or a result, with an optional key-value collection, into one frame and back.
// Encoding appends to a bounded buffer through Writer, going from EncodeFrame through
// EncodeEntries and EncodeValue to EncodeObject; decoding mirrors this with Reader, from
// DecodeFrame through DecodeCollection and DecodeValue to DecodeObject. Nested objects make both
// sides recursive, so both limit the depth and the number of values per frame. An entry's type
// byte is the collection's own type number, so the two type switches must agree on the bytes of
// each type.
enum ObjectKind : uint8_t { kObjectNull = 0, kObjectString = 1, kObjectCollection = 2, kObjectList = 3, kObjectTextItem = 4 };

// Overflow is sticky: the first write that does not fit is dropped whole and so is each later one.
// Callers can therefore write several fields and test Overflow once, but must not send the buffer
// when it is set.
class Writer {
 public:
  // Clearing lets a caller reuse a buffer and puts the header at offset 0, where EncodeFrame later
  // patches it.
  explicit Writer(Bytes& out) : m_out(out) { m_out.clear(); }
  void Put(const void* data, size_t size) {
    if (m_overflow) return;
    if (m_out.size() + size > QXIPC_MAX_FRAME) {
      m_overflow = true;
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), p, p + size);
  }
  template <class V>
  void Put(const V& value) {
    // Copies the value's memory as it is, so its type decides how many bytes travel. That is why
    // callers cast a type or a flag to uint8_t first: an uncast uint32_t would write four bytes
    // where the decoder takes one.
    Put(&value, sizeof value);
  }
  bool Overflow() const { return m_overflow; }
  // Counts one value against the frame's limit.
  bool CountValue() { return ++m_values <= kMaxValues; }
  size_t Size() const { return m_out.size(); }
  Bytes& Out() { return m_out; }

 private:
  Bytes& m_out;
  bool m_overflow = false;
  uint32_t m_values = 0;
};

// A cursor over memory it does not own, which must outlive it. A Take that asks for more than is
// left returns false, moves nothing and leaves the output untouched.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}
  bool Take(void* out, size_t size) {
    if (size > m_left) return false;
    memcpy(out, m_p, size);
    m_p += size;
    m_left -= size;
    return true;
  }
  template <class V>
  bool Take(V& out) {
    return Take(&out, sizeof out);
  }
  size_t Left() const { return m_left; }
  // One Reader is passed down through all nesting levels, so the limit covers the whole frame and
  // not one collection. With kMaxValues at 262,144, that many values pass and the next one fails.
  bool CountValue() { return ++m_values <= kMaxValues; }

 private:
  const uint8_t* m_p;
  size_t m_left;
  uint32_t m_values = 0;
};

template <class Char>
void PutText(Writer& w, const std::basic_string<Char>& text) {
  size_t units = std::min<size_t>(text.size(), QXIPC_MAX_FRAME);  // a longer one overflows the frame either way
  // The length counts characters, not bytes: with two-byte wchar_t, the wide text "ab" is written
  // as the number 2 followed by 4 bytes.
  w.Put(static_cast<uint32_t>(units));
  w.Put(text.data(), units * sizeof(Char));
}

// Texts of collections may hold NULs; those of string objects and text items end at their first.
template <class Char>
bool TakeText(Reader& r, std::basic_string<Char>& text, bool terminated) {
  uint32_t units = 0;
  // Dividing what is left, rather than multiplying units, cannot overflow, and testing before the
  // resize keeps a false length from causing a huge allocation. With 10 bytes left and two-byte
  // characters, 5 units pass and 6 are refused.
  if (!r.Take(units) || units > r.Left() / sizeof(Char)) return false;
  text.resize(units);
  if (!r.Take(text.data(), units * sizeof(Char))) return false;
  // Terminated texts are handed on through c_str(), which would silently cut them at an inner NUL,
  // so such a text is refused instead.
  return !terminated || text.find(Char{}) == std::basic_string<Char>::npos;
}

// A collection's entries, or a list's items through its collection view (no keys; 32-bit values and objects).
HRESULT EncodeEntries(Writer& w, IKeyValueCollection* c, uint32_t depth, bool list);

// Finds the kind by asking for one interface after another; the first that answers decides. Null
// is handled before the depth test, so a null object is accepted at a level where a real one is
// refused. DecodeObject keeps the same order.
HRESULT EncodeObject(Writer& w, IVelUnknown* object, uint32_t depth) {
  if (!object) {
    w.Put(static_cast<uint8_t>(kObjectNull));
    return S_OK;
  }
  if (depth > QXIPC_MAX_DEPTH) return QXIPC_E_UNSUPPORTED_VALUE;
  if (auto text = Ref<qx::IStringObject>::Query(object, qx::IID_IStringObject)) {
    w.Put(static_cast<uint8_t>(kObjectString));
    const wchar_t* value = text->GetText();
    // A null text pointer travels as an empty text, so the receiver cannot tell the two apart.
    PutText(w, std::wstring(value ? value : L""));
    return S_OK;
  }
  if (auto item = Ref<qx::ITextItem>::Query(object, qx::IID_ITextItem)) {
    w.Put(static_cast<uint8_t>(kObjectTextItem));
    w.Put(item->GetId());
    const wchar_t* value = item->GetText();
    PutText(w, std::wstring(value ? value : L""));
    return S_OK;
  }
  // A list also answers the collection interface: ask for the list first.
  if (auto list = Ref<qx::IValueList>::Query(object, qx::IID_IValueList)) {
    auto entries = Ref<IKeyValueCollection>::Query(object, qx::IID_IKeyValueCollection);
    // The items are read through the collection view, so both views must report the same count or
    // items could be lost or invented.
    if (!entries || entries->GetCount() != list->GetItemCount()) return QXIPC_E_UNSUPPORTED_VALUE;
    w.Put(static_cast<uint8_t>(kObjectList));
    return EncodeEntries(w, entries.Get(), depth, true);
  }
  if (auto nested = Ref<IKeyValueCollection>::Query(object, qx::IID_IKeyValueCollection)) {
    w.Put(static_cast<uint8_t>(kObjectCollection));
    return EncodeEntries(w, nested.Get(), depth, false);
  }
  return QXIPC_E_UNSUPPORTED_VALUE;
}

// V is deduced from the getter's output parameter, so the getter alone fixes the width on the
// wire. The matching DecodeFixed call must name a type of the same size, or everything after this
// value is read from the wrong offset.
template <class V>
HRESULT EncodeFixed(Writer& w, IKeyValueCollection* c, uint32_t key, bool (IKeyValueCollection::*get)(uint32_t, V*)) {
  V value{};
  if (!(c->*get)(key, &value)) return QXIPC_E_UNSUPPORTED_VALUE;
  w.Put(value);
  return S_OK;
}

HRESULT EncodeValue(Writer& w, IKeyValueCollection* c, uint32_t key, uint32_t type, uint32_t depth) {
  switch (type) {
    case qx::kTypeBool: {
      bool value = false;
      if (!c->GetBool(key, &value)) return QXIPC_E_UNSUPPORTED_VALUE;
      w.Put(static_cast<uint8_t>(value ? 1 : 0));
      return S_OK;
    }
    case qx::kTypeInt8: return EncodeFixed(w, c, key, &IKeyValueCollection::GetInt8);
    case qx::kTypeUInt8: return EncodeFixed(w, c, key, &IKeyValueCollection::GetUInt8);
    case qx::kTypeInt16: return EncodeFixed(w, c, key, &IKeyValueCollection::GetInt16);
    case qx::kTypeUInt16: return EncodeFixed(w, c, key, &IKeyValueCollection::GetUInt16);
    case qx::kTypeInt32: return EncodeFixed(w, c, key, &IKeyValueCollection::GetInt32);
    case qx::kTypeUInt32: return EncodeFixed(w, c, key, &IKeyValueCollection::GetUInt32);
    case qx::kTypeInt64: return EncodeFixed(w, c, key, &IKeyValueCollection::GetInt64);
    case qx::kTypeUInt64: return EncodeFixed(w, c, key, &IKeyValueCollection::GetUInt64);
    case qx::kTypeDouble: return EncodeFixed(w, c, key, &IKeyValueCollection::GetDouble);
    case qx::kTypeGuid: return EncodeFixed(w, c, key, &IKeyValueCollection::GetGuid);
    case qx::kTypeBytes16: return EncodeFixed(w, c, key, &IKeyValueCollection::GetBytes16);
    case qx::kTypeBytes16b: return EncodeFixed(w, c, key, &IKeyValueCollection::GetBytes16b);
    case qx::kTypeNarrowText: {
      std::string text;
      if (!qx::GetCollectionNarrowString(c, key, text)) return QXIPC_E_UNSUPPORTED_VALUE;
      PutText(w, text);
      return S_OK;
    }
    case qx::kTypeWideText: {
      std::wstring text;
      if (!qx::GetCollectionString(c, key, text)) return QXIPC_E_UNSUPPORTED_VALUE;
      PutText(w, text);
      return S_OK;
    }
    case qx::kTypeBuffer: {
      uint32_t size = c->GetValueSize(key);
      // Tested before the allocation, so an oversized buffer is refused without being copied.
      if (size > QXIPC_MAX_FRAME) return QXIPC_E_TOO_LARGE;
      Bytes buffer(size);
      if (!c->GetBuffer(key, buffer.data(), size)) return QXIPC_E_UNSUPPORTED_VALUE;
      w.Put(size);
      w.Put(buffer.data(), size);
      return S_OK;
    }
    case qx::kTypeObject: {
      Ref<IVelUnknown> object;
      if (!c->GetObjectValue(key, object.Out())) return QXIPC_E_UNSUPPORTED_VALUE;
      // Entries of the body are at depth 0, so an object held directly by the body is encoded at
      // depth 1 and one inside that at depth 2.
      return EncodeObject(w, object.Get(), depth + 1);
    }
    default:
      return QXIPC_E_UNSUPPORTED_VALUE;
  }
}

HRESULT EncodeEntries(Writer& w, IKeyValueCollection* c, uint32_t depth, bool list) {
  // The count goes out ahead of the entries, and the decoder expects exactly that many. The
  // collection must therefore not change during the walk.
  uint32_t count = c->GetCount();
  w.Put(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!w.CountValue()) return QXIPC_E_TOO_LARGE;
    uint32_t key = 0;
    if (!c->GetKeyAt(i, &key)) return QXIPC_E_UNSUPPORTED_VALUE;
    uint32_t type = c->GetValueType(key);
    if (list && type != qx::kTypeUInt32 && type != qx::kTypeObject) return QXIPC_E_UNSUPPORTED_VALUE;
    // List items carry no key: the decoder appends them in the order they arrive, so their
    // position is enough.
    if (!list) w.Put(key);
    w.Put(static_cast<uint8_t>(type));
    if (HRESULT hr = EncodeValue(w, c, key, type, depth); FAILED(hr)) return hr;
    // Testing after each entry ends the walk early; otherwise a large collection would be read to
    // its end with its writes dropped.
    if (w.Overflow()) return QXIPC_E_TOO_LARGE;
  }
  return S_OK;
}

// Shared by requests and replies, which differ only in the kind and in the lead bytes, a command
// id or a result. On failure the frame is left partly filled and must be discarded.
HRESULT EncodeFrame(FrameKind kind, uint32_t sequence, const void* lead, size_t leadSize, IKeyValueCollection* body,
                    Bytes& frame) {
  Writer w(frame);
  FrameHeader header = {kFrameMagic, kFrameVersion, kind, sequence, 0};
  w.Put(header);
  w.Put(lead, leadSize);
  w.Put(static_cast<uint8_t>(body ? 1 : 0));
  if (body) {
    if (HRESULT hr = EncodeEntries(w, body, 0, false); FAILED(hr)) return hr;
  }
  if (w.Overflow()) return QXIPC_E_TOO_LARGE;
  // The header was first written with size 0 to reserve its place, and is now overwritten with the
  // real size. A reply without a body has 4 result bytes and 1 flag byte, so the payload is 5 and
  // the frame 21 bytes.
  header.payloadSize = static_cast<uint32_t>(w.Size() - kHeaderSize);
  memcpy(frame.data(), &header, sizeof header);
  return S_OK;
}

// Decoding: every failure below is the sender's fault unless the library refused a value.
constexpr HRESULT kBad = QXIPC_E_BAD_MESSAGE;

HRESULT DecodeCollection(Reader& r, IKeyValueCollection* c, uint32_t depth);

// Assigns out only on success. A null object is also a success with an empty out, which a
// collection entry accepts and a list item does not.
HRESULT DecodeObject(Reader& r, Ref<IVelUnknown>& out, uint32_t depth) {
  uint8_t kind = 0;
  if (!r.Take(kind)) return kBad;
  if (kind == kObjectNull) {
    out.Reset();
    return S_OK;
  }
  if (depth > QXIPC_MAX_DEPTH) return kBad;
  switch (kind) {
    case kObjectString: {
      std::wstring text;
      if (!TakeText(r, text, true)) return kBad;
      auto object = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(text.c_str()));
      if (!object) return E_OUTOFMEMORY;
      out = Ref<IVelUnknown>::Share(object.Get());
      return S_OK;
    }
    case kObjectTextItem: {
      uint32_t id = 0;
      std::wstring text;
      if (!r.Take(id) || !TakeText(r, text, true)) return kBad;
      auto item = Ref<qx::ITextItem>::Attach(qx::CreateTextItem());
      if (!item || !item->SetId(id) || !item->SetText(text.c_str())) return E_OUTOFMEMORY;
      out = Ref<IVelUnknown>::Share(item.Get());
      return S_OK;
    }
    case kObjectCollection: {
      auto nested = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
      if (!nested) return E_OUTOFMEMORY;
      if (HRESULT hr = DecodeCollection(r, nested.Get(), depth); FAILED(hr)) return hr;
      out = Ref<IVelUnknown>::Share(nested.Get());
      return S_OK;
    }
    case kObjectList: {
      auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
      if (!list) return E_OUTOFMEMORY;
      uint32_t count = 0;
      if (!r.Take(count)) return kBad;
      // Nothing is reserved from count. One that is larger than the data fails at the first item
      // that cannot be read.
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        if (!r.CountValue() || !r.Take(type)) return kBad;
        if (type == qx::kTypeUInt32) {
          uint32_t value = 0;
          if (!r.Take(value)) return kBad;
          if (!list->AppendUInt32(value)) return E_OUTOFMEMORY;
        } else if (type == qx::kTypeObject) {
          Ref<IVelUnknown> item;
          if (HRESULT hr = DecodeObject(r, item, depth + 1); FAILED(hr)) return hr;
          // A list holds no null items, so none can have been sent.
          if (!item) return kBad;
          if (!list->AppendObject(item.Get())) return E_OUTOFMEMORY;
        } else {
          return kBad;
        }
      }
      out = Ref<IVelUnknown>::Share(list.Get());
      return S_OK;
    }
    default:
      return kBad;
  }
}

// The caller names V, since the setter's type is not taken apart here. Exactly sizeof(V) bytes are
// consumed, and a setter that refuses the value is reported as E_OUTOFMEMORY, not as a bad
// message.
template <class V, class Setter>
HRESULT DecodeFixed(Reader& r, IKeyValueCollection* c, uint32_t key, Setter set) {
  V value{};
  if (!r.Take(value)) return kBad;
  return (c->*set)(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT DecodeValue(Reader& r, IKeyValueCollection* c, uint32_t key, uint8_t type, uint32_t depth) {
  switch (type) {
    case qx::kTypeBool: {
      uint8_t value = 0;
      // Only 0 and 1 are accepted, the two bytes EncodeValue can write.
      if (!r.Take(value) || value > 1) return kBad;
      return c->SetBool(key, value == 1) ? S_OK : E_OUTOFMEMORY;
    }
    case qx::kTypeInt8: return DecodeFixed<int8_t>(r, c, key, &IKeyValueCollection::SetInt8);
    case qx::kTypeUInt8: return DecodeFixed<uint8_t>(r, c, key, &IKeyValueCollection::SetUInt8);
    case qx::kTypeInt16: return DecodeFixed<int16_t>(r, c, key, &IKeyValueCollection::SetInt16);
    case qx::kTypeUInt16: return DecodeFixed<uint16_t>(r, c, key, &IKeyValueCollection::SetUInt16);
    case qx::kTypeInt32: return DecodeFixed<int32_t>(r, c, key, &IKeyValueCollection::SetInt32);
    case qx::kTypeUInt32: return DecodeFixed<uint32_t>(r, c, key, &IKeyValueCollection::SetUInt32);
    case qx::kTypeInt64: return DecodeFixed<int64_t>(r, c, key, &IKeyValueCollection::SetInt64);
    case qx::kTypeUInt64: return DecodeFixed<uint64_t>(r, c, key, &IKeyValueCollection::SetUInt64);
    case qx::kTypeDouble: return DecodeFixed<double>(r, c, key, &IKeyValueCollection::SetDouble);
    case qx::kTypeGuid: return DecodeFixed<_VELGUID>(r, c, key, &IKeyValueCollection::SetGuid);
    case qx::kTypeBytes16: return DecodeFixed<qx::Bytes16>(r, c, key, &IKeyValueCollection::SetBytes16);
    case qx::kTypeBytes16b: return DecodeFixed<qx::Bytes16>(r, c, key, &IKeyValueCollection::SetBytes16b);
    case qx::kTypeNarrowText: {
      std::string text;
      if (!TakeText(r, text, false)) return kBad;
      return qx::SetCollectionNarrowString(c, key, text) ? S_OK : E_OUTOFMEMORY;
    }
    case qx::kTypeWideText: {
      std::wstring text;
      if (!TakeText(r, text, false)) return kBad;
      return qx::SetCollectionString(c, key, text) ? S_OK : E_OUTOFMEMORY;
    }
    case qx::kTypeBuffer: {
      uint32_t size = 0;
      // The claimed size is held against the bytes actually present before the buffer is
      // allocated.
      if (!r.Take(size) || size > r.Left()) return kBad;
      Bytes buffer(size);
      if (!r.Take(buffer.data(), size)) return kBad;
      return c->SetBuffer(key, buffer.data(), size) ? S_OK : E_OUTOFMEMORY;
    }
    case qx::kTypeObject: {
      Ref<IVelUnknown> object;
      if (HRESULT hr = DecodeObject(r, object, depth + 1); FAILED(hr)) return hr;
      return c->SetObjectValue(key, object.Get()) ? S_OK : E_OUTOFMEMORY;
    }
    default:
      return kBad;
  }
}

// Fills c entry by entry, so after a failure it still holds the entries read before. The callers
// here drop the collection in that case.
HRESULT DecodeCollection(Reader& r, IKeyValueCollection* c, uint32_t depth) {
  uint32_t count = 0;
  if (!r.Take(count)) return kBad;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    uint8_t type = 0;
    if (!r.CountValue() || !r.Take(key) || !r.Take(type)) return kBad;
    // A repeated key makes the whole frame bad instead of replacing the earlier value: with keys 7
    // and 7, the second is refused before its value is read.
    if (c->HasKey(key)) return kBad;
    if (HRESULT hr = DecodeValue(r, c, key, type, depth); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT EncodeRequest(uint32_t sequence, const _VELGUID& command, IKeyValueCollection* body, Bytes& frame) {
  return EncodeFrame(kFrameRequest, sequence, &command, sizeof command, body, frame);
}

// The result and the body are independent: a failing result can still carry a collection.
HRESULT EncodeReply(uint32_t sequence, HRESULT result, IKeyValueCollection* body, Bytes& frame) {
  return EncodeFrame(kFrameReply, sequence, &result, sizeof result, body, frame);
}

// Checks neither the kind nor the payload size, which are left to DecodeFrame. The header is
// copied before it is judged, so its fields mean something only when this returns true.
bool ReadHeader(const uint8_t* data, size_t size, FrameHeader& header) {
  if (!data || size < kHeaderSize) return false;
  memcpy(&header, data, sizeof header);
  return header.magic == kFrameMagic && header.version == kFrameVersion;
}

HRESULT DecodeFrame(const uint8_t* data, size_t size, Message& out) {
  FrameHeader header;
  if (size > QXIPC_MAX_FRAME || !ReadHeader(data, size, header)) return kBad;
  // ReadHeader has ensured at least kHeaderSize bytes, so the subtraction cannot wrap. A request
  // without a body is 33 bytes and must state 17; 16 or 18 is refused.
  if (header.payloadSize != size - kHeaderSize) return kBad;
  if (header.kind != kFrameRequest && header.kind != kFrameReply) return kBad;
  Reader r(data + kHeaderSize, header.payloadSize);
  Message m;
  m.kind = static_cast<FrameKind>(header.kind);
  m.sequence = header.sequence;
  // The kind decides which lead field is read, so it has to be validated first.
  if (m.kind == kFrameRequest ? !r.Take(m.command) : !r.Take(m.result)) return kBad;
  uint8_t hasBody = 0;
  if (!r.Take(hasBody) || hasBody > 1) return kBad;
  if (hasBody) {
    m.body = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    if (!m.body) return E_OUTOFMEMORY;
    if (HRESULT hr = DecodeCollection(r, m.body.Get(), 0); FAILED(hr)) return hr;
  }
  // Bytes left after the body mean that the stated size and the content disagree, so the frame is
  // refused.
  if (r.Left() != 0) return kBad;
  // The message is built aside and moved out only here, so a failed decode leaves the caller's
  // message as it was.
  out = std::move(m);
  return S_OK;
}

}  // namespace qxipc
