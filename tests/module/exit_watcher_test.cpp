// The installer-exit watcher with the stand-in installer support service in a process of its own.
#include <TestFiles.h>
#include <TestWindow.h>
#include <Waits.h>
#include <installer/InstallerSupport.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using ostra::test::BinFolder;

// The process of the installer support service with `arguments`; no process when it cannot be started.
suite::Handle StartService(const std::wstring& arguments, const wchar_t* folder) {
  // The path is quoted because the folder may contain spaces. The text is kept in a writable
  // string, as CreateProcessW may change its command line buffer.
  std::wstring cmd = L"\"" + BinFolder() + L"\\OstraInstallerSupport.exe\" " + arguments;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &si, &pi)) return {};
  // Owns the thread handle only to close it on return; the caller gets the process handle alone.
  suite::Handle thread(pi.hThread);
  return suite::Handle(pi.hProcess);
}

// The installer support service, started for one test.
class InstallerService {
 public:
  explicit InstallerService(const wchar_t* mode = L"") {
    m_process = StartService(std::wstring(L"--serve ") + mode, BinFolder().c_str());
    if (!m_process) return;
    // The event may not exist until the service has come up, so opening it is tried again on each
    // poll. A zero wait then asks whether it is set without blocking.
    m_ready = ostra::test::WaitFor([] {
      suite::Handle ready(OpenEventW(SYNCHRONIZE, FALSE, kInstallerSupportReadyEvent));
      return ready && WaitForSingleObject(ready.Get(), 0) == WAIT_OBJECT_0;
    });
  }
  ~InstallerService() {
    if (m_process) Stop();
  }
  bool Ready() const { return m_ready; }
  // Runs a second, short-lived process that passes a command such as --fire or --stop to the
  // serving one, and waits up to 10 seconds for it to end.
  static void Run(const wchar_t* argument) {
    if (suite::Handle process = StartService(argument, nullptr)) WaitForSingleObject(process.Get(), 10000);
  }
  // The number of WM_CLOSE messages the service's own window received.
  DWORD Stop() {
    // The destructor calls Stop as well, so a test that already stopped the service gets the kept
    // count and no second --stop.
    if (m_stopped) return m_closes;
    Run(L"--stop");
    // A service that does not end in time is killed with exit code 1000. As the exit code is read
    // as the number of closes, a test that expects 0 then fails.
    if (WaitForSingleObject(m_process.Get(), 10000) != WAIT_OBJECT_0) TerminateProcess(m_process.Get(), 1000);
    GetExitCodeProcess(m_process.Get(), &m_closes);
    m_stopped = true;
    return m_closes;
  }

 private:
  suite::Handle m_process;
  bool m_ready = false;
  bool m_stopped = false;
  DWORD m_closes = 0;
};

// A window of this process that counts the WM_CLOSE it gets (and stays).
class CountingWindow {
 public:
  // The count is kept in the window's user data, which begins at 0, because the static window
  // procedure has no object to reach.
  explicit CountingWindow(bool messageOnly)
      : m_window({.className = L"OstraTest.CloseCounter", .procedure = Proc,
                  .parent = messageOnly ? HWND_MESSAGE : nullptr}) {}
  LONG_PTR Closes() const { return GetWindowLongPtrW(m_window.Get(), GWLP_USERDATA); }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_CLOSE) {
      // Handled without DefWindowProcW, which would destroy the window; it has to stay so that a
      // second WM_CLOSE would be counted too.
      SetWindowLongPtrW(h, GWLP_USERDATA, GetWindowLongPtrW(h, GWLP_USERDATA) + 1);
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }

  ostra::test::TestWindow m_window;
};

