// The main-UI application thread of the module's sources in the test process, with the main window component and
// the HTML framework stand-ins; other processes are OstraSend.exe on the main-UI channel.
#include "TrayInside.h"

#include <FrameworkContent.h>
#include <MainUI/MainUI.h>
#include <Ostra/MainUiIpc.h>
#include <VelHTML/VelHtmlContent.h>
#include <Waits.h>
#include <installer/InstallerSupport.h>
#include <suite/Session.h>
#include <uiAppThread.h>
#include <uiWindowThread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <thread>

// Reaches the thread's private state. The hook and the startup wait are static, so they stay set
// for every later thread until the fixture's destructor puts them back.
struct TestUiAppThreadAccess {
  static void SetBeforeHostWindow(void (*hook)()) { CUIAppThread::s_beforeHostWindow = hook; }
  static void SetStartupWait(DWORD ms) { CUIAppThread::s_startupWait = ms; }
  // A borrowed pointer without a reference of its own: use it only while the thread runs and its
  // host window exists.
  static CUIHostWindow* Host(CUIAppThread& thread) { return thread.m_hostWindow.Get(); }
  // Returns a counted reference, so a test can still ask the object whether it runs after the map
  // has dropped it. Empty when the target has no entry. The map changes on other threads, hence
  // the lock.
  static CVelPtr<CUIWindowThread> WindowThread(CUIAppThread& thread, const _VELGUID& target) {
    qx::CScopedLock lock(thread.m_mapLock);
    auto it = thread.m_windowThreads.find(target);
    return it == thread.m_windowThreads.end() ? CVelPtr<CUIWindowThread>() : it->second;
  }
  static size_t WindowThreads(CUIAppThread& thread) {
    qx::CScopedLock lock(thread.m_mapLock);
    return thread.m_windowThreads.size();
  }
};

struct TestUiHostAccess {
  static size_t Tracked(CUIHostWindow& host) {
    qx::CScopedLock lock(host.m_lock);
    return host.m_tracked.size();
  }
  // Queued without a drain, as requests pile up while the window is busy.
  static void Queue(CUIHostWindow& host, qx::IKeyValueCollection* request) {
    // Takes the lock and the next ticket, so a request queued here has its own place in the order
    // and cannot collide with one that arrives on the channel.
    qx::CScopedLock lock(host.m_lock);
    host.m_queue.push_back(CUIHostWindow::Queued{CVelPtr<qx::IKeyValueCollection>(request), host.m_nextTicket++});
  }
};

