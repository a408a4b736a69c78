// The launch of the main window over the session's main-UI channel, served here by the test's own server: the show
// request's keys, the readiness wait on the ready mutex, the connection retries and their schedule, and how a launch
// ends early. The schedule's waits are recorded and shortened through the launch's seam.
#include <Ostra/MainUiIpc.h>
#include <Ostra/Stubs/uiSharedStub.h>

#include <MainUiServer.h>
#include <TestIds.h>
#include <Waits.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>
#include <suite/Handle.h>
#include <suite/Ref.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Drives ShowMainUI against a server in the test process and compares its result, the requests the
// server received and the waits the launch asked for. The launch asks a replaceable function how
// long to wait; RecordWait takes that place, notes the scheduled time in g_schedule, runs the
// test's callback and answers a shorter time. ReadyMutexHolder plays the starting main-UI thread
// from a thread of its own, because a mutex belongs to a thread. The schedule, the seam and the
// stopped state are global, so the fixture resets them around each test, and a callback has to be
// set before the launch starts.
struct TestMainUILaunchAccess {
  static void SetWaitTime(DWORD (*waitTime)(DWORD)) { CMainUILaunch::s_waitTime = waitTime; }
  static void SetCommandLine(const wchar_t* commandLine) { CMainUILaunch::s_commandLine = commandLine; }
};

namespace {

using ostra::test::HoldsFor;
using ostra::test::MainUiServer;
using ostra::test::SessionName;
using ostra::test::WaitFor;
using KeyValues = suite::Ref<qx::IKeyValueCollection>;

constexpr wchar_t kReadyWaitClass[] = L"{C452D5B5-C5CD-4146-BC22-EE6D82E3FFAB}";
constexpr wchar_t kConnectWaitClass[] = L"{77D6A09B-4DA2-44a1-8AFF-C4B5C98CF9DE}";

bool SameId(const _VELGUID& a, const _VELGUID& b) { return IsSameVelGuid(a, b); }

// A wait's window, which its thread makes once it runs.
HWND WaitForWindow(const wchar_t* waitClass) {
  // Stays null when the window does not appear before WaitFor gives up, so callers can test the
  // result.
  HWND window = nullptr;
  WaitFor([&] { return (window = FindWindowW(waitClass, nullptr)) != nullptr; });
  return window;
}

// Every wait the launch asks for, in order, and what the test does as each begins (on the launching thread).
struct Schedule {
  // Guards the list of waits. The callback and the two durations are not covered by it: they may
  // change only while no launch is running.
  std::mutex lock;
  std::vector<DWORD> waits;
  std::function<void(size_t index, DWORD scheduled)> onWait;
  // How long the waits really take: the readiness wait as scheduled, the retries' intervals a moment only.
  DWORD readyWait = CMainUILaunch::kReadyWait;
  DWORD intervalWait = 2;

