// Message maps: entries in order, handlers that pass a message on, chained and alternate maps, command ranges and
// the crackers.
#include "AtlTestWindow.h"

#include <wtl/atlcrack.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using atlwintest::Made;
using atlwintest::Send;

constexpr UINT WM_FIRST = WM_APP + 10;      // answered by the window itself
constexpr UINT WM_PASSED_ON = WM_APP + 11;  // its handler passes it on to the chained part
constexpr UINT WM_PART_ONLY = WM_APP + 12;  // only the part's map 0 knows it
constexpr UINT WM_ALTERNATE = WM_APP + 13;  // only the part's alternate map 1 knows it
constexpr UINT WM_NOBODY = WM_APP + 14;     // nobody: the default procedure answers 0

// A part with a map of its own, as a member of a window chains it: map 0 and an alternate map 1.
class CPart : public ATL::CMessageMap {
 public:
  BEGIN_MSG_MAP(CPart)
    MESSAGE_HANDLER(WM_PASSED_ON, OnPassedOn)
    MESSAGE_HANDLER(WM_PART_ONLY, OnPartOnly)
  ALT_MSG_MAP(1)
    MESSAGE_HANDLER(WM_ALTERNATE, OnAlternate)
    MESSAGE_HANDLER(WM_PART_ONLY, OnPartOnlyInAlternate)
  END_MSG_MAP()

  LRESULT OnPassedOn(UINT, WPARAM, LPARAM, BOOL&) { return Note("part:passed-on", 20); }
  LRESULT OnPartOnly(UINT, WPARAM, LPARAM, BOOL&) { return Note("part:0", 21); }
  LRESULT OnAlternate(UINT, WPARAM, LPARAM, BOOL&) { return Note("part:1", 22); }
  LRESULT OnPartOnlyInAlternate(UINT, WPARAM, LPARAM, BOOL& handled) {
    handled = FALSE;
    return Note("part:1 passes", 0);
  }
  LRESULT Note(const char* what, LRESULT answer) {
    calls->push_back(what);
    return answer;
  }
  std::vector<std::string>* calls = nullptr;
};

class CMapped : public ATL::CWindowImpl<CMapped, ATL::CWindow, ATL::CNullTraits> {
 public:
  DECLARE_WND_CLASS(L"Ostra.Test.Mapped")
  BEGIN_MSG_MAP_EX(CMapped)
    MESSAGE_HANDLER(WM_FIRST, OnFirst)
    MESSAGE_HANDLER(WM_PASSED_ON, OnPassOn)
    COMMAND_ID_HANDLER(5, OnCommandFive)
    COMMAND_RANGE_HANDLER(900, 999, OnMenuRange)
    MSG_WM_SYSCOMMAND(OnSysCommand)
    MSG_WM_DISPLAYCHANGE(OnDisplayChange)
    MSG_WM_TIMER(OnTimer)
    CHAIN_MSG_MAP_MEMBER(part)
    CHAIN_MSG_MAP_ALT_MEMBER(part, 1)
  END_MSG_MAP()

  LRESULT OnFirst(UINT, WPARAM wParam, LPARAM, BOOL&) { return Note("window:first", static_cast<LRESULT>(wParam)); }
  LRESULT OnPassOn(UINT, WPARAM, LPARAM, BOOL& handled) {
    handled = FALSE;
    return Note("window:passes", 0);
  }
  LRESULT OnCommandFive(WORD, WORD, HWND, BOOL&) { return Note("window:command 5", 5); }
  LRESULT OnMenuRange(WORD, WORD id, HWND, BOOL&) {
    calls.push_back("window:menu " + std::to_string(id));
    return id;
  }
  // Only SC_CLOSE is kept from the default procedure.
  void OnSysCommand(UINT command, POINT) {
    calls.push_back("window:syscommand");
    SetMsgHandled((command & 0xFFF0) == SC_CLOSE);
  }
  void OnDisplayChange(UINT bits, SIZE resolution) {
    calls.push_back("display " + std::to_string(bits) + " " + std::to_string(resolution.cx) + "x" +
                    std::to_string(resolution.cy));
  }
  void OnTimer(UINT_PTR id) {
    calls.push_back("timer " + std::to_string(id));
    SetMsgHandled(id == 1);
  }
  void OnFinalMessage(HWND) override { calls.push_back("final"); }
  LRESULT Note(const char* what, LRESULT answer) {
    calls.push_back(what);
    return answer;
  }

