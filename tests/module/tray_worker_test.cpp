// The tray's worker with the suite's services underneath: its subscriptions and the session's readiness event,
// services that come late with and without force-load, a service that never comes, the components' and the
// policy's events on the tray thread and none after the stop, the alert suppression's keys, the community-watch
// refresh, the icon's clicks opening the main window, and input the window refuses.
#include "TrayIconInside.h"
#include "TrayInside.h"

#include <TraceCapture.h>
#include <MainUiServer.h>
#include <Waits.h>
#include <qxFeature/qxFeature.h>
#include <qxForceLoad/qxForceLoad.h>
#include <qxPolicy/qxPolicy.h>
#include <suite/Session.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using icontest::CScriptedShell;
using ostra::test::HoldsFor;
using ostra::test::MainUiServer;
using traytest::CSuite;
using traytest::CTray;
using traytest::TrayWindow;
using traytest::WaitFor;
using Schedule = TrayWndTestAccess::WorkerSchedule;

// The subscription rows, in order.
const _VELGUID kRows[] = {
    GUID_MainComponent, GUID_UpdaterComponent,   GUID_BackupComponent, GUID_SilentMode,   GUID_ProductState,
    GUID_ProductState,  GUID_Vigilor,            GUID_Firewall,        GUID_MenuPageComponent,
    GUID_StateTextComponent, GUID_MainComponent, GUID_MainComponent,   GUID_FexMode,      GUID_FexItem,
    GUID_MessageInbox,  GUID_InboxMode,
};

// The event id that LaunchReports() counts. One launch from the icon files two reports with it, so
// the click test expects a count of 2 after the first launch and 4 after the second.
constexpr uint32_t kReportLaunch = 8509;

// Every trace line with the thread that wrote it.
class CLines : public ostra::test::TraceLines {
 public:
  // Taken at the verbose level because the tests look handling messages up by their text. A test
  // declares it before its tray, so it is there before the worker starts and outlives the tray.
  CLines() : TraceLines(ostra::trace::kLevelVerbose) {}
};

// The components advised so far, oldest first. Repeats are kept, since one component can stand in
// several rows, and failed advises are left out, so a row whose subscription fails shifts every
// later index.
std::vector<_VELGUID> Advised() {
  std::vector<_VELGUID> ids;
  for (DWORD i = 0; i < qxFeatureTestLogCount(); ++i) {
    qxFeatureLogRecord r;
    if (qxFeatureTestLogGet(i, &r) && r.operation == QX_FEATURE_OP_ADVISE && VelSucceeded(r.result))
      ids.push_back(r.componentId);
  }
  return ids;
}

// Returns copies, built anew on each call, so a test can poll it from a WaitFor while the worker
// and a click are still adding requests.
std::vector<qxForceLoadLogRecord> ForceLoadRequests() {
  std::vector<qxForceLoadLogRecord> requests;
  for (DWORD i = 0; i < qxForceLoadTestLogCount(); ++i) {
    qxForceLoadLogRecord r;
    if (qxForceLoadTestLogGet(i, &r) && r.operation == QX_FORCELOAD_OP_REQUEST) requests.push_back(r);
  }
  return requests;
}

size_t LaunchReports() {
  size_t n = 0;
  for (const auto& r : traytest::Reports()) n += r.eventId == kReportLaunch;
  return n;
}

// Counts since the last clear. SetUp clears the list once per test, so in a test that loops over
// cases the count covers all the cases up to then.
size_t ErrorReports(unsigned reportId) {
  size_t n = 0;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord r;
    if (qxTestErrorReportGet(i, &r) && r.reportId == reportId) ++n;
  }
  return n;
}

// False both when the key is missing and when no settings manager can be had.
bool KeyExists(const wchar_t* path) {
  suite::Ref<ISettingsManager> manager = traytest::Settings();
  suite::Ref<ISettingsKey> key;
  return manager && VelSucceeded(manager->GetKey(path, key.Out()));
}

