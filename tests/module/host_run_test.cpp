// `ostra.sh run` as a user meets it: the stand-in host of the installation brings up the suite's services, loads the
// module and prints what the module does, while another process drives the tray and the host's controls.
#include "TrayTest.h"

#include <ChildProcess.h>
#include <MainUI/MainUI.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using traytest::WaitFor;

std::wstring Install() { return ostra::test::BinFolder() + L"\\..\\layout\\Ostra"; }

// A program of the installation, run in the installation's folder.
class CRunning : public ostra::test::CChildProcess {
 public:
  CRunning(const std::wstring& program, const std::wstring& arguments)
      : CChildProcess(L"\"" + Install() + L"\\" + program + L"\" " + arguments, Install().c_str()) {}
};

// Asks the running host to stop, as the user's Ctrl+C in `ostra.sh run` does.
void StopHost() {
  CRunning stop(L"OstraHost.exe", L"--stop");
  EXPECT_EQ(stop.Wait(30000), 0u) << stop.Output();
}

TEST(HostRun, BringsUpTheSuiteAndTheTrayAndPrintsWhatTheModuleDoesForAnotherProcess) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("is served: send it commands"); }, 20000)) << host.Output();
  // The window comes after the tray's channel.
  EXPECT_TRUE(WaitFor([&] { return host.Shows("tray window \"Ostra.Tray\" is up"); }, 20000)) << host.Output();
  EXPECT_TRUE(host.Shows("settings service published as \\\\.\\qxSet_{"));
  EXPECT_TRUE(host.Shows("feature service: service probe present"));

  CRunning alert(L"OstraSend.exe", L"alert 176 1");
  EXPECT_EQ(alert.Wait(30000), 0u);
  EXPECT_NE(alert.Output().find("tray alert: 0x00000000"), std::string::npos) << alert.Output();
  CRunning appId(L"OstraSend.exe", L"appid");
  EXPECT_EQ(appId.Wait(30000), 0u);
  CRunning state(L"OstraSend.exe", L"state");
  EXPECT_EQ(state.Wait(30000), 0u);
  EXPECT_NE(state.Output().find("tray channel: served"), std::string::npos) << state.Output();
  CRunning showMainUi(L"OstraSend.exe", L"send-message 0x8064 0 7");
  EXPECT_EQ(showMainUi.Wait(30000), 1u) << "its answer";
  CRunning boxesOnScreen(L"OstraSend.exe", L"msgbox show on");
  EXPECT_EQ(boxesOnScreen.Wait(30000), 0u) << boxesOnScreen.Output();
  CRunning boxes(L"OstraSend.exe", L"msgbox");
  EXPECT_EQ(boxes.Wait(30000), 0u);
  EXPECT_NE(boxes.Output().find("0 message boxes; boxes are shown on screen"), std::string::npos) << boxes.Output();
  CRunning press(L"OstraSend.exe", L"msgbox press 1");
  EXPECT_EQ(press.Wait(30000), static_cast<DWORD>(E_FAIL)) << "no box on screen";
  CRunning unknown(L"OstraSend.exe", L"no-such-control");
  EXPECT_EQ(unknown.Wait(30000), static_cast<DWORD>(0x80040400));

  EXPECT_TRUE(WaitFor([&] { return host.Shows("application id 6 \"Veltorin.Ostra\" handed to the suite"); }, 5000));
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("took posted message 0x8002, popup alert (wParam: alert id, lParam: shown): wParam 176"));
  EXPECT_TRUE(host.Shows("took sent message 0x8064, show the main window: wParam 0, lParam 0x7"));
  std::string out = host.Output();
  EXPECT_NE(out.find("tray channel {B44E7D73-F081-414B-ADD2-CD66675A190D}"), std::string::npos);
  EXPECT_NE(out.find("is no longer served"), std::string::npos);
  EXPECT_NE(out.find("tray window is gone"), std::string::npos);
  EXPECT_NE(out.find("settings service withdrawn"), std::string::npos);
  EXPECT_NE(out.find("module unloaded"), std::string::npos);
  EXPECT_LT(out.find("is no longer served"), out.find("tray window is gone")) << "Stop comes before Shutdown";
}

// The second terminal's alert on screen while the host runs, and its button's action printed.
TEST(HostRun, ShowsTheAlertThatAnotherProcessAsksForAndRunsItsButton) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("is served: send it commands"); }, 20000)) << host.Output();
  CRunning fix(L"OstraSend.exe", L"alert 173 1");
  EXPECT_EQ(fix.Wait(30000), 0u);
  ASSERT_TRUE(WaitFor([&] {
    return host.Shows("\"Real-time file protection is off.\" [button \"Fix now\", code 3], 20000 ms shown");
  }, 10000)) << host.Output();
  CRunning press(L"OstraSend.exe", L"alert-press");
  EXPECT_EQ(press.Wait(30000), 0u) << press.Output();
  EXPECT_TRUE(WaitFor([&] { return host.Shows("real-time file protection switched on by the policy"); }, 10000))
      << host.Output();
  EXPECT_TRUE(host.Shows("report 5038 code 1 filed"));
  EXPECT_TRUE(WaitFor([&] { return host.Shows("\"Your protection is on again.\", 15000 ms shown"); }, 10000));

  CRunning link(L"OstraSend.exe", L"alert 181 1");
  EXPECT_EQ(link.Wait(30000), 0u);
  ASSERT_TRUE(WaitFor([&] { return host.Shows("\"A newer version of Veltorin Ostra is ready to install.\""); }, 10000));
  CRunning pressLink(L"OstraSend.exe", L"alert-press");
  EXPECT_EQ(pressLink.Wait(30000), 0u) << pressLink.Output();
  EXPECT_TRUE(WaitFor([&] { return host.Shows("updater opened its page 0"); }, 10000)) << host.Output();
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("module unloaded"));
}

