// Stand-in for the suite's job manager: the options it is told, handed out as a fresh collection on each request,
// and a log of every call.
#include <qxJobMgr/qxJobMgr.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Handle.h>
#include <suite/InjectedFailures.h>
#include <suite/LibraryThread.h>
#include <suite/Ref.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <functional>
#include <string>
#include <map>
#include <optional>
#include <mutex>

namespace {

// Both MakeFactory branches pass this counter on, so managers and providers add to the same total,
// and the component-library exports at the end of the file are given it too.
std::atomic<uint32_t> g_liveObjects{0};

// `lock` covers the options and the provider's answers; the failures and the log are reached
// without it, in GetOptions and in Log.
struct CState {
  std::mutex lock;
  // The last value set under a key wins, and iteration goes by ascending key, so GetOptions fills
  // its collection in that order.
  std::map<uint32_t, bool> boolOptions;
  suite::CInjectedFailures failures;
  suite::CCallLog<qxJobMgrLogRecord> log;
  HRESULT providerInitialize = S_OK;
  HRESULT providerRefresh = S_OK;
  bool providerAvailable = true;
  // An empty optional means GetText hands out no object, while an empty string still gets one.
  std::optional<std::wstring> providerText = std::wstring(L"activity");

  uint32_t Failure(uint32_t operation) const { return failures.Of(operation); }
};

CState& State() { return suite::LeakySingleton<CState>(); }

// The record carries the id of the thread that calls Log, so it has to be called on the thread
// whose activity is being recorded.
void Log(uint32_t operation, HRESULT result, uint32_t options = 0) {
  qxJobMgrLogRecord record = {};
  record.operation = operation;
  record.result = result;
  record.options = options;
  record.threadId = GetCurrentThreadId();
  State().log.Add(record);
}

class CManager final : public suite::CHosted<IJobManager> {
 public:
  // The object id goes unused because MakeFactory has already picked the class by it.
  CManager(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, CLSID_JobManager),
                              static_cast<IJobManager*>(this), out);
  }
  HRESULT Reserved3() override { return Unused(3); }
  HRESULT Reserved4() override { return Unused(4); }
  HRESULT Reserved5() override { return Unused(5); }
  HRESULT Reserved6() override { return Unused(6); }

  HRESULT GetOptions(qx::IKeyValueCollection** out) override {
    uint32_t count = 0;
    // The work sits in a lambda so that each early return, a null `out` included, still reaches
    // the Log call below. The state's lock is also released by then.
    HRESULT hr = suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
      if (!out) return E_POINTER;
      *out = nullptr;
      // An injected code is returned before any collection is made, with the caller's pointer
      // already null.
      if (uint32_t code = State().Failure(QX_JOBMGR_OP_GET_OPTIONS)) return static_cast<HRESULT>(code);
      auto options = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
      if (!options) return E_OUTOFMEMORY;
      CState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      // If one option cannot be stored, the partly filled collection is released and the caller
      // keeps null, not a partial set.
      for (const auto& [key, value] : state.boolOptions)
        if (!options->SetBool(key, value)) return E_OUTOFMEMORY;
      // Set only after all options are in: two options log 2, whereas any failure logs 0.
      count = options->GetCount();
      *out = options.Detach();
      return S_OK;
    });
    Log(QX_JOBMGR_OP_GET_OPTIONS, hr, count);
    return hr;
  }

 private:
  static HRESULT Unused(uint32_t slot) {
    Log(slot, E_NOTIMPL);
    return E_NOTIMPL;
  }
};

// Slots 3 to 6 as the activity report's job calls them.
struct IActivityProvider : IVelUnknown {
  // Declaration order fixes the slots binary callers use: three from IVelUnknown come first, so
  // this is 3 and GetText is 6. Reordering these methods would send calls to the wrong one.
  virtual HRESULT Initialize(uint32_t flags) = 0;
  virtual HRESULT Refresh() = 0;
  virtual HRESULT IsAvailable(bool* available, bool) = 0;
  virtual HRESULT GetText(qx::IStringObject** text) = 0;

 protected:
  ~IActivityProvider() = default;
};

// Returns by value: `auto` drops references, so the copy is made before the guard unlocks. The
// mutex is not recursive, so `read` must not call anything that takes the lock again.
template <class Read>
auto Locked(Read read) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return read(state);
}

