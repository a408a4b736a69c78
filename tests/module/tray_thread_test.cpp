// The tray thread: its wait for the settings service, its channel with the five commands as other processes send
// them, its early ends, and Stop and Shutdown.
#include "TrayInside.h"

#include <ProcessCounts.h>

#include <gtest/gtest.h>

namespace {

using traytest::CPostedMessages;
using traytest::CSuite;
using traytest::CTray;
using traytest::Send;
using traytest::TrayWindow;
using traytest::WaitFor;
using Posted = CPostedMessages::Posted;
using PostedList = std::vector<Posted>;

constexpr HRESULT kNoServer = QXIPC_E_NO_SERVER;

// A test's own CTray is gone before TearDown runs, and the suite goes after it. The creator and
// the reported system version outlive a test object, so both are put back here for the next test.
class TrayThread : public ::testing::Test {
 protected:
  void TearDown() override {
    TrayThreadTestAccess::SetPopupAlertingCreator(nullptr);
    qxTestSetOsVersion(0, 0);
  }
  CSuite suite;
};

// Each case is one command line for the sender process, the code it must answer, and the whole
// list of messages the window may see for it. Refused commands expect an empty list, and so do the
// search and peek forms that are accepted with S_OK although they carry no usable key 0.
TEST_F(TrayThread, CommandsFromAnotherProcessAnswerTheirCodesAndPostOnlyWhatTheyAccept) {
  struct Case {
    const wchar_t* send;
    HRESULT answer;
    PostedList posted;
  } cases[] = {
      {L"alert 171 1", S_OK, {{WM_TRAY_SHOW_POPUP_ALERT, 171, 0}}},  // shown only once the worker is ready
      {L"alert 176 0", S_OK, {{WM_TRAY_SHOW_POPUP_ALERT, 176, 0}}},
      {L"alert 4294967295 0", S_OK, {{WM_TRAY_SHOW_POPUP_ALERT, static_cast<WPARAM>(-1), 0}}},  // sign-extended
      {L"raw alert 0=u32:171 1=bool:1 2=u32:5", E_INVALIDARG, {}},
      {L"raw alert 0=u32:171", E_INVALIDARG, {}},
      {L"raw alert 0=text:171 1=bool:1", E_INVALIDARG, {}},
      {L"raw alert 0=u32:171 1=u32:1", E_INVALIDARG, {}},
      {L"raw alert none", E_NOINTERFACE, {}},
      {L"appid", S_OK, {{WM_TRAY_APPID_REQUEST, 0, 0}}},
      {L"raw appid none", S_OK, {{WM_TRAY_APPID_REQUEST, 0, 0}}},  // it reads nothing
      {L"search 7", S_OK, {{WM_TRAY_SHOW_SEARCH, 7, 0}}},
      {L"raw search", S_OK, {}},  // a collection without keys
      {L"raw search 1=u32:7", S_OK, {}},
      {L"raw search 0=text:7", S_OK, {}},
      {L"raw search none", E_NOINTERFACE, {}},
      {L"peek 3", S_OK, {{WM_TRAY_SHOW_PEEK, 3, 0}}},
      {L"raw peek", S_OK, {}},
      {L"raw peek none", E_NOINTERFACE, {}},
      {L"switcher", S_OK, {{WM_TRAY_WINDOW_SWITCHER, 0, 0}}},
  };
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OstraSend " << std::string(c.send, c.send + wcslen(c.send)));
    EXPECT_EQ(Send(c.send), c.answer);
    // Taking the list after each command keeps the cases apart. Comparing it whole also catches a
    // second or an unexpected message, not just a missing one.
    EXPECT_EQ(posted.Take(), c.posted);
  }
}

TEST_F(TrayThread, APopupAlertIsShownOnlyOnceTheWorkerIsReady) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // The flag changes the posted lParam and not the answer: \"alert 171 1\" posts 0 in the test
  // above, while \"alert 173 1\" posts 1 here. A request with 0 stays 0 even with a ready worker.
  TrayWndTestAccess::SetWorkerReady(tray.Window(), true);
  EXPECT_EQ(Send(L"alert 173 1"), S_OK);
  EXPECT_EQ(Send(L"alert 177 0"), S_OK);
  EXPECT_EQ(posted.Take(), (PostedList{{WM_TRAY_SHOW_POPUP_ALERT, 173, 1}, {WM_TRAY_SHOW_POPUP_ALERT, 177, 0}}));
}

TEST_F(TrayThread, WithoutApplicationIdsTheRequestIsRefused) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // Set after the window is up, so that creation runs under the usual version and the command
  // alone meets 6.0. The refusal comes from the command itself, before anything is posted.
  qxTestSetOsVersion(6, 0);
  EXPECT_EQ(Send(L"appid"), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(posted.Take(), PostedList{});
}

// Stands in for the creator of the popup object and fails, which makes the tray thread give up at
// a point where its window already exists.
VELRESULT NoPopupAlerting(CPopupAlerting** out) {
  *out = nullptr;
  return VELRESULT_OUTOFMEMORY;
}