// The main job: a click on the icon opens the suite's main window with the product's name, the second terminal
// asks for windows and closes them, and the module's stop closes every window.
TEST(HostRun, AClickOnTheIconOpensTheMainWindowAndTheSecondTerminalShowsAndClosesWindows) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("is served: send it commands"); }, 20000)) << host.Output();
  // The shell's callback of a left press; the tray takes it once its worker is ready.
  HWND main = nullptr;
  for (int attempt = 0; attempt < 15 && !main; ++attempt) {
    CRunning click(L"OstraSend.exe", L"post {14918834-B104-4c50-AFCE-9C73E8E6D8EB} 0 0x201");
    EXPECT_EQ(click.Wait(30000), 0u) << click.Output();
    WaitFor([&] { return (main = FindWindowW(kMainUiWindowClass, nullptr)) != nullptr; }, 1000);
  }
  ASSERT_NE(main, nullptr) << host.Output();
  wchar_t title[128] = {};
  GetWindowTextW(main, title, 128);
  EXPECT_STREQ(title, L"Veltorin Ostra Security");
  EXPECT_TRUE(WaitFor([&] { return host.Shows("main window opened, page Home"); }, 5000)) << host.Output();

  CRunning show(L"OstraSend.exe", L"ui-show page");
  EXPECT_EQ(show.Wait(30000), 0u) << show.Output();
  CRunning close(L"OstraSend.exe", L"ui-close page");
  EXPECT_EQ(close.Wait(30000), 0u) << close.Output();
  CRunning sample(L"OstraSend.exe", L"ui-show sample");
  EXPECT_EQ(sample.Wait(30000), 0u) << sample.Output();
  CRunning closeAll(L"OstraSend.exe", L"ui-close-all");
  EXPECT_EQ(closeAll.Wait(30000), 0u) << closeAll.Output();
  CRunning refused(L"OstraSend.exe", L"ui-show none");
  EXPECT_EQ(refused.Wait(30000), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_TRUE(IsWindow(main)) << "close-all leaves the main window to the user";

  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_FALSE(IsWindow(main)) << "Stop closes the main window";
  EXPECT_TRUE(host.Shows("module unloaded")) << host.Output();
}

// The second terminal has the host's job manager run the module's activity-report job, as the suite would, and
// learns how the run went; the due report opens the main window, and the job can run again once the manager has let
// the first one go.
TEST(HostRun, TheJobControlRunsTheActivityReportJobToItsEnd) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("tray window \"Ostra.Tray\" is up"); }, 20000)) << host.Output();
  for (int run = 0; run < 2; ++run) {
    CRunning job(L"OstraSend.exe", L"job");
    EXPECT_EQ(job.Wait(90000), 0u) << job.Output();
    EXPECT_NE(job.Output().find("the activity-report job ran (0x00000000); its statuses: running done"),
              std::string::npos)
        << job.Output();
  }
  // The installation's report is due and the provider has a week to tell: the main window opens on it.
  EXPECT_TRUE(WaitFor([&] { return host.Shows("report 8509 code 1024 filed"); }, 10000)) << host.Output();
  EXPECT_TRUE(WaitFor([&] { return host.Shows("main window opened"); }, 10000)) << host.Output();
  CRunning extra(L"OstraSend.exe", L"job now");
  EXPECT_EQ(extra.Wait(30000), static_cast<DWORD>(E_INVALIDARG));
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("activity report: the job's run ended (0x00000000), statuses: running done"))
      << host.Output();
  EXPECT_TRUE(host.Shows("module unloaded")) << "no job kept the module";
}

// The number of the framework's page whose line in `page pages` names `what`; 0 when none does.
int PageNamed(const std::string& what) {
  CRunning pages(L"OstraSend.exe", L"page pages");
  pages.Wait(30000);
  std::string out = pages.Output();
  size_t at = out.find(what);
  if (at == std::string::npos) return 0;
  size_t line = out.rfind("page ", at);
  return line == std::string::npos ? 0 : std::atoi(out.c_str() + line + 5);
}

