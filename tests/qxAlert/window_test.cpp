// Alerts on the virtual desktop: where they appear and what they show, their display time, the button by mouse
// and by control, the callback's codes, closing, and nothing left once they are gone.
#include "AlertTest.h"

#include <Clicks.h>

#include <functional>
#include <thread>

namespace qxalert_test {
namespace {

using ostra::test::HandleCount;
using ostra::test::HoldsFor;
using ostra::test::WaitFor;

// The last-alert test looks this class up again in qxAlert.dll's module, to see that it was
// unregistered along with the window.
constexpr wchar_t kAlertClass[] = L"qxAlertWindow";
constexpr int kTextId = 100, kButtonId = 101;

// GetWindowTextW on a window of the same process sends it a message, so the alert's thread must be
// running its message loop for this to return. A missing control gives an empty string, and text
// beyond 511 characters is cut off.
std::wstring ChildText(HWND window, int id) {
  wchar_t text[512] = {};
  GetWindowTextW(GetDlgItem(window, id), text, 512);
  return text;
}

// The rectangle stays all zeros if no taskbar window exists. The first test therefore asserts the
// taskbar's position before it derives alert positions from it.
RECT TaskbarRect() {
  RECT rect = {};
  GetWindowRect(FindWindowW(L"Shell_TrayWnd", nullptr), &rect);
  return rect;
}

using ostra::test::ClickAt;
using ostra::test::ClickUntil;

// The point is in screen coordinates, as the click helpers need it. Edges of 100 and 180 give 140.
POINT CentreOf(HWND window) {
  RECT rect = {};
  GetWindowRect(window, &rect);
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// A point on the alert itself, clear of its button and texts, which the pointer would reach there.
bool SpotBesideControls(HWND window, POINT* spot) {
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return false;
  // The scan starts at the bottom left corner and moves in steps of 3 pixels, starting 3 pixels
  // inside because the right and bottom edges of a window rectangle lie just outside the window.
  for (LONG y = rect.bottom - 3; y > rect.top; y -= 3) {
    for (LONG x = rect.left + 3; x < rect.right; x += 3) {
      // Over a button or another alert, WindowFromPoint gives that window instead, so equality
      // means a click here lands on the alert's own surface. A covered alert yields no spot, which
      // is why the caller polls.
      if (WindowFromPoint({x, y}) == window) {
        *spot = {x, y};
        return true;
      }
    }
  }
  return false;
}

// A popup-like alert with a button, shown and released at once, as the suite's modules do.
uint32_t ShowWithButton(TestCallback& callback, const wchar_t* text, uint32_t timeout = 60000) {
  // The local reference ends when this function returns, so from then on only the component keeps
  // the alert alive. Tests follow it by its serial number instead.
  NewAlert made = CreateAlert();
  if (!made.alert) return 0;
  ConfigureWithButton(made.alert.Get(), text, L"Turn on", &callback, timeout);
  // A failed Show is recorded as a test failure, but the serial is still returned so that the
  // caller can look up what happened.
  EXPECT_EQ(made.alert->Show(0), 1u);
  return made.serial;
}

TEST_F(AlertTest, AnAlertAppearsAboveTheNotificationAreaWithItsTextsAndGoesWithItsDisplayTime) {
  const RECT taskbar = TaskbarRect();
  // This pins the desktop layout that the position checks rest on: with the taskbar's top at 748,
  // the alert's bottom edge must be at 740.
  ASSERT_EQ(taskbar.top, 748) << "the virtual desktop's taskbar";
  // The text carries a tag and an entity on purpose. The window must show it with the tag dropped
  // and the entity turned into a plain ampersand.
  uint32_t alert = ShowWithButton(callback, L"Firewall is <b>off</b> &amp; unprotected", 1500);
  ASSERT_TRUE(WaitFor([&] { return IsShown(alert); }, 5000));
  auto info = InfoOf(alert);
  HWND window = info->window;
  ASSERT_TRUE(IsWindowVisible(window));
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  EXPECT_STREQ(cls, kAlertClass);
  EXPECT_EQ(ChildText(window, kTextId), L"Firewall is off & unprotected");
  EXPECT_EQ(ChildText(window, kButtonId), L"Turn on");
  EXPECT_TRUE(GetWindowLongW(GetDlgItem(window, kButtonId), GWL_STYLE) & BS_DEFPUSHBUTTON) << "option 8";
  EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) << "option 0";
  HWND owner = GetWindow(window, GW_OWNER);
  EXPECT_TRUE(owner && !IsWindowVisible(owner)) << "owned by a hidden window: no button on the taskbar";
  RECT rect = {};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right, taskbar.right - 8);
  EXPECT_EQ(rect.bottom, taskbar.top - 8) << "just above the taskbar";
  EXPECT_GT(rect.bottom - rect.top, 40);
  EXPECT_EQ(info->rect.left, rect.left);
  // The alert must not depend on the message loop of the thread that created it, since this test
  // thread only polls.
  EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId()) << "the component's own thread";