  std::vector<DWORD> Waits() {
    std::lock_guard<std::mutex> guard(lock);
    return waits;
  }
} g_schedule;

// Answers how long the launch really waits. The probe keeps its scheduled time, the readiness wait
// takes readyWait, and anything else counts as a retry interval: a scheduled 5000 becomes 2 ms by
// default, so 60 retries take a fraction of a second.
DWORD RecordWait(DWORD scheduled) {
  size_t index;
  {
    std::lock_guard<std::mutex> guard(g_schedule.lock);
    // The position is taken before the push, so the first wait has index 0.
    index = g_schedule.waits.size();
    g_schedule.waits.push_back(scheduled);
  }
  // Called after the lock is released: the callback may block for seconds or start the server, and
  // one that called Waits() would otherwise deadlock on the non-recursive mutex.
  if (g_schedule.onWait) g_schedule.onWait(index, scheduled);
  if (scheduled == CMainUILaunch::kReadyWait) return g_schedule.readyWait;
  if (scheduled == CMainUILaunch::kReadyProbe) return scheduled;
  return g_schedule.intervalWait;
}

// A thread that holds the session's ready mutex, as the main-UI thread does while it starts, until it is told to
// let go of it or to end without letting go.
class ReadyMutexHolder {
 public:
  ReadyMutexHolder() : m_go(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_held(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The thread starts in the constructor's body, when every member is initialised, because it
    // reads m_release and writes m_done, which are declared after it.
    m_thread = std::thread([this] {
      // TRUE makes this thread the owner only if this call creates the mutex. No other handle to
      // the same name may be open at this point.
      suite::Handle mutex(CreateMutexW(nullptr, TRUE, SessionName(kMainUiReadyMutexFormat).c_str()));
      SetEvent(m_held.Get());
      WaitForSingleObject(m_go.Get(), INFINITE);
      if (m_release) ReleaseMutex(mutex.Get());
      m_done = GetTickCount64();
      // Ending without a release leaves the mutex abandoned.
    });
    // The constructor returns once the mutex is held, so a launch started afterwards is sure to
    // find it taken.
    EXPECT_EQ(WaitForSingleObject(m_held.Get(), 10000), WAIT_OBJECT_0);
  }
  ReadyMutexHolder(const ReadyMutexHolder&) = delete;
  ReadyMutexHolder& operator=(const ReadyMutexHolder&) = delete;
  ~ReadyMutexHolder() { Finish(true); }

  // The tick at which the mutex was let go of, or its holder ended.
  ULONGLONG Finish(bool release) {
    // Only the first call has an effect. After Finish(false) the destructor's Finish(true) finds
    // the thread joined and just gets the stored tick back.
    if (m_thread.joinable()) {
      // Written before the event is set, so the holder sees the value when it wakes. The join
      // below does the same for m_done in the other direction.
      m_release = release;
      SetEvent(m_go.Get());
      m_thread.join();
    }
    return m_done;
  }

 private:
  suite::Handle m_go, m_held;
  std::thread m_thread;
  bool m_release = true;
  ULONGLONG m_done = 0;
};

class MainUiLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    {
      std::lock_guard<std::mutex> guard(g_schedule.lock);
      g_schedule.waits.clear();
    }
    g_schedule.onWait = nullptr;
    g_schedule.readyWait = CMainUILaunch::kReadyWait;
    g_schedule.intervalWait = 2;
    TestMainUILaunchAccess::SetWaitTime(&RecordWait);
    TestMainUILaunchAccess::SetCommandLine(L"OstraHost.exe");
    // A stop holds until launches are allowed again, so one left by an earlier test would make
    // this test's launches end with E_ABORT.
    AllowMainUILaunches();
  }
  void TearDown() override {
    TestMainUILaunchAccess::SetWaitTime(nullptr);
    TestMainUILaunchAccess::SetCommandLine(nullptr);
    g_schedule.onWait = nullptr;
    AllowMainUILaunches();
    EXPECT_EQ(FindWindowW(kReadyWaitClass, nullptr), nullptr) << "a wait window outlived its launch";
    EXPECT_EQ(FindWindowW(kConnectWaitClass, nullptr), nullptr) << "a wait window outlived its launch";
  }

  // The target comes by value because ShowMainUI may write a different one through the pointer.
  // The caller's constant stays as it is.
  static HRESULT Show(_VELGUID target = CLSID_MainUI, qx::IKeyValueCollection* request = nullptr) {
    return ShowMainUI(&target, request);
  }

  // Not started by the fixture: each test chooses whether and when the channel is served.
  MainUiServer server;
};

TEST_F(MainUiLaunch, WithTheChannelServedAndNoReadyMutexTheRequestGoesOutAtOnce) {
  ASSERT_EQ(server.Start(), S_OK);
  EXPECT_EQ(Show(), S_OK);
  ASSERT_EQ(server.RequestCount(), 1u);
  MainUiServer::ShowRequest r = server.Requests()[0];
  EXPECT_TRUE(SameId(r.target, CLSID_MainUI));
  EXPECT_TRUE(r.hasSubTarget && SameId(r.subTarget, SUBTARGET_MainUI));
  EXPECT_EQ(r.keyCount, 2u) << "a null request becomes a collection of the launch's own keys";
  EXPECT_TRUE(g_schedule.Waits().empty()) << "nothing to wait for";
}

