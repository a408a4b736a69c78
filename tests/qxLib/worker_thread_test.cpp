/*
 * Runs worker threads through their whole life: start, hooks, body, exit request, end and restart,
 * and then a thread that owns a hidden window. Small derived classes record what the library calls
 * and on which thread, and the tests read those records once the thread has ended. WaitForEnd asks
 * the body to leave and waits, while TryWaitForEnd only waits, so the choice between them decides
 * what a test proves. Derived classes end their thread in their own destructor, because the thread
 * still uses their overrides and members.
 */
#include <Waits.h>
#include <qxLib/qxLib.h>
#include <suite/Handle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Records which hook ran, in order, and on which thread.
class RecordingThread : public qx::CWorkerThread {
 public:
  explicit RecordingThread(BOOL startAnswer = TRUE) : m_startAnswer(startAnswer) {}
  // Waiting in the base destructor would be too late: the lists and the lock would be gone by then
  // while the hooks could still be using them.
  ~RecordingThread() override { WaitForEnd(INFINITE); }

  BOOL OnThreadStart() override {
    Note("start");
    return m_startAnswer;
  }
  DWORD Run() override {
    Note("run");
    WaitForExitRequest(INFINITE);
    return 42;
  }
  void OnThreadEnd() override { Note("end"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  bool AllOnThread(DWORD id) {
    std::lock_guard<std::mutex> g(m_lock);
    for (DWORD t : m_threads)
      if (t != id) return false;
    // An empty list answers false, so a thread whose hooks never ran cannot pass as correct.
    return !m_threads.empty();
  }

 private:
  void Note(const char* what) {
    // One lock covers both lists, so a name and its thread id are added together.
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(what);
    m_threads.push_back(GetCurrentThreadId());
  }
  BOOL m_startAnswer;
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::vector<DWORD> m_threads;
};

TEST(WorkerThread, HooksRunInOrderOnTheThreadAndWaitForEndRequestsTheExit) {
  RecordingThread t;
  EXPECT_TRUE(t.WaitForEnd(0)) << "a thread that never ran counts as ended";
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_NE(t.GetThreadId(), GetCurrentThreadId());
  EXPECT_FALSE(t.TryWaitForEnd(50)) << "a body waiting for its exit request keeps running";
  EXPECT_FALSE(t.IsExitRequested());
  EXPECT_TRUE(t.WaitForEnd(5000));
  EXPECT_TRUE(t.IsExitRequested());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.Calls(), (std::vector<std::string>{"start", "run", "end"}));
  EXPECT_TRUE(t.AllOnThread(t.GetThreadId()));
  EXPECT_EQ(t.GetExitCode(), 42u);
}

TEST(WorkerThread, RefusedStartHookSkipsTheBodyButNotTheEndHook) {
  RecordingThread t(FALSE);
  ASSERT_TRUE(t.Start());
  // No exit request is made here, so the thread ends because of the refused start and not because
  // it was asked to.
  ASSERT_TRUE(t.TryWaitForEnd(5000));
  EXPECT_EQ(t.Calls(), (std::vector<std::string>{"start", "end"}));
}

TEST(WorkerThread, StartWhileRunningKeepsTheThreadAndAfterTheEndStartsAnew) {
  RecordingThread t;
  ASSERT_TRUE(t.Start());
  DWORD first = t.GetThreadId();
  EXPECT_TRUE(t.Start());
  EXPECT_EQ(t.GetThreadId(), first);
  ASSERT_TRUE(t.WaitForEnd(5000));
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.IsExitRequested()) << "a new run starts without the old exit request";
  EXPECT_TRUE(t.IsRunning());
  ASSERT_TRUE(t.WaitForEnd(5000));
  // Two runs with three hooks each make 6. A second thread from the repeated Start would have
  // added three more.
  EXPECT_EQ(t.Calls().size(), 6u);
}