  CMapped() { part.calls = &calls; }
  std::vector<std::string> calls;
  CPart part;
};

using Calls = std::vector<std::string>;

TEST(MessageMap, EntriesChainsAndAlternateMapsAnswerInOrder) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    LRESULT answer;
    Calls calls;
  } cases[] = {
      {"the window's own entry", WM_FIRST, 9, 9, {"window:first"}},
      {"passed on to the chained part", WM_PASSED_ON, 0, 20, {"window:passes", "part:passed-on"}},
      {"only the part's map 0", WM_PART_ONLY, 0, 21, {"part:0"}},
      {"only the part's alternate map", WM_ALTERNATE, 0, 22, {"part:1"}},
      {"nobody: the default procedure", WM_NOBODY, 0, 0, {}},
      {"a command id", WM_COMMAND, 5, 5, {"window:command 5"}},
      {"the first of a range", WM_COMMAND, 900, 900, {"window:menu 900"}},
      {"the last of a range", WM_COMMAND, MAKEWPARAM(999, 1), 999, {"window:menu 999"}},
      {"below the range", WM_COMMAND, 899, 0, {}},
      {"above the range", WM_COMMAND, 1000, 0, {}},
  };
  Made<CMapped> window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window->calls.clear();
    EXPECT_EQ(Send(window.Handle(), c.message, c.wParam), c.answer);
    EXPECT_EQ(window->calls, c.calls);
  }
}

TEST(MessageMap, EachMapIdAnswersOnlyItsOwnEntries) {
  Made<CMapped> window;
  CPart part;
  Calls calls;
  part.calls = &calls;
  LRESULT result = -1;
  EXPECT_FALSE(part.ProcessWindowMessage(window.Handle(), WM_PART_ONLY, 0, 0, result, 1));
  EXPECT_EQ(calls, (Calls{"part:1 passes"}));
  EXPECT_FALSE(part.ProcessWindowMessage(window.Handle(), WM_ALTERNATE, 0, 0, result, 0)) << "not in map 0";
  EXPECT_FALSE(part.ProcessWindowMessage(window.Handle(), WM_ALTERNATE, 0, 0, result, 7)) << "no map 7";
}

TEST(MessageMap, CrackedHandlersTakeTheirPartsAndMayPassTheMessageOn) {
  Made<CMapped> window;
  // SC_CLOSE stays with the window; the default procedure would have sent WM_CLOSE.
  Send(window.Handle(), WM_SYSCOMMAND, SC_CLOSE);
  EXPECT_TRUE(IsWindow(window.Handle()));
  Send(window.Handle(), WM_SYSCOMMAND, SC_CLOSE | 2);
  EXPECT_TRUE(IsWindow(window.Handle())) << "the low bits are the system's own";
  window->calls.clear();
  Send(window.Handle(), WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 0xFFFF));
  EXPECT_EQ(window->calls, (Calls{"display 32 1920x-1"})) << "the words are signed";

  // A timer the handler passes on goes to the parts and then the default procedure.
  window->calls.clear();
  Send(window.Handle(), WM_TIMER, 1);
  Send(window.Handle(), WM_TIMER, 2);
  EXPECT_EQ(window->calls, (Calls{"timer 1", "timer 2"}));

  // WM_CLOSE, which no entry knows, reaches the default procedure and destroys the window.
  window->calls.clear();
  HWND handle = window.Handle();
  Send(handle, WM_CLOSE);
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_EQ(window->calls.back(), "final");
}

}  // namespace
