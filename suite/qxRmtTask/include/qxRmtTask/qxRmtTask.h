// The suite's remote-task notification service qxRmtTask.dll: a component library (GetFactory, GetObjectCount)
// whose object, created through the object broker with CLSID_RemoteTaskService as object id and
// IID_IRemoteTaskService as interface id, is one client's connection to the service. A client registers one event
// sink per connection; the service reports events about remote tasks to every registered sink, one event at a
// time and in the order they came, on a thread of its own, and reads the reply that an event asking the owner
// comes back with. Positions in the comments count QueryInterface as 1.
#pragma once
#include <windows.h>

#include <qxLib/qxCollection.h>
#include <qxLib/qxComponent.h>

#include <cstdint>

// {AAC8F407-2E62-40B5-83B4-C4DACC5F23ED}
constexpr _VELGUID CLSID_RemoteTaskService = {0xAAC8F407, 0x2E62, 0x40B5, {0x83, 0xB4, 0xC4, 0xDA, 0xCC, 0x5F, 0x23, 0xED}};
// {19310D75-D256-4D33-B56A-4FD4C9BEE417}
constexpr _VELGUID IID_IRemoteTaskService = {0x19310D75, 0xD256, 0x4D33, {0xB5, 0x6A, 0x4F, 0xD4, 0xC9, 0xBE, 0xE4, 0x17}};
// {09D02617-5CDB-4FD0-A41E-FFBC5271DF56}: asked of the object handed to RegisterSink.
constexpr _VELGUID IID_IRemoteTaskEventSink = {0x09D02617, 0x5CDB, 0x4FD0, {0xA4, 0x1E, 0xFF, 0xBC, 0x52, 0x71, 0xDF, 0x56}};

// The request by which the service tells the suite's user-interface host to turn remote-task alerts off (bool key
// QX_RMT_REQUEST_KEY_ALERTS_OFF true) or on again (false). The host hands a request to every request handler
// registered with it (IAppPluginHost position 6) as IIpcCommandHandler::Invoke(0, the request id as text, the
// request collection, a reply collection).
// {20CBD7E3-23D3-4C94-8B3D-3D7B6AB7603B}
constexpr _VELGUID RMT_REQUEST_ALERTS_OFF = {0x20CBD7E3, 0x23D3, 0x4C94, {0x8B, 0x3D, 0x3D, 0x7B, 0x6A, 0xB7, 0x60, 0x3B}};
inline constexpr wchar_t kRmtRequestAlertsOffText[] = L"{20CBD7E3-23D3-4C94-8B3D-3D7B6AB7603B}";

// Keys of an event collection. The service sends what it knows: a key may be missing.
enum : uint32_t {
  QX_RMT_KEY_EVENT = 0,        // u32: the event's number at the service
  QX_RMT_KEY_STATE = 2,        // u32: the task's state: 0 running, 2 done, 3 failed
  QX_RMT_KEY_TASK = 3,         // u32: the task's code (1006, 1009, ...)
  QX_RMT_KEY_OWNER_ALERT = 5,  // bool: with type 1, the task waits for the owner
  QX_RMT_KEY_TYPE = 9,         // u32: the event's type, 1 to 5 (2: progress, 3: the owner is asked)
  QX_RMT_KEY_TOTAL = 11,       // u64: work to do
  QX_RMT_KEY_DONE = 12,        // u64: work done
  // u32: seconds the task waits for its owner. In an event, what the owner grants by not acting; in the reply,
  // the owner's answer (0: the owner acted, go ahead now).
  QX_RMT_KEY_REPLY = 17,
};

// Key of the alerts-off request's collection: bool.
enum : uint32_t { QX_RMT_REQUEST_KEY_ALERTS_OFF = 0 };

// Implemented by the client. `reply` points to null; an event that asks the owner (type 3, or type 1 with key 5
// true) is answered by a collection with u32 key 17 there, for the service to release.
struct IRemoteTaskEventSink : IVelUnknown {
  virtual HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) = 0;  // 4

 protected:
  ~IRemoteTaskEventSink() = default;
};