// Both the alias and the alternative go out as TARGET_MainUIAlt with the alias as sub-target. A
// target without a sub-target must leave that key out, not send an empty one.
TEST_F(MainUiLaunch, TargetsGoOutWithTheirSubTargets) {
  struct Case {
    const char* name;
    _VELGUID target;
    _VELGUID sent;
    const _VELGUID* subTarget;
  };
  const Case cases[] = {
      {"main window", CLSID_MainUI, CLSID_MainUI, &SUBTARGET_MainUI},
      {"alias", TARGET_MainUIAltAlias, TARGET_MainUIAlt, &TARGET_MainUIAltAlias},
      {"alternative", TARGET_MainUIAlt, TARGET_MainUIAlt, &TARGET_MainUIAltAlias},
      {"FEX main window", CLSID_FexMainUI, CLSID_FexMainUI, nullptr},
      {"any other", ostra::test::kUnknownId, ostra::test::kUnknownId, nullptr},
  };
  ASSERT_EQ(server.Start(), S_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    _VELGUID target = c.target;
    EXPECT_EQ(ShowMainUI(&target, nullptr), S_OK);
    EXPECT_TRUE(SameId(target, c.sent)) << "the caller's copy holds the target sent";
    // One server takes the requests of all cases, so case i is request i and i + 1 must have
    // arrived before it is read.
    ASSERT_TRUE(server.WaitForRequests(i + 1));
    MainUiServer::ShowRequest r = server.Requests()[i];
    EXPECT_TRUE(r.hasTarget && SameId(r.target, c.sent));
    EXPECT_EQ(r.hasSubTarget, c.subTarget != nullptr);
    if (c.subTarget) {
      EXPECT_TRUE(SameId(r.subTarget, *c.subTarget));
    }
  }
}

TEST_F(MainUiLaunch, ACallersRequestGoesOutWithItsOwnKeysAndGetsTheLaunchKeys) {
  ASSERT_EQ(server.Start(), S_OK);
  auto request = KeyValues::Attach(qx::CreateKeyValueCollection());
  ASSERT_TRUE(request);
  request->SetUInt32(kShowKeyLaunch, 1024);
  request->SetWideText(7, L"the caller's");
  EXPECT_EQ(Show(CLSID_FexMainUI, request.Get()), S_OK);
  ASSERT_EQ(server.RequestCount(), 1u);
  MainUiServer::ShowRequest r = server.Requests()[0];
  // The caller's two keys plus the target. CLSID_FexMainUI has no sub-target, so no fourth key is
  // added.
  EXPECT_EQ(r.keyCount, 3u);
  EXPECT_EQ(r.launchType, qx::kTypeUInt32);
  EXPECT_EQ(r.launchCode, 1024u);
  _VELGUID written = {};
  EXPECT_TRUE(request->GetGuid(kShowKeyTarget, &written) && SameId(written, CLSID_FexMainUI))
      << "the keys are written into the caller's collection";
}

