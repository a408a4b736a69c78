// Stand-in for the suite's report component: every report is checked, logged with its values and answered.
#include <qxReport/qxReport.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

// The lock guards failure alone; the log is used without it.
struct CState {
  std::mutex lock;
  HRESULT failure = S_OK;
  suite::CCallLog<qxReportLogRecord> log;
};

CState& State() { return suite::LeakySingleton<CState>(); }

// Returns a copy taken under the lock, so one report works with one answer even if the setting
// changes meanwhile.
HRESULT Failure() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().failure;
}

// "name=text\n" entries, cut to what the record holds.
void WriteValues(qxReportLogRecord& record, uint32_t count, const wchar_t* const* names, const wchar_t* const* texts) {
  // Must cope with refused reports too: missing arrays give an empty text, and a null name or text
  // is written as "(null)".
  std::wstring all;
  for (uint32_t i = 0; i < count && names && texts; ++i)
    all += std::wstring(names[i] ? names[i] : L"(null)") + L"=" + (texts[i] ? texts[i] : L"(null)") + L"\n";
  constexpr size_t kChars = sizeof record.values / sizeof record.values[0];
  // Copies at most 1023 of the 1024 characters; wcsncpy adds no terminator when it cuts, so the
  // last one is set by hand.
  wcsncpy(record.values, all.c_str(), kChars - 1);
  record.values[kChars - 1] = 0;
}

class CReporter final : public suite::CHosted<IReportComponent> {
 public:
  CReporter(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IReportComponent),
                              static_cast<IReportComponent*>(this), out);
  }
  HRESULT Report(uint32_t eventId, uint32_t code, bool first, bool second, uint32_t count, const wchar_t* const* names,
                 const wchar_t* const* texts) override {
    // Building the text can throw, and no exception may cross the interface; a call that ends that
    // way before Add leaves no record.
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
      // A failure set from outside comes before the argument checks. With none set, a count of 0
      // passes even without arrays.
      HRESULT hr = Failure();
      if (SUCCEEDED(hr) && count && (!names || !texts)) hr = E_POINTER;
      // Reads the arrays only while hr is a success, which the check above allows only when both
      // exist. With texts {"x", null} the second round gives E_INVALIDARG.
      for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i)
        if (!names[i] || !texts[i]) hr = E_INVALIDARG;
      qxReportLogRecord record = {};
      record.eventId = eventId;
      record.code = code;
      record.first = first;
      record.second = second;
      record.count = count;
      record.result = hr;
      record.threadId = GetCurrentThreadId();
      WriteValues(record, count, names, texts);
      // Logged whatever the result, so refused reports show up as well.
      State().log.Add(record);
      return hr;
    });
  }
};

// Any other object id is refused before a factory is made, which is why the CReporter constructor
// can ignore the id.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_ReportComponent)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CReporter>(g_liveObjects, objectId, out);
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxReportTestLog, qxReportLogRecord, State().log)

extern "C" void qxReportTestSetFailure(HRESULT hr) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().failure = hr;
}

// The log is cleared last, so a report logged between the two steps goes too.
extern "C" void qxReportTestReset(void) {
  qxReportTestSetFailure(S_OK);
  qxReportTestLogClear();
}