// The value is stored before the change is fired, so a subscriber that reads it back on the event
// finds the new one. An ASSERT that fails here leaves only this helper; the calling test goes on.
void SetRuntimeValue(const _VELGUID& component, DWORD key, bool isBool, DWORD value) {
  ASSERT_TRUE(isBool ? qxFeatureTestSetBool(&component, QX_FEATURE_RUNTIME, key, value != 0)
                     : qxFeatureTestSetU32(&component, QX_FEATURE_RUNTIME, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
  ASSERT_TRUE(qxFeatureTestFireChange(&component, QX_FEATURE_RUNTIME, &key, 1));
}

// The shell's callback for the icon, as the shell posts it: lParam the mouse message.
void Press(HWND window, UINT mouse) { PostMessageW(window, WM_TRAY_ICON_NOTIFY, 1, mouse); }

// Waits until the window has taken everything posted to it before (a sent message would overtake them).
bool Settled(HWND window) {
  traytest::CPostedMessages posted(window);
  (void)posted.Take();
  return true;
}

// The request hook that plays a force-load which works: the request itself brings the probe
// component back, and the worker's next check can find it.
void AddProbe(const wchar_t*, void*) { qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1); }

// Each test makes its tray as a local, so the tray and its worker are gone before TearDown resets
// the services and takes the mappings away. A tray kept in the fixture would outlive both.
class TrayWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    qxFeatureTestReset();
    qxPolicyTestReset();
    qxForceLoadTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
    qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
    qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
    qxTestBrokerSetMapping(&CLSID_ForceLoad, L"qxForceLoad.dll");
    // kRows names some components more than once (GUID_MainComponent three times,
    // GUID_ProductState twice), so adding a component that is already there has to succeed as
    // well.
    for (const _VELGUID& id : kRows) ASSERT_TRUE(qxFeatureTestAddComponent(&id, L"component", 1));
    // The probe is no subscription row. Tests take this component away to play services that are
    // down and add it again to let them come up.
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1));
    // Status 0 is the known starting point: the last test waits until the window shows it before
    // sending a status that must be refused.
    ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
    // Cleared after the preparation, so that the logs hold only what the tray under test does.
    qxFeatureTestLogClear();
    qxTestErrorReportClear();
    // Long limits with short polls: 20000 at a poll of 100 leaves room for about 200 checks, and
    // 20000 at 50 for about 400. A slow machine does not make the worker give up, and a service
    // that appears is still found quickly.
    Schedule schedule;
    schedule.serviceWait = 20000;
    schedule.servicePoll = 100;
    schedule.forceLoadWait = 20000;
    schedule.forceLoadPoll = 50;
    schedule.readyWait = 30000;
    TrayWndTestAccess::SetWorkerSchedule(schedule);
  }
  void TearDown() override {
    // The schedule is set without a window and holds for every tray made afterwards, so the
    // default has to be put back or the next tests would run with this one's waits.
    TrayWndTestAccess::SetWorkerSchedule(Schedule());
    qxForceLoadTestReset();
    for (const _VELGUID* id : {&IID_IFeatureManager, &CLSID_SettingsManager, &CLSID_PolicyManager, &CLSID_ForceLoad})
      qxTestBrokerSetMapping(id, nullptr);
    qxFeatureTestReset();
  }

  // Polls, because the worker becomes ready on its own thread some time after Start() has
  // returned. False means the limit passed without readiness.
  static bool Ready(CTray& tray, DWORD milliseconds = 10000) {
    return WaitFor([&] { return tray.Window().IsWorkerReady(); }, milliseconds);
  }

  // Declared before the shell, so the suite is built first and taken down last.
  CSuite suite;
  CScriptedShell shell;
};