// An ordinary launch makes 61 attempts with 60 waits of 5000 ms between them, 300 s in all. The
// installer, known by launch code 4 or by its command-line switch, gets 45 waits of 1000 ms. A
// bool false under the launch key overrides both and leaves a single attempt.
TEST_F(MainUiLaunch, WithoutAServerTheRetriesFollowTheirSchedule) {
  struct Case {
    const char* name;
    const wchar_t* commandLine;
    int launchKey;  // -1: none; 0, 1: the bool; otherwise the u32
    size_t waits;
    DWORD interval;
  };
  const Case cases[] = {
      {"an ordinary launch", L"OstraHost.exe", -1, 60, 5000},
      {"a launch by the installer", L"OstraHost.exe", 4, 45, 1000},
      {"another launch code", L"OstraHost.exe", 1024, 60, 5000},
      {"the installer's switch", L"OstraHost.exe /install", -1, 45, 1000},
      {"a launch that may wait", L"OstraHost.exe", 1, 60, 5000},
      {"a launch that may not wait", L"OstraHost.exe", 0, 0, 0},
      {"a launch by the installer that may not wait", L"OstraHost.exe -install", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(g_schedule.lock);
      g_schedule.waits.clear();
    }
    // The wait's thread makes its window while the launch waits: a late wait sees it. The test's waits take no
    // time, so the last one gives a busy machine's window thread its chance.
    bool windowSeen = false;
    // Refers to locals of this round of the loop, so it must be replaced or cleared before another
    // launch runs. With 0 waits it is not called and windowSeen stays false.
    g_schedule.onWait = [&](size_t index, DWORD) {
      auto shown = [] { return FindWindowW(kConnectWaitClass, nullptr) != nullptr; };
      windowSeen = windowSeen || (index + 1 == c.waits ? WaitFor(shown, 5000) : shown());
    };
    TestMainUILaunchAccess::SetCommandLine(c.commandLine);
    auto request = KeyValues::Attach(qx::CreateKeyValueCollection());
    ASSERT_TRUE(request);
    if (c.launchKey == 0 || c.launchKey == 1)
      request->SetBool(kShowKeyLaunch, c.launchKey == 1);
    else if (c.launchKey > 1)
      request->SetUInt32(kShowKeyLaunch, static_cast<uint32_t>(c.launchKey));
    EXPECT_EQ(Show(CLSID_MainUI, request.Get()), QXIPC_E_NO_SERVER) << "the last attempt's answer";
    std::vector<DWORD> waits = g_schedule.Waits();
    EXPECT_EQ(waits.size(), c.waits) << "one wait before each further attempt";
    EXPECT_EQ(std::count(waits.begin(), waits.end(), c.interval), static_cast<long>(c.waits));
    EXPECT_EQ(windowSeen, c.waits > 0) << "the connection wait has its window";
  }
}

TEST_F(MainUiLaunch, AServerThatComesUpDuringTheRetriesGetsTheRequest) {
  g_schedule.onWait = [&](size_t index, DWORD) {
    // Index 2 is the third wait: three attempts have failed by then and the fourth finds the
    // server, which gives three recorded intervals.
    if (index == 2) {
      EXPECT_EQ(server.Start(), S_OK);
    }
  };
  EXPECT_EQ(Show(), S_OK);
  EXPECT_EQ(g_schedule.Waits(), std::vector<DWORD>(3, CMainUILaunch::kInterval));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(MainUiLaunch, TheRequestWaitsUntilTheReadyMutexIsReleased) {
  ASSERT_EQ(server.Start(), S_OK);
  ReadyMutexHolder holder;
  ULONGLONG released = 0;
  // Show blocks the test's thread until the mutex is free, so the check and the release need a
  // second thread.
  std::thread releaser([&] {
    EXPECT_TRUE(WaitForWindow(kReadyWaitClass));
    EXPECT_TRUE(HoldsFor([&] { return server.RequestCount() == 0; }, 300)) << "nothing goes out while it is held";
    released = holder.Finish(true);
  });
  EXPECT_EQ(Show(), S_OK);
  releaser.join();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_GE(server.Requests()[0].tick, released);
  // The launch first probes the mutex and begins the long wait, with its window, only when the
  // probe finds it held.
  EXPECT_EQ(g_schedule.Waits(), (std::vector<DWORD>{CMainUILaunch::kReadyProbe, CMainUILaunch::kReadyWait}));
}

TEST_F(MainUiLaunch, AReadyMutexHeldTooLongHoldsTheLaunchUpNoLonger) {
  ASSERT_EQ(server.Start(), S_OK);
  // The schedule still records kReadyWait, but the wait ends after 200 ms. The holder keeps the
  // mutex until the end of the test, so the request can only have gone out past a held mutex.
  g_schedule.readyWait = 200;
  ReadyMutexHolder holder;
  EXPECT_EQ(Show(), S_OK);
  EXPECT_EQ(server.RequestCount(), 1u) << "sent while the mutex is still held";
  EXPECT_EQ(g_schedule.Waits(), (std::vector<DWORD>{CMainUILaunch::kReadyProbe, CMainUILaunch::kReadyWait}));
}

TEST_F(MainUiLaunch, AReadyMutexWhoseHolderDiedCountsAsReady) {
  ASSERT_EQ(server.Start(), S_OK);
  {
    SCOPED_TRACE("the holder dies during the wait");
    ReadyMutexHolder holder;
    ULONGLONG died = 0;
    std::thread ender([&] {
      EXPECT_TRUE(WaitForWindow(kReadyWaitClass));
      died = holder.Finish(false);
    });
    EXPECT_EQ(Show(), S_OK);
    ender.join();
    ASSERT_EQ(server.RequestCount(), 1u);
    // The tick is taken before the holder's thread ends, and the mutex is abandoned only by that
    // end. The request therefore cannot have the smaller tick, and the unsigned difference does
    // not wrap.
    EXPECT_LT(server.Requests()[0].tick - died, 5000u) << "sent when the holder died, not after the wait's end";
  }
  // The mutex outlives its holder while another handle to it is open, as in the main-UI thread's process.
  suite::Handle mutex;
  {
    SCOPED_TRACE("the holder died before the launch");
    ReadyMutexHolder holder;
    // Without this handle the mutex would vanish with its holder, and the launch would find no
    // mutex instead of an abandoned one.
    mutex.Reset(OpenMutexW(SYNCHRONIZE, FALSE, SessionName(kMainUiReadyMutexFormat).c_str()));
    ASSERT_TRUE(mutex.Get());
    holder.Finish(false);
    {
      std::lock_guard<std::mutex> guard(g_schedule.lock);
      // Drops the first launch's waits, so that the comparison below sees the second launch alone.
      g_schedule.waits.clear();
    }
    EXPECT_EQ(Show(), S_OK);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(g_schedule.Waits(), std::vector<DWORD>{CMainUILaunch::kReadyProbe}) << "taken at the first try";
  }
  // The launch let go of the mutex it was left: another thread takes it at once, and not as abandoned.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex.Get(), 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex.Get());
  });
  other.join();
}