// AddRef and Release count nothing, as the host is a member of the fixture and outlives every
// plugin started with it.
class NullHost : public IAppPluginHost {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  VELRESULT GetHostProcessId(uint32_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT GetHostVersion(uint32_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT RegisterRequestHandler(IVelUnknown*) override { return VELRESULT_OK; }
  VELRESULT UnregisterRequestHandler(IVelUnknown*) override { return VELRESULT_OK; }
};

class ExitWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    qxTestErrorReportClear();
    ASSERT_TRUE(module.Load((BinFolder() + L"\\OstraTray.dll").c_str()));
    plugin = NewPlugin();
    ASSERT_TRUE(plugin);
  }
  // The plugin has to be released before the module is unloaded, since its code lives in that DLL.
  void TearDown() override {
    if (plugin) {
      EXPECT_EQ(plugin->Stop(), S_OK);
      EXPECT_EQ(plugin->Shutdown(), S_OK);
      plugin.Reset();
    }
    module.Unload();
  }
  // Returns null when the factory or the instance cannot be made, so callers assert on the result.
  suite::Ref<IAppPlugin> NewPlugin() {
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(module.GetProc("GetFactory")));
    suite::Ref<IComponentFactory> factory;
    EXPECT_EQ(getFactory(IID_IAppPlugin, factory.Out()), VELRESULT_OK);
    suite::Ref<IAppPlugin> created;
    if (factory) {
      EXPECT_EQ(factory->CreateInstance(IID_IAppPlugin, created.Out()), VELRESULT_OK);
    }
    return created;
  }
  // Looks only at reports with the watcher's label. S_OK stands for any error code, so
  // Reported(S_OK) being false means that nothing was filed under it.
  static bool Reported(HRESULT hr) {
    for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
      qx::ErrorReportRecord r;
      if (qxTestErrorReportGet(i, &r) && wcscmp(r.label, L"diDisappearingAct") == 0 && r.reportId == 0 &&
          (hr == S_OK || r.hr == hr))
        return true;
    }
    return false;
  }
  // Posted messages reach this thread's windows only while it dispatches them, so a plain sleep
  // would never see the WM_CLOSE. The wait wakes at least every 20 ms to test the condition again.
  static void PumpUntil(const std::function<bool()>& done, DWORD ms) {
    ULONGLONG end = GetTickCount64() + ms;
    while (!done() && GetTickCount64() < end) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  }

  // Declared before the plugin, so it is destroyed after it even if TearDown did not get that far.
  qx::CLoadedModule module;
  suite::Ref<IAppPlugin> plugin;
  NullHost host;
};

TEST_F(ExitWatcher, TheInstallersEventClosesEveryTopLevelWindowOfThisProcessOnly) {
  InstallerService service;
  ASSERT_TRUE(service.Ready());
  // Both windows belong to this process, and the service has one of its own; together they show
  // which windows the watcher picks.
  CountingWindow hidden(false), messageOnly(true);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_FALSE(Reported(S_OK)) << "the watcher got its event";
  InstallerService::Run(L"--fire");
  PumpUntil([&] { return hidden.Closes() > 0; }, 5000);
  EXPECT_EQ(hidden.Closes(), 1) << "a hidden top-level window is closed too, once";
  EXPECT_EQ(messageOnly.Closes(), 0) << "message-only windows are not top-level windows";
  // The service's exit code is the number of WM_CLOSE it received, so 0 means that the watcher
  // left other processes alone.
  EXPECT_EQ(service.Stop(), 0u) << "another process's window gets nothing";
}

TEST_F(ExitWatcher, ShutdownBeforeTheEventPostsNothing) {
  InstallerService service;
  ASSERT_TRUE(service.Ready());
  CountingWindow hidden(false);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  // TearDown stops and shuts down the same plugin once more and expects S_OK, so both calls have
  // to bear repeating.
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  InstallerService::Run(L"--fire");
  // The condition is never true, so messages are pumped for the full 300 ms and a late WM_CLOSE
  // would still be counted.
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(hidden.Closes(), 0);
}

TEST_F(ExitWatcher, AReplyWithoutAnEventOfThisProcessStartsNoWatcher) {
  struct Case {
    const char* what;
    const wchar_t* mode;
  } cases[] = {{"no key 1", L"--reply-none"}, {"a mutex instead of an event", L"--reply-mutex"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reported searches the whole log, so an entry from the previous case would otherwise satisfy
    // this one.
    qxTestErrorReportClear();
    InstallerService service(c.mode);
    ASSERT_TRUE(service.Ready());
    // Each case starts a plugin of its own; the fixture's is never started in this test. Start
    // still succeeds, and the bad reply shows only in the error report.
    suite::Ref<IAppPlugin> another = NewPlugin();
    ASSERT_TRUE(another);
    ASSERT_EQ(another->Start(&host), S_OK);
    EXPECT_TRUE(Reported(E_INVALIDARG));
    EXPECT_EQ(another->Stop(), S_OK);
    EXPECT_EQ(another->Shutdown(), S_OK);
  }
}

TEST_F(ExitWatcher, NoInstallerServiceIsReportedAndStartGoesOn) {
  // No service was started, so the request for the event finds no server. That is reported, but it
  // may not make Start fail.
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_TRUE(Reported(QXIPC_E_NO_SERVER));
}

}  // namespace
