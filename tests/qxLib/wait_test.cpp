/*
 * Checks waits that keep dispatching the calling thread's window messages, a wait on several
 * handles without pumping, and the arithmetic of a running timeout. The window helper counts what
 * its procedure receives, so a test can tell that messages flowed while the thread was blocked in
 * the wait. Signals come from a second thread or do not come at all, and results are compared as
 * wait codes and handle indexes. Elapsed times are checked with some slack around the requested
 * ones.
 */
#include <TestWindow.h>
#include <Waits.h>
#include <qxLib/qxLib.h>
#include <suite/Handle.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// A window on the waiting thread, to see that its messages are dispatched during a wait.
class MessageWindow {
 public:
  MessageWindow() {
    // The counters are static because the window procedure has no object to reach, so each new
    // window starts them again from zero.
    s_received = 0;
    s_timerTicks = 0;
  }
  HWND Get() const { return m_window.Get(); }
  static int s_received;
  static int s_timerTicks;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_APP + 7) {
      ++s_received;
      return 0;
    }
    if (m == WM_TIMER) {
      ++s_timerTicks;
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }
  ostra::test::TestWindow m_window{{.className = L"OstraTest.WaitWindow", .procedure = Proc}};
};
int MessageWindow::s_received = 0;
int MessageWindow::s_timerTicks = 0;

TEST(PumpingWait, TimesOutOnScheduleWhileMessagesKeepFlowing) {
  MessageWindow window;
  qx::CWaitEvent never;
  ASSERT_TRUE(never.Create(true, false));
  HANDLE h = never.GetHandle();
  // This message is queued before the wait begins, so the wait must look at the queue and not just
  // react to new arrivals.
  PostMessageW(window.Get(), WM_APP + 7, 0, 0);
  SetTimer(window.Get(), 1, 30, nullptr);
  ULONGLONG before = GetTickCount64();
  DWORD r = qx::CPumpingWait::Wait(1, &h, 300);
  ULONGLONG waited = GetTickCount64() - before;
  KillTimer(window.Get(), 1);
  EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
  // The lower bound gives 10 ms of slack for the coarse tick count. A 30 ms timer could fire about
  // ten times in 300 ms, and three are enough here.
  EXPECT_GE(waited, 290u);
  EXPECT_LT(waited, 1500u);
  EXPECT_EQ(MessageWindow::s_received, 1);
  EXPECT_GE(MessageWindow::s_timerTicks, 3) << "a timer on the waiting thread fires during the wait";
}

TEST(PumpingWait, AnswersTheIndexOfTheSignalledHandle) {
  qx::CWaitEvent a, b;
  ASSERT_TRUE(a.Create(true, false));
  ASSERT_TRUE(b.Create(true, false));
  HANDLE handles[] = {a.GetHandle(), b.GetHandle()};
  std::thread signaller([&] {
    Sleep(50);  // a pause, so that the handle is signalled while the wait already waits
    b.Set();
  });
  DWORD r = qx::CPumpingWait::Wait(2, handles, 5000);
  signaller.join();
  ASSERT_TRUE(qx::IsWaitSuccess(r));
  EXPECT_EQ(qx::WaitResultIndex(r), 1u);
}

TEST(PumpingWait, LeavesAQuitMessageForTheThreadsOwnLoop) {
  qx::CWaitEvent never;
  ASSERT_TRUE(never.Create(true, false));
  HANDLE h = never.GetHandle();
  PostQuitMessage(3);
  EXPECT_EQ(qx::CPumpingWait::Wait(1, &h, 2000), WAIT_FAILED);
  MSG msg;
  // Taking the quit message out proves it was put back with its exit code, and keeps it from
  // ending a later loop on this thread.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(PumpingWait, RefusesMoreHandlesThanTheSystemWaitTakes) {
  // Waiting for messages takes one of the system's 64 places, so 63 handles are the most that fit.
  HANDLE h[MAXIMUM_WAIT_OBJECTS] = {};
  EXPECT_EQ(qx::CPumpingWait::Wait(MAXIMUM_WAIT_OBJECTS, h, 0), WAIT_FAILED);
}

TEST(MultiWait, AnAbandonedMutexCountsAsSignalled) {
  suite::Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE m = mutex.Get();
  std::thread owner([m] { WaitForSingleObject(m, INFINITE); });  // ends without releasing it
  owner.join();
  qx::CWaitEvent other;
  ASSERT_TRUE(other.Create(true, false));
  // The abandoned mutex stands second so that the index in the answer is checked as well. The
  // system itself would report WAIT_ABANDONED_0 + 1.
  HANDLE handles[] = {other.GetHandle(), m};
  DWORD r = qx::CMultiWait::WaitAny(2, handles, 1000);
  EXPECT_EQ(r, WAIT_OBJECT_0 + 1);
}

TEST(Timeout, TracksWhatIsLeft) {
  // Read before the timeout is made, so the time measured from here cannot come out shorter than
  // the timeout's own.
  const ULONGLONG before = GetTickCount64();
  qx::CTimeout t(200);
  EXPECT_FALSE(t.IsExpired());
  EXPECT_LE(t.Remaining(), 200u);
  // Under Wine on a busy machine a sleep does not always move the tick count as far: wait for the expiry itself.
  ASSERT_TRUE(ostra::test::WaitFor([&] { return t.IsExpired(); }, 5000));
  EXPECT_GE(GetTickCount64() - before, 200u) << "not before its time";
  EXPECT_EQ(t.Remaining(), 0u);
  EXPECT_EQ(qx::CTimeout(INFINITE).Remaining(), INFINITE);
  EXPECT_TRUE(qx::IsWithinTimeout(GetTickCount64(), 1000));
  EXPECT_FALSE(qx::IsWithinTimeout(GetTickCount64() - 2000, 1000));
}

}  // namespace
