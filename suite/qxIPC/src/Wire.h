// The IPC library's wire format: one pipe message per frame, collections carried by value.
//
// Frame (little-endian): u32 magic "qIPC", u16 version 1, u16 kind, u32 sequence, u32 payload bytes, payload.
// The message must be exactly header plus payload, and at most QXIPC_MAX_FRAME bytes.
//   request payload: 16-byte command id, u8 body flag (0 or 1), [collection]
//   reply payload:   i32 HRESULT, u8 body flag, [collection]
// collection: u32 count, then per entry u32 key, u8 type (1..17), value; keys unique, in the source's order.
// values: type 1 u8 0/1; 2,3: 1 byte; 4,5: 2; 6,7: 4; 8,9,10: 8; 11,12,16: 16;
//   13: u32 bytes + narrow characters; 14: u32 units + UTF-16 units (whole, NULs included); 15: u32 size + bytes;
//   17: u8 object kind: 0 null, 1 string object (a wide text without NUL), 2 collection, 3 value list, 4 text item
//   (u32 id, wide text without NUL). A value list: u32 count, then per item u8 type (7 or 17) and the value (no
//   null objects).
#pragma once
#include <qxIPC/qxIPC.h>

#include <cstdint>
#include <vector>

#include <suite/Ref.h>

namespace qxipc {

using suite::Ref;

inline constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\qxIPC.";

constexpr uint32_t kFrameMagic = 0x43504971;  // "qIPC"
constexpr uint16_t kFrameVersion = 1;
constexpr uint32_t kHeaderSize = 16;
// Values (entries and list items) in one frame: a 16 MiB frame of one-byte values would otherwise unpack into
// millions of objects.
constexpr uint32_t kMaxValues = 1u << 18;

enum FrameKind : uint16_t { kFrameRequest = 1, kFrameReply = 2 };

struct FrameHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;
  uint32_t sequence;
  uint32_t payloadSize;
};
static_assert(sizeof(FrameHeader) == kHeaderSize);

using Bytes = std::vector<uint8_t>;

struct Message {
  FrameKind kind = kFrameRequest;
  uint32_t sequence = 0;
  _VELGUID command = VELGUID_NULL;  // requests
  HRESULT result = S_OK;            // replies
  Ref<qx::IKeyValueCollection> body;  // null when none travelled
};

// Encoding answers QXIPC_E_UNSUPPORTED_VALUE for a value that cannot travel, QXIPC_E_TOO_LARGE above the limits.
HRESULT EncodeRequest(uint32_t sequence, const _VELGUID& command, qx::IKeyValueCollection* body, Bytes& frame);
HRESULT EncodeReply(uint32_t sequence, HRESULT result, qx::IKeyValueCollection* body, Bytes& frame);

// QXIPC_E_BAD_MESSAGE for anything malformed, E_OUTOFMEMORY when the library refuses an object or a value.
HRESULT DecodeFrame(const uint8_t* data, size_t size, Message& out);

// The header of a frame whose magic and version are sound; lets a refusal answer under the sender's sequence.
bool ReadHeader(const uint8_t* data, size_t size, FrameHeader& header);

}  // namespace qxipc