// The thread ends early once its window exists: the window is destroyed first, so that its WM_DESTROY stops the
// worker. The channel stays up until Stop, and answers as it does when no window exists.
TEST_F(TrayThread, AnEarlyEndAfterTheWindowExistsDestroysTheWindowFirst) {
  TrayThreadTestAccess::SetPopupAlertingCreator(&NoPopupAlerting);
  CTray tray;
  // Starts the thread through the tray object and then waits for its end, since no window remains
  // that a test could wait for.
  ASSERT_TRUE(tray->Start());
  ASSERT_TRUE(WaitFor([&] { return !tray->IsRunning(); })) << "the thread ends";
  EXPECT_EQ(TrayWindow(), nullptr);
  EXPECT_FALSE(TrayWndTestAccess::WorkerRunning(tray.Window())) << "the window's WM_DESTROY stopped the worker";
  // The codes show the order of the checks. An alert has its arguments examined first, so a
  // missing key 1 still gives E_INVALIDARG. A search looks at the window first: without a
  // collection it answers E_HANDLE here, but E_NOINTERFACE while a window exists.
  struct Case {
    const wchar_t* send;
    HRESULT answer;
  } cases[] = {
      {L"alert 171 1", E_FAIL},         {L"raw alert 0=u32:1", E_INVALIDARG}, {L"appid", E_FAIL},
      {L"search 1", E_HANDLE},          {L"raw search none", E_HANDLE},       {L"peek 1", E_HANDLE},
      {L"switcher", E_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.send, c.send + wcslen(c.send)));
    EXPECT_EQ(Send(c.send), c.answer);
  }
}

TEST_F(TrayThread, AfterStopTheChannelNoLongerServesWhileTheWindowLives) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(Send(L"switcher"), S_OK);
  // Takes down the channel alone. The thread and its window go on until Shutdown below, which is
  // why both are checked in between.
  EXPECT_EQ(tray->UnregisterIpcCommands(), S_OK);
  EXPECT_EQ(Send(L"switcher"), kNoServer);
  EXPECT_EQ(Send(L"alert 171 1"), kNoServer);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(tray->IsRunning());
  EXPECT_EQ(tray->Shutdown(), S_OK);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(tray->IsRunning());
}

TEST_F(TrayThread, ShutdownLeavesNoWindowNoThreadAndNoHandle) {
  const DWORD threadsBefore = ostra::test::ForeignThreadCount();
  DWORD handlesAfterFirst = 0;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    {
      CTray tray;
      HWND window = tray.Start();
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(Send(L"switcher"), S_OK);
      tray.Close();
      EXPECT_FALSE(IsWindow(window));
    }
    EXPECT_EQ(TrayWindow(), nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    // Asked of the executable's own module handle, because in this test the tray runs inside the
    // test program and not in a DLL. A class left registered would still be found here after its
    // window has gone.
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), kTrayWindowClass, &wc)) << "the class is unregistered";
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), L"qev.message.window", &wc));
    // Threads may need a moment to disappear after the tray is closed, hence the wait. Fewer
    // threads than before are accepted too.
    EXPECT_TRUE(WaitFor([&] { return ostra::test::ForeignThreadCount() <= threadsBefore; }))
        << ostra::test::ForeignThreadCount() << " threads, " << threadsBefore << " before";
    DWORD handles = ostra::test::HandleCount();
    // A count of zero would mean that nothing was measured, and the comparison below would then
    // pass whatever was left open.
    ASSERT_GT(handles, 0u);
    // The first round may leave what a process keeps once (the IPC library's and COM's own state); Wine's
    // shell may open one more such handle in a later round, a leak grows by one each round.
    if (round == 1)
      handlesAfterFirst = handles;
    else
      EXPECT_LE(handles, handlesAfterFirst + 1) << "no handle left behind by a round";
  }
}

TEST_F(TrayThread, WithTheSettingsServiceDownThereIsNoChannelAndNoWindowAndShutdownIsQuick) {
  // The service has to be down before the thread starts, or its first check would succeed and the
  // window would come up.
  ASSERT_EQ(qxSetTestStopService(), VELRESULT_OK);
  CTray tray;
  ASSERT_TRUE(tray->Start());
  // Longer than two gaps of 500 ms, so the thread has had the chance to check more than once and
  // must still be waiting.
  Sleep(1200);
  EXPECT_TRUE(tray->IsRunning()) << "still waiting";
  EXPECT_EQ(TrayWindow(), nullptr);
  EXPECT_EQ(Send(L"switcher"), kNoServer);
  // Measures Shutdown alone, while the thread is in its wait for the service. The service stays
  // down, so nothing but the exit request can end that wait.
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(tray->Shutdown(), S_OK);
  EXPECT_LT(GetTickCount64() - before, 1100u) << "the exit request ends the wait";
  EXPECT_FALSE(tray->IsRunning());
  EXPECT_EQ(TrayWindow(), nullptr);
}

TEST_F(TrayThread, ASettingsServiceThatComesUpLateLetsTheThreadGoOn) {
  ASSERT_EQ(qxSetTestStopService(), VELRESULT_OK);
  CTray tray;
  ASSERT_TRUE(tray->Start());
  // Leaves time for at least one failed check, so that the thread is already waiting when the
  // service starts. Started sooner, the service could be found by the first check and the wait
  // would go untested.
  Sleep(700);
  EXPECT_EQ(TrayWindow(), nullptr);
  ASSERT_EQ(qxSetTestStartService(nullptr), VELRESULT_OK);
  EXPECT_TRUE(WaitFor([] { return TrayWindow() != nullptr; }, 5000)) << "a later check, 500 ms apart, finds it";
  EXPECT_EQ(Send(L"switcher"), S_OK);
}

}  // namespace