  // Nobody acts: the display time ends it, and the callback hears of it.
  ULONGLONG shownAt = GetTickCount64();
  ASSERT_TRUE(WaitFor([&] { return IsClosed(alert); }, 10000));
  // The alert was set to 1500 ms, but this clock starts after the polling and the checks above
  // have used up part of that. The 500 ms of slack covers them.
  EXPECT_GE(GetTickCount64() - shownAt, 1000u) << "not before its time";
  // The alert is recorded as closed before its window is necessarily destroyed, so the window's
  // end is waited for separately.
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); }));
  auto calls = callback.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, QX_ALERT_CODE_TIMED_OUT);
  EXPECT_EQ(calls[0].value, alert) << "the alert's serial number";
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_TIMED_OUT);
  EXPECT_TRUE(WaitFor([&] { return InfoOf(alert)->released; })) << "the component let go of it";

  // The order matters as much as the content: the configuration calls come first, then the show,
  // and the callback's action event comes before the closed event. The release is last, which is
  // why the test waits for it before comparing.
  const std::vector<uint32_t> expected = {
      QX_ALERT_EVENT_CREATED, QX_ALERT_OP_SET_OPTION, QX_ALERT_OP_SET_OPTION, QX_ALERT_OP_SET_OPTION,
      QX_ALERT_OP_SET_TEXT,   QX_ALERT_OP_SET_OPTION, QX_ALERT_OP_SET_OPTION, QX_ALERT_OP_ADD_ACTION,
      QX_ALERT_OP_SET_TIMEOUT, QX_ALERT_OP_SHOW,      QX_ALERT_EVENT_SHOWN,   QX_ALERT_EVENT_ACTION,
      QX_ALERT_EVENT_CLOSED,  QX_ALERT_EVENT_RELEASED};
  EXPECT_EQ(OperationsOf(alert), expected);
}

// A real mouse click is used here, unlike the tests that go through qxAlertTestPress, so this one
// also covers hit testing and the button's own message handling.
TEST_F(AlertTest, TheButtonByMouseCallsBackWithCodeThreeOnTheComponentsThread) {
  uint32_t alert = ShowWithButton(callback, L"Click the button");
  ASSERT_TRUE(WaitFor([&] { return IsShown(alert); }, 5000));
  HWND window = InfoOf(alert)->window;
  DWORD windowThread = GetWindowThreadProcessId(window, nullptr);
  IAlert* seen = nullptr;
  // The lambda runs on the component's thread and writes a local of this test. The test reads it
  // only after the alert has closed, when the callback has already answered.
  callback.OnCall([&](IAlert* a, uint32_t) {
    seen = a;
    return true;
  });
  // The click may be repeated until the alert closes, yet the callback must still have been called
  // exactly once.
  ASSERT_TRUE(ClickUntil(CentreOf(GetDlgItem(window, kButtonId)), [&] { return IsClosed(alert); }));
  auto calls = callback.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, QX_ALERT_CODE_ACTION);
  EXPECT_EQ(calls[0].value, alert);
  EXPECT_NE(seen, nullptr) << "the alert acted on";
  EXPECT_EQ(calls[0].threadId, windowThread);
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_ACTION) << "an action answered true closes it";
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); }));
}