TEST_F(TrayWorker, SubscribesInTableOrderEndsWithOneSinkPerComponentAndTellsTheSession) {
  // The tray lives in the inner block only: its end runs at the closing brace, and the subscriber
  // counts after it show what the end left behind.
  const std::wstring name = suite::SessionName(L"UI.Startup.Ready.{6D6F7493-66EE-4243-8E63-0BCC8E7E343F}%d");
  {
    CTray tray;
    ASSERT_NE(tray.Start(), nullptr);
    ASSERT_TRUE(Ready(tray));
    // After the rows the inbox's request adds the sink its answer comes to.
    ASSERT_TRUE(WaitFor([] { return Advised().size() == std::size(kRows) + 1; }));
    // There are 16 rows, so 17 subscriptions are awaited: the first 16 are compared with the table
    // index by index, and the 17th is the sink for the inbox's answer.
    const std::vector<_VELGUID> advised = Advised();
    for (size_t i = 0; i < std::size(kRows); ++i)
      EXPECT_TRUE(IsSameVelGuid(advised[i], kRows[i])) << "row " << i + 1;
    EXPECT_TRUE(IsSameVelGuid(advised.back(), GUID_MessageInbox));
    // A later row of the same component replaces the sink of the earlier one. GUID_MainComponent
    // stands in rows 1, 11 and 12 and still ends with one subscriber; GUID_MessageInbox has its
    // row's sink and the answer's, which makes 2.
    for (const _VELGUID& id : kRows)
      EXPECT_EQ(qxFeatureTestSubscriberCount(&id), IsSameVelGuid(id, GUID_MessageInbox) ? 2u : 1u)
          << "the last row's sink only";
    EXPECT_EQ(qxPolicyTestSubscriberCount(), 1u);
    // Opened, not created: a missing event must fail the test instead of being made by it. The
    // wait of 0 then asks only whether the event is set already.
    suite::Handle ready(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_TRUE(ready);
    EXPECT_EQ(WaitForSingleObject(ready.Get(), 0), WAIT_OBJECT_0);
  }
  for (const _VELGUID& id : kRows) EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 0u) << "ended with the tray";
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);
}

TEST_F(TrayWorker, EventsAreHandledOnTheTrayThreadAndNoneAfterTheStop) {
  CLines lines;
  const _VELGUID policyId = {0x1F0E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Ready(tray));
  const DWORD trayThread = GetWindowThreadProcessId(window, nullptr);
  SetRuntimeValue(GUID_Vigilor, 0, true, 1);
  qxPolicyTestSetPolicy(&policyId, L"changed");
  ASSERT_TRUE(qxPolicyTestFireEvent(&policyId, 7));
  // An idle service has delivered its events, but the tray thread may not have handled them yet.
  // That is why the policy id is polled for afterwards and not read at once.
  ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  ASSERT_TRUE(WaitFor([&] { return IsSameVelGuid(TrayWndTestAccess::CurrentPolicyId(tray.Window()), policyId); }))
      << "the window holds the new policy";
  std::vector<CLines::Line> handled = lines.With(L"event of " + GuidText(GUID_Vigilor));
  // Without this check the loop over the lines would pass for an event that was never handled.
  ASSERT_FALSE(handled.empty());
  for (const auto& line : handled) EXPECT_EQ(line.thread, trayThread);
  for (const auto& line : lines.With(L"policy change")) EXPECT_EQ(line.thread, trayThread);

  tray.Close();
  // Read only after Close() has returned, so deliveries made during the stop are already in the
  // number and any later one would show as a difference.
  const DWORD delivered = qxFeatureTestDeliveredCount();
  SetRuntimeValue(GUID_Vigilor, 0, true, 0);
  ASSERT_TRUE(qxPolicyTestFireEvent(&policyId, 7));
  ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
  EXPECT_EQ(qxFeatureTestDeliveredCount(), delivered) << "nobody listens any more";
}

