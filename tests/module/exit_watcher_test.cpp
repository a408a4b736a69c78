// The installer-exit watcher with the stand-in installer support service in a process of its own.
#include <TestFiles.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using ostra::test::BinFolder;

// The installer support service, started for one test.
class InstallerService {
 public:
  explicit InstallerService(const wchar_t* mode = L"") {
    std::wstring cmd = L"\"" + BinFolder() + L"\\OstraInstallerSupport.exe\" --serve " + mode;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, BinFolder().c_str(), &si, &m_pi))
      return;
    for (int i = 0; i < 200 && !m_ready; ++i) {
      HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\OstraInstallerSupport.Ready");
      if (ready) {
        m_ready = WaitForSingleObject(ready, 0) == WAIT_OBJECT_0;
        CloseHandle(ready);
      }
      if (!m_ready) Sleep(50);
    }
  }
  ~InstallerService() {
    if (m_pi.hProcess) {
      Stop();
      CloseHandle(m_pi.hProcess);
      CloseHandle(m_pi.hThread);
    }
  }
  bool Ready() const { return m_ready; }
  static void Run(const wchar_t* argument) {
    std::wstring cmd = L"\"" + BinFolder() + L"\\OstraInstallerSupport.exe\" " + argument;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  // The number of WM_CLOSE messages the service's own window received.
  DWORD Stop() {
    if (m_stopped) return m_closes;
    Run(L"--stop");
    if (WaitForSingleObject(m_pi.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(m_pi.hProcess, 1000);
    GetExitCodeProcess(m_pi.hProcess, &m_closes);
    m_stopped = true;
    return m_closes;
  }

 private:
  PROCESS_INFORMATION m_pi = {};
  bool m_ready = false;
  bool m_stopped = false;
  DWORD m_closes = 0;
};

// A top-level window of this process that counts the WM_CLOSE it gets (and stays).
class CountingWindow {
 public:
  explicit CountingWindow(bool messageOnly) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OstraTest.CloseCounter";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, messageOnly ? HWND_MESSAGE : nullptr,
                           nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  }
  ~CountingWindow() { DestroyWindow(hwnd); }
  LONG_PTR Closes() const { return GetWindowLongPtrW(hwnd, GWLP_USERDATA); }
  HWND hwnd;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_CLOSE) {
      SetWindowLongPtrW(h, GWLP_USERDATA, GetWindowLongPtrW(h, GWLP_USERDATA) + 1);
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }
};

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
    module = LoadLibraryExW((BinFolder() + L"\\OstraTray.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
    IComponentFactory* factory = nullptr;
    ASSERT_EQ(getFactory(IID_IAppPlugin, &factory), VELRESULT_OK);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(IID_IAppPlugin, &out), VELRESULT_OK);
    factory->Release();
    plugin = static_cast<IAppPlugin*>(out);
  }
  void TearDown() override {
    if (plugin) {
      plugin->Stop();
      plugin->Shutdown();
      plugin->Release();
    }
    if (module) FreeLibrary(module);
  }
  static bool Reported(HRESULT hr) {
    for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
      qx::ErrorReportRecord r;
      if (qxTestErrorReportGet(i, &r) && wcscmp(r.label, L"diDisappearingAct") == 0 && r.reportId == 0 &&
          (hr == S_OK || r.hr == hr))
        return true;
    }
    return false;
  }
  static void PumpUntil(const std::function<bool()>& done, DWORD ms) {
    ULONGLONG end = GetTickCount64() + ms;
    while (!done() && GetTickCount64() < end) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  }

  HMODULE module = nullptr;
  IAppPlugin* plugin = nullptr;
  NullHost host;
};

TEST_F(ExitWatcher, TheInstallersEventClosesEveryTopLevelWindowOfThisProcessOnly) {
  InstallerService service;
  ASSERT_TRUE(service.Ready());
  CountingWindow hidden(false), messageOnly(true);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_FALSE(Reported(S_OK)) << "the watcher got its event";
  InstallerService::Run(L"--fire");
  PumpUntil([&] { return hidden.Closes() > 0; }, 5000);
  EXPECT_EQ(hidden.Closes(), 1) << "a hidden top-level window is closed too, once";
  EXPECT_EQ(messageOnly.Closes(), 0) << "message-only windows are not top-level windows";
  EXPECT_EQ(service.Stop(), 0u) << "another process's window gets nothing";
}

TEST_F(ExitWatcher, ShutdownBeforeTheEventPostsNothing) {
  InstallerService service;
  ASSERT_TRUE(service.Ready());
  CountingWindow hidden(false);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  InstallerService::Run(L"--fire");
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
    qxTestErrorReportClear();
    InstallerService service(c.mode);
    ASSERT_TRUE(service.Ready());
    IComponentFactory* factory = nullptr;
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
    ASSERT_EQ(getFactory(IID_IAppPlugin, &factory), VELRESULT_OK);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(IID_IAppPlugin, &out), VELRESULT_OK);
    factory->Release();
    auto* another = static_cast<IAppPlugin*>(out);
    ASSERT_EQ(another->Start(&host), S_OK);
    EXPECT_TRUE(Reported(E_INVALIDARG));
    another->Stop();
    another->Shutdown();
    another->Release();
  }
}

TEST_F(ExitWatcher, NoInstallerServiceIsReportedAndStartGoesOn) {
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_TRUE(Reported(static_cast<HRESULT>(0x80040300)));
}

}  // namespace
