// Stand-in for the suite's online help: counts the help it shows, and logs every call.
#include <qxHelp/qxHelp.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/InjectedFailures.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Counts successful help shows and records the calls made to the object and its factory. Show and
// MakeFactory ask the shared state for an injected code, act on it and pass the result through
// Log. The count is guarded by the state's lock, which is released before logging.
std::atomic<uint32_t> g_liveObjects{0};

struct CState {
  std::mutex lock;
  suite::CInjectedFailures failures;
  DWORD shown = 0;
  suite::CCallLog<qxHelpLogRecord> log;

  uint32_t Failure(uint32_t operation) const { return failures.Of(operation); }
};

CState& State() { return suite::LeakySingleton<CState>(); }

// Hands the result back, so a method can log and answer in one statement; calls without a topic
// are recorded with 0.
HRESULT Log(uint32_t operation, HRESULT result, uint32_t topic = 0) {
  qxHelpLogRecord record = {};
  record.operation = operation;
  record.result = result;
  record.topic = topic;
  record.threadId = GetCurrentThreadId();
  State().log.Add(record);
  return result;
}

class CHelp final : public suite::CHosted<IOnlineHelp> {
 public:
  CHelp(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, CLSID_OnlineHelp),
                              static_cast<IOnlineHelp*>(this), out);
  }
  // Reserved slots are logged under their slot number as the operation.
  HRESULT Reserved3() override { return Log(3, E_NOTIMPL); }
  HRESULT Reserved4() override { return Log(4, E_NOTIMPL); }
  HRESULT Show(uint32_t topic) override {
    HRESULT hr = static_cast<HRESULT>(State().Failure(QX_HELP_OP_SHOW));
    // Only a failure code skips the count: an injected S_FALSE still counts as shown and is what
    // the caller gets.
    if (SUCCEEDED(hr)) {
      CState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      ++state.shown;
    }
    return Log(QX_HELP_OP_SHOW, hr, topic);
  }
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_OnlineHelp)) return VELRESULT_INVALIDARG;
  VELRESULT code = State().Failure(QX_HELP_OP_CREATE);
  // Unlike in Show, every nonzero code stops the creation here, not just those that FAILED
  // recognises. With 0 the factory's own result is logged and returned.
  if (!code) code = suite::ServeFactory<CHelp>(g_liveObjects, objectId, out);
  Log(QX_HELP_OP_CREATE, static_cast<HRESULT>(code));
  return code;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxHelpTestLog, qxHelpLogRecord, State().log)

extern "C" DWORD qxHelpTestShownCount(void) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.shown;
}

extern "C" void qxHelpTestSetFailure(uint32_t operation, uint32_t code) {
  // Keeps an exception from storing the code inside the library; the call then returns with no
  // sign of it.
  suite::CatchAll<bool>(false, false, [&] {
    State().failures.Set(operation, code);
    return true;
  });
}

extern "C" void qxHelpTestReset(void) {
  {
    // Failures and count are reset under one hold of the lock, so qxHelpTestShownCount reads the
    // count from before or after the reset. The log is cleared once the lock is free.
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failures.Clear();
    state.shown = 0;
  }
  qxHelpTestLogClear();
}