// The suppression key follows the product state: held back while bool 204 is set and nothing was counted.
TEST_F(TrayWorker, TheAlertSuppressionKeyIsWrittenAndRemovedWithAClock) {
  constexpr wchar_t kSuppression[] = L"VOLATILE_DATA\\Suppression";
  constexpr wchar_t kDelay[] = L"VOLATILE_DATA\\Delay";
  // Both values are set before the tray exists, so the first write of the key comes from what the
  // worker finds at start and not from a change event.
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_ProductState, QX_FEATURE_RUNTIME, 204, true));
  ASSERT_TRUE(qxFeatureTestSetU32(&GUID_ProductState, QX_FEATURE_RUNTIME, 39, 0));
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return KeyExists(kSuppression); })) << "written once the worker is ready";
  EXPECT_FALSE(KeyExists(kDelay));
  // Each step starts from the state the one before it left. With 204 set, a count of 2 removes the
  // key and a count of 0 brings it back; clearing 204 then removes it although the count is still
  // 0.
  struct Step {
    const char* what;
    DWORD key;
    bool isBool;
    DWORD value;
    bool held;
  } steps[] = {
      {"an alert was counted", 39, false, 2, false},
      {"none counted again", 39, false, 0, true},
      {"no more holding back", 204, true, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SetRuntimeValue(GUID_ProductState, step.key, step.isBool, step.value);
    // Two waits in this order: first the service has to hand the event over, then the window has
    // to work through what was posted to it. Only then does the key show the result of this step.
    ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
    ASSERT_TRUE(Settled(window));
    EXPECT_EQ(KeyExists(kSuppression), step.held);
  }
  EXPECT_TRUE(KeyExists(kDelay)) << "the removal's clock";
  EXPECT_GT(traytest::Stored(L"x"), -2);  // the store still answers
}

TEST_F(TrayWorker, AClickSendsTheShowRequestWithItsReportsAndASecondPressWithinTheDoubleClickTimeAddsNothing) {
  // Started before the tray and, as the earlier local, destroyed after it, so the channel has a
  // listener for as long as the tray can send.
  MainUiServer server;
  ASSERT_EQ(server.Start(), S_OK);
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Ready(tray));
  Press(window, WM_LBUTTONDOWN);
  ASSERT_TRUE(server.WaitForRequests(1));
  MainUiServer::ShowRequest request = server.Requests()[0];
  EXPECT_EQ(request.launchType, static_cast<uint32_t>(qx::kTypeUInt32));
  // Code 2 belongs to the click on the icon; the posted WM_SHOW_MAIN_UI further down sends code 1.
  EXPECT_EQ(request.launchCode, 2u);
  EXPECT_TRUE(WaitFor([] { return LaunchReports() == 2; })) << "the launch and the icon it was launched from";
  // The second press only ends the double-click time; the third launches again.
  for (UINT other : {UINT{WM_LBUTTONUP}, UINT{WM_LBUTTONDBLCLK}, UINT{NIN_KEYSELECT}, UINT{WM_LBUTTONDOWN}})
    Press(window, other);
  ASSERT_TRUE(Settled(window));
  // A request too many could still be on its way once the window has settled, so the counts are
  // watched for 300 ms instead of being read once.
  EXPECT_TRUE(HoldsFor([&] { return server.RequestCount() == 1 && LaunchReports() == 2; }, 300));
  Press(window, WM_LBUTTONDOWN);
  EXPECT_TRUE(server.WaitForRequests(2));
  EXPECT_TRUE(WaitFor([] { return LaunchReports() == 4; }));

  // Over the tray's own connection the request names its target.
  ASSERT_EQ(TrayWndTestAccess::ConnectCompanion(tray.Window(), suite::SessionName(kMainUiChannelFormat).c_str()), S_OK);
  ASSERT_TRUE(Settled(window));
  PostMessageW(window, WM_SHOW_MAIN_UI, 0, 0);
  ASSERT_TRUE(server.WaitForRequests(3));
  request = server.Requests()[2];
  EXPECT_EQ(request.launchCode, 1u);
  EXPECT_TRUE(request.hasTarget && IsSameVelGuid(request.target, CLSID_MainUI));
  EXPECT_TRUE(request.hasSubTarget && IsSameVelGuid(request.subTarget, SUBTARGET_MainUI));
}