class CProvider final : public suite::CHosted<IActivityProvider> {
 public:
  CProvider(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // {88750E40-B0BA-412A-A24B-0DFD2C49AF54}
    const _VELGUID own = {0x88750E40, 0xB0BA, 0x412A, {0xA2, 0x4B, 0x0D, 0xFD, 0x2C, 0x49, 0xAF, 0x54}};
    // Unlike the manager, the provider's interface id differs from its object id:
    // CLSID_ActivityReportProvider selects it in MakeFactory but is not matched here.
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, own),
                              static_cast<IActivityProvider*>(this), out);
  }
  HRESULT Initialize(uint32_t) override { return Locked([](CState& s) { return s.providerInitialize; }); }
  HRESULT Refresh() override { return Locked([](CState& s) { return s.providerRefresh; }); }
  HRESULT IsAvailable(bool* available, bool) override {
    if (!available) return E_POINTER;
    *available = Locked([](CState& s) { return s.providerAvailable; });
    return S_OK;
  }
  // With no text set, this answers S_OK and a null object, so callers must check the pointer as
  // well as the result.
  HRESULT GetText(qx::IStringObject** out) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
      if (!out) return E_POINTER;
      *out = nullptr;
      // Works on a copy, so the string object is created outside the lock.
      auto text = Locked([](CState& s) { return s.providerText; });
      if (!text) return S_OK;
      auto string = suite::Ref<qx::IStringObject>::Attach(qxCreateStringObject(text->c_str()));
      if (!string) return E_OUTOFMEMORY;
      *out = string.Detach();
      return S_OK;
    });
  }
};

// Only the manager's creation can be made to fail and is logged. A provider request goes straight
// to its factory, and an unknown id is refused without a record.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (IsSameVelGuid(objectId, CLSID_ActivityReportProvider))
    return suite::ServeFactory<CProvider>(g_liveObjects, objectId, out);
  if (!IsSameVelGuid(objectId, CLSID_JobManager)) return VELRESULT_INVALIDARG;
  VELRESULT code = State().Failure(QX_JOBMGR_OP_CREATE);
  if (!code) code = suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
  Log(QX_JOBMGR_OP_CREATE, static_cast<HRESULT>(code));
  return code;
}

// Each run's observer: every status logged on the thread that sent it, and an event once it is done.
class CObserver final : public suite::CCounted<IJobObserver> {
 public:
  // The event is manual-reset, so it stays signalled if the job finishes before RunJob starts to
  // wait.
  explicit CObserver(std::atomic<uint32_t>& live) : CCounted(live), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL), static_cast<IJobObserver*>(this), out);
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT OnStatus(uint32_t status, uint32_t) override {
    // Logged before the event is set, so the done record is already there when the waiting run
    // wakes.
    Log(QX_JOBMGR_OP_JOB_STATUS, static_cast<HRESULT>(status));
    if (status == QX_JOB_STATUS_DONE) SetEvent(m_done.Get());
    return S_OK;
  }
  HANDLE Done() const { return m_done.Get(); }

 private:
  suite::Handle m_done;
};

// Observers are not the library's objects: GetObjectCount leaves them out.
std::atomic<uint32_t> g_observers{0};
// Raised before a run's thread starts and lowered as its body's last step, or by the starter if no
// thread came up.
std::atomic<long> g_runs{0};

// Holds its own copies of the path and id, as the caller's may be gone by the time the thread
// reads them.
struct CRun {
  std::wstring modulePath;
  _VELGUID objectId;
  DWORD flags;
};

