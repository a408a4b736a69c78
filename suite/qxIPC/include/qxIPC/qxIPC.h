// The suite's IPC library qxIPC.dll: per-session named channels between processes of one Windows session,
// command handlers registered by GUID, requests and replies as key-value collections carried by value.
// Positions in the comments count QueryInterface as 1; results are HRESULTs.
#pragma once
#include <qxLib/qxCollection.h>

// A client of a channel that no server serves.
constexpr HRESULT QXIPC_E_NO_SERVER = static_cast<HRESULT>(0x80040300);
// No handler is registered for the command (Send's answer; also UnregisterHandler of an unknown command).
constexpr HRESULT QXIPC_E_UNKNOWN_COMMAND = static_cast<HRESULT>(0x80040301);
// A malformed, truncated or over-long message was refused; no handler saw it.
constexpr HRESULT QXIPC_E_BAD_MESSAGE = static_cast<HRESULT>(0x80040302);
// A value that cannot travel by value: an object that is not a library collection, list, string object or text
// item, or a nesting deeper than QXIPC_MAX_DEPTH.
constexpr HRESULT QXIPC_E_UNSUPPORTED_VALUE = static_cast<HRESULT>(0x80040303);
// The message would exceed QXIPC_MAX_FRAME bytes.
constexpr HRESULT QXIPC_E_TOO_LARGE = static_cast<HRESULT>(0x80040304);
// Start: another holder owns the channel's pipe name; the server does not serve behind it.
constexpr HRESULT QXIPC_E_NAME_IN_USE = static_cast<HRESULT>(0x80040305);
// Other answers: an over-long channel name HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE); an empty name or one
// with a backslash or a control character E_INVALIDARG; a client of another session E_ACCESSDENIED; no reply
// within the client's time-out HRESULT_FROM_WIN32(ERROR_TIMEOUT); the server gone during a call
// HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE); Send after Close E_HANDLE.

constexpr uint32_t QXIPC_MAX_CHANNEL = 200;          // characters of a channel name
constexpr uint32_t QXIPC_MAX_FRAME = 16u << 20;      // bytes of one message, header included
constexpr uint32_t QXIPC_MAX_DEPTH = 16;             // objects nested in objects
constexpr uint32_t QXIPC_DEFAULT_TIMEOUT = 30000;    // milliseconds a client waits for a connection and a reply

// {DD607EDE-E669-44B3-9A23-D0EAB41A2F57}: the root object's id and interface id.
constexpr _VELGUID IID_IIpcRoot = {0xDD607EDE, 0xE669, 0x44B3, {0x9A, 0x23, 0xD0, 0xEA, 0xB4, 0x1A, 0x2F, 0x57}};
// {A0AA42A0-DC12-40F2-B3C3-A15013C20569}
constexpr _VELGUID IID_IIpcCommandHandler = {0xA0AA42A0, 0xDC12, 0x40F2, {0xB3, 0xC3, 0xA1, 0x50, 0x13, 0xC2, 0x05, 0x69}};
// {37812C73-2A91-4F89-B4E5-F037A803CBBD}
constexpr _VELGUID IID_IIpcServerStop = {0x37812C73, 0x2A91, 0x4F89, {0xB4, 0xE5, 0xF0, 0x37, 0xA8, 0x03, 0xCB, 0xBD}};
// {6F1D9A27-5C3E-4B80-A2D4-3E9B70C1F586}
constexpr _VELGUID IID_IIpcServer = {0x6F1D9A27, 0x5C3E, 0x4B80, {0xA2, 0xD4, 0x3E, 0x9B, 0x70, 0xC1, 0xF5, 0x86}};
// {6F1D9A28-5C3E-4B80-A2D4-3E9B70C1F586}
constexpr _VELGUID IID_IIpcServerEx = {0x6F1D9A28, 0x5C3E, 0x4B80, {0xA2, 0xD4, 0x3E, 0x9B, 0x70, 0xC1, 0xF5, 0x86}};
// {6F1D9A29-5C3E-4B80-A2D4-3E9B70C1F586}
constexpr _VELGUID IID_IIpcClient = {0x6F1D9A29, 0x5C3E, 0x4B80, {0xA2, 0xD4, 0x3E, 0x9B, 0x70, 0xC1, 0xF5, 0x86}};
// {6F1D9A2A-5C3E-4B80-A2D4-3E9B70C1F586}
constexpr _VELGUID IID_IIpcClientEx = {0x6F1D9A2A, 0x5C3E, 0x4B80, {0xA2, 0xD4, 0x3E, 0x9B, 0x70, 0xC1, 0xF5, 0x86}};

// Implemented by the serving module; called on the library's own threads.
struct IIpcCommandHandler : IVelUnknown {
  // context: the library's (the module ignores it); text: a description of the call, for traces;
  // request: answers IKeyValueCollection, or null; reply: answers IKeyValueCollection.
  virtual HRESULT Invoke(uint32_t context, const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) = 0;  // 4