// Services that come after the tray: it is ready once they are, at its own pace or, with force-load on, as soon as
// a click asks for it.
TEST_F(TrayWorker, ServicesDownAtStartAreWaitedForWithAndWithoutForceLoad) {
  struct Case {
    const char* what;
    bool forceLoad;
  } cases[] = {{"force-load off: the worker's own checks find them", false},
               {"force-load on: a click asks for them", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the request log, the switch and the hook of the case before. Otherwise the check for
    // no requests could see another case's entries.
    qxForceLoadTestReset();
    qxForceLoadTestSetOn(c.forceLoad);
    if (c.forceLoad) qxForceLoadTestSetRequestHook(&AddProbe, nullptr);
    // Succeeds in the second case too, because the first one added the probe again before it
    // ended.
    ASSERT_TRUE(qxFeatureTestRemoveComponent(&GUID_ServiceProbe));
    MainUiServer server;
    ASSERT_EQ(server.Start(), S_OK);
    CTray tray;
    HWND window = tray.Start();
    ASSERT_NE(window, nullptr);
    // With a poll of 100 the worker makes several checks in these 500 ms and must find nothing in
    // any of them.
    EXPECT_TRUE(HoldsFor([&] { return !tray.Window().IsWorkerReady(); }, 500)) << "no services yet";
    if (c.forceLoad) {
      // Nothing in this branch adds the probe directly. The click leads to a force-load request,
      // the hook adds the probe on it, the worker becomes ready, and only then does the launch go
      // out.
      Press(window, WM_LBUTTONDOWN);
      ASSERT_TRUE(server.WaitForRequests(1)) << "the click waits for readiness, then launches";
      const std::vector<qxForceLoadLogRecord> requests = ForceLoadRequests();
      ASSERT_FALSE(requests.empty());
      for (const auto& r : requests) EXPECT_STREQ(r.name, L"tray_tests.exe");
    } else {
      ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1));
      EXPECT_TRUE(ForceLoadRequests().empty());
    }
    EXPECT_TRUE(Ready(tray));
    EXPECT_EQ(qxFeatureTestSubscriberCount(&GUID_MainComponent), 1u);
    EXPECT_EQ(ErrorReports(0xBC005555), 0u);
  }
}

// A second readiness wait while the worker waits after its force-load request must not cut that wait short: the
// tray would go without components for the session.
TEST_F(TrayWorker, ASecondReadinessWaitDuringTheForceLoadWaitLeavesItRunning) {
  // No hook is set here, so the requests bring nothing and the worker stays in its wait until the
  // test adds the probe itself.
  qxForceLoadTestSetOn(TRUE);
  ASSERT_TRUE(qxFeatureTestRemoveComponent(&GUID_ServiceProbe));
  MainUiServer server;
  ASSERT_EQ(server.Start(), S_OK);
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  Press(window, WM_LBUTTONDOWN);
  ASSERT_TRUE(WaitFor([] { return !ForceLoadRequests().empty(); }));
  ASSERT_TRUE(WaitFor([] { return ForceLoadRequests().size() >= 2; })) << "the click's and the worker's";
  // The main component asks for its window: another readiness wait, while the first still waits.
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 9, false));
  DWORD key = 9;
  ASSERT_TRUE(qxFeatureTestFireChange(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, &key, 1));
  // Leaves the second wait time to do its harm while the probe is still missing. The probe is
  // added only afterwards, so a worker whose wait was cut short would not find it and Ready()
  // would fail.
  EXPECT_TRUE(HoldsFor([&] { return !tray.Window().IsWorkerReady(); }, 300));
  ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1));
  EXPECT_TRUE(Ready(tray)) << "the force-load wait went on";
  EXPECT_TRUE(server.WaitForRequests(1));
}

