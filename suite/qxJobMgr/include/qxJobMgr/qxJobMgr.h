// The suite's job manager qxJobMgr.dll, in the common-client runtime folder: a component library (GetFactory,
// GetObjectCount) whose manager object, created with CLSID_JobManager as object id and interface id, answers the
// options the suite's user interface follows. Slots count QueryInterface as 0.
#pragma once
#include <qxLib/qxCollection.h>

// {94BA88EB-B1EC-4031-A960-79F67771AB68}: object id and interface id.
constexpr _VELGUID CLSID_JobManager = {0x94BA88EB, 0xB1EC, 0x4031, {0xA9, 0x60, 0x79, 0xF6, 0x77, 0x71, 0xAB, 0x68}};

// Option keys.
constexpr uint32_t QX_JOBMGR_OPTION_ONLINE_HELP = 19;  // bool: the product's help is online (else the local file)

struct IJobManager : IVelUnknown {
  virtual HRESULT Reserved3() = 0;  // 3 to 6: E_NOTIMPL
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // A new collection holding the options as they are now, one reference for the caller.
  virtual HRESULT GetOptions(qx::IKeyValueCollection** out) = 0;  // 7

 protected:
  ~IJobManager() = default;
};

// Control surface for tests and the demo; the modules never call these.
enum : uint32_t {
  QX_JOBMGR_OP_CREATE = 0,  // the factory's creation: a component-model code
  QX_JOBMGR_OP_GET_OPTIONS = 7,
};

// One call, in call order, whatever it answered.
struct qxJobMgrLogRecord {
  uint32_t operation;  // QX_JOBMGR_OP_* (a reserved slot: its number)
  HRESULT result;      // the creation's component-model code, or the operation's HRESULT
  uint32_t options;    // how many options GetOptions handed out
  DWORD threadId;
};

extern "C" {
DWORD qxJobMgrTestLogCount(void);
BOOL qxJobMgrTestLogGet(DWORD index, qxJobMgrLogRecord* record);
void qxJobMgrTestLogClear(void);
// The bool option under `key` from now on; qxJobMgrTestRemoveOption takes it out again.
void qxJobMgrTestSetBoolOption(uint32_t key, BOOL value);
void qxJobMgrTestRemoveOption(uint32_t key);
// The operation answers `code` from now on (0: its own answer again).
void qxJobMgrTestSetFailure(uint32_t operation, uint32_t code);
// Back to the state at load: no options, no failures, an empty log.
void qxJobMgrTestReset(void);
}