HRESULT RunJob(const CRun& run) {
  HMODULE module = LoadLibraryW(run.modulePath.c_str());
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  // The inner lambda bounds the lifetime of the factory, job and observer references: every return
  // path drops them before FreeLibrary, since releasing an object runs code in its module.
  HRESULT hr = [&]() -> HRESULT {
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
    if (!getFactory) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    suite::Ref<IComponentFactory> factory;
    VELRESULT code = getFactory(run.objectId, factory.Out());
    // A call that answers 0 but leaves no factory counts as VELRESULT_FAIL; a non-zero code is
    // kept as it is. The job below is treated alike.
    if (VelFailed(code) || !factory) return static_cast<HRESULT>(code ? code : VELRESULT_FAIL);
    suite::Ref<IHostJob> job;
    code = factory->CreateInstance(IID_IHostJob, job.Out());
    if (VelFailed(code) || !job) return static_cast<HRESULT>(code ? code : VELRESULT_FAIL);
    factory.Reset();
    auto observer = suite::Ref<CObserver>::Share(new CObserver(g_observers));
    if (!(run.flags & QX_JOBMGR_RUN_NO_OBSERVER)) {
      // Must come before Start, or the job's first statuses could be missed.
      HRESULT set = job->SetObserver(observer.Get());
      if (FAILED(set)) return set;
    }
    HRESULT started = job->Start();
    if (FAILED(started)) return started;
    // Letting go at once leaves the observer with the job: the run still reports to it.
    if (run.flags & (QX_JOBMGR_RUN_RELEASE_AT_ONCE | QX_JOBMGR_RUN_NO_OBSERVER)) return S_OK;
    // Only QX_JOB_STATUS_DONE ends this wait early; a job that never sends it makes the run report
    // ERROR_TIMEOUT after 20 seconds.
    if (WaitForSingleObject(observer->Done(), 20000) != WAIT_OBJECT_0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    return job->ClearObserver();
  }();
  // Every object of the module is gone once the job is released: the module can go too.
  FreeLibrary(module);
  return hr;
}

}  // namespace

// TRUE says only that the thread started. The run's outcome arrives later, as a
// QX_JOBMGR_OP_JOB_RUN record in the log.
extern "C" BOOL qxJobMgrTestRunJob(const wchar_t* modulePath, const _VELGUID* objectId, DWORD flags) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&]() -> BOOL {
    if (!modulePath || !objectId) return FALSE;
    std::function<void()> body = [run = CRun{modulePath, *objectId, flags}] {
      HRESULT hr = suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] { return RunJob(run); });
      // Logged before the count drops, so once qxJobMgrTestWaitRuns answers TRUE the results are
      // in the log.
      Log(QX_JOBMGR_OP_JOB_RUN, hr);
      --g_runs;
    };
    // Counted before the thread exists, so a wait right after this call cannot see zero while the
    // run is still starting.
    ++g_runs;
    BOOL started =
        suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return suite::StartLibraryThread(std::move(body)) ? TRUE : FALSE; });
    if (!started) --g_runs;
    return started;
  });
}

extern "C" BOOL qxJobMgrTestWaitRuns(DWORD milliseconds) {
  // Adds up nominal sleeps, not measured time: 25 checks at 0, 10, 20 and 30, then gives up.
  // INFINITE is never reached, because `waited` stays even when it wraps, so that waits without
  // limit.
  for (DWORD waited = 0;; waited += 10) {
    if (g_runs.load() == 0) return TRUE;
    if (waited >= milliseconds) return FALSE;
    Sleep(10);  // a poll: the runs' threads are detached and signal nothing else
  }
}

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxJobMgrTestLog, qxJobMgrLogRecord, State().log)

extern "C" void qxJobMgrTestSetBoolOption(uint32_t key, BOOL value) {
  suite::CatchAll<bool>(false, false, [&] {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Any non-zero BOOL is stored as true, so 2 and 1 give the same option.
    state.boolOptions[key] = value != FALSE;
    return true;
  });
}

extern "C" void qxJobMgrTestRemoveOption(uint32_t key) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Erasing a key that was never set does nothing.
  state.boolOptions.erase(key);
}

extern "C" void qxJobMgrTestSetFailure(uint32_t operation, uint32_t code) {
  suite::CatchAll<bool>(false, false, [&] {
    State().failures.Set(operation, code);
    return true;
  });
}

extern "C" void qxJobMgrTestSetProvider(HRESULT initialize, HRESULT refresh, BOOL available, const wchar_t* text) {
  suite::CatchAll<bool>(false, false, [&] {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.providerInitialize = initialize;
    state.providerRefresh = refresh;
    state.providerAvailable = available != FALSE;
    // The text is copied here, so the caller may free its buffer afterwards.
    state.providerText = text ? std::optional<std::wstring>(text) : std::nullopt;
    return true;
  });
}

// Runs in progress are neither stopped nor uncounted, and they can still add records after the log
// is cleared. Wait for them first if the log must stay empty.
extern "C" void qxJobMgrTestReset(void) {
  {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.boolOptions.clear();
    state.failures.Clear();
    state.providerInitialize = S_OK;
    state.providerRefresh = S_OK;
    state.providerAvailable = true;
    state.providerText = std::wstring(L"activity");
  }
  // Called after the block above has released the state's lock.
  qxJobMgrTestLogClear();
}