TEST_F(MainUiLaunch, AFailedSendIsTheLaunchsFailure) {
  ASSERT_EQ(server.Start(), S_OK);
  server.SetAnswer(E_ACCESSDENIED);
  EXPECT_EQ(Show(), E_ACCESSDENIED) << "not the closing's S_OK";
  EXPECT_EQ(server.RequestCount(), 1u);
  // The top bit is clear, so this HRESULT is a success, though not S_OK. The launch does not pass
  // it on.
  server.SetAnswer(static_cast<HRESULT>(0x00040777));
  EXPECT_EQ(Show(), S_OK) << "a handler's success: the closing's answer";
}

TEST_F(MainUiLaunch, AWaitWhoseThreadEndsSendsNothingAndFails) {
  // The order matters: the connection wait needs a channel without a server, and the server
  // started for the ready wait stays up afterwards.
  for (const wchar_t* waitClass : {kConnectWaitClass, kReadyWaitClass}) {
    SCOPED_TRACE(waitClass == kReadyWaitClass ? "ready wait" : "connection wait");
    std::unique_ptr<ReadyMutexHolder> holder;
    if (waitClass == kReadyWaitClass) {
      ASSERT_EQ(server.Start(), S_OK);
      holder = std::make_unique<ReadyMutexHolder>();
    }
    // The waits as long as scheduled: only the end of their thread ends them early.
    g_schedule.intervalWait = CMainUILaunch::kInterval;
    std::thread closer([&] { SendMessageW(WaitForWindow(waitClass), WM_CLOSE, 0, 0); });
    EXPECT_EQ(Show(), E_ABORT) << "not S_FALSE: nothing was sent";
    closer.join();
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(g_schedule.Waits().back(), waitClass == kReadyWaitClass ? CMainUILaunch::kReadyWait : CMainUILaunch::kInterval);
  }
}