 protected:
  ~IIpcCommandHandler() = default;
};

struct IIpcServer : IVelUnknown {
  virtual HRESULT RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler) = 0;  // 4
  // Returns once no call of that handler is in flight.
  virtual HRESULT UnregisterHandler(const _VELGUID& command) = 0;  // 5
  virtual HRESULT Start() = 0;                                      // 6
  // Returns once no handler call is in flight; the channel name is free again afterwards.
  virtual HRESULT Stop() = 0;  // 7

 protected:
  ~IIpcServer() = default;
};

struct IIpcServerStop : IVelUnknown {
  virtual HRESULT Reserved4() = 0;  // 4
  virtual HRESULT Reserved5() = 0;  // 5
  virtual HRESULT Reserved6() = 0;  // 6
  virtual HRESULT Reserved7() = 0;  // 7
  virtual HRESULT Reserved8() = 0;  // 8
  virtual HRESULT Stop() = 0;       // 9

 protected:
  ~IIpcServerStop() = default;
};

struct IIpcServerEx : IVelUnknown {
  virtual HRESULT RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler) = 0;  // 4
  virtual HRESULT UnregisterHandler(const _VELGUID& command) = 0;                            // 5
  virtual HRESULT IsRunning() = 0;                                                            // 6: S_OK or S_FALSE
  virtual HRESULT Start() = 0;                                                                // 7
  virtual HRESULT Stop() = 0;                                                                 // 8

 protected:
  ~IIpcServerEx() = default;
};

struct IIpcClient : IVelUnknown {
  // reply: when not null, receives an object that answers IKeyValueCollection.
  virtual HRESULT Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply) = 0;  // 4
  virtual HRESULT Close() = 0;                                                                  // 5

 protected:
  ~IIpcClient() = default;
};

struct IIpcClientEx : IVelUnknown {
  virtual HRESULT SetTimeout(uint32_t milliseconds) = 0;                                        // 4
  virtual HRESULT IsConnected() = 0;                                                            // 5: S_OK or S_FALSE
  virtual HRESULT Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply) = 0;  // 6
  virtual HRESULT Close() = 0;                                                                  // 7

 protected:
  ~IIpcClientEx() = default;
};

struct IIpcRoot : IVelUnknown {
  // The channel name is the whole name, session id already in place of "%d".
  virtual HRESULT OpenServer(const wchar_t* channel, IIpcServer** out) = 0;      // 4
  virtual HRESULT OpenServerEx(const wchar_t* channel, IIpcServerEx** out) = 0;  // 5
  virtual HRESULT OpenClient(const wchar_t* channel, IIpcClient** out) = 0;      // 6: QXIPC_E_NO_SERVER when none
  virtual HRESULT OpenClientEx(const wchar_t* channel, IIpcClientEx** out) = 0;  // 7: QXIPC_E_NO_SERVER when none

 protected:
  ~IIpcRoot() = default;
};

// Control surface for tests and the demo; the module never calls these.
struct qxIPCTestCounts {
  DWORD objects;         // live objects of the library (GetObjectCount)
  DWORD servers;         // server objects
  DWORD runningServers;  // servers between Start and Stop
  DWORD clients;         // client objects
  DWORD connections;     // connections the servers hold
  DWORD threads;         // threads of the library that have not ended
  DWORD callsInFlight;   // handler calls running now
};

enum : uint32_t {
  QXIPC_LOG_HANDLED = 1,          // a handler ran; result is its answer
  QXIPC_LOG_UNKNOWN_COMMAND = 2,  // no handler for the command
  QXIPC_LOG_BAD_MESSAGE = 3,      // a message refused before any handler
  QXIPC_LOG_REFUSED_CLIENT = 4,   // a client of another session, or one that cannot be identified
  QXIPC_LOG_NAME_IN_USE = 5,      // Start found the pipe name held by another
};

struct qxIPCLogRecord {
  uint32_t event;          // QXIPC_LOG_...
  _VELGUID command;        // null when the message could not be read
  HRESULT result;          // what the client was answered (Start's answer for QXIPC_LOG_NAME_IN_USE)
  DWORD clientProcessId;   // 0 when unknown
  wchar_t channel[QXIPC_MAX_CHANNEL + 1];
};

// Servers of this process treat this session as their own; QXIPC_TEST_REAL_SESSION restores the real one.
constexpr DWORD QXIPC_TEST_REAL_SESSION = 0xFFFFFFFF;

extern "C" {
void qxIPCTestGetCounts(qxIPCTestCounts* counts);
// The log keeps the most recent records: Count answers every record since the last clear, Get counts from there
// too and answers FALSE for a record it no longer keeps.
DWORD qxIPCTestLogCount(void);
BOOL qxIPCTestLogGet(DWORD index, qxIPCLogRecord* record);
void qxIPCTestLogClear(void);
void qxIPCTestSetOwnSession(DWORD sessionId);
}
