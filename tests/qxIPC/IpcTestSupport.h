// Shared by the IPC tests and their peer process: the root object, collections of every value type with a
// readable dump, a handler that tests drive, and a raw pipe client that sends bytes as they are.
#pragma once
#include <qxIPC/qxIPC.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include <Waits.h>
#include <suite/Handle.h>

#include "Wire.h"

// Both entry points are declared here and called directly as linked functions, so the test
// binaries need the library's code at link time.
extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out);
extern "C" uint32_t GetObjectCount();

namespace ipctest {

using qxipc::Bytes;
using suite::Ref;
using KeyValues = Ref<qx::IKeyValueCollection>;

// {0C1A5E7B-3D2F-4E61-9A8B-7C6D5E4F3A21}: the peer's echo command.
constexpr _VELGUID kEchoCommand = {0x0C1A5E7B, 0x3D2F, 0x4E61, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x3A, 0x21}};
// A success code of its own, so that a test sees the handler's answer come back unchanged.
constexpr HRESULT kEchoResult = static_cast<HRESULT>(0x00040777);
// The two seeds differ so that a reply which merely repeats the request cannot pass for the
// handler's own answer.
constexpr uint32_t kRequestSeed = 1;
constexpr uint32_t kReplySeed = 2;

// Either failure gives an empty reference, which callers must test before use. The factory is let
// go on return; the root does not need it any longer.
inline Ref<IIpcRoot> OpenRoot() {
  Ref<IComponentFactory> factory;
  if (VelFailed(GetFactory(IID_IIpcRoot, factory.Out()))) return {};
  Ref<IIpcRoot> root;
  if (VelFailed(factory->CreateInstance(IID_IIpcRoot, root.Out()))) return {};
  return root;
}

inline KeyValues NewCollection() { return KeyValues::Attach(qx::CreateKeyValueCollection()); }

// The pointer is passed on as its base type without a query, so T must derive from IVelUnknown.
template <class T>
Ref<IVelUnknown> AsUnknown(const Ref<T>& object) {
  return Ref<IVelUnknown>::Share(object.get());
}

// Every value type, objects nested in objects, texts with NULs and a buffer larger than one pipe read.
inline void FillAllTypes(qx::IKeyValueCollection* c, uint32_t seed) {
  c->SetUInt32(0xFFFFFFFF, seed);  // the largest key, first: order and keys travel as they are
  c->SetBool(1, true);
  // Seed 1 gives -127 and seed 2 gives -126, so both stay within the type's range.
  c->SetInt8(2, static_cast<int8_t>(-128 + seed));
  c->SetUInt8(3, 255);
  c->SetInt16(4, -32768);
  c->SetUInt16(5, 65535);
  c->SetInt32(6, INT32_MIN);
  // The seed changes the low bits: 1 gives 0xDEADBEEE and 2 gives 0xDEADBEED.
  c->SetUInt32(7, 0xDEADBEEF ^ seed);
  c->SetInt64(8, INT64_MIN);
  c->SetUInt64(9, UINT64_MAX - seed);
  // Even doubled to -3e300 by seed 2, the value stays finite.
  c->SetDouble(10, -1.5e300 * seed);
  c->SetGuid(11, _VELGUID{0x01234567 + seed, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}});
  qx::Bytes16 a = {};
  qx::Bytes16 b = {};
  for (int i = 0; i < 16; ++i) {
    // With seed 1 the first array runs from 0x01 up to 0x10, while the second runs from 0xF0 down
    // to 0xE1 whatever the seed. The two 16-byte types thus never carry the same bytes.
    a.bytes[i] = static_cast<uint8_t>(i + seed);
    b.bytes[i] = static_cast<uint8_t>(0xF0 - i);
  }
  c->SetBytes16(12, a);
  // The length is given because the text holds a NUL: 6 characters, the NUL and 4 more make 11.
  // Without it the string would end at "narrow".
  qx::SetCollectionNarrowString(c, 13, std::string("narrow\0text", 11));
  // The 16 units include a surrogate pair, which counts as two, and a NUL in the middle.
  qx::SetCollectionString(c, 14, std::wstring(L"wide \xD83D\xDE00 \0 text \x00FC", 16));
  Bytes buffer(200000);
  // The multiplier makes neighbouring bytes differ, so shifted or swapped parts of the buffer show
  // up. With seed 1, index 0 gives 1 and index 37 gives 260, stored as 4.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + seed);
  c->SetBuffer(15, buffer.data(), static_cast<uint32_t>(buffer.size()));
  c->SetBytes16b(16, b);
  auto text = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(L"string object \x00E9"));
  c->SetObjectValue(17, text.Get());
  KeyValues inner = NewCollection();
  inner->SetUInt32(1, 100 + seed);
  inner->SetWideText(2, L"inner");
  KeyValues innermost = NewCollection();
  innermost->SetBool(1, false);
  inner->SetObjectValue(3, innermost.Get());
  c->SetObjectValue(18, inner.Get());
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  list->AppendUInt32(8);
  list->AppendUInt32(9 + seed);
  // The text, the inner collection and the item are each stored both in this list and directly
  // under a key, so the same object is met twice in one message.
  list->AppendObject(text.Get());
  list->AppendObject(inner.Get());
  auto item = Ref<qx::ITextItem>::Attach(qx::CreateTextItem());
  item->SetId(42 + seed);
  item->SetText(L"item text");
  list->AppendObject(item.Get());
  c->SetObjectValue(19, list.Get());
  c->SetObjectValue(20, item.Get());
  // From here on the values are empty but present: a null object, a zero-length buffer, an empty
  // text and false. They must arrive as entries of their own and not vanish as if never set.
  c->SetObjectValue(21, nullptr);
  c->SetBuffer(22, nullptr, 0);
  c->SetWideText(23, L"");
  c->SetBool(24, false);
}