namespace {

using ostra::test::BinFolder;
using ostra::test::CompletePage;
using ostra::test::HoldsFor;
using ostra::test::kFramePage;
using ostra::test::WaitFor;
using suite::Ref;
using traytest::CSuite;
using traytest::Send;

// Names the event the tray sets when its worker is ready. The UI thread waits for it before it
// makes the host window, so the fixture creates it and plays the tray.
constexpr wchar_t kStartupReadyFormat[] = L"UI.Startup.Ready.{6D6F7493-66EE-4243-8E63-0BCC8E7E343F}%d";
constexpr uint32_t kLaunchEvent = 8509;
constexpr uint32_t kFrameFlags = VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS;

std::wstring Text(const _VELGUID& g) {
  wchar_t text[40];
  // Braces, 32 digits and 4 hyphens make 38 characters, 39 with the terminator, so the buffer of
  // 40 is enough.
  swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return text;
}

// The container window of a page.
HWND PageWindow(uint32_t page) {
  VelHtmlPageInfo info = {};
  if (!VelHtmlTestPageInfo(page, &info)) return nullptr;
  // The page's own window may lie inside others, so the walk goes up to the top-level one. The
  // result is null when the page is unknown or has no window yet.
  return info.window ? GetAncestor(info.window, GA_ROOT) : nullptr;
}

// A message-only window is not found by an ordinary top-level search; it has to be looked up under
// HWND_MESSAGE. Null means the UI thread has not made the window yet or has ended.
HWND HostWindow() { return FindWindowExW(HWND_MESSAGE, nullptr, kMainUiHostWindowClass, nullptr); }

// A counting query of the host window, answered to a window of this thread; SIZE_MAX without an answer.
size_t Query(UINT message) {
  // The host answers by posting the same message back with the count in wParam, so the asker needs
  // a window, and its messages have to be fetched on the thread that created it. This makes one
  // for a single question.
  HWND me = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  PostMessageW(HostWindow(), message, reinterpret_cast<WPARAM>(me), 0);
  size_t count = SIZE_MAX;
  // Peeks for this one message number only, so other messages of the test thread stay in the
  // queue. SIZE_MAX marks "no answer yet", since 0 is a valid count.
  WaitFor([&] {
    MSG msg;
    while (PeekMessageW(&msg, me, message, message, PM_REMOVE)) count = msg.wParam;
    return count != SIZE_MAX;
  }, 5000);
  DestroyWindow(me);
  return count;
}

// Takes every show in the log whatever its result, so a show that failed counts too; a caller that
// cares looks at the result field.
std::vector<MainUILogRecord> Shows() {
  std::vector<MainUILogRecord> shows;
  for (const auto& r : traytest::LogRecords(&MainUITestLogCount, &MainUITestLogGet))
    if (r.operation == MAINUI_OP_SHOW) shows.push_back(r);
  return shows;
}

std::vector<qxReportLogRecord> LaunchReports() {
  std::vector<qxReportLogRecord> launches;
  for (const auto& r : traytest::Reports())
    if (r.eventId == kLaunchEvent) launches.push_back(r);
  return launches;
}

// A content of the framework stand-in with the commands that show and close its target.
class Content : public ostra::test::FrameworkContent {
 public:
  using FrameworkContent::FrameworkContent;
  // The extra keys are appended as they stand, so they need a leading blank: Show(L" 2=u32:5")
  // gives the target's id followed by key 2 with the number 5.
  std::wstring Show(const wchar_t* more = L"") const { return L"ui-show " + Text(id) + more; }
  std::wstring Close() const { return L"ui-close " + Text(id); }
};

// The suite of a main-UI test: the tray's services, the main window component, the HTML framework with its
// pages, and the tray's startup event, which a test sets when the tray would be ready.
class UiApp : public ::testing::Test {
 protected:
  // EXPECT instead of ASSERT, because ASSERT returns from the function it stands in, which a
  // constructor does not allow.
  UiApp() {
    traytest::InitModule();
    VelHtmlTestReset();
    MainUITestReset();
    EXPECT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
    EXPECT_TRUE(qxTestSetPathMacro(L"MUIDIR", (BinFolder() + L"\\fixtures").c_str()));
    MapMainUi(true);
    // Manual reset and not set at first: a thread started now waits. Once set, the event stays
    // set, so a second start in the same test passes the wait without another signal.
    m_startup.Reset(CreateEventW(nullptr, TRUE, FALSE, suite::SessionName(kStartupReadyFormat).c_str()));
  }
  ~UiApp() override {
    TestUiAppThreadAccess::SetBeforeHostWindow(nullptr);
    TestUiAppThreadAccess::SetStartupWait(CUIAppThread::kStartupWait);
    // The thread is stopped before leftovers are looked for, so a window or page found afterwards
    // was really left behind and is not just about to close.
    StopThread();
    MapMainUi(false);
    for (HWND w; (w = FindWindowW(kMainUiWindowClass, nullptr)) != nullptr;) {
      ADD_FAILURE() << "a main window was left open";
      DestroyWindow(w);
    }
    EXPECT_TRUE(WaitFor([] { return VelHtmlTestPageCount() == 0; }, 5000)) << "pages left";
  }

  static void MapMainUi(bool on) {
    for (const _VELGUID& id : {CLSID_MainUI, CLSID_FexMainUI})
      qxTestBrokerSetMapping(&id, on ? (BinFolder() + L"\\MainUI.dll").c_str() : nullptr);
  }

  // Created as the plug-in creates it, and started; with `ready`, the tray says so and the host window is awaited.
  CUIAppThread& StartThread(bool ready = true) {
    // The object is made once and kept, so a second call in a test starts the same object again
    // after a stop.
    if (!m_thread) {
      IComponentHost* instance = GetQxLibInstance();
      EXPECT_EQ(ostra::CreateInternalObject(m_thread.Receive(), instance, instance), VELRESULT_OK);
    }
    EXPECT_TRUE(m_thread->Start());
    if (ready) {
      SetEvent(m_startup.Get());
      EXPECT_TRUE(WaitFor([] { return HostWindow() != nullptr; })) << "no host window";
    }
    return *m_thread.Get();
  }
  // As the plug-in's Stop and Shutdown.
  void StopThread() {
    // Does nothing without a thread, so a test may call it and the destructor may call it again.
    // Where a test has only called Stop() itself, the second Stop() here must return S_OK as well.
    if (!m_thread) return;
    EXPECT_EQ(m_thread->Stop(), S_OK);
    // Stopping the server before closing the windows matters: a request served in between could
    // open a new one. Nothing comes back when the thread never served or the test has already
    // taken the server.
    if (CVelPtr<IIpcServerEx> server = m_thread->TakeIpcServer()) {
      EXPECT_EQ(server->Stop(), S_OK);
    }
    m_thread->CloseAllWindows();
    m_thread.Reset();
  }

