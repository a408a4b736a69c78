// Stand-in for the suite's force-load service: a switch that says whether the suite would be loaded on request,
// the requests it takes with the name of the process they are for, a hook that tests run on each request, a call
// log and failures to inject.
#include <qxForceLoad/qxForceLoad.h>

#include <suite/Exports.h>
#include <suite/InjectedFailures.h>
#include <suite/VelObject.h>

#include <atomic>
#include <cwchar>
#include <mutex>

namespace {

// Answers whether force-load is on and takes load requests, with both outcomes steered from the
// control functions through one global state. The object serves the query itself and hands out a
// member object for the request interface. Creation, query and request each look up their injected
// failure first and log the outcome. A request that passes then runs the hook on the caller's
// thread, outside the state's lock.
std::atomic<uint32_t> g_liveObjects{0};

struct CState {
  std::mutex lock;
  bool on = false;
  suite::CInjectedFailures failures;
  // Set, read and cleared together with its context under the lock, so a request cannot pair one
  // hook with another's context.
  qxForceLoadRequestHook hook = nullptr;
  void* hookContext = nullptr;
  suite::CCallLog<qxForceLoadLogRecord> log;
};
CState g_state;

// Codes are stored unsigned; the cast back restores the HRESULT, so 0x80004005 is E_FAIL again and
// FAILED sees it.
HRESULT Failure(uint32_t operation) { return static_cast<HRESULT>(g_state.failures.Of(operation)); }

void Log(uint32_t operation, HRESULT result, const wchar_t* name = nullptr) {
  qxForceLoadLogRecord record = {};
  record.operation = operation;
  record.result = result;
  // Tells a null name from an empty one, which leave the same text in the record.
  record.hasName = name != nullptr;
  // The array has 260 units; the zeroed last one stays as the terminator.
  if (name) wcsncpy(record.name, name, 259);
  record.threadId = GetCurrentThreadId();
  g_state.log.Add(record);
}

class CForceLoad final : public suite::CHosted<IForceLoad> {
 public:
  CForceLoad(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host)
      : CHosted(live, host), m_request(this) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // The request interface is a member, not a base, so the pointer handed out is the member's
    // address and is good only while this object lives.
    if (IsSameVelGuid(iid, IID_IForceLoadRequest)) return suite::AnswerQuery(true, &m_request, out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IForceLoad),
                              static_cast<IForceLoad*>(this), out);
  }

  HRESULT IsForceLoadOn(bool* on) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      // A null pointer is answered before the injected failure is looked up; on either failure *on
      // is left untouched.
      HRESULT hr = on ? Failure(QX_FORCELOAD_OP_QUERY) : E_POINTER;
      if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> guard(g_state.lock);
        *on = g_state.on;
      }
      Log(QX_FORCELOAD_OP_QUERY, hr);
      return hr;
    });
  }

 private:
  class CRequest final : public suite::CTable<IForceLoadRequest, CForceLoad> {
   public:
    using CTable::CTable;
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT RequestLoad(const wchar_t* processName) override {
      return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
        HRESULT hr = Failure(QX_FORCELOAD_OP_REQUEST);
        // Logged ahead of the hook, so a hook that reads the log finds the request that started
        // it.
        Log(QX_FORCELOAD_OP_REQUEST, hr, processName);
        if (FAILED(hr)) return hr;
        qxForceLoadRequestHook hook = nullptr;
        void* context = nullptr;
        {
          // Copied under the lock but called after it is released: a hook may call
          // qxForceLoadTestSetOn, which takes the same non-recursive mutex.
          std::lock_guard<std::mutex> guard(g_state.lock);
          hook = g_state.hook;
          context = g_state.hookContext;
        }
        if (hook) hook(processName, context);
        return S_OK;
      });
    }
  };

  CRequest m_request;
};

// A foreign object id is turned down without a log record. An injected failure is logged with its
// own code, while the caller gets VELRESULT_FAIL: E_ACCESSDENIED in the log, VELRESULT_FAIL as the
// answer.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_ForceLoad)) return VELRESULT_INVALIDARG;
  HRESULT hr = Failure(QX_FORCELOAD_OP_CREATE);
  if (FAILED(hr)) {
    Log(QX_FORCELOAD_OP_CREATE, hr);
    return VELRESULT_FAIL;
  }
  Log(QX_FORCELOAD_OP_CREATE, S_OK);
  return suite::ServeFactory<CForceLoad>(g_liveObjects, objectId, out);
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxForceLoadTestLog, qxForceLoadLogRecord, g_state.log)

extern "C" void qxForceLoadTestReset(void) {
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.on = false;
    g_state.failures.Clear();
    g_state.hook = nullptr;
    g_state.hookContext = nullptr;
  }
  qxForceLoadTestLogClear();
}

extern "C" void qxForceLoadTestSetOn(BOOL on) {
  std::lock_guard<std::mutex> guard(g_state.lock);
  g_state.on = on != FALSE;
}

extern "C" void qxForceLoadTestSetFailure(uint32_t operation, HRESULT hr) {
  // Keeps exceptions from crossing the C interface.
  try {
    g_state.failures.Set(operation, static_cast<uint32_t>(hr));
  } catch (...) {
  }
}

// A null hook switches the calls off. A request that has already copied the old pair may still use
// it after this returns, so the old context must outlive such requests.
extern "C" void qxForceLoadTestSetRequestHook(qxForceLoadRequestHook hook, void* context) {
  std::lock_guard<std::mutex> guard(g_state.lock);
  g_state.hook = hook;
  g_state.hookContext = context;
}
