// The message-box object: each operation sets one piece of the box up (or answers false when a test made it fail),
// and Show answers a button and logs the box with everything it was given.
#include "state.h"

#include <suite/Exports.h>
#include <suite/VelObject.h>

#include <algorithm>
#include <cwchar>

namespace qxmsgbox {
namespace {

// Cuts a text that is too long and always ends it with a zero: a title of 200 characters is logged
// as its first 127. The box itself keeps the full text.
template <size_t N>
void CopyText(wchar_t (&to)[N], const std::wstring& from) {
  size_t n = std::min(from.size(), N - 1);
  wmemcpy(to, from.c_str(), n);
  to[n] = 0;
}

// Copies the setup into a record that starts as all zeros. The answer and the window flag are left
// for Show to fill in.
qxMsgBoxLogRecord RecordOf(const BoxSetup& box) {
  qxMsgBoxLogRecord r = {};
  r.kind = box.kind;
  r.buttonSet = box.buttonSet;
  r.defaultButton = box.defaultButton;
  r.owner = reinterpret_cast<uintptr_t>(box.owner);
  // The signed conversion keeps HWND_TOPMOST at -1 when it is widened to 64 bits.
  r.insertAfter = reinterpret_cast<intptr_t>(box.insertAfter);
  r.ownerSet = box.ownerSet;
  r.iconModule = reinterpret_cast<uintptr_t>(box.iconModule);
  r.iconId = box.iconId;
  r.threadId = GetCurrentThreadId();
  r.callCount = static_cast<uint32_t>(box.calls.size());
  // The count covers all calls, while the list stops when it is full: after 20 calls callCount is
  // 20 and calls holds the first 16 positions.
  for (size_t i = 0; i < box.calls.size() && i < std::size(r.calls); ++i) r.calls[i] = box.calls[i];
  CopyText(r.title, box.title);
  CopyText(r.caption, box.caption);
  CopyText(r.text, box.text);
  CopyText(r.secondText, box.secondText);
  return r;
}

class CMessageBox final : public suite::CHosted<ISuiteMessageBox> {
 public:
  // The object id goes unused because MakeFactory has already accepted only the one this class
  // serves.
  CMessageBox(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ISuiteMessageBox),
                              static_cast<ISuiteMessageBox*>(this), out);
  }

  bool SetIcon(HMODULE module, uint32_t resourceId) override {
    return Call(3, [&] {
      // A refused icon leaves an earlier one in place. Nothing is loaded here, so true does not
      // promise that the module has such a resource.
      if (!module || !resourceId) return false;
      m_box.iconModule = module;
      m_box.iconId = resourceId;
      return true;
    });
  }
  bool SetCaption(const wchar_t* text) override { return Call(5, [&] { return Assign(m_box.caption, text); }); }
  bool SetText(const wchar_t* text) override { return Call(7, [&] { return Assign(m_box.text, text); }); }
  bool SetSecondText(const wchar_t* text) override {
    return Call(9, [&] { return Assign(m_box.secondText, text); });
  }
  bool SetKind(uint32_t kind) override {
    return Call(11, [&] {
      // Only the last digit and the upper bound matter: 23 ends in 3 and passes, 14 ends in 4 and
      // is refused, 30 is above the bound. A refusal keeps the kind set before.
      if (!IsSuiteMessageBoxKind(kind)) return false;
      m_box.kind = kind;
      return true;
    });
  }
  bool SetTitle(const wchar_t* text) override { return Call(14, [&] { return Assign(m_box.title, text); }); }
  bool SetOwner(HWND owner, HWND insertAfter) override {
    return Call(40, [&] {
      m_box.owner = owner;
      m_box.insertAfter = insertAfter;
      // Tells a box given a null owner from one whose owner was never set.
      m_box.ownerSet = true;
      return true;
    });
  }
  bool SetButtons(uint32_t buttonSet, uint32_t defaultButton) override {
    return Call(50, [&] {
      std::vector<uint32_t> buttons = ButtonsOf(buttonSet);
      // The default must be among the set's buttons: Yes and No with Cancel as default is refused.
      // Both values are stored only after the check, so they always belong together.
      if (std::find(buttons.begin(), buttons.end(), defaultButton) == buttons.end()) return false;
      m_box.buttonSet = buttonSet;
      m_box.defaultButton = defaultButton;
      return true;
    });
  }
  // Does by hand what Call does for the other operations, because its result is a button code and
  // not a bool. An exception becomes 0, the answer for a box that could not be shown.
  uint32_t Show() override {
    return suite::CatchAll<uint32_t>(0, 0, [&]() -> uint32_t {
      // Recorded before the setup is copied, so that the logged call list includes this Show.
      m_box.calls.push_back(kShowPosition);
      // A failure set for this position ends the call before a window opens or a queued answer is
      // used up.
      if (State().Fails(kShowPosition)) return 0;
      qxMsgBoxLogRecord record = RecordOf(m_box);
      if (State().ShowsWindows()) {
        record.answer = ShowBoxWindow(m_box);
        // An answer of 0 means that no window came up, so the record does not claim one.
        record.shownAsWindow = record.answer != 0;
      } else {
        record.answer = State().NextAnswer(m_box);
      }
      // Added once the answer is known, so a real window that is still open is not in the log yet.
      State().log.Add(record);
      return record.answer;
    });
  }