TEST_F(AlertTest, ARefusedActionLeavesTheAlertAndTheCloseBoxDismissesIt) {
  uint32_t alert = ShowWithButton(callback, L"Refused at first");
  ASSERT_TRUE(WaitFor([&] { return IsShown(alert); }, 5000));
  callback.Answer(false);
  // S_OK here says that the press was carried out, not that the callback accepted it. The refusal
  // shows only in the alert staying on screen.
  EXPECT_EQ(qxAlertTestPress(alert, 5000), S_OK);
  EXPECT_TRUE(IsShown(alert)) << "the action failed: the user may try again";
  EXPECT_EQ(qxAlertTestDismiss(0, 5000), S_OK) << "0: the last alert shown";
  EXPECT_TRUE(IsClosed(alert));
  auto calls = callback.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, QX_ALERT_CODE_ACTION);
  EXPECT_EQ(calls[1].code, QX_ALERT_CODE_DISMISSED);
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_DISMISSED);
  // Both the refused press and the dismissal count, as each of them called the callback.
  EXPECT_EQ(InfoOf(alert)->actionCalls, 2u);
  EXPECT_EQ(qxAlertTestPress(alert, 1000), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << "gone from the screen";
}

// The callback closes its own alert and then answers true, which would close it again. The first
// close must win, and the component must not hold a lock that Close or a new Show would need while
// it calls out.
TEST_F(AlertTest, ACallbackMayCloseItsAlertAndShowAnotherFromTheComponentsThread) {
  uint32_t alert = ShowWithButton(callback, L"The callback closes me");
  ASSERT_TRUE(WaitFor([&] { return IsShown(alert); }, 5000));
  uint32_t followUp = 0;
  callback.OnCall([&](IAlert* a, uint32_t) {
    a->Close();  // as the backup alerts' callbacks do
    NewAlert next = CreateAlert();
    next.alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
    next.alert->SetText(L"Done");
    next.alert->SetTimeout(15000);
    // The serial is passed on only if Show succeeded, so a zero afterwards means that the
    // follow-up never got that far.
    followUp = next.alert->Show(0) ? next.serial : 0;
    return true;
  });
  // The press returns after the callback has run, so followUp can be read below without further
  // waiting.
  EXPECT_EQ(qxAlertTestPress(alert, 5000), S_OK);
  // The reason is the caller's Close, not the action, although the callback also answered true.
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_BY_CALLER);
  ASSERT_NE(followUp, 0u);
  EXPECT_TRUE(WaitFor([&] { return IsShown(followUp); }, 5000));
  auto ops = OperationsOf(alert);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), QX_ALERT_EVENT_ACTION), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), QX_ALERT_EVENT_CLOSED), 1) << "closed once";
  // This error differs from the ERROR_NOT_FOUND given for an alert that has left the screen: the
  // follow-up is there but has no action to press.
  EXPECT_EQ(qxAlertTestPress(followUp, 1000), HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION)) << "no button";
  // Expiring it through the test entry point spares the test the 15 seconds set as its display
  // time.
  EXPECT_EQ(qxAlertTestExpire(followUp, 5000), S_OK);
  EXPECT_EQ(InfoOf(followUp)->closed, QX_ALERT_CLOSED_TIMED_OUT);
}

// One alert is closed by its owner and the other by the suite. Neither way may call the callback,
// in contrast to a press, a dismissal or a timeout, which all do.
TEST_F(AlertTest, CloseAndTheSuitesClosingCallNothingAndReleaseTheCallback) {
  NewAlert held = CreateAlert();
  ConfigureWithButton(held.alert.Get(), L"Closed by its caller", L"Turn on", &callback, 60000);
  // ShowEx answers with an HRESULT, whereas Show answers 1 for success.
  ASSERT_EQ(held.alert->ShowEx(0, 0), S_OK);
  uint32_t other = ShowWithButton(callback, L"Taken down by the suite");
  ASSERT_TRUE(WaitFor([&] { return IsShown(held.serial) && IsShown(other); }, 5000));
  EXPECT_EQ(qxAlertTestShownCount(), 2u);
  // Index 0 is the alert shown first, so the list runs in the order of showing.
  EXPECT_EQ(qxAlertTestShownAlert(0), held.serial);
  HWND window = InfoOf(held.serial)->window;
  EXPECT_EQ(held.alert->Close(), S_OK);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); }));
  // A second Close is harmless and says through S_FALSE that there was nothing left to close.
  EXPECT_EQ(held.alert->Close(), S_FALSE);
  // The count is 1 because the held alert was already closed above; only the other one remained to
  // be taken down.
  EXPECT_EQ(qxAlertTestCloseAll(5000), 1u);
  EXPECT_EQ(InfoOf(other)->closed, QX_ALERT_CLOSED_BY_SUITE);
  EXPECT_TRUE(callback.Calls().empty());
  EXPECT_EQ(callback.Refs(), 0u) << "released once the alerts had closed, though one is still held";
  EXPECT_EQ(ostra::test::ForeignThreadCount(), threadsBefore) << "CloseAll waited for the window thread";
}

