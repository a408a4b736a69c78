// The suite's feature service qxFeature.dll: a component library (GetFactory, GetObjectCount) whose one object,
// created with IID_IFeatureManager as object id and interface id, hands out the feature objects of the suite's
// components by component id. Positions in the comments count QueryInterface as 1.
#pragma once
#include <qxLib/qxCollection.h>

struct IFeature;

// {CA8F610F-7F4C-4C40-B435-5A925875B2F9}: object id and interface id of the manager.
constexpr _VELGUID IID_IFeatureManager = {0xCA8F610F, 0x7F4C, 0x4C40, {0xB4, 0x35, 0x5A, 0x92, 0x58, 0x75, 0xB2, 0xF9}};
// {802C2879-C155-4292-B7B8-807A6A602C4E}
constexpr _VELGUID IID_IFeature = {0x802C2879, 0xC155, 0x4292, {0xB7, 0xB8, 0x80, 0x7A, 0x6A, 0x60, 0x2C, 0x4E}};
// {E5176C6E-4695-49AA-9297-378FB3048696}: asked of a feature object.
constexpr _VELGUID IID_IFeatureVersion = {0xE5176C6E, 0x4695, 0x49AA, {0x92, 0x97, 0x37, 0x8F, 0xB3, 0x04, 0x86, 0x96}};
// {7BFF6447-D472-4833-BFE2-3AAA77FCA932}
constexpr _VELGUID IID_IFeatureStatus = {0x7BFF6447, 0xD472, 0x4833, {0xBF, 0xE2, 0x3A, 0xAA, 0x77, 0xFC, 0xA9, 0x32}};
// {1D8A6BA7-89ED-465F-AADC-13AA313A47C8}
constexpr _VELGUID IID_IFeatureUiLauncher = {0x1D8A6BA7, 0x89ED, 0x465F, {0xAA, 0xDC, 0x13, 0xAA, 0x31, 0x3A, 0x47, 0xC8}};
// {BD4EC279-6A8A-4141-97F4-C96E5B28DDBD}: the sinks that clients advise.
constexpr _VELGUID IID_IFeatureEventSink = {0xBD4EC279, 0x6A8A, 0x4141, {0x97, 0xF4, 0xC9, 0x6E, 0x5B, 0x28, 0xDD, 0xBD}};
// {FB6F14F4-E61B-4925-B14E-BB46D511317B}: a request whose answer comes later, as an event of the same id whose
// first collection carries the request id under key 10.
constexpr _VELGUID QX_FEATURE_EVENT_REQUEST = {0xFB6F14F4, 0xE61B, 0x4925, {0xB1, 0x4E, 0xBB, 0x46, 0xD5, 0x11, 0x31, 0x7B}};

// Keys of a feature's property collection.
enum : uint32_t {
  QX_FEATURE_PROPERTY_ID = 0,       // _VELGUID
  QX_FEATURE_PROPERTY_NAME = 1,     // qx::IStringObject
  QX_FEATURE_PROPERTY_STATE = 2,    // u32
  QX_FEATURE_PROPERTY_VERSION = 5,  // u64
};

// Keys of a change event's first collection (the event id is the changed component's id).
enum : uint32_t {
  QX_FEATURE_EVENT_RUNTIME_CHANGED = 4,  // bool, with the changed keys under 9
  QX_FEATURE_EVENT_CONFIG_CHANGED = 5,   // bool, with the changed keys under 8
  QX_FEATURE_EVENT_CONFIG_KEYS = 8,      // qx::IValueList of u32
  QX_FEATURE_EVENT_RUNTIME_KEYS = 9,     // qx::IValueList of u32
  QX_FEATURE_EVENT_REQUEST_ID = 10,      // _VELGUID, in the answer to a request
};

struct IFeatureManager : IVelUnknown {
  virtual VELRESULT GetFeature(const _VELGUID& componentId, IFeature** out) = 0;  // 4
  // One object entry (answering IFeature) per fetched feature, under keys of the service's choice.
  virtual VELRESULT GetFeatures(const _VELGUID* componentIds, uint32_t count, qx::IKeyValueCollection** out) = 0;  // 5

 protected:
  ~IFeatureManager() = default;
};

struct IFeatureStatus : IVelUnknown {
  virtual VELRESULT GetStatus(uint32_t* status) = 0;  // 4
  // An object answering qx::IKeyValueCollection: 32-bit values under numeric keys.
  virtual VELRESULT GetDetails(IVelUnknown** out) = 0;  // 5

 protected:
  ~IFeatureStatus() = default;
};

struct IFeatureUiLauncher : IVelUnknown {
  virtual VELRESULT CanShow(uint32_t page, bool* canShow) = 0;                                      // 4
  virtual VELRESULT Show(uint32_t page, qx::IKeyValueCollection* arguments, IVelUnknown** reply) = 0;  // 5

