// The suite's policy service qxPolicy.dll: a component library (GetFactory, GetObjectCount) whose manager object
// reads the policy in force, opens a policy for change, applies it and sends policy events to its subscribers.
// Positions in the comments count QueryInterface as 1; every operation after Release answers an HRESULT.
//
// A policy's properties collection: GUID key 0 the policy's id, u32 key 1 its state (below), u32 key 2 the
// revision of the policy in force it was taken from, bool key 3 the lock flag (while set the service takes no
// change at all), key 4 a string object with the policy's name. A component's lock item answers its management
// (bool key 0: the whole component is managed) and its locks (a bool per setting key). A policy opened for change
// takes values through its feature items; ApplyPolicy puts them in force, refused with E_ACCESSDENIED when one of
// them falls under the lock flag, a managed component or a locked setting of the policy in force at that moment.
//
// Every policy change (an apply, or qxPolicyTestFireEvent) reaches each subscriber's OnEvent on the service's own
// thread, in the order of their cookies, with a value list: item 0 the policy now in force, item 1 the policy the
// change replaced (after an apply: the applied policy itself, in state 3). Unadvise returns only once no call to
// that sink is running, unless it is called from such a call.
#pragma once
#include <qxLib/qxCollection.h>

// {9FCA512D-5047-4078-8374-510167108EDA}: the manager's object id and interface id.
constexpr _VELGUID CLSID_PolicyManager = {0x9FCA512D, 0x5047, 0x4078, {0x83, 0x74, 0x51, 0x01, 0x67, 0x10, 0x8E, 0xDA}};
constexpr _VELGUID IID_IPolicyManager = CLSID_PolicyManager;
// {90BF0F0D-CA68-48B5-895F-5955B9AE85E9}
constexpr _VELGUID IID_IPolicy = {0x90BF0F0D, 0xCA68, 0x48B5, {0x89, 0x5F, 0x59, 0x55, 0xB9, 0xAE, 0x85, 0xE9}};
// {E3DC4102-163D-48A1-8D7C-B394D2270694}
constexpr _VELGUID IID_IPolicyItem = {0xE3DC4102, 0x163D, 0x48A1, {0x8D, 0x7C, 0xB3, 0x94, 0xD2, 0x27, 0x06, 0x94}};
// {395CB76F-A5F0-4C00-A9DC-81FF08264A54}
constexpr _VELGUID IID_IPolicyEventSink = {0x395CB76F, 0xA5F0, 0x4C00, {0xA9, 0xDC, 0x81, 0xFF, 0x08, 0x26, 0x4A, 0x54}};
// {37BF88F9-FC70-46B7-9013-D18CB5EF9379}: the id of the policy in force until another is set.
constexpr _VELGUID QX_POLICY_DEFAULT_ID = {0x37BF88F9, 0xFC70, 0x46B7, {0x90, 0x13, 0xD1, 0x8C, 0xB5, 0xEF, 0x93, 0x79}};

enum : uint32_t {
  QX_POLICY_KEY_ID = 0,
  QX_POLICY_KEY_STATE = 1,
  QX_POLICY_KEY_REVISION = 2,
  QX_POLICY_KEY_LOCKED = 3,
  QX_POLICY_KEY_NAME = 4,
};

// States of a policy object.
enum : uint32_t {
  QX_POLICY_STATE_IN_FORCE = 1,  // a copy of the policy in force
  QX_POLICY_STATE_OPEN = 2,      // opened for change, not applied yet
  QX_POLICY_STATE_APPLIED = 3,   // opened for change and applied
  QX_POLICY_STATE_REPLACED = 4,  // a copy of a policy that a later change replaced
};

// A change to a policy that was not opened for change: E_ILLEGAL_METHOD_CALL, which mingw's headers lack.
constexpr HRESULT QX_POLICY_E_NOT_OPEN = static_cast<HRESULT>(0x8000000E);

// The code of the event that follows an apply; its id is the one given to ApplyPolicy.
enum : uint32_t { QX_POLICY_EVENT_APPLIED = 1 };

// A component's item of a policy: its locks are read, and in a policy opened for change its values are set.
struct IPolicyItem : IVelUnknown {
  virtual HRESULT Reserved4() = 0;                                            // 4
  virtual HRESULT GetManagement(qx::IKeyValueCollection** out) = 0;           // 5
  virtual HRESULT Reserved6() = 0;                                            // 6
  virtual HRESULT Reserved7() = 0;                                            // 7
  virtual HRESULT SetValues(qx::IKeyValueCollection* values) = 0;             // 8: merged, or nothing taken
  virtual HRESULT Reserved9() = 0;                                            // 9
  virtual HRESULT GetLocks(qx::IKeyValueCollection** out) = 0;                // 10

 protected:
  ~IPolicyItem() = default;
};

struct IPolicy : IVelUnknown {
  virtual HRESULT GetProperties(qx::IKeyValueCollection** out) = 0;                          // 4
  virtual HRESULT Reserved5() = 0;                                                           // 5
  // 0x80070490 for a component of which the policy holds no locks.
  virtual HRESULT GetFeatureLockItem(const _VELGUID& component, IPolicyItem** out) = 0;     // 6
  virtual HRESULT Reserved7() = 0;                                                           // 7
  virtual HRESULT GetFeatureItem(const _VELGUID& component, IPolicyItem** out) = 0;         // 8

 protected:
  ~IPolicy() = default;
};

// Laid out as the module's sinks are: the event operation, then the host operations.
struct IPolicyEventSink : IVelUnknown {
  virtual HRESULT OnEvent(const _VELGUID& id, uint32_t code, IVelUnknown* object) = 0;  // 4
  virtual IComponentHost* GetHost() = 0;                                                 // 5
  virtual VELRESULT SetHost(IComponentHost* host) = 0;                                   // 6
  virtual VELRESULT AttachHost(IComponentHost* host) = 0;                                // 7