inline KeyValues FillAllTypes(uint32_t seed) {
  KeyValues c = NewCollection();
  FillAllTypes(c.Get(), seed);
  return c;
}

inline std::string Hex(const void* data, size_t size) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(digits, sizeof digits, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += digits;
  }
  return out;
}

// Text is dumped as the bytes of its characters, so NULs and unpaired surrogates stay visible. On
// Windows L"A" becomes "4100".
inline std::string Narrow(const std::wstring& text) { return Hex(text.data(), text.size() * sizeof(wchar_t)); }

// Declared ahead because DumpObject and Dump call each other for nested objects. Nothing stops a
// cycle, so a collection must not contain itself.
inline std::string Dump(qx::IKeyValueCollection* c);

inline std::string DumpObject(IVelUnknown* object) {
  if (!object) return "null";
  if (auto s = Ref<qx::IStringObject>::Query(object, qx::IID_IStringObject)) return "str(" + Narrow(s->GetText()) + ")";
  if (auto item = Ref<qx::ITextItem>::Query(object, qx::IID_ITextItem))
    return "item(" + std::to_string(item->GetId()) + "," + Narrow(item->GetText()) + ")";
  // The list is tested before the plain collection because it answers to that interface too. In
  // the other order every list would be dumped as "kv" and the difference in type would be lost.
  if (Ref<qx::IValueList>::Query(object, qx::IID_IValueList)) {
    auto entries = Ref<qx::IKeyValueCollection>::Query(object, qx::IID_IKeyValueCollection);
    return "list[" + Dump(entries.Get()) + "]";
  }
  if (auto kv = Ref<qx::IKeyValueCollection>::Query(object, qx::IID_IKeyValueCollection))
    return "kv{" + Dump(kv.Get()) + "}";
  // An object of no known kind still leaves a mark, but its content does not take part in the
  // comparison.
  return "foreign";
}

// One line per entry in the collection's order: key, type, value bytes. Two collections are equal by value when
// their dumps are.
inline std::string Dump(qx::IKeyValueCollection* c) {
  if (!c) return "none";
  std::string out;
  for (uint32_t i = 0; i < c->GetCount(); ++i) {
    uint32_t key = 0;
    c->GetKeyAt(i, &key);
    uint32_t type = c->GetValueType(key);
    out += std::to_string(key) + ":" + std::to_string(type) + "=";
    // Sixteen bytes hold the largest of the fixed-size types. Zero-filling makes the dump the same
    // each time even when a getter fails.
    uint8_t fixed[16] = {};
    // The reported size matters only for buffers; the fixed-size cases replace it with the size of
    // their type.
    uint32_t size = c->GetValueSize(key);
    bool read = false;
    switch (type) {
      case qx::kTypeBool: read = c->GetBool(key, reinterpret_cast<bool*>(fixed)); size = 1; break;
      case qx::kTypeInt8: read = c->GetInt8(key, reinterpret_cast<int8_t*>(fixed)); size = 1; break;
      case qx::kTypeUInt8: read = c->GetUInt8(key, fixed); size = 1; break;
      case qx::kTypeInt16: read = c->GetInt16(key, reinterpret_cast<int16_t*>(fixed)); size = 2; break;
      case qx::kTypeUInt16: read = c->GetUInt16(key, reinterpret_cast<uint16_t*>(fixed)); size = 2; break;
      case qx::kTypeInt32: read = c->GetInt32(key, reinterpret_cast<int32_t*>(fixed)); size = 4; break;
      case qx::kTypeUInt32: read = c->GetUInt32(key, reinterpret_cast<uint32_t*>(fixed)); size = 4; break;
      case qx::kTypeInt64: read = c->GetInt64(key, reinterpret_cast<int64_t*>(fixed)); size = 8; break;
      case qx::kTypeUInt64: read = c->GetUInt64(key, reinterpret_cast<uint64_t*>(fixed)); size = 8; break;
      case qx::kTypeDouble: read = c->GetDouble(key, reinterpret_cast<double*>(fixed)); size = 8; break;
      case qx::kTypeGuid: read = c->GetGuid(key, reinterpret_cast<_VELGUID*>(fixed)); size = 16; break;
      case qx::kTypeBytes16: read = c->GetBytes16(key, reinterpret_cast<qx::Bytes16*>(fixed)); size = 16; break;
      case qx::kTypeBytes16b: read = c->GetBytes16b(key, reinterpret_cast<qx::Bytes16*>(fixed)); size = 16; break;
      case qx::kTypeNarrowText: {
        std::string text;
        read = qx::GetCollectionNarrowString(c, key, text);
        out += "n(" + Hex(text.data(), text.size()) + ")";
        break;
      }
      case qx::kTypeWideText: {
        std::wstring text;
        read = qx::GetCollectionString(c, key, text);
        out += "w(" + Narrow(text) + ")";
        break;
      }
      case qx::kTypeBuffer: {
        Bytes buffer(size);
        read = c->GetBuffer(key, buffer.data(), size);
        out += "b(" + Hex(buffer.data(), buffer.size()) + ")";
        break;
      }
      case qx::kTypeObject: {
        Ref<IVelUnknown> object;
        read = c->GetObjectValue(key, object.Out());
        out += DumpObject(object.Get());
        break;
      }
      default: break;
    }
    // Texts and buffers have already added their bytes in the switch, so only values read into the
    // fixed array are added here. A 32-bit 0xDEADBEEE appears as "eebeadde", in memory order.
    if (type >= qx::kTypeBool && type <= qx::kTypeBytes16b && type != qx::kTypeNarrowText &&
        type != qx::kTypeWideText && type != qx::kTypeBuffer)
      out += Hex(fixed, size);
    // An entry that cannot be read is marked and not skipped, so it cannot match one that was read
    // properly.
    out += read ? ";\n" : " UNREADABLE;\n";
  }
  return out;
}

