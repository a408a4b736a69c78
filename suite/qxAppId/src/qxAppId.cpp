// Stand-in for the suite's application-identity object: keeps the window and the id it is told, and logs each
// call with the caller's COM apartment.
#include <qxAppId/qxAppId.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <objbase.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

namespace {

// Handed both to the factory, which passes it to the objects, and to the library's exports, so
// they share one count.
std::atomic<uint32_t> g_liveObjects{0};

// The mutex guards the failures, the window and the id; calls are added to the log after it has
// been released.
struct CState {
  std::mutex lock;
  // The code each operation answers instead of working; an operation without an entry works
  // normally.
  std::map<uint32_t, HRESULT> failures;
  HWND window = nullptr;
  std::wstring id;
  bool hasId = false;
  suite::CCallLog<qxAppIdLogRecord> log;
};

CState& State() { return suite::LeakySingleton<CState>(); }

int CallerApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // The query fails on a thread without COM, which is recorded as its own value and not as an
  // error of the call.
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : QX_APPID_NO_APARTMENT;
}

// Has to run on the calling thread, because it reads that thread's id and apartment. Returning the
// recorded result keeps the log and the caller's answer the same.
HRESULT Logged(qxAppIdLogRecord record) {
  record.threadId = GetCurrentThreadId();
  record.apartment = CallerApartment();
  State().log.Add(record);
  return record.result;
}

class CIdentity final : public suite::CHosted<IApplicationIdentity> {
 public:
  CIdentity(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, CLSID_ApplicationIdentity),
                              static_cast<IApplicationIdentity*>(this), out);
  }
  HRESULT SetWindow(HWND window) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      qxAppIdLogRecord record = {};
      record.operation = QX_APPID_OP_SET_WINDOW;
      record.window = window;
      {
        CState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        record.result = FailureLocked(QX_APPID_OP_SET_WINDOW);
        // After an injected failure the window told earlier stays.
        if (SUCCEEDED(record.result)) state.window = window;
      }
      return Logged(record);
    });
  }
  HRESULT SetApplicationId(uint32_t kind, const wchar_t* id) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      qxAppIdLogRecord record = {};
      record.operation = QX_APPID_OP_SET_APPLICATION_ID;
      record.kind = kind;
      // The record starts zeroed and at most 259 characters are copied, so the text is terminated
      // even when cut. The state below keeps the full id.
      if (id) wcsncpy(record.id, id, sizeof record.id / sizeof record.id[0] - 1);
      {
        CState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        record.result = FailureLocked(QX_APPID_OP_SET_APPLICATION_ID);
        // An injected failure wins over E_INVALIDARG. The null test must come before the
        // assignment, since a std::wstring cannot be assigned from null; a refused id leaves the
        // previous one in place.
        if (SUCCEEDED(record.result) && (!id || !*id)) record.result = E_INVALIDARG;
        if (SUCCEEDED(record.result)) {
          state.id = id;
          state.hasId = true;
        }
      }
      return Logged(record);
    });
  }

 private:
  // The caller holds the state's lock.
  static HRESULT FailureLocked(uint32_t operation) {
    auto it = State().failures.find(operation);
    return it == State().failures.end() ? S_OK : it->second;
  }
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_ApplicationIdentity)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CIdentity>(g_liveObjects, objectId, out);
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxAppIdTestLog, qxAppIdLogRecord, State().log)

extern "C" void qxAppIdTestSetFailure(uint32_t operation, HRESULT hr) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Any success code, not only S_OK, removes the entry and makes the operation work again.
  if (SUCCEEDED(hr))
    state.failures.erase(operation);
  else
    state.failures[operation] = hr;
}

extern "C" BOOL qxAppIdTestGetApplicationId(wchar_t* buffer, DWORD* chars) {
  if (!chars) return FALSE;
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.hasId) return FALSE;
  // Counts the terminator: an id of 3 characters needs 4. A null buffer therefore serves to ask
  // for the size.
  DWORD needed = static_cast<DWORD>(state.id.size() + 1);
  if (!buffer || *chars < needed) {
    *chars = needed;
    return FALSE;
  }
  wmemcpy(buffer, state.id.c_str(), needed);
  *chars = needed;
  return TRUE;
}

extern "C" void qxAppIdTestReset(void) {
  {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failures.clear();
    state.window = nullptr;
    state.id.clear();
    state.hasId = false;
  }
  qxAppIdTestLogClear();
}