  CSuite suite;
  suite::Handle m_startup;
  CVelPtr<CUIAppThread> m_thread;
};

// ---- start-up and stop ---------------------------------------------------------------------------------------

TEST_F(UiApp, TheReadyMutexIsHeldFromTheStartUntilTheHostWindowExistsAndStopLeavesNoWindow) {
  CUIAppThread& thread = StartThread(false);
  suite::Handle mutex;
  ASSERT_TRUE(WaitFor([&] {
    // Polled, because the thread creates the mutex only after it has started, and opening it fails
    // until then.
    mutex.Reset(
        OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, suite::SessionName(kMainUiReadyMutexFormat).c_str()));
    return mutex.Get() != nullptr;
  }));
  // WAIT_TIMEOUT from a wait of 0 means that another thread owns the mutex. Were it free, the wait
  // would succeed and make the test its owner.
  EXPECT_TRUE(HoldsFor([&] { return WaitForSingleObject(mutex.Get(), 0) == WAIT_TIMEOUT; }, 300))
      << "free while the thread waits for the tray";
  EXPECT_EQ(Send(L"ui-close-all"), QXIPC_E_NO_SERVER) << "served before the tray is ready";
  SetEvent(m_startup.Get());
  ASSERT_TRUE(WaitFor([] { return HostWindow() != nullptr; }));
  ASSERT_EQ(WaitForSingleObject(mutex.Get(), 2000), WAIT_OBJECT_0) << "still held once the window exists";
  // The wait above made this thread the owner, so the mutex is given back before the next request
  // is sent; otherwise whoever waits on it would be held up by the test.
  ReleaseMutex(mutex.Get());
  EXPECT_EQ(Send(L"ui-close-all"), S_OK);
  EXPECT_EQ(thread.Stop(), S_OK);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(HostWindow(), nullptr);
  // The exit code tells the endings apart: 1 after a stop of the running loop, kExitWhileWaiting
  // for a stop before the tray was ready, and 0 when an exit was asked for while the window was
  // being made.
  EXPECT_EQ(thread.GetExitCode(), 1u);
}

TEST_F(UiApp, AStopWhileWaitingForTheTrayEndsWithItsOwnCodeQuietlyAndServesNothing) {
  CUIAppThread& thread = StartThread(false);
  // Gives the thread time to reach its wait, and shows that it stays there without the tray's
  // event.
  EXPECT_TRUE(HoldsFor([&] { return thread.IsRunning(); }, 200));
  EXPECT_EQ(thread.Stop(), S_OK);
  EXPECT_EQ(thread.GetExitCode(), CUIAppThread::kExitWhileWaiting);
  // The wait for the tray comes before the server is made, so there must be nothing to take over.
  EXPECT_FALSE(thread.TakeIpcServer());
  EXPECT_EQ(qxTestErrorReportCount(), 0u);
}

// An exit asked for while the window is being made ends the thread without its loop: nobody would close the window.
TEST_F(UiApp, AnExitAskedForWhileTheWindowIsMadeEndsTheThreadByItself) {
  // Static, because the hook is a plain function pointer and its lambda cannot capture anything.
  static CUIAppThread* s_thread = nullptr;
  IComponentHost* instance = GetQxLibInstance();
  // Made by hand instead of by StartThread(), since the hook needs the object's address before the
  // thread runs and no host window is to be awaited here.
  ASSERT_EQ(ostra::CreateInternalObject(m_thread.Receive(), instance, instance), VELRESULT_OK);
  s_thread = m_thread.Get();
  TestUiAppThreadAccess::SetBeforeHostWindow([] { s_thread->RequestExit(); });
  SetEvent(m_startup.Get());
  ASSERT_TRUE(m_thread->Start());
  // No Stop() is called before this: the thread has to notice the exit request by itself, or this
  // wait runs out after 5000 ms.
  EXPECT_TRUE(m_thread->TryWaitForEnd(5000)) << "the loop ran after the exit request";
  EXPECT_EQ(HostWindow(), nullptr);
  EXPECT_EQ(m_thread->GetExitCode(), 0u);
}