// A command handler that lives with the test: its count shows the references the server holds.
class TestHandler final : public IIpcCommandHandler {
 public:
  using Body = std::function<HRESULT(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply)>;
  // Without a body, Invoke answers S_OK and leaves the reply untouched.
  explicit TestHandler(Body body = nullptr) : m_body(std::move(body)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    // The null id is accepted as well as the handler's own; any other id clears the output and is
    // refused.
    if (!IsSameVelGuid(iid, VELGUID_NULL) && !IsSameVelGuid(iid, IID_IIpcCommandHandler)) {
      *out = nullptr;
      return VELRESULT_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return VELRESULT_OK;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Reaching zero deletes nothing, as the test owns the object. It must therefore outlive the
  // server's last reference to it.
  uint64_t Release() override { return --m_refs; }
  HRESULT Invoke(uint32_t context, const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) override {
    // Counted before the body runs, so a call whose body fails is counted too.
    ++m_calls;
    m_lastContext = context;
    return m_body ? m_body(text, request, reply) : S_OK;
  }
  uint64_t Refs() const { return m_refs; }
  uint32_t Calls() const { return m_calls; }
  uint32_t LastContext() const { return m_lastContext; }

 private:
  Body m_body;
  // The counters are atomic because the server may call in on its own threads while the test reads
  // them. The count starts at zero, so it shows only references taken by others.
  std::atomic<uint64_t> m_refs{0};
  std::atomic<uint32_t> m_calls{0};
  std::atomic<uint32_t> m_lastContext{0};
};

// Sends `message` exactly as given over a pipe of our own and reads the reply frame. S_OK with the reply's
// result in `answer`; otherwise why the exchange failed.
inline HRESULT RawExchange(const std::wstring& channel, const Bytes& message, HRESULT& answer) {
  std::wstring name = std::wstring(qxipc::kPipePrefix) + channel;
  suite::Handle pipe;
  // Between one accepted client and its next free instance the server's pipe is busy for a moment.
  DWORD error = ERROR_SUCCESS;
  // Only a busy pipe is tried again. Any other error, such as a name that does not exist, ends the
  // wait at once and is returned below.
  ostra::test::WaitFor([&] {
    pipe.Reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    error = pipe ? ERROR_SUCCESS : GetLastError();
    return error != ERROR_PIPE_BUSY;
  });
  if (!pipe) return HRESULT_FROM_WIN32(error);
  // A client's end of a pipe opens in byte mode. Message mode makes one ReadFile return exactly
  // one reply frame.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
  DWORD written = 0;
  // One write makes one message on the server's side, so malformed or cut-off frames arrive just
  // as the test built them.
  if (!WriteFile(pipe.Get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  // A reply above 64 KiB does not fit: ReadFile then fails with ERROR_MORE_DATA, and that is what
  // the caller gets.
  Bytes reply(1 << 16);
  DWORD read = 0;
  if (!ReadFile(pipe.Get(), reply.data(), static_cast<DWORD>(reply.size()), &read, nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  qxipc::Message decoded;
  // Only the bytes actually read are decoded, not the whole buffer.
  if (HRESULT hr = qxipc::DecodeFrame(reply.data(), read, decoded); FAILED(hr)) return hr;
  if (decoded.kind != qxipc::kFrameReply) return E_UNEXPECTED;
  // The answer is set only on full success, so callers must check the returned code first.
  answer = decoded.result;
  return S_OK;
}

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Digits are taken in pairs and an odd one at the end is dropped: "0a1" gives the single byte
  // 0x0A. A pair that does not start with a number makes stoul throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace ipctest