 protected:
  ~IFeatureUiLauncher() = default;
};

// Called by the service on a thread of its own. GetHost, SetHost and AttachHost follow the event operation.
struct IFeatureEventSink : IVelUnknown {
  virtual HRESULT OnEvent(const _VELGUID& eventId, qx::IKeyValueCollection* first, qx::IKeyValueCollection* second) = 0;
  virtual IComponentHost* GetHost() = 0;
  virtual VELRESULT SetHost(IComponentHost* host) = 0;
  virtual VELRESULT AttachHost(IComponentHost* host) = 0;

 protected:
  ~IFeatureEventSink() = default;
};

struct IFeature : IVelUnknown {
  virtual VELRESULT GetProperties(qx::IKeyValueCollection** out) = 0;        // 4
  virtual VELRESULT GetRuntimeData(qx::IKeyValueCollection** out) = 0;       // 5
  virtual VELRESULT GetConfiguration(qx::IKeyValueCollection** out) = 0;     // 6
  virtual VELRESULT Reserved7() = 0;                                          // 7
  virtual VELRESULT GetStatusInterface(IFeatureStatus** out) = 0;             // 8
  virtual VELRESULT GetUiLauncher(IFeatureUiLauncher** out) = 0;              // 9
  virtual VELRESULT Advise(IFeatureEventSink* sink, uint32_t* cookie) = 0;    // 10
  // Once it has returned, the sink of the cookie is not called again.
  virtual VELRESULT Unadvise(uint32_t cookie) = 0;                            // 11
  // Fills *requestId (when given) with the id under which an answer will come.
  virtual VELRESULT SendEvent(const _VELGUID& eventId, qx::IKeyValueCollection* arguments, _VELGUID* requestId) = 0;  // 12

 protected:
  ~IFeature() = default;
};

struct IFeatureVersion : IVelUnknown {
  // Under key 0 a nested collection whose key 5 holds the feature's current version (u64).
  virtual VELRESULT GetVersionInfo(qx::IKeyValueCollection** out) = 0;  // 4