// The search page asks for feedback inside the host: the broker finds the module's launcher and trigger, the
// survey opens, and its end is the search page's answer.
TEST(HostRun, TheSearchPagesFeedbackRequestOpensTheSurvey) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("is served: send it commands"); }, 20000)) << host.Output();
  int search = 0;
  for (int attempt = 0; attempt < 15 && !search; ++attempt) {
    CRunning open(L"OstraSend.exe", L"search");
    EXPECT_EQ(open.Wait(30000), 0u) << open.Output();
    WaitFor([&] { return (search = PageNamed("Search.ui")) != 0; }, 2000);
  }
  ASSERT_NE(search, 0) << host.Output();
  // The request waits in the survey's modal frame until the survey ends.
  CRunning request(L"OstraSend.exe", L"page call " + std::to_wstring(search) + L" feedbackRequest");
  int survey = 0;
  EXPECT_TRUE(WaitFor([&] { return (survey = PageNamed("contextual_feedback.UI")) != 0; }, 10000)) << host.Output();
  CRunning close(L"OstraSend.exe", L"page close " + std::to_wstring(survey) + L" 1");
  EXPECT_EQ(close.Wait(30000), 0u) << close.Output();
  EXPECT_EQ(request.Wait(30000), 0u) << request.Output();
  EXPECT_NE(request.Output().find("call: 0x00000001 handled"), std::string::npos) << request.Output();
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("module unloaded")) << host.Output();
}

// The hotkeys that `run` switches on, pressed from another process as the user presses them: Win+N opens the search
// window over whatever is in front, Win+Alt+N has the main component open its page 31.
TEST(HostRun, TheHotkeysOpenTheSearchWindowAndThePeekPage) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("tray window \"Ostra.Tray\" is up"); }, 20000)) << host.Output();
  // The watcher comes with the tray's worker: press again until it listens.
  int search = 0;
  for (int attempt = 0; attempt < 15 && !search; ++attempt) {
    CRunning press(L"OstraSend.exe", L"keys win+n 300");
    EXPECT_EQ(press.Wait(30000), 0u) << press.Output();
    WaitFor([&] { return (search = PageNamed("Search.ui")) != 0; }, 2000);
  }
  EXPECT_NE(search, 0) << host.Output();
  EXPECT_TRUE(WaitFor([&] { return host.Shows("Search.ui (`./ostra.sh send page pages`"); }, 5000)) << host.Output();
  bool peeked = false;
  for (int attempt = 0; attempt < 5 && !peeked; ++attempt) {
    CRunning press(L"OstraSend.exe", L"keys win+alt+n 300");
    EXPECT_EQ(press.Wait(30000), 0u) << press.Output();
    peeked = WaitFor([&] { return host.Shows("opened its page 31"); }, 3000);
  }
  EXPECT_TRUE(peeked) << host.Output();
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("module unloaded")) << host.Output();
}

// What the framework's pages were asked so far, as `page log` tells it.
std::string PageLog() {
  CRunning log(L"OstraSend.exe", L"page log");
  log.Wait(30000);
  return log.Output();
}

// The tray's two ways to the search window, each handing the window its launch source: the show-search command
// from another process with the source it carries, and the tray menu's search item with source 2.
TEST(HostRun, TheShowSearchCommandAndTheMenuItemOpenTheSearchWindowWithTheirLaunchSource) {
  CRunning host(L"OstraHost.exe", L"--seconds 120");  // stopped below, once every step is done
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(WaitFor([&] { return host.Shows("tray window \"Ostra.Tray\" is up"); }, 20000)) << host.Output();
  int search = 0;
  for (int attempt = 0; attempt < 15 && !search; ++attempt) {
    CRunning open(L"OstraSend.exe", L"search 6");
    EXPECT_EQ(open.Wait(30000), 0u) << open.Output();
    WaitFor([&] { return (search = PageNamed("Search.ui")) != 0; }, 2000);
  }
  ASSERT_NE(search, 0) << host.Output();
  EXPECT_TRUE(WaitFor([] { return PageLog().find("{\"launchSource\":6}") != std::string::npos; }, 5000)) << PageLog();
  CRunning close(L"OstraSend.exe", L"page close " + std::to_wstring(search) + L" 0");
  EXPECT_EQ(close.Wait(30000), 0u) << close.Output();
  EXPECT_TRUE(WaitFor([] { return PageNamed("Search.ui") == 0; }, 5000));

  bool picked = false;
  for (int attempt = 0; attempt < 5 && !picked; ++attempt) {
    CRunning open(L"OstraSend.exe", L"menu open");
    EXPECT_EQ(open.Wait(30000), 0u) << open.Output();
    WaitFor([&] {
      CRunning pick(L"OstraSend.exe", L"menu pick 981");
      return picked = pick.Wait(30000) == 0u;
    }, 3000);
  }
  ASSERT_TRUE(picked) << host.Output();
  EXPECT_TRUE(WaitFor([] { return PageNamed("Search.ui") != 0; }, 10000)) << host.Output();
  EXPECT_TRUE(WaitFor([] { return PageLog().find("{\"launchSource\":2}") != std::string::npos; }, 5000)) << PageLog();
  StopHost();
  EXPECT_EQ(host.Wait(60000), 0u) << host.Output();
  EXPECT_TRUE(host.Shows("module unloaded")) << host.Output();
}

}  // namespace