TEST_F(UiApp, WithoutTheSettingsServiceAStopFilesNoReport) {
  qxSetTestStopService();
  CUIAppThread& thread = StartThread(false);
  SetEvent(m_startup.Get());
  // The tray's event is set, so only the missing settings service can be what keeps the host
  // window from appearing.
  EXPECT_TRUE(HoldsFor([] { return HostWindow() == nullptr; }, 600));
  EXPECT_EQ(thread.Stop(), S_OK);
  EXPECT_EQ(qxTestErrorReportCount(), 0u) << "an ordinary stop is no failure";
}

TEST_F(UiApp, AMissingMainComponentIsMadeOnFirstUseAndTheThreadStillServes) {
  // Unmapped only while the thread starts, so the component cannot be made then. With the mapping
  // back, the first show request has to make it.
  MapMainUi(false);
  StartThread();
  MapMainUi(true);
  EXPECT_EQ(Send(L"ui-show main"), S_OK);
  ASSERT_TRUE(WaitFor([] { return MainUITestWindow(&CLSID_MainUI) != nullptr; }));
  StopThread();
  EXPECT_EQ(MainUITestWindow(&CLSID_MainUI), nullptr) << "Stop closes the main window";
}

TEST_F(UiApp, AnInstallerWindowAsTheThreadStartsIsToldToTheInstaller) {
  suite::Handle notified(CreateEventW(nullptr, FALSE, FALSE, kInstallerSupportUiNotifiedEvent));
  ostra::test::CChildProcess installer(L"\"" + BinFolder() + L"\\OstraInstallerSupport.exe\" --serve");
  // CreateEventW opens the event if it already exists, so it does not matter whether the test or
  // the installer process comes first. Manual reset keeps the signal until it is read.
  suite::Handle ready(CreateEventW(nullptr, TRUE, FALSE, kInstallerSupportReadyEvent));
  ASSERT_EQ(WaitForSingleObject(ready.Get(), 10000), WAIT_OBJECT_0);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"install_ui_frame";
  RegisterClassW(&wc);
  // The window has to exist before StartThread(), because the thread looks for it as it starts. An
  // invisible popup of this class is enough.
  HWND frame = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(frame, nullptr);
  StartThread();
  EXPECT_EQ(WaitForSingleObject(notified.Get(), 10000), WAIT_OBJECT_0);
  DestroyWindow(frame);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  EXPECT_EQ(traytest::RunProgram(L"OstraInstallerSupport.exe", L"--stop"), 0u);
  EXPECT_EQ(installer.Wait(), 0u);
}

TEST_F(UiApp, AfterStopAndAStartAgainShowRequestsAreServed) {
  CUIAppThread& thread = StartThread();
  EXPECT_EQ(thread.Stop(), S_OK);
  // The old server is taken and stopped before the second start, as the plug-in does, so that it
  // no longer holds the channel when the new one begins to listen.
  if (CVelPtr<IIpcServerEx> server = thread.TakeIpcServer()) {
    EXPECT_EQ(server->Stop(), S_OK);
  }
  StartThread();
  EXPECT_EQ(Send(L"ui-show main"), S_OK);
  EXPECT_TRUE(WaitFor([] { return MainUITestWindow(&CLSID_MainUI) != nullptr; }));
}

// ---- the host window -----------------------------------------------------------------------------------------

TEST_F(UiApp, ShowMainUiFromAnotherProcessIsAnsweredAtOnceAndQueuedWithItsKeys) {
  StartThread();
  // Showing takes 800 ms, so an answer in less than 400 ms proves that the host replied before it
  // showed anything. The show itself is then waited for separately.
  MainUITestSetShowDelay(800);
  DWORD_PTR answer = 0;
  ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(SendMessageTimeoutW(HostWindow(), WM_SHOW_MAIN_UI, 0, 0, SMTO_BLOCK, 5000, &answer));
  EXPECT_LT(GetTickCount64() - start, 400u) << "the sender waited for the window";
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(WM_SHOW_MAIN_UI));
  ASSERT_TRUE(WaitFor([] { return Shows().size() == 1; }));
  MainUILogRecord shown = Shows()[0];
  EXPECT_TRUE(IsSameVelGuid(shown.id, CLSID_MainUI));
  // The three keys are the target, the launch code 1 and the show command under key 2. The owner
  // must be the host window itself.
  EXPECT_EQ(shown.keys, 3u);
  EXPECT_EQ(shown.launchCode, 1u);
  EXPECT_TRUE(shown.hasSubTargetU32) << "key 2: the show command 1";
  EXPECT_EQ(shown.owner, HostWindow());
  EXPECT_EQ(shown.result, S_OK);
}