// A worker that gave up ends every later readiness wait at once, with the not-ready report.
TEST_F(TrayWorker, AClickAfterTheWorkerGaveUpLaunchesNothingAndDoesNotWait) {
  // The worker gives up after 200, about four checks 50 apart, while a readiness wait may last
  // 60000. A click that really waited would therefore run far past the 2000 ms allowed below.
  Schedule schedule;
  schedule.serviceWait = 200;
  schedule.servicePoll = 50;
  schedule.readyWait = 60000;
  TrayWndTestAccess::SetWorkerSchedule(schedule);
  ASSERT_TRUE(qxFeatureTestRemoveComponent(&GUID_ServiceProbe));
  MainUiServer server;
  ASSERT_EQ(server.Start(), S_OK);
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  // The click must come after the worker has given up; an earlier one would test a wait that
  // begins while the worker still runs.
  ASSERT_TRUE(WaitFor([&] { return !TrayWndTestAccess::WorkerRunning(tray.Window()); }));
  const ULONGLONG start = GetTickCount64();
  Press(window, WM_LBUTTONDOWN);
  ASSERT_TRUE(WaitFor([] { return ErrorReports(0xBC006666) == 1; }));
  EXPECT_LT(GetTickCount64() - start, 2000u);
  ASSERT_TRUE(Settled(window));
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(ErrorReports(0xBC005555), 0u) << "a time-out is no start failure";
}

// Services that never come, with force-load on and a click waiting for readiness: the stop still ends at once.
TEST_F(TrayWorker, AFeatureServiceThatNeverAnswersLetsShutdownReturnWithinASecond) {
  qxForceLoadTestSetOn(TRUE);
  ASSERT_TRUE(qxFeatureTestRemoveComponent(&GUID_ServiceProbe));
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  Press(window, WM_LBUTTONDOWN);
  // Two requests show that the click and the worker have both asked and are waiting. A stop before
  // that could end quickly without having any wait to break off.
  ASSERT_TRUE(WaitFor([] { return ForceLoadRequests().size() >= 2; }));
  const ULONGLONG start = GetTickCount64();
  tray.Close();
  // The schedule allows waits of 20000 and more, so an end within 1000 ms shows that the stop
  // interrupts them and does not sit them out.
  EXPECT_LT(GetTickCount64() - start, 1000u);
  EXPECT_EQ(ErrorReports(0xBC006666), 0u) << "a stop is no failure of readiness";
}

TEST_F(TrayWorker, TheCommunityWatchRefreshAppliesOnlyAWholeRefresh) {
  constexpr wchar_t kPath[] = L"Dynamic\\Corvenna\\InstallOptions";
  auto store = [&](const wchar_t* name, uint32_t value) {
    suite::Ref<ISettingsManager> manager = traytest::Settings();
    suite::Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(kPath, key.Out()), VELRESULT_OK);
    ASSERT_EQ(key->SetDword(name, value), VELRESULT_OK);
    ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
  };
  // Asks only whether the value is still there, whatever its number: a flag of 0 that was not
  // removed counts as left.
  auto refreshLeft = [&] {
    suite::Ref<ISettingsManager> manager = traytest::Settings();
    suite::Ref<ISettingsKey> key;
    uint32_t value = 0;
    return VelSucceeded(manager->GetKey(kPath, key.Out())) && VelSucceeded(key->GetDword(L"RefreshRPV", &value));
  };
  struct Case {
    const char* what;
    uint32_t refresh;
    bool applyFails;
    bool left;
    // Counts attempts, not successes: the refused apply is expected to show up as 1 as well.
    uint32_t applies;
  } cases[] = {
      {"nothing to refresh: the flag goes, the policy stays", 0, false, false, 0},
      {"the consent version alone is applied", 1, false, false, 1},
      {"a refused apply keeps the flag", 1, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    suite.UseFreshStore();
    qxPolicyTestReset();
    qxPolicyTestApplyClear();
    store(L"RefreshRPV", c.refresh);
    store(L"RPVConsentVersion", 7);
    if (c.applyFails) qxPolicyTestSetFailure(QX_POLICY_OP_APPLY_POLICY, 0x80004005);
    CTray tray;
    ASSERT_NE(tray.Start(), nullptr);
    ASSERT_TRUE(Ready(tray));
    // Read without a further wait, so the refresh has to be finished by the time the worker
    // reports itself ready.
    EXPECT_EQ(refreshLeft(), c.left);
    EXPECT_EQ(qxPolicyTestApplyCount(), c.applies);
    if (c.applies && !c.applyFails) {
      // Key 61 carries the consent version, the 7 stored above. Key 10 must be absent, not false:
      // GetBool() has to fail, since a value made up for it would change a setting that nobody
      // stored.
      auto values = suite::Ref<qx::IKeyValueCollection>::Attach(qxPolicyTestGetFeatureValues(&GUID_MainComponent));
      uint32_t version = 0;
      ASSERT_TRUE(values && values->GetUInt32(61, &version));
      EXPECT_EQ(version, 7u);
      bool unused = false;
      EXPECT_FALSE(values->GetBool(10, &unused)) << "no submissions value was read";
    }
    qxPolicyTestSetFailure(QX_POLICY_OP_APPLY_POLICY, 0);
  }
}