  bool Reserved4() override { return Reserved(4); }
  bool Reserved6() override { return Reserved(6); }
  bool Reserved8() override { return Reserved(8); }
  bool Reserved10() override { return Reserved(10); }
  bool Reserved12() override { return Reserved(12); }
  bool Reserved13() override { return Reserved(13); }
  bool Reserved15() override { return Reserved(15); }
  bool Reserved16() override { return Reserved(16); }
  bool Reserved17() override { return Reserved(17); }
  bool Reserved18() override { return Reserved(18); }
  bool Reserved19() override { return Reserved(19); }
  bool Reserved20() override { return Reserved(20); }
  bool Reserved21() override { return Reserved(21); }
  bool Reserved22() override { return Reserved(22); }
  bool Reserved23() override { return Reserved(23); }
  bool Reserved24() override { return Reserved(24); }
  bool Reserved25() override { return Reserved(25); }
  bool Reserved26() override { return Reserved(26); }
  bool Reserved27() override { return Reserved(27); }
  bool Reserved28() override { return Reserved(28); }
  bool Reserved29() override { return Reserved(29); }
  bool Reserved30() override { return Reserved(30); }
  bool Reserved31() override { return Reserved(31); }
  bool Reserved32() override { return Reserved(32); }
  bool Reserved33() override { return Reserved(33); }
  bool Reserved34() override { return Reserved(34); }
  bool Reserved35() override { return Reserved(35); }
  bool Reserved36() override { return Reserved(36); }
  bool Reserved37() override { return Reserved(37); }
  bool Reserved38() override { return Reserved(38); }
  bool Reserved39() override { return Reserved(39); }
  bool Reserved41() override { return Reserved(41); }
  bool Reserved42() override { return Reserved(42); }
  bool Reserved43() override { return Reserved(43); }
  bool Reserved44() override { return Reserved(44); }
  bool Reserved45() override { return Reserved(45); }
  bool Reserved46() override { return Reserved(46); }
  bool Reserved47() override { return Reserved(47); }
  bool Reserved48() override { return Reserved(48); }
  bool Reserved49() override { return Reserved(49); }
  bool Reserved51() override { return Reserved(51); }
  bool Reserved52() override { return Reserved(52); }

 private:
  // Every operation is recorded, also one that answers false.
  template <class Apply>
  bool Call(uint32_t position, Apply apply) {
    // The position is recorded first, then the failure setting is looked up, and only then does
    // the operation run. A forced failure therefore leaves the setup untouched, and an exception,
    // such as running out of memory, is answered with false.
    return suite::CatchAll<bool>(false, false, [&] {
      m_box.calls.push_back(position);
      return !State().Fails(position) && apply();
    });
  }
  // Reserved operations go through Call as well, so that their use shows up in the logged call
  // list.
  bool Reserved(uint32_t position) {
    return Call(position, [] { return false; });
  }
  // Null clears the text. The constant true means that a text operation answers false only through
  // Call: a forced failure or an exception.
  static bool Assign(std::wstring& to, const wchar_t* text) {
    to = text ? text : L"";
    return true;
  }

  // Nothing in this class resets the setup after a Show. A second Show starts from the same
  // pieces, and its call list continues the first one's.
  BoxSetup m_box;
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // The library makes one kind of object, so any other id is refused before a factory is created.
  if (!IsSameVelGuid(objectId, CLSID_SuiteMessageBox)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CMessageBox>(g_liveObjects, objectId, out);
}

}  // namespace
}  // namespace qxmsgbox

using qxmsgbox::g_liveObjects;
using qxmsgbox::MakeFactory;
// These macros stand outside the namespace and get the names they need from the using lines above.
// The log exports work on the same log that Show adds its records to.
SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxMsgBoxTestLog, qxMsgBoxLogRecord, qxmsgbox::State().log)