 protected:
  ~IPolicyEventSink() = default;
};

struct IPolicyManager : IVelUnknown {
  virtual HRESULT Reserved4() = 0;                                              // 4
  virtual HRESULT Reserved5() = 0;                                              // 5
  virtual HRESULT GetPolicy(IPolicy** out) = 0;                                 // 6: a copy of the policy in force
  virtual HRESULT OpenPolicy(const _VELGUID& id, IPolicy** out) = 0;            // 7: a policy of that id to change
  virtual HRESULT Reserved8() = 0;                                              // 8
  // E_POINTER without a policy or id, E_INVALIDARG for a policy of another service, QX_POLICY_E_NOT_OPEN for a
  // policy that was not opened for change.
  virtual HRESULT ApplyPolicy(IPolicy* policy, const _VELGUID* id) = 0;         // 9
  virtual HRESULT Reserved10() = 0;                                             // 10
  virtual HRESULT Reserved11() = 0;                                             // 11
  virtual HRESULT Reserved12() = 0;                                             // 12
  virtual HRESULT Reserved13() = 0;                                             // 13
  virtual HRESULT Reserved14() = 0;                                             // 14
  virtual HRESULT Advise(IPolicyEventSink* sink, uint32_t* cookie) = 0;         // 15: cookies count from 1
  virtual HRESULT Unadvise(uint32_t cookie) = 0;                                // 16: CONNECT_E_NOCONNECTION if unknown

 protected:
  ~IPolicyManager() = default;
};

// Lock states of one setting, for qxPolicyTestSetLock.
enum : uint32_t {
  QX_POLICY_LOCK_ABSENT = 0,    // the setting's key is not in the locks
  QX_POLICY_LOCK_UNLOCKED = 1,  // the key is there, false
  QX_POLICY_LOCK_LOCKED = 2,    // the key is there, true
};

// Operations whose answer tests can replace with a failure.
enum : uint32_t {
  QX_POLICY_OP_CREATE = 0,  // GetFactory of the manager: the code is a component-model code
  QX_POLICY_OP_GET_POLICY,
  QX_POLICY_OP_OPEN_POLICY,
  QX_POLICY_OP_APPLY_POLICY,
  QX_POLICY_OP_ADVISE,
  QX_POLICY_OP_UNADVISE,
  QX_POLICY_OP_GET_PROPERTIES,
  QX_POLICY_OP_GET_FEATURE_LOCK_ITEM,
  QX_POLICY_OP_GET_FEATURE_ITEM,
  QX_POLICY_OP_GET_MANAGEMENT,
  QX_POLICY_OP_GET_LOCKS,
  QX_POLICY_OP_SET_VALUES,
  QX_POLICY_OP_COUNT
};

// One ApplyPolicy call that reached the service's state, in call order.
struct qxPolicyApplyRecord {
  _VELGUID policyId;  // key 0 of the applied policy
  _VELGUID givenId;   // the id given with it
  HRESULT result;
  uint32_t revision;  // of the policy in force afterwards
};

// One OnEvent call, in call order.
struct qxPolicyDeliveryRecord {
  uint32_t cookie;
  _VELGUID id;
  uint32_t code;
  HRESULT result;
  DWORD threadId;  // the service thread's
};

// Control surface for tests and the demo host; the module never calls these. The policy in force starts empty:
// QX_POLICY_DEFAULT_ID, revision 1, no lock flag, name "Default policy", no components.
extern "C" {
// Back to the start: the policy in force, failures, logs; queued events are dropped and every subscription ends.
void qxPolicyTestReset(void);
// Changes of the policy in force; each counts as a new revision and sends no event by itself.
void qxPolicyTestSetPolicy(const _VELGUID* id, const wchar_t* name);
void qxPolicyTestSetLockFlag(BOOL locked);
void qxPolicyTestSetManaged(const _VELGUID* component, BOOL managed);
void qxPolicyTestSetLock(const _VELGUID* component, uint32_t key, uint32_t state);
// The component has no lock item any more.
void qxPolicyTestRemoveLocks(const _VELGUID* component);
// Merges the values into the component's values of the policy in force.
BOOL qxPolicyTestSetFeatureValues(const _VELGUID* component, qx::IKeyValueCollection* values);
// A copy of the component's values in force, one reference for the caller; null when it has none.
qx::IKeyValueCollection* qxPolicyTestGetFeatureValues(const _VELGUID* component);
uint32_t qxPolicyTestRevision(void);
// The operation answers `code` from now on; 0 gives back its own answers.
void qxPolicyTestSetFailure(uint32_t operation, uint32_t code);
// Each log keeps the most recent records: Count answers every record since the last clear (or reset), Get counts
// from there too and answers FALSE for a record the log no longer keeps.
DWORD qxPolicyTestApplyCount(void);
BOOL qxPolicyTestApplyGet(DWORD index, qxPolicyApplyRecord* record);
void qxPolicyTestApplyClear(void);
// Queues a policy event for every subscriber; item 1 is a copy of the policy as it was at the previous event.
BOOL qxPolicyTestFireEvent(const _VELGUID* id, uint32_t code);
// Waits until every queued event has been delivered; FALSE on time-out.
BOOL qxPolicyTestWaitIdle(DWORD milliseconds);
DWORD qxPolicyTestSubscriberCount(void);
DWORD qxPolicyTestDeliveryCount(void);
BOOL qxPolicyTestDeliveryGet(DWORD index, qxPolicyDeliveryRecord* record);
void qxPolicyTestDeliveryClear(void);
}