// The first two alerts have to be shown in this order, as the checks expect the later one at the
// bottom of the stack.
TEST_F(AlertTest, AlertsStackUpwardsFromTheCornerAndOthersAreCentred) {
  uint32_t first = ShowWithButton(callback, L"First");
  uint32_t second = ShowWithButton(callback, L"Second, with a longer text that wraps onto a second line at least");
  NewAlert centred = CreateAlert();
  // This alert gets no notification area option, and that alone sends it to the centre instead of
  // the stack.
  centred.alert->SetText(L"Centred");
  ASSERT_EQ(centred.alert->Show(0), 1u);
  ASSERT_TRUE(WaitFor([&] { return IsShown(first) && IsShown(second) && IsShown(centred.serial); }, 5000));
  const RECT taskbar = TaskbarRect();
  RECT a = {}, b = {}, c = {};
  GetWindowRect(InfoOf(first)->window, &a);
  GetWindowRect(InfoOf(second)->window, &b);
  GetWindowRect(InfoOf(centred.serial)->window, &c);
  EXPECT_EQ(b.bottom, taskbar.top - 8) << "the newest nearest the taskbar";
  // The gap between alerts equals the gap above the taskbar. If the second alert had its bottom at
  // 740 and were 100 pixels high, its top would be 640 and the first alert's bottom 632.
  EXPECT_EQ(a.bottom, b.top - 8);
  EXPECT_GT(b.bottom - b.top, a.bottom - a.top) << "the longer text is taller";
  // The tolerance of 1 allows for halving odd widths in whole pixels.
  EXPECT_NEAR((c.left + c.right) / 2, (taskbar.left + taskbar.right) / 2, 1) << "without option 4";

  // Removing the lowest alert must bring the first one down to the second's old bottom edge. The
  // move may follow the dismissal, so the position is polled.
  EXPECT_EQ(qxAlertTestDismiss(second, 5000), S_OK);
  EXPECT_TRUE(WaitFor([&] {
    RECT now = {};
    GetWindowRect(InfoOf(first)->window, &now);
    return now.bottom == taskbar.top - 8;
  })) << "the others close the gap";
}

TEST_F(AlertTest, TextAndProgressChangeWhileTheAlertIsOnScreen) {
  NewAlert made = CreateAlert();
  made.alert->SetOption(QX_ALERT_OPTION_PROGRESS, true);
  made.alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
  made.alert->SetText(L"Backing up");
  made.alert->SetProgress(25);
  ASSERT_EQ(made.alert->ShowEx(0, 0), S_OK);
  ASSERT_TRUE(WaitFor([&] { return IsShown(made.serial); }, 5000));
  HWND window = InfoOf(made.serial)->window;
  // Options and actions are refused from here on, while the progress and text calls below must
  // still succeed.
  EXPECT_FALSE(made.alert->SetOption(QX_ALERT_OPTION_TOPMOST, true)) << "options are fixed once shown";
  EXPECT_FALSE(made.alert->AddAction(3, L"Late", &callback));
  EXPECT_TRUE(made.alert->SetProgress(75));
  EXPECT_TRUE(made.alert->SetText(L"Backing up: almost done"));
  // SetText may return before the window's own thread has updated the control, so the new text is
  // waited for.
  EXPECT_TRUE(WaitFor([&] { return ChildText(window, kTextId) == L"Backing up: almost done"; }));
  EXPECT_EQ(InfoOf(made.serial)->progress, 75u);
  // No SetTimeout was called, so there is no display time to bring to an end and the request is
  // refused.
  EXPECT_EQ(qxAlertTestExpire(made.serial, 1000), HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION)) << "no display time";
  EXPECT_TRUE(HoldsFor([&] { return IsShown(made.serial); }, 300)) << "it stays until it is closed";
  EXPECT_EQ(made.alert->Close(), S_OK);
}

