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

// The job protocol: the manager creates a job through its module's factory, observes it and starts it.
// {3337777B-3DC7-4654-8510-9B7F8E6D2686}
constexpr _VELGUID IID_IHostJob = {0x3337777B, 0x3DC7, 0x4654, {0x85, 0x10, 0x9B, 0x7F, 0x8E, 0x6D, 0x26, 0x86}};

enum : uint32_t {
  QX_JOB_STATUS_RUNNING = 1,
  QX_JOB_STATUS_DONE = 4,
};

struct IJobObserver : IVelUnknown {
  virtual HRESULT Reserved3() = 0;                                 // 3
  virtual HRESULT OnStatus(uint32_t status, uint32_t detail) = 0;  // 4

 protected:
  ~IJobObserver() = default;
};

struct IHostJob : IVelUnknown {
  virtual HRESULT SetObserver(IJobObserver* observer) = 0;  // 3
  virtual HRESULT ClearObserver() = 0;                      // 4
  virtual HRESULT Start() = 0;                              // 5: answers 0 whatever happens
  virtual HRESULT Reserved6() = 0;                          // 6 to 9: not supported
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual IComponentHost* GetHost() = 0;                         // 10
  [[nodiscard]] virtual VELRESULT SetHost(IComponentHost* host) = 0;     // 11
  [[nodiscard]] virtual VELRESULT AttachHost(IComponentHost* host) = 0;  // 12

 protected:
  ~IHostJob() = default;
};

// The activity-report provider the suite keeps next to the job manager; its slots as the report's job calls them.
// {D86215DA-AF1E-44D7-88EC-F3A15E9BA5BD}
constexpr _VELGUID CLSID_ActivityReportProvider = {
    0xD86215DA, 0xAF1E, 0x44D7, {0x88, 0xEC, 0xF3, 0xA1, 0x5E, 0x9B, 0xA5, 0xBD}};

// Control surface for tests and the demo; the modules never call these.
enum : uint32_t {
  QX_JOBMGR_OP_CREATE = 0,  // the factory's creation: a component-model code
  QX_JOBMGR_OP_GET_OPTIONS = 7,
  QX_JOBMGR_OP_JOB_STATUS = 100,  // a status a job sent its observer: `result` is the status
  QX_JOBMGR_OP_JOB_RUN = 101,     // a run ended: `result` is the first failing step's code, else 0
};

// How a run treats its job.
enum : uint32_t {
  QX_JOBMGR_RUN_NO_OBSERVER = 1,      // the job gets no observer
  QX_JOBMGR_RUN_RELEASE_AT_ONCE = 2,  // the manager lets go of the job as soon as it has started it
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
// On a manager thread of its own: the job `objectId` is made through the factory of the module at `modulePath`,
// observed (unless told otherwise), started, and let go of once it reported done (or at once). FALSE when the
// thread did not start.
BOOL qxJobMgrTestRunJob(const wchar_t* modulePath, const _VELGUID* objectId, DWORD flags);
// Non-zero once every run started so far has ended.
BOOL qxJobMgrTestWaitRuns(DWORD milliseconds);
// What the activity-report provider answers from now on: Initialize's and Refresh's results, the availability
// and the text (null: no string object).
void qxJobMgrTestSetProvider(HRESULT initialize, HRESULT refresh, BOOL available, const wchar_t* text);
// Back to the state at load: no options, no failures, an empty log.
void qxJobMgrTestReset(void);
}