TEST_F(UiApp, AShowRequestBeforeTheHostWindowExistsIsServedOnceItExists) {
  static suite::Handle reached, release;
  reached.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  release.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Holds the UI thread just before it makes the host window. The request below then certainly
  // arrives too early, whatever the timing of the machine.
  TestUiAppThreadAccess::SetBeforeHostWindow([] {
    SetEvent(reached.Get());
    WaitForSingleObject(release.Get(), 10000);
  });
  CUIAppThread& thread = StartThread(false);
  SetEvent(m_startup.Get());
  ASSERT_EQ(WaitForSingleObject(reached.Get(), 10000), WAIT_OBJECT_0);
  std::atomic<HRESULT> answer{E_PENDING};
  // Send() blocks until the request is answered, so it needs a thread of its own while the test
  // watches the log and then lets the UI thread go on.
  std::thread sender([&] { answer = Send(L"ui-show main"); });
  EXPECT_TRUE(HoldsFor([] { return Shows().empty(); }, 500));
  SetEvent(release.Get());
  sender.join();
  EXPECT_EQ(answer.load(), S_OK);
  EXPECT_EQ(Shows().size(), 1u);
  // The main window belongs to the host, so an entry here would mean that the early request had
  // also opened it on a window thread.
  EXPECT_EQ(TestUiAppThreadAccess::WindowThreads(thread), 0u) << "shown twice";
}

TEST_F(UiApp, ABatchWhoseFirstComponentCannotBeMadeStillShowsTheRest) {
  CUIAppThread& thread = StartThread();
  CUIHostWindow& host = *TestUiAppThreadAccess::Host(thread);
  // An id that no broker mapping knows. It is queued first, so the drain meets the failure before
  // it reaches the request that can be served.
  const _VELGUID unknown = {0x0BAD0BAD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (const _VELGUID* id : {&unknown, &CLSID_MainUI}) {
    Ref<qx::IKeyValueCollection> request = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    ASSERT_TRUE(request->SetGuid(kShowKeyTarget, *id));
    TestUiHostAccess::Queue(host, request.Get());
  }
  EXPECT_EQ(SendMessageW(HostWindow(), WM_UIHOST_DRAIN_QUEUE, 0, 0), 1) << "the drain failed for one";
  EXPECT_NE(MainUITestWindow(&CLSID_MainUI), nullptr) << "the second request was dropped with the first";
  EXPECT_EQ(TestUiHostAccess::Tracked(host), 1u);
}

// A component may hand back something that is not its window (a dialog's result, another thread's window): the
// host must never track, and so destroy, it as the component's.
TEST_F(UiApp, OnlyAWindowOfTheHostsThreadIsTrackedAsTheComponents) {
  // Created on the test's thread, so it is a real window but not one of the host's thread. That
  // separates it from the case of the handle 1, which is no window.
  HWND foreign = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  struct Case {
    HWND answered;
    // With null the component answers with its own window, which is tracked. The invalid handle
    // and the foreign window are answered while the component's window still opens, and neither
    // may be counted.
    size_t tracked;
  } cases[] = {{nullptr, 1}, {reinterpret_cast<HWND>(1), 0}, {foreign, 0}};
  CUIAppThread& thread = StartThread();
  CUIHostWindow& host = *TestUiAppThreadAccess::Host(thread);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answered " << c.answered);
    MainUITestSetShownHandle(c.answered);
    EXPECT_EQ(Send(L"ui-show main"), S_OK);
    EXPECT_EQ(TestUiHostAccess::Tracked(host), c.tracked);
    // Posted, because the window belongs to the UI thread. The case ends only when the window is
    // gone and nothing is tracked, so that the next one starts from 0.
    if (HWND main = MainUITestWindow(&CLSID_MainUI)) PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor(
        [&] { return MainUITestWindow(&CLSID_MainUI) == nullptr && TestUiHostAccess::Tracked(host) == 0; }));
  }
  StopThread();
  EXPECT_TRUE(IsWindow(foreign));
  DestroyWindow(foreign);
}