// What any process may post, and what the components may send, that the window must not act on.
TEST_F(TrayWorker, ForeignPackagesUnknownComponentsMissingKeysAndOutOfRangeValuesChangeNothing) {
  CLines lines;
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Ready(tray));
  // The status from SetUp has to arrive first. Otherwise the 0 expected at the end could be a
  // value never set instead of one that was kept.
  ASSERT_TRUE(WaitFor([&] { return TrayWndTestAccess::HealthState(tray.Window()) == 0; }));
  const size_t inFlight = TrayWndTestAccess::PackagesInFlight(tray.Window());
  // A package lParam the window did not put in flight.
  for (UINT message : {WM_TRAY_FEATURE_EVENT, WM_TRAY_POLICY_CHANGED}) {
    // A real collection of the right type, so its contents cannot give it away; the window has to
    // know it by not having sent it. It stays alive until the window has settled, which covers the
    // whole handling of the message.
    suite::Ref<qx::IKeyValueCollection> lookalike = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(lookalike.Get()));
    ASSERT_TRUE(Settled(window));
  }
  EXPECT_EQ(lines.With(L"carries no package of this window").size(), 2u);
  EXPECT_EQ(TrayWndTestAccess::PackagesInFlight(tray.Window()), inFlight);

  const _VELGUID unknown = {0x0D1C2B3A, 0x4958, 0x4767, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF9}};
  auto empty = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // Four kinds of bad input in a row: an event id that no row knows, an event without a
  // collection, a collection without the expected keys, and a status outside the range, announced
  // by a change that names no key.
  ASSERT_TRUE(qxFeatureTestFireEvent(&GUID_MainComponent, &unknown, empty.Get(), nullptr));
  ASSERT_TRUE(qxFeatureTestFireEvent(&GUID_MainComponent, &GUID_MainComponent, nullptr, nullptr));
  ASSERT_TRUE(qxFeatureTestFireEvent(&GUID_InboxMode, &GUID_InboxMode, empty.Get(), nullptr));
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 9));
  ASSERT_TRUE(qxFeatureTestFireChange(&GUID_MainComponent, QX_FEATURE_RUNTIME, nullptr, 0));
  ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
  ASSERT_TRUE(Settled(window));
  EXPECT_FALSE(lines.With(L"nothing to do for an event of " + GuidText(unknown)).empty());
  EXPECT_FALSE(lines.With(L"tells status 9, which is none").empty());
  EXPECT_EQ(TrayWndTestAccess::HealthState(tray.Window()), 0u) << "the status the icon shows stays";
}

}  // namespace
