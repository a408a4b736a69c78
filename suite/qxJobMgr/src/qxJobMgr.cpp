// Stand-in for the suite's job manager: the options it is told, handed out as a fresh collection on each request,
// and a log of every call.
#include <qxJobMgr/qxJobMgr.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

struct CState {
  std::mutex lock;
  std::map<uint32_t, bool> boolOptions;
  std::map<uint32_t, uint32_t> failures;
  suite::CCallLog<qxJobMgrLogRecord> log;

  uint32_t Failure(uint32_t operation) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = failures.find(operation);
    return it == failures.end() ? 0 : it->second;
  }
};

CState& State() { return suite::LeakySingleton<CState>(); }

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
    HRESULT hr = suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
      if (!out) return E_POINTER;
      *out = nullptr;
      if (uint32_t code = State().Failure(QX_JOBMGR_OP_GET_OPTIONS)) return static_cast<HRESULT>(code);
      auto options = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
      if (!options) return E_OUTOFMEMORY;
      CState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      for (const auto& [key, value] : state.boolOptions)
        if (!options->SetBool(key, value)) return E_OUTOFMEMORY;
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

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_JobManager)) return VELRESULT_INVALIDARG;
  VELRESULT code = State().Failure(QX_JOBMGR_OP_CREATE);
  if (!code) code = suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
  Log(QX_JOBMGR_OP_CREATE, static_cast<HRESULT>(code));
  return code;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxJobMgrTestLog, qxJobMgrLogRecord, State().log)

extern "C" void qxJobMgrTestSetBoolOption(uint32_t key, BOOL value) {
  suite::CatchAll<bool>(false, false, [&] {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.boolOptions[key] = value != FALSE;
    return true;
  });
}

extern "C" void qxJobMgrTestRemoveOption(uint32_t key) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.boolOptions.erase(key);
}

extern "C" void qxJobMgrTestSetFailure(uint32_t operation, uint32_t code) {
  suite::CatchAll<bool>(false, false, [&] {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (code)
      state.failures[operation] = code;
    else
      state.failures.erase(operation);
    return true;
  });
}

extern "C" void qxJobMgrTestReset(void) {
  {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.boolOptions.clear();
    state.failures.clear();
  }
  qxJobMgrTestLogClear();
}