// The host's hook hands every destruction on to the thread's other hooks; a closed window's component is kept for
// the purge that follows, as the counting query shows.
TEST_F(UiApp, TheThreadsOtherCbtHooksStillSeeWindowsGo) {
  static std::atomic<int> s_destroyed{0};
  static HHOOK s_hook = nullptr;
  // Runs on the UI thread, so the current thread id is the right one to hook. The newest hook is
  // called first and this one is set before the host window exists, so it sees only what a later
  // hook passes on.
  TestUiAppThreadAccess::SetBeforeHostWindow([] {
    s_hook = SetWindowsHookExW(
        WH_CBT,
        [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
          wchar_t name[64] = {};
          // Only windows of the main window's class are counted, since the thread destroys others
          // as well.
          if (code == HCBT_DESTROYWND && GetClassNameW(reinterpret_cast<HWND>(wParam), name, 64) &&
              wcscmp(name, kMainUiWindowClass) == 0)
            ++s_destroyed;
          return CallNextHookEx(nullptr, code, wParam, lParam);
        },
        nullptr, GetCurrentThreadId());
  });
  CUIAppThread& thread = StartThread();
  ASSERT_NE(s_hook, nullptr);
  EXPECT_EQ(Send(L"ui-show main"), S_OK);
  HWND main = MainUITestWindow(&CLSID_MainUI);
  ASSERT_NE(main, nullptr);
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitFor([] { return s_destroyed.load() == 1; }, 5000));
  // The window leaves the tracked list as it is destroyed, while its component moves to the
  // closing ones. The query therefore gives 1 first and 0 once the purge has run, which must
  // happen within 3 seconds.
  EXPECT_EQ(TestUiHostAccess::Tracked(*TestUiAppThreadAccess::Host(thread)), 0u);
  EXPECT_EQ(Query(WM_UIHOST_QUERY_CLOSING), 1u) << "its component lives until the next purge";
  EXPECT_TRUE(WaitFor([] { return Query(WM_UIHOST_QUERY_CLOSING) == 0; }, 3000));
  EXPECT_EQ(Query(WM_UIHOST_QUERY_QUEUED), 0u);
  EXPECT_EQ(SendMessageW(HostWindow(), WM_UIHOST_QUERY_QUEUED, 12345, 0), 0) << "no window to answer";
  StopThread();
  UnhookWindowsHookEx(s_hook);
}

// ---- requests from other processes ---------------------------------------------------------------------------

TEST_F(UiApp, RequestsAnswerTheirCodesReportLaunchesOnceAndOpenNothingUnexpected) {
  // Each request is checked for its answer, its shows and its report. Key 5 as the number 1024
  // gives one report with that code; the same digits as text still show the window but report
  // nothing. A well-formed unknown id is answered S_OK and opens nothing.
  struct Case {
    const wchar_t* send;
    HRESULT answer;
    DWORD mainShows;
    int launchReport;  // the code of the one 8509 report; 0 for none
  } cases[] = {
      {L"ui-show none", E_INVALIDARG, 0, 0},
      {L"ui-show none 5=u32:1024", E_INVALIDARG, 0, 0},
      {L"ui-show none 0=text:{D657B738-5061-433A-9F52-C8A2A9E831DF} 5=u32:1024", E_INVALIDARG, 0, 0},
      {L"ui-show none 0=u32:7", E_INVALIDARG, 0, 0},
      {L"ui-close none", E_INVALIDARG, 0, 0},
      {L"ui-close none 0=text:main", E_INVALIDARG, 0, 0},
      {L"ui-close main", S_OK, 0, 0},
      {L"ui-close-all", S_OK, 0, 0},
      {L"ui-show main 5=u32:1024", S_OK, 1, 1024},
      {L"ui-show main 5=text:1024", S_OK, 1, 0},
      {L"ui-show {0BAD0BAD-0001-0002-0304-05060708090A} 5=u32:1024", S_OK, 0, 0},
  };
  StartThread();
  for (const Case& c : cases) {
    // Narrows character by character, which is enough for the ASCII commands of the table.
    SCOPED_TRACE(testing::Message() << std::string(c.send, c.send + wcslen(c.send)));
    // Both logs are emptied for each case, so the counts below belong to this request alone.
    qxReportTestReset();
    MainUITestLogClear();
    EXPECT_EQ(Send(c.send), c.answer);
    EXPECT_EQ(Shows().size(), c.mainShows);
    std::vector<qxReportLogRecord> launches = LaunchReports();
    ASSERT_EQ(launches.size(), c.launchReport ? 1u : 0u);
    if (c.launchReport) {
      EXPECT_EQ(launches[0].code, static_cast<uint32_t>(c.launchReport));
    }
    // Closes what the case opened and waits until windows and pages are gone, so that the next
    // case does not find a main window already open.
    if (HWND main = MainUITestWindow(&CLSID_MainUI)) PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([] { return MainUITestWindowCount() == 0 && VelHtmlTestPageCount() == 0; }));
  }
}