 protected:
  ~IFeatureVersion() = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Control surface for tests and the demo host; the module never calls these.
//
// Components are known by id. A known component has a name, a state (property 2), runtime data, configuration,
// a status with details, the pages its launcher can show, and a version (from 1) that moves only when bumped.
// An unknown (removed) component cannot be fetched, and the feature objects handed out for it earlier fail every
// read; an unreadable one can be fetched but fails every read. Events reach the advised sinks from the service's
// own thread, in the order they were fired or sent.
//
// The state may also be seeded from "qxFeature.ini" beside the library, read at first use and after a reset: one
// section per component, named by its id, with the entries
//   name=Main  state=1  status=0  flags=0  pages=0,2  detail.2=40
//   runtime.21=u32:7  config.10=bool:1  config.40=u64:5  runtime.31=text:hello  property.6=u32:1
// each on a line of its own.
// ---------------------------------------------------------------------------------------------------------------

enum : uint32_t {
  QX_FEATURE_PROPERTIES = 0,
  QX_FEATURE_RUNTIME = 1,
  QX_FEATURE_CONFIGURATION = 2,
};

// Component flags.
enum : uint32_t {
  QX_FEATURE_FLAG_UNREADABLE = 1,  // every read fails
  QX_FEATURE_FLAG_NO_VERSION = 2,  // the feature object does not answer IFeatureVersion
  QX_FEATURE_FLAG_HOLD_ANSWERS = 4,  // requests are answered only by qxFeatureTestAnswer
};

// Operations, as logged and as failures are injected.
enum : uint32_t {
  QX_FEATURE_OP_GET_FEATURE = 1,
  QX_FEATURE_OP_GET_PROPERTIES = 2,
  QX_FEATURE_OP_GET_RUNTIME = 3,
  QX_FEATURE_OP_GET_CONFIGURATION = 4,
  QX_FEATURE_OP_GET_VERSION = 5,
  QX_FEATURE_OP_GET_STATUS = 6,
  QX_FEATURE_OP_GET_DETAILS = 7,
  QX_FEATURE_OP_CAN_SHOW = 8,
  QX_FEATURE_OP_SHOW = 9,
  QX_FEATURE_OP_ADVISE = 10,
  QX_FEATURE_OP_UNADVISE = 11,
  QX_FEATURE_OP_SEND_EVENT = 12,
  QX_FEATURE_OP_GET_STATUS_INTERFACE = 13,
  QX_FEATURE_OP_GET_UI_LAUNCHER = 14,
  QX_FEATURE_OP_COUNT = 15,
};

// One call the service received, in call order.
struct qxFeatureLogRecord {
  uint32_t operation;    // QX_FEATURE_OP_...
  _VELGUID componentId;
  VELRESULT result;
  _VELGUID eventId;      // SendEvent
  _VELGUID requestId;    // SendEvent: the id handed back (GUID_NULL when no pointer was passed)
  BOOL hasRequestId;     // SendEvent: a request-id pointer was passed
  uint32_t page;         // CanShow, Show
  BOOL hasMode;          // Show: the arguments held a u32 under key 0x1001
  uint32_t mode;
  uint32_t cookie;       // Advise, Unadvise
  DWORD threadId;        // the calling thread
};

extern "C" {
// Back to the state at load: no components, no subscriptions (their sinks are released), empty log, nothing queued.
void qxFeatureTestReset(void);
// Adds or replaces a component (state, name; version 1, no other values, no flags). Its subscriptions stay.
BOOL qxFeatureTestAddComponent(const _VELGUID* componentId, const wchar_t* name, DWORD state);
BOOL qxFeatureTestRemoveComponent(const _VELGUID* componentId);
BOOL qxFeatureTestSetFlags(const _VELGUID* componentId, DWORD flags);
BOOL qxFeatureTestSetState(const _VELGUID* componentId, DWORD state);
// Values of a section (QX_FEATURE_RUNTIME, QX_FEATURE_CONFIGURATION, or QX_FEATURE_PROPERTIES beyond keys 0, 1, 5).
BOOL qxFeatureTestSetBool(const _VELGUID* componentId, DWORD section, DWORD key, BOOL value);
BOOL qxFeatureTestSetU32(const _VELGUID* componentId, DWORD section, DWORD key, DWORD value);
BOOL qxFeatureTestSetU64(const _VELGUID* componentId, DWORD section, DWORD key, ULONGLONG value);
// Held as a string object, as the service hands out texts.
BOOL qxFeatureTestSetText(const _VELGUID* componentId, DWORD section, DWORD key, const wchar_t* text);
BOOL qxFeatureTestDeleteValue(const _VELGUID* componentId, DWORD section, DWORD key);
// The version goes out with every property set; clients that cache by version read again once it has moved.
BOOL qxFeatureTestBumpVersion(const _VELGUID* componentId);
ULONGLONG qxFeatureTestGetVersion(const _VELGUID* componentId);
BOOL qxFeatureTestSetStatus(const _VELGUID* componentId, DWORD status);
BOOL qxFeatureTestSetStatusDetail(const _VELGUID* componentId, DWORD key, DWORD value);
BOOL qxFeatureTestSetPage(const _VELGUID* componentId, DWORD page, BOOL canShow);
// The operation answers this code from now on (VELRESULT_OK: as normal again).
BOOL qxFeatureTestSetFailure(const _VELGUID* componentId, DWORD operation, VELRESULT code);

// Queues a change event of the component to its subscribers: bool 4 with list 9 (runtime data) or bool 5 with
// list 8 (configuration); a null key array sends the flag without a list (any key may have changed).
BOOL qxFeatureTestFireChange(const _VELGUID* componentId, DWORD section, const DWORD* keys, DWORD count);
// Queues any event; the collections are passed on as given.
BOOL qxFeatureTestFireEvent(const _VELGUID* componentId, const _VELGUID* eventId, qx::IKeyValueCollection* first,
                            qx::IKeyValueCollection* second);
// Answers a held request: an event QX_FEATURE_EVENT_REQUEST whose first collection holds the reply's values and
// the request id under key 10, and whose second is the request's arguments. FALSE when no such request is held.
BOOL qxFeatureTestAnswer(const _VELGUID* requestId, qx::IKeyValueCollection* reply);
// The same with the answer's second collection given (null: the request's arguments), as services answer whose
// replies come in the second.
BOOL qxFeatureTestAnswerEx(const _VELGUID* requestId, qx::IKeyValueCollection* reply,
                           qx::IKeyValueCollection* second);
DWORD qxFeatureTestHeldRequestCount(void);
// Waits until every queued event has been delivered; FALSE on time-out.
BOOL qxFeatureTestWaitIdle(DWORD milliseconds);
DWORD qxFeatureTestServiceThreadId(void);
DWORD qxFeatureTestSubscriberCount(const _VELGUID* componentId);
DWORD qxFeatureTestDeliveredCount(void);

// The log keeps the most recent calls: Count answers every call since the last clear (or reset), Get counts from
// there too and answers FALSE for a call it no longer keeps.
DWORD qxFeatureTestLogCount(void);
BOOL qxFeatureTestLogGet(DWORD index, qxFeatureLogRecord* record);
// The arguments of a logged SendEvent or Show, with a reference for the caller; null when there were none.
qx::IKeyValueCollection* qxFeatureTestLogArguments(DWORD index);
void qxFeatureTestLogClear(void);
}
