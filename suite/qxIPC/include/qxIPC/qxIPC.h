// The suite's IPC library qxIPC.dll: per-session named channels between processes of one Windows session,
// command handlers registered by GUID, requests and replies as key-value collections carried by value.
// Positions in the comments count QueryInterface as 1; results are HRESULTs.
#pragma once
#include <qxLib/qxCollection.h>

// A client of a channel that no server serves.
constexpr HRESULT QXIPC_E_NO_SERVER = static_cast<HRESULT>(0x80040300);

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