struct IRemoteTaskService : IVelUnknown {
  // The sink: an object that answers IID_IRemoteTaskEventSink (E_POINTER without one, E_NOINTERFACE when it does
  // not answer); one per connection (QX_RMT_E_SINK_REGISTERED for a second).
  virtual HRESULT RegisterSink(IVelUnknown* sink) = 0;  // 4
  // Once it has returned, the sink is not called again (unless it is called from the sink's own event); S_FALSE
  // when no sink was registered.
  virtual HRESULT UnregisterSink() = 0;  // 5
  // Ends the connection: the sink goes as with UnregisterSink, and every later call answers
  // QX_RMT_E_DISCONNECTED (a second Shutdown S_FALSE).
  virtual HRESULT Shutdown() = 0;  // 6

 protected:
  ~IRemoteTaskService() = default;
};

constexpr HRESULT QX_RMT_E_SINK_REGISTERED = static_cast<HRESULT>(0x800704DA);  // ERROR_SERVICE_EXISTS
constexpr HRESULT QX_RMT_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);     // RPC_E_DISCONNECTED
constexpr HRESULT QX_RMT_E_NO_SINK = static_cast<HRESULT>(0x80070490);          // ERROR_NOT_FOUND

// ---------------------------------------------------------------------------------------------------------------
// Control surface for tests and the demo host; the suite's modules never call these.

enum : uint32_t {
  QX_RMT_OP_CREATED = 1,    // the factory made a connection (result: S_OK, or the failure it was told)
  QX_RMT_OP_RELEASED = 2,   // a connection's last reference went
  QX_RMT_OP_REGISTER_SINK = 4,
  QX_RMT_OP_UNREGISTER_SINK = 5,
  QX_RMT_OP_SHUTDOWN = 6,
  QX_RMT_OP_EVENT = 100,    // one sink's OnEvent returned (the delivery says how)
};

// Ways to send an event that a well-behaved service never uses.
enum : uint32_t {
  QX_RMT_SEND_NO_EVENT = 1,  // OnEvent gets a null event
  QX_RMT_SEND_NO_REPLY = 2,  // OnEvent gets a null reply pointer
};

// What one sink made of one event.
struct qxRmtTaskDelivery {
  uint32_t event;        // the event's serial number (from 1)
  uint32_t connection;   // the connection whose sink took it (from 1)
  HRESULT result;        // OnEvent's answer
  BOOL replied;          // a reply came back
  uint32_t replyKeys;    // how many keys it held
  BOOL replyHasValue;    // u32 key 17 was readable
  uint32_t replyValue;
};

struct qxRmtTaskLogRecord {
  uint32_t operation;           // QX_RMT_OP_*
  uint32_t connection;
  HRESULT result;
  qxRmtTaskDelivery delivery;   // QX_RMT_OP_EVENT
  DWORD threadId;               // the calling thread (QX_RMT_OP_EVENT: the service's)
  wchar_t event[512];           // QX_RMT_OP_EVENT: "KEY=TYPE:VALUE" entries by key, or "no event"; cut when longer
};

extern "C" {
// The log keeps the most recent calls: Count answers every call since the last clear, Get counts from there too
// and answers FALSE for a record it no longer keeps.
DWORD qxRmtTaskTestLogCount(void);
BOOL qxRmtTaskTestLogGet(DWORD index, qxRmtTaskLogRecord* record);
void qxRmtTaskTestLogClear(void);
// Sends `event` (null: an empty one; QX_RMT_SEND_* in `flags`) to every registered sink and waits up to
// `milliseconds` for it to be delivered. S_OK once delivered, with the first sink's outcome in `delivery` (when
// given); HRESULT_FROM_WIN32(ERROR_TIMEOUT) while it is still on its way (`delivery->event` names it, the log
// tells the rest); QX_RMT_E_NO_SINK when no sink is registered (nothing is sent).
HRESULT qxRmtTaskTestSendEvent(qx::IKeyValueCollection* event, DWORD flags, DWORD milliseconds,
                               qxRmtTaskDelivery* delivery);
// Sinks registered now.
DWORD qxRmtTaskTestSinkCount(void);
// The later calls of an operation (QX_RMT_OP_REGISTER_SINK, _UNREGISTER_SINK, _SHUTDOWN, or QX_RMT_OP_CREATED for
// the factory) answer `hr` and change nothing; S_OK ends it.
void qxRmtTaskTestSetFailure(uint32_t operation, HRESULT hr);
// No failures, an empty log. Connections and their sinks stay.
void qxRmtTaskTestReset(void);
}
