// Window hosting in the test process: containers, wrappers and frame windows of the shared sources over the HTML
// framework stand-in, whose contents the object broker creates from VELHTML.DLL. A container's window lives on a
// thread of its own (CWindowThread), as a UI window thread would keep it.
#pragma once
#include <Ostra/UI/WindowContainer.h>
#include <VelHTML/VelHtmlContent.h>
#include <qxHelp/qxHelp.h>
#include <qxJobMgr/qxJobMgr.h>
#include <qxLib/qxLib.h>
#include <qxMsgBox/qxMsgBox.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <FrameworkContent.h>
#include <ProcessCounts.h>
#include <SuiteTest.h>
#include <TestFiles.h>
#include <Waits.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hosting_test {

using suite::Ref;
using ostra::test::BinFolder;
using ostra::test::WaitFor;

inline std::wstring Fixtures() { return BinFolder() + L"\\fixtures"; }
using Content = ostra::test::FrameworkContent;
using ostra::test::CompletePage;
using ostra::test::FrameworkPath;
using ostra::test::kFramePage;
using ostra::test::kPlainPage;
using ostra::test::kSearchPage;
using ostra::test::kSplashPage;

inline Ref<CWindowContainer> NewContainer() {
  auto* container = new CWindowContainer();
  container->AddRef();
  return Ref<CWindowContainer>::Attach(container);
}

inline VelHtmlPageInfo PageInfo(uint32_t page) {
  VelHtmlPageInfo info = {};
  VelHtmlTestPageInfo(page, &info);
  return info;
}

// A thread that opens a container and then keeps running messages, as a UI window thread does, until it is told
// to stop. Work can be run on it meanwhile. With an owner, the open gets a visible window of the thread's own.
class CWindowThread {
 public:
  using Open = std::function<HRESULT(HWND owner)>;
  explicit CWindowThread(Open open, bool withOwner = false) : m_open(std::move(open)), m_withOwner(withOwner) {
    m_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = std::thread([this] { Body(); });
    WaitForSingleObject(m_started, INFINITE);
  }
  CWindowThread(const CWindowThread&) = delete;
  CWindowThread& operator=(const CWindowThread&) = delete;
  ~CWindowThread() {
    Stop();
    CloseHandle(m_started);
    CloseHandle(m_opened);
  }

  // Once the open has returned.
  bool WaitOpened(DWORD ms = 10000) const { return WaitForSingleObject(m_opened, ms) == WAIT_OBJECT_0; }
  bool IsOpen() const { return WaitForSingleObject(m_opened, 0) != WAIT_OBJECT_0; }
  // Runs `work` on the thread once the open has returned, and waits for it; false when the thread did not take it.
  bool Run(const std::function<void()>& work) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* item = new Item{work, done};
    bool posted = PostThreadMessageW(threadId, kWorkMessage, 0, reinterpret_cast<LPARAM>(item)) != FALSE;
    if (!posted) delete item;
    bool ran = posted && WaitForSingleObject(done, 10000) == WAIT_OBJECT_0;
    CloseHandle(done);
    return ran;
  }
  // The same without waiting, for work that blocks while the test plays its part.
  bool Post(std::function<void()> work) {
    auto* item = new Item{std::move(work), nullptr};
    bool posted = PostThreadMessageW(threadId, kWorkMessage, 0, reinterpret_cast<LPARAM>(item)) != FALSE;
    if (!posted) delete item;
    return posted;
  }
  void Stop() {
    if (!m_thread.joinable()) return;
    // A case that stops early ends a window loop that still runs (a framework's frame only ends on WM_QUIT), then
    // the thread.
    if (IsOpen()) PostThreadMessageW(threadId, WM_QUITWINDOWLOOP, 0, 0);
    if (!WaitOpened(2000)) PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    m_stop = true;
    PostThreadMessageW(threadId, WM_NULL, 0, 0);
    m_thread.join();
  }

  std::atomic<HRESULT> hr{E_PENDING};
  // A WM_QUIT left in the queue when the open returned: something ended a loop that was not its own.
  std::atomic<bool> quitAfter{false};
  DWORD threadId = 0;
  HWND owner = nullptr;

 private:
  static constexpr UINT kWorkMessage = WM_APP + 0x2A;
  struct Item {
    std::function<void()> work;
    HANDLE done;
  };

  void Body() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    threadId = GetCurrentThreadId();
    if (m_withOwner) {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kOwnerClass;
      RegisterClassW(&wc);
      owner = CreateWindowExW(0, kOwnerClass, L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400, nullptr,
                              nullptr, wc.hInstance, nullptr);
    }
    SetEvent(m_started);
    HRESULT answer = m_open(owner);
    quitAfter = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    hr = answer;
    SetEvent(m_opened);
    while (!m_stop) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!msg.hwnd && msg.message == kWorkMessage) {
          auto* item = reinterpret_cast<Item*>(msg.lParam);
          item->work();
          if (item->done) SetEvent(item->done);
          delete item;
          continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (owner) {
      DestroyWindow(owner);
      UnregisterClassW(kOwnerClass, GetModuleHandleW(nullptr));
    }
  }

  static constexpr wchar_t kOwnerClass[] = L"Hosting.ThreadOwner";
  Open m_open;
  bool m_withOwner = false;
  HANDLE m_started = nullptr;
  HANDLE m_opened = nullptr;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Windows of this process of one class, top-level or inside another; a null name counts the module's