TEST_F(UiApp, ALaunchIsReportedAlsoWhenTheMainWindowCannotBeShown) {
  StartThread();
  MainUITestSetFailure(MAINUI_OP_CREATE, VELRESULT_FAIL);
  qxReportTestReset();
  (void)Send(L"ui-show main 5=u32:1024");
  std::vector<qxReportLogRecord> launches = LaunchReports();
  ASSERT_EQ(launches.size(), 1u);
  // The report carries the request's own code although no window came up: a launch is counted when
  // it is asked for, not when it succeeds.
  EXPECT_EQ(launches[0].code, 1024u);
}

// ---- window threads ------------------------------------------------------------------------------------------

TEST_F(UiApp, ATargetOpensOnItsOwnWindowThreadAndClosesWithinASecond) {
  Content content;
  CUIAppThread& thread = StartThread();
  EXPECT_EQ(Send(content.Show()), S_OK);
  ASSERT_NE(CompletePage(), 0u);
  // Taken before the close and held as a counted reference: the close removes the map's entry, and
  // IsRunning() is still asked of the object afterwards.
  CVelPtr<CUIWindowThread> windowThread = TestUiAppThreadAccess::WindowThread(thread, content.id);
  ASSERT_TRUE(windowThread);
  EXPECT_NE(windowThread->GetThreadId(), thread.GetThreadId());
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(Send(content.Close()), S_OK);
  EXPECT_LT(GetTickCount64() - start, 1000u);
  EXPECT_FALSE(windowThread->IsRunning());
  EXPECT_EQ(TestUiAppThreadAccess::WindowThreads(thread), 0u);
}

// A window closed by its user ends its thread; the next request starts the same object again, and one forwarded to
// it while it runs is taken.
TEST_F(UiApp, ARestartedWindowThreadTakesForwardedRequests) {
  Content content;
  CUIAppThread& thread = StartThread();
  EXPECT_EQ(Send(content.Show()), S_OK);
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  CVelPtr<CUIWindowThread> first = TestUiAppThreadAccess::WindowThread(thread, content.id);
  ASSERT_TRUE(first);
  // Closes the window as its user would, without a request. The thread ends, but its entry stays
  // in the map, which lets the next show start the same object again.
  PostMessageW(PageWindow(page), WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !first->IsRunning(); }));
  EXPECT_EQ(Send(content.Show()), S_OK);
  ASSERT_NE(CompletePage(), 0u);
  EXPECT_EQ(TestUiAppThreadAccess::WindowThread(thread, content.id).Get(), first.Get()) << "the same object again";
  EXPECT_EQ(Send(content.Show(L" 2=u32:5")), S_OK) << "the forwarded request was dropped";
  EXPECT_EQ(Send(content.Close()), S_OK);
}

// Any process of the session may name an owner: another's window is not taken, and the window opens on its own.
TEST_F(UiApp, AnOwnerWindowOfAnotherProcessIsNotUsed) {
  // The taskbar or, without one, the shell's window serves as a window that surely belongs to
  // another process; the check on the process id confirms it.
  HWND foreign = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (!foreign) foreign = GetShellWindow();
  ASSERT_NE(foreign, nullptr);
  DWORD process = 0;
  GetWindowThreadProcessId(foreign, &process);
  ASSERT_NE(process, GetCurrentProcessId());
  CUIAppThread& thread = StartThread();
  Content content;
  wchar_t key[48];
  // A window handle has only 32 significant bits, also in a 64-bit process, so it fits the i32
  // value of key 3 without loss.
  swprintf(key, 48, L" 3=i32:%d", static_cast<int>(reinterpret_cast<intptr_t>(foreign)));
  EXPECT_EQ(Send(content.Show(key)), S_OK);
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  EXPECT_EQ(GetWindow(PageWindow(page), GW_OWNER), nullptr);
  EXPECT_TRUE(HoldsFor([&] { return IsWindow(PageWindow(page)); }, 300)) << "an ownerless window stays open";
  EXPECT_EQ(Send(content.Close()), S_OK);
  EXPECT_FALSE(TestUiAppThreadAccess::WindowThread(thread, content.id));
}

