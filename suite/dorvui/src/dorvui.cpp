// Stand-in for the suite's sibling window library: every Show logged and answered as the test set it.
#include <dorvui/dorvui.h>
#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

// Shared by all objects of the library, so a test can set the answer and read the log without
// holding the object its caller made.
struct CSiblingState {
  std::atomic<HRESULT> answer{S_OK};
  suite::CCallLog<dorvuiShowRecord> shows;
};

CSiblingState& State() { return suite::LeakySingleton<CSiblingState>(); }

class CSiblingUi final : public suite::CHosted<ISiblingUi> {
 public:
  CSiblingUi(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_SiblingUi), this, out);
  }
  HRESULT Show(HWND owner, bool modal, uint32_t flags) override {
    // Loaded once, so the logged answer and the returned one agree even if a test sets another in
    // between.
    const HRESULT answer = State().answer.load();
    State().shows.Add({owner, modal ? TRUE : FALSE, flags, answer});
    return answer;
  }
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // The one id this library makes; any other is refused with VELRESULT_INVALIDARG.
  if (IsSameVelGuid(objectId, CLSID_SiblingUi)) return suite::ServeFactory<CSiblingUi>(g_liveObjects, objectId, out);
  return VELRESULT_INVALIDARG;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)

extern "C" void dorvuiTestSetAnswer(HRESULT answer) { State().answer = answer; }
SUITE_EXPORT_CALL_LOG(dorvuiTestShow, dorvuiShowRecord, State().shows)
extern "C" void dorvuiTestReset(void) {
  // The log is cleared last, so a call that was logged up to then goes too, whichever answer it
  // got.
  State().answer = S_OK;
  State().shows.Clear();
}