TEST_F(MainUiLaunch, AWaitThreadThatDoesNotStartEndsTheLaunchWithItsError) {
  {
    SCOPED_TRACE("connection wait");
    // Armed for one start. The launch has no server, so the first thread it starts is the
    // connection wait's.
    qxTestFailThreadStarts(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Show(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  }
  {
    SCOPED_TRACE("ready wait");
    ASSERT_EQ(server.Start(), S_OK);
    ReadyMutexHolder holder;
    qxTestFailThreadStarts(1, ERROR_MAX_THRDS_REACHED);
    EXPECT_EQ(Show(), HRESULT_FROM_WIN32(ERROR_MAX_THRDS_REACHED));
    // HRESULT_FROM_WIN32 turns ERROR_SUCCESS into S_OK, so passing the error straight on would
    // report a launch that sent nothing as done.
    qxTestFailThreadStarts(1, ERROR_SUCCESS);
    EXPECT_EQ(Show(), E_FAIL) << "a start that failed without an error is no success";
    EXPECT_EQ(server.RequestCount(), 0u);
  }
  // Disarms the failure, so that nothing left over hits a later test's thread.
  qxTestFailThreadStarts(0, 0);
}

TEST_F(MainUiLaunch, WmQuitEndsTheRetriesAndIsLeftForTheThreadsLoop) {
  g_schedule.onWait = [](size_t index, DWORD) {
    // The callback runs on the launching thread, and PostQuitMessage posts to the calling thread's
    // queue, the one the launch has to watch while it waits.
    if (index == 1) PostQuitMessage(7);
  };
  EXPECT_EQ(Show(), E_ABORT);
  EXPECT_EQ(g_schedule.Waits().size(), 2u) << "no further attempt after the quit";
  MSG msg;
  // PM_REMOVE also takes the quit out of the queue, where it would end the waits of later tests on
  // this thread.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was posted again";
  EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(MainUiLaunch, StoppedLaunchesEndAtOnceUntilAllowedAgain) {
  // The real schedule: a launch that is not stopped waits 5 s before its second attempt.
  TestMainUILaunchAccess::SetWaitTime(nullptr);
  HRESULT result = S_OK;
  ULONGLONG ended = 0;
  std::thread launch([&] {
    result = Show();
    ended = GetTickCount64();
  });
  // The window proves that the launch is inside its wait, so the stop has to wake it and does not
  // just come before it.
  ASSERT_TRUE(WaitForWindow(kConnectWaitClass));
  ULONGLONG stopped = GetTickCount64();
  StopMainUILaunches();
  // The launch thread writes result and ended, so they may be read only after the join.
  launch.join();
  EXPECT_EQ(result, E_ABORT);
  EXPECT_LT(ended - stopped, 2000u) << "the shut-down is not held up";

  EXPECT_EQ(Show(), E_ABORT) << "a launch that would wait, once stopped";
  ASSERT_EQ(server.Start(), S_OK);
  ReadyMutexHolder holder;
  EXPECT_EQ(Show(), E_ABORT) << "the ready wait ends too";
  // The mutex has to be free before the last launch, which would otherwise sit through the real
  // readiness wait.
  holder.Finish(true);
  AllowMainUILaunches();
  EXPECT_EQ(Show(), S_OK);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(MainUiLaunch, WithoutTheIpcLibraryNothingIsTried) {
  struct Case {
    const char* name;
    std::wstring folder;
    HRESULT result;
  };
  ostra::test::TempTree empty(L"launch");
  // The 250-letter folder has 3 + 250 = 253 characters, which fits in MAX_PATH but leaves too
  // little room for the library's name. The 300-letter one, with 303, does not fit by itself.
  const Case cases[] = {
      {"no library in the runtime folder", empty.Root(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      // The folder fits, the library's path does not.
      {"a path too long", L"C:\\" + std::wstring(250, L'f'), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
      {"a folder too long", L"C:\\" + std::wstring(300, L'f'), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
  };
  // The server runs so that a launch getting past the missing library would show up as a request.
  ASSERT_EQ(server.Start(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxTestSetRuntimeFolder(c.folder.c_str());
    EXPECT_EQ(Show(), c.result);
    qxTestSetRuntimeFolder(nullptr);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(g_schedule.Waits().empty());
}

}  // namespace