// A window that refuses its close holds its stop up for a second: other requests go on meanwhile.
TEST_F(UiApp, OtherRequestsGoOnWhileACloseWaitsForAWindowThread) {
  // Both ways to close are tried, one target and all of them, each with a thread object of its
  // own, because StopThread() at the end of the round releases it.
  for (const wchar_t* close : {L"one", L"all"}) {
    SCOPED_TRACE(testing::Message() << "close " << close);
    Content slow, other;
    CUIAppThread& thread = StartThread();
    EXPECT_EQ(Send(slow.Show()), S_OK);
    uint32_t page = CompletePage();
    ASSERT_NE(page, 0u);
    ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_EQ(Send(wcscmp(close, L"one") == 0 ? slow.Close() : std::wstring(L"ui-close-all")), S_OK);
      closed = true;
    });
    // The entry leaves the map before the wait for the thread begins. This is the moment at which
    // the close is under way but not finished, and the other show is sent right then.
    EXPECT_TRUE(WaitFor([&] { return TestUiAppThreadAccess::WindowThreads(thread) == 0; }));
    EXPECT_EQ(Send(other.Show()), S_OK);
    // Still false after the other show was answered: had the show waited for the close, the closer
    // would have finished first.
    EXPECT_FALSE(closed.load()) << "the show waited for the close";
    closer.join();
    EXPECT_FALSE(IsWindow(PageWindow(page))) << "the refused window is gone with its thread";
    EXPECT_EQ(Send(other.Close()), S_OK);
    StopThread();
  }
}

// A modal frame that its framework cannot end runs a loop the quit message never reaches: Shutdown keeps closing its
// windows, so the frame goes as soon as it lets itself be closed, within Shutdown's bound.
TEST_F(UiApp, AWindowThreadInAModalLoopIsStillClosedByShutdownWithinItsBound) {
  Content frame(kFramePage, kFrameFlags);
  CUIAppThread& thread = StartThread();
  EXPECT_EQ(Send(frame.Show(L" 1=u32:2")), S_OK);
  uint32_t page = CompletePage(L"Sample.ui");
  ASSERT_NE(page, 0u);
  // Takes both ways out from the frame: its window refuses to close and the framework's call to
  // end it fails. Only repeated closing can then succeed, once refusing is switched off again.
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));
  VelHtmlTestSetFailure(VELHTML_OP_END_FRAME, static_cast<uint32_t>(E_FAIL));
  CVelPtr<CUIWindowThread> windowThread = TestUiAppThreadAccess::WindowThread(thread, frame.id);
  ASSERT_TRUE(windowThread);
  std::atomic<bool> done{false};
  ULONGLONG start = GetTickCount64();
  // CloseAllWindows() blocks until the window threads are gone, so it runs on a thread of its own
  // while the test changes the page's behaviour.
  std::thread shutdown([&] {
    thread.CloseAllWindows();
    done = true;
  });
  EXPECT_TRUE(HoldsFor([&] { return !done.load(); }, 1500)) << "the quit message reached the frame's loop";
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, FALSE));
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, CUIWindowThread::kFinalWait + 2000));
  shutdown.join();
  // The bound is the sum of the two waits that closing may use up, with one second of slack for
  // the machine.
  EXPECT_LT(GetTickCount64() - start, CUIWindowThread::kExitWait + CUIWindowThread::kFinalWait + 1000);
  EXPECT_FALSE(windowThread->IsRunning());
}

TEST_F(UiApp, AWindowThreadReleasedElsewhereLeavesThatThreadsApartmentAlone) {
  Content content;
  CUIAppThread& thread = StartThread();
  EXPECT_EQ(Send(content.Show()), S_OK);
  ASSERT_NE(CompletePage(), 0u);
  CVelPtr<CUIWindowThread> windowThread = TestUiAppThreadAccess::WindowThread(thread, content.id);
  ASSERT_TRUE(windowThread);
  // S_OK shows that this thread had no apartment before, so the one tested below is the one made
  // here.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(Send(content.Close()), S_OK);
  // The close has ended the thread and removed the map's entry, so the object is destroyed here,
  // on a thread that is not its own.
  windowThread.Reset();  // the last reference, on this thread
  // S_FALSE means that the apartment is still there; S_OK would mean that releasing the object had
  // ended it and this call made a new one. Both successful calls need their own CoUninitialize().
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "this thread's apartment was ended";
  CoUninitialize();
  CoUninitialize();
}

}  // namespace
