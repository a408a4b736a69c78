// The notification icon as a user sees it in Wine's taskbar, read back from the screen: `ostra.sh run` shows it and
// another process changes the protection status through the host's controls; the icon comes back 2000 ms after
// the taskbar was created again; it is gone once the plug-in's Shutdown has returned; and "ShowTrayIcon" 0 shows
// none.
#include "TaskbarPixels.h"
#include "TrayTest.h"

#include <ChildProcess.h>
#include <TrayIcons.h>
#include <Waits.h>
#include <qxLib/qxAppPlugin.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using ostra::test::BinFolder;
using ostra::test::UniqueModule;
using traytest::CPluginHost;
using traytest::TrayWindow;
using traytest::WaitFor;

std::wstring Install() { return BinFolder() + L"\\..\\layout\\Ostra"; }

// Runs a program of the installed layout with that folder as its working directory. The path is
// quoted so that a space in it does not split the command line.
class CRunning : public ostra::test::CChildProcess {
 public:
  CRunning(const std::wstring& program, const std::wstring& arguments)
      : CChildProcess(L"\"" + Install() + L"\\" + program + L"\" " + arguments, Install().c_str()) {}
};

// One control of the running host, from another process, as `ostra.sh send` gives it.
DWORD Control(const std::wstring& arguments) {
  CRunning send(L"OstraSend.exe", arguments);
  // The result is the exit code of OstraSend.exe, and the tests expect 0.
  return send.Wait(30000);
}

class TrayIconScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as a data file, the module runs no code here; it just supplies the icon pictures that
    // the screen is compared with.
    module.reset(LoadLibraryExW((Install() + L"\\OstraTray.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(module, nullptr);
    // The tests judge by pixels, so they have to start from a taskbar without icons. The wait
    // gives the taskbar time to clear one that is just going away.
    ASSERT_TRUE(WaitFor([] { return taskbartest::ShowsNoIcon(); })) << "an icon of someone else is on the taskbar";
  }
  bool Shows(uint32_t group, DWORD milliseconds = 10000) {
    // The taskbar draws in another process some time after the shell call, so the screen is polled
    // and not read once.
    return WaitFor([&] { return taskbartest::Shows(module.get(), static_cast<int>(group)); }, milliseconds);
  }
  UniqueModule module;
};

TEST_F(TrayIconScreen, RunShowsTheIconAndAnotherProcessChangesItThroughTheSuitesComponents) {
  CRunning host(L"OstraHost.exe", L"--seconds 90");
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("icon 1 added: group 104 at 16 px"); }, 30000)) << host.Output();
  EXPECT_TRUE(Shows(IDI_TRAY_PROTECTED)) << "the seeded status is protected";
  // The steps build on each other within one host. Silent mode stays on through both attention
  // steps, so "attention main off" returns to the silent protected picture and not to the plain
  // one.
  struct Step {
    const wchar_t* control;
    uint32_t group;
  } steps[] = {
      {L"status main 3", IDI_TRAY_UNKNOWN},
      {L"status main 0", IDI_TRAY_PROTECTED},
      {L"silent on", IDI_TRAY_SILENT_PROTECTED},
      {L"attention main on", IDI_TRAY_SILENT_ATTENTION},
      {L"attention main off", IDI_TRAY_SILENT_PROTECTED},
      {L"silent off", IDI_TRAY_PROTECTED},
      {L"status main 1", IDI_TRAY_AT_RISK},
  };
  uint32_t before = IDI_TRAY_PROTECTED;
  for (const Step& step : steps) {
    // Copies each wide character into a narrow one, which is enough for these plain ASCII
    // commands.
    SCOPED_TRACE(std::string(step.control, step.control + wcslen(step.control)));
    EXPECT_EQ(Control(step.control), 0u);
    EXPECT_TRUE(Shows(step.group));
    // Each step differs from the one before it, so finding the old picture as well would mean a
    // second icon or a stale one.
    EXPECT_FALSE(taskbartest::Shows(module.get(), static_cast<int>(before))) << "in place of the picture before";
    before = step.group;
    const std::string line = "icon 1 changed: group " + std::to_string(step.group) + " at 16 px";
    EXPECT_TRUE(WaitFor([&] { return host.Shows(line); })) << "run prints it";
  }
  CRunning icon(L"OstraSend.exe", L"icon");
  EXPECT_EQ(icon.Wait(30000), 0u);
  EXPECT_NE(icon.Output().find("icon 1: group 106 at 16 px, tip \"Veltorin Ostra Security\""), std::string::npos)
      << icon.Output();

  // Someone else removes the icon, and the taskbar says it was created again.
  HWND window = TrayWindow();
  ASSERT_NE(window, nullptr);
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window;
  // The shell knows an icon by its window and uID, so this process can remove the one the host
  // added.
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  // The icon has to be off the screen before the clock starts, or the wait after the broadcast
  // would find the old one and measure almost nothing.
  EXPECT_TRUE(WaitFor([] { return taskbartest::ShowsNoIcon(); }));
  const ULONGLONG broadcast = GetTickCount64();
  // RegisterWindowMessageW gives every process the same number for the same name, so the host's
  // window recognises the message.
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
  EXPECT_TRUE(Shows(IDI_TRAY_AT_RISK, 10000)) << "the icon is back";
  const ULONGLONG back = GetTickCount64() - broadcast;
  printf("the icon was back %llu ms after the broadcast\n", back);
  EXPECT_GE(back, 1900u) << "2000 ms after the broadcast";
  EXPECT_LE(back, 4000u);

  CRunning stop(L"OstraHost.exe", L"--stop");
  ASSERT_EQ(stop.Wait(30000), 0u);
  // The host has to exit by itself with 0 before the screen is checked, so an icon still shown
  // then would be one it left behind.
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(WaitFor([] { return taskbartest::ShowsNoIcon(); }));
}