TEST_F(AlertTest, ClickingAnAlertDismissesItOnlyWithOptionSeven) {
  NewAlert plain = CreateAlert(), clickable = CreateAlert();
  // Both alerts are set up alike, button included, so that the click option is the only thing that
  // can explain a different outcome.
  for (auto* made : {&plain, &clickable}) {
    made->alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
    made->alert->SetText(made == &plain ? L"A click leaves me" : L"A click dismisses me");
    made->alert->SetOption(QX_ALERT_OPTION_ACTION, true);
    made->alert->AddAction(3, L"Open", &callback);
  }
  clickable.alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, true);
  plain.alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, false);
  ASSERT_EQ(plain.alert->Show(0), 1u);
  ASSERT_EQ(clickable.alert->Show(0), 1u);
  ASSERT_TRUE(WaitFor([&] { return IsShown(plain.serial) && IsShown(clickable.serial); }, 5000));
  for (auto* made : {&plain, &clickable}) {
    // Placed from the window as it stands now: a later alert restacks the earlier ones.
    HWND window = InfoOf(made->serial)->window;
    POINT spot = {};
    ASSERT_TRUE(WaitFor([&] { return SpotBesideControls(window, &spot); }, 5000)) << "a bare spot on the alert";
    // The plain alert gets a single click, as there is no change to wait for. Clicking the other
    // one until it closes then gives the first click time to show any effect before the checks
    // below.
    if (made == &plain)
      ClickAt(spot);
    else
      EXPECT_TRUE(ClickUntil(spot, [&] { return IsClosed(clickable.serial); }));
  }
  EXPECT_TRUE(IsShown(plain.serial));
  auto calls = callback.Calls();
  // The single call comes from the clickable alert. A click that leaves the alert open must not
  // reach the callback either.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, QX_ALERT_CODE_DISMISSED);
  EXPECT_EQ(calls[0].value, clickable.serial);
}

// Alerts that come and go leave no window, thread, handle or object: the window thread ends with the last.
TEST_F(AlertTest, NothingIsLeftOnceTheLastAlertHasGone) {
  // A failed ASSERT inside this lambda leaves only the current round, not the whole test.
  auto round = [&] {
    uint32_t pressed = ShowWithButton(callback, L"Pressed");
    uint32_t timed = ShowWithButton(callback, L"Timed out", 200);
    // Only the first alert is waited for on screen. The other lasts 200 ms and could be gone
    // before a poll sees it, so the test waits for its closing instead.
    ASSERT_TRUE(WaitFor([&] { return IsShown(pressed); }, 5000));
    EXPECT_EQ(qxAlertTestPress(pressed, 5000), S_OK);
    ASSERT_TRUE(WaitFor([&] { return IsClosed(timed); }, 5000));
    EXPECT_TRUE(NothingOnScreen(threadsBefore));
    EXPECT_TRUE(WaitFor([] { return ostra::test::LibraryObjectCount(L"qxAlert.dll") == 0; }));
    EXPECT_EQ(callback.Refs(), 0u);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(L"qxAlert.dll"), kAlertClass, &wc)) << "unregistered";
  };
  round();  // the first pays for what stays for the process
  // The baseline is taken after one full round, so that one-time costs are not mistaken for a
  // leak.
  const DWORD handles = HandleCount();
  constexpr int kRounds = 6;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    round();
  }
  // The threading runtime makes a lock's event the first time two threads meet at it, which can happen in any
  // round (the component's lock, its condition, its log); a handle left by each round would show as kRounds more.
  EXPECT_LE(HandleCount(), handles + 3);
}

TEST_F(AlertTest, ShowsFromManyThreadsAtOnceAllAppear) {
  constexpr int kThreads = 4, kEach = 3;
  // The vector has its full size before the threads start, and each thread writes only its own
  // slots, so no lock is needed. Thread 2 with i = 1 writes slot 2 * 3 + 1 = 7.
  std::vector<uint32_t> serials(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        NewAlert made = CreateAlert();
        made.alert->SetText(L"one of many");
        // With 100 ms on screen, an alert may be gone before the threads are joined. The checks
        // therefore look for its closing, not for its being shown.
        made.alert->SetTimeout(100);
        if (made.alert->Show(0)) serials[t * kEach + i] = made.serial;
      }
    });
  for (auto& t : threads) t.join();
  for (uint32_t serial : serials) {
    // A slot still at zero means that Show failed for that alert.
    ASSERT_NE(serial, 0u);
    EXPECT_TRUE(WaitFor([&] { return IsClosed(serial); }, 10000));
    EXPECT_EQ(InfoOf(serial)->closed, QX_ALERT_CLOSED_TIMED_OUT);
  }
}

}  // namespace
}  // namespace qxalert_test