// ("ATL:...") windows.
inline int WindowsOfClass(const wchar_t* name) {
  struct Search {
    const wchar_t* name;
    int count;
  } search = {name, 0};
  static constexpr auto count = [](HWND window, LPARAM p) -> BOOL {
    auto* s = reinterpret_cast<Search*>(p);
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    if (s->name ? wcscmp(cls, s->name) == 0 : wcsncmp(cls, L"ATL:", 4) == 0) ++s->count;
    return TRUE;
  };
  EnumWindows(
      [](HWND window, LPARAM p) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process != GetCurrentProcessId()) return TRUE;
        count(window, p);
        EnumChildWindows(window, count, p);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.count;
}

inline std::vector<qxMsgBoxLogRecord> Boxes() {
  return suite_test::LogRecords(&qxMsgBoxTestLogCount, &qxMsgBoxTestLogGet);
}

// Every case starts from the stand-ins' state at load, with "%INSTALLDIR64%" at the framework and "%MUIDIR%" at
// the built page and string modules, and ends with nothing of the framework or of the hosting left: no page, no
// window, no object, and no WM_QUIT on the test's thread.
// The reset runs in the constructor, before the members of a derived fixture define their contents.
class HostingTest : public ::testing::Test {
 protected:
  HostingTest() {
    VelHtmlTestReset();
    qxMsgBoxTestReset();
    qxHelpTestReset();
    qxJobMgrTestReset();
    qxTestErrorReportClear();
    EXPECT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
    EXPECT_TRUE(qxTestSetPathMacro(L"MUIDIR", Fixtures().c_str()));
    qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, (BinFolder() + L"\\qxMsgBox.dll").c_str());
    qxTestBrokerSetMapping(&CLSID_OnlineHelp, (BinFolder() + L"\\qxHelp.dll").c_str());
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return VelHtmlTestPageCount() == 0; }, 5000)) << "pages left";
    EXPECT_EQ(WindowsOfClass(VELHTML_FRAME_CLASS), 0);
    EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 0);
    EXPECT_EQ(WindowsOfClass(nullptr), 0) << "a window of the module";
    EXPECT_EQ(ostra::GetLiveObjectCount(), 0u) << "a container or wrapper";
    EXPECT_EQ(ostra::test::LibraryObjectCount(L"VELHTML.DLL"), 0u);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "a WM_QUIT for the test's thread";
    qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, nullptr);
    qxTestBrokerSetMapping(&CLSID_OnlineHelp, nullptr);
    qxTestSetPathMacro(L"INSTALLDIR64", nullptr);
    qxTestSetPathMacro(L"MUIDIR", nullptr);
    VelHtmlTestReset();
  }
};

}  // namespace hosting_test