// The module of this test's folder as a plug-in of this process.
class CPlugin {
 public:
  CPlugin() {
    // The checks here are EXPECT, since ASSERT returns from the function and cannot be used in a
    // constructor. On a failure m_plugin stays empty, which the destructor allows for.
    EXPECT_TRUE(m_module.Load((BinFolder() + L"\\OstraTray.dll").c_str()));
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(m_module.GetProc("GetFactory")));
    suite::Ref<IComponentFactory> factory;
    if (getFactory && VelSucceeded(getFactory(IID_IAppPlugin, factory.Out()))) {
      EXPECT_EQ(factory->CreateInstance(IID_IAppPlugin, m_plugin.Out()), VELRESULT_OK);
    }
    EXPECT_TRUE(m_plugin);
  }
  ~CPlugin() {
    if (m_plugin) {
      // This also runs after a test that has already called Stop and Shutdown, so the plug-in has
      // to accept the pair twice.
      m_plugin->Stop();
      m_plugin->Shutdown();
    }
  }
  IAppPlugin* operator->() { return m_plugin.Get(); }
  CPluginHost host;

 private:
  qx::CLoadedModule m_module;
  // Members are destroyed in reverse order: the plug-in is released while its module is still
  // loaded, and the host it was started with goes last.
  suite::Ref<IAppPlugin> m_plugin;
};

TEST_F(TrayIconScreen, TheIconIsGoneOnceShutdownHasReturned) {
  traytest::CSuite suite;
  CPlugin plugin;
  ASSERT_EQ(plugin->Start(&plugin.host), S_OK);
  ASSERT_TRUE(Shows(IDI_TRAY_PROTECTED)) << "no product state here: the protected shield";
  // Taken while the plug-in still runs, because the handle is needed after Shutdown to ask the
  // shell about the icon.
  HWND window = TrayWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  // The shell holds no icon of that window any more: changing it fails at once.
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "an icon is left behind";
  // The shell forgets the icon at once, but the taskbar may need a moment to redraw.
  EXPECT_TRUE(WaitFor([] { return taskbartest::ShowsNoIcon(); }, 2000));
}

TEST_F(TrayIconScreen, ShowTrayIconZeroShowsNoIcon) {
  traytest::CSuite suite;
  traytest::Store(L"ShowTrayIcon", 0);
  qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
  {
    // The inner block ends the plug-in before the mapping is reset, so the settings component
    // stays the same for its whole life.
    CPlugin plugin;
    ASSERT_EQ(plugin->Start(&plugin.host), S_OK);
    // The window shows that the plug-in is up. Without this check, an empty taskbar could just
    // mean that it had not started yet.
    ASSERT_TRUE(WaitFor([] { return TrayWindow() != nullptr; }));
    EXPECT_TRUE(ostra::test::HoldsFor([] { return taskbartest::ShowsNoIcon(); }, 3000));
  }
  qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
}

}  // namespace