TEST(WorkerThread, WaitForEndTimesOutOnABodyThatIgnoresTheRequest) {
  struct Stubborn : qx::CWorkerThread {
    suite::Handle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ~Stubborn() override {
      // The body ignores exit requests, so the event must be set before the endless wait or the
      // destructor would never return.
      SetEvent(release.Get());
      WaitForEnd(INFINITE);
    }
    DWORD Run() override {
      WaitForSingleObject(release.Get(), INFINITE);
      return 0;
    }
  } t;
  ASSERT_TRUE(t.Start());
  ULONGLONG before = GetTickCount64();
  EXPECT_FALSE(t.WaitForEnd(150));
  ULONGLONG waited = GetTickCount64() - before;
  EXPECT_GE(waited, 140u);
  EXPECT_LT(waited, 2000u);
}

TEST(WorkerThread, BaseDestructorEndsAThreadThatIsStillRunning) {
  suite::Handle thread;
  {
    auto t = std::make_unique<qx::CWorkerThread>();  // the default body waits for its exit request
    ASSERT_TRUE(t->Start());
    // The duplicate stays valid after the thread object has closed its own handle, so the thread
    // can still be examined once the object is gone.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t->GetThreadHandle(), GetCurrentProcess(), thread.Out(),
                                SYNCHRONIZE, FALSE, 0));
  }
  // The zero timeout demands that the thread has already ended by the time the destructor returns.
  EXPECT_EQ(WaitForSingleObject(thread.Get(), 0), WAIT_OBJECT_0);
}

TEST(WorkerThread, ThreadCannotWaitForItself) {
  struct SelfWaiter : qx::CWorkerThread {
    // The start value -1 tells a body that never ran from one that was answered FALSE.
    std::atomic<int> answer{-1};
    ~SelfWaiter() override { WaitForEnd(INFINITE); }
    DWORD Run() override {
      answer = WaitForEnd(INFINITE) ? 1 : 0;  // must answer at once, not deadlock
      return 0;
    }
  } t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.TryWaitForEnd(5000));
  EXPECT_EQ(t.answer.load(), 0);
}

struct CountingWindowThread : qx::CWindowThread {
  // The hooks count on the window's thread while the test reads from its own, hence the atomics.
  // The plain window handle is read only after Destroy has ended the thread.
  std::atomic<int> creating{0}, created{0}, destroyed{0};
  HWND seen = nullptr;
  ~CountingWindowThread() override { Destroy(); }
  void OnWindowCreating() override { ++creating; }
  BOOL OnWindowCreated(HWND w) override {
    seen = w;
    ++created;
    return TRUE;
  }
  void OnWindowDestroyed() override { ++destroyed; }
};

TEST(WindowThread, OwnsAHiddenWindowUntilDestroyed) {
  CountingWindowThread t;
  ASSERT_TRUE(t.Create(L"OstraTest.WindowThread", L"OstraTest.Window"));
  HWND found = nullptr;
  // The window is made on the other thread some time after Create returns, so the test polls for
  // it and keeps the handle it finds.
  auto windowAppears = [&] { return (found = FindWindowW(L"OstraTest.WindowThread", L"OstraTest.Window")) != nullptr; };
  ASSERT_TRUE(ostra::test::WaitFor(windowAppears));
  EXPECT_FALSE(IsWindowVisible(found));
  DWORD owner = GetWindowThreadProcessId(found, nullptr);
  EXPECT_EQ(owner, t.GetThreadId());
  t.Destroy();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(IsWindow(found));
  EXPECT_EQ(t.creating.load(), 1);
  EXPECT_EQ(t.created.load(), 1);
  EXPECT_EQ(t.destroyed.load(), 1);
  EXPECT_EQ(t.seen, found);
}

TEST(WindowThread, ClosingTheWindowEndsTheThread) {
  CountingWindowThread t;
  ASSERT_TRUE(t.Create(L"OstraTest.WindowThread2", L""));
  // The handle must exist before the close is posted, because posting to a null window would put
  // the message in this thread's own queue.
  ASSERT_TRUE(ostra::test::WaitFor([&] { return t.GetWindow() != nullptr; })) << "the thread has its window";
  PostMessageW(t.GetWindow(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(t.TryWaitForEnd(5000));
}

}  // namespace
