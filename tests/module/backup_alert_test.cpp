// The backup and low online-backup-space alerts: whether each is due, the alert its thread shows, the page its
// button opens with its arguments, and the tray window starting them on the backup component's change events.
#include "AlertInside.h"

#include <BackupNotify.h>
#include <LowOLBUNotify.h>
#include <qxFeature/qxFeature.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

namespace {

using namespace alerttest;

// Runs the two alert threads against a scripted feature library and reads back what they showed
// from the alert library's log. The fixture makes the backup alert due first, so that a test
// changes just the values it is about. The usual course is to take the log's count as a mark,
// start the thread, wait for its end and look at the alerts past the mark; pressing an alert's
// button then gives a page to compare. The last test leaves the same work to a whole tray, whose
// worker makes the alerts itself and starts them again on change events.
class BackupAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, name] : {std::pair{&GUID_MainComponent, L"Main"}, std::pair{&GUID_BackupComponent, L"Backup"},
                            std::pair{&GUID_ProductState, L"Product state"}})
      ASSERT_TRUE(qxFeatureTestAddComponent(id, name, 1));
    // Due: product-state bools 0 and 1, status 2, space not low, backup on.
    SetRuntimeBool(GUID_ProductState, 0, true);
    SetRuntimeBool(GUID_ProductState, 1, true);
    ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_BackupComponent, 2));
    SetConfigBool(GUID_BackupComponent, 0, true);
    qxFeatureTestLogClear();
  }

  // Hands out the alert initialised but not started, so a test can still change the component
  // values between this call and Start. The checks are EXPECT because gtest's ASSERT macros return
  // without a value and cannot be used in a function that returns one.
  CVelPtr<CBackupNotifyThread> NewBackupAlert() {
    CVelPtr<CBackupNotifyThread> alert;
    IComponentHost* instance = GetQxLibInstance();
    EXPECT_EQ(ostra::CreateInternalObject(alert.Receive(), instance, instance), VELRESULT_OK);
    EXPECT_EQ(alert->Init(features), S_OK);
    return alert;
  }
  // This alert takes no Init: its backup component is looked up straight into the slot that
  // Backup() gives. The lookup is over when this returns, so a failure scripted afterwards can
  // only hit later reads.
  CVelPtr<CLowOLBUNotify> NewLowSpaceAlert() {
    CVelPtr<CLowOLBUNotify> alert;
    IComponentHost* instance = GetQxLibInstance();
    EXPECT_EQ(ostra::CreateInternalObject(alert.Receive(), instance, instance), VELRESULT_OK);
    EXPECT_EQ(features.GetFeature(GUID_BackupComponent, alert->Backup()), S_OK);
    return alert;
  }
  // The one alert a started thread showed.
  template <class Thread>
  uint32_t AlertOf(Thread& thread, DWORD mark) {
    // The log is read only after the thread has ended; read earlier, it could lack the alert. Zero
    // is returned for no alert and for several alike.
    EXPECT_TRUE(thread.TryWaitForEnd(10000));
    std::vector<uint32_t> alerts = AlertsSince(mark);
    return alerts.size() == 1 ? alerts[0] : 0;
  }

  // Declared before the feature manager, so it is constructed first and destroyed last.
  CAlertSuite suite;
  CFeatureManager features;
};

// One row of the table: the three values after the name are set on the backup component, the rest
// is what the alert and its page must then show.
struct BackupCase {
  const char* name;
  bool pending;          // backup runtime bool 1
  uint32_t detail;       // status value 0
  // Both pending rows set this to 1, so it does not choose the page by itself: detail 5 leads to
  // the main component's page 2, detail 2 to the backup's page 3.
  uint64_t mainPending;  // runtime u64 8
  const wchar_t* text;
  const wchar_t* button;
  const _VELGUID* opens;
  uint32_t page;
  // Whether the page must get argument 2, the /catid string; rows with false require it to be
  // absent.
  bool catId;
};

class BackupAlertCases : public BackupAlerts, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupAlertCases, ShowTheirTextAndButtonAndOpenTheirPage) {
  const BackupCase& c = GetParam();
  SetRuntimeBool(GUID_BackupComponent, 1, c.pending);
  ASSERT_TRUE(qxFeatureTestSetStatusDetail(&GUID_BackupComponent, 0, c.detail));
  ASSERT_TRUE(qxFeatureTestSetU64(&GUID_BackupComponent, QX_FEATURE_RUNTIME, 8, c.mainPending));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_BackupComponent));
  CVelPtr<CBackupNotifyThread> thread = NewBackupAlert();
  // Taken before Start, because the new thread may log its alert before Start has even returned.
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(thread->Start(), S_OK);
  uint32_t alert = AlertOf(*thread.Get(), mark);
  ASSERT_NE(alert, 0u);
  EXPECT_EQ(thread->GetExitCode(), 1u);
  // The calls made on the alert, in order: everything is set, the button included, before showex
  // shows it.
  EXPECT_EQ(ScriptOf(alert), L"text opt4=1 timeout10000 opt5=1 action3 showex");
  EXPECT_EQ(TextOf(alert), c.text);
  EXPECT_EQ(ButtonOf(alert), c.button);
  // The thread has already ended here, so the button has to work without it. Stop comes last,
  // after the press has been answered.
  ASSERT_EQ(Press(alert), S_OK) << "stage " << InfoOf(alert)->stage << " closed " << InfoOf(alert)->closed;
  std::vector<ShownPage> pages = ShownPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(pages[0].component, *c.opens));
  EXPECT_EQ(pages[0].page, c.page);
  uint64_t value = 0;
  ASSERT_TRUE(pages[0].arguments && pages[0].arguments->GetUInt64(0, &value));
  EXPECT_EQ(value, alert) << "the alert's own value goes to the page";
  CVelPtr<qx::IStringObject> catId;
  HRESULT hr = GetCollectionObject(pages[0].arguments.Get(), 2, catId.Receive());
  // Checked in both directions, so an argument that turns up in the wrong row fails too. The text
  // below is read only if the object came, since a failed EXPECT does not end the test.
  EXPECT_EQ(SUCCEEDED(hr), c.catId);
  if (c.catId && catId) {
    EXPECT_STREQ(catId->GetText(), L"/catid {EC4A06A7-30CA-4FA7-9E8C-A2371748C248}");
  }
  EXPECT_EQ(thread->Stop(), S_OK);
}

// The lambda turns each row's name into part of the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupAlertCases,
    ::testing::Values(BackupCase{"NothingPending", false, 0, 0, L"Your files have not been backed up for a while.",
                                 L"Back up", &GUID_BackupComponent, 3, false},
                      BackupCase{"PendingForTheMainComponent", true, 5, 1,
                                 L"Some of your files are waiting to be backed up.", L"Review files",
                                 &GUID_MainComponent, 2, true},
                      BackupCase{"PendingForTheBackup", true, 2, 1, L"Some of your files are waiting to be backed up.",
                                 L"Back up now", &GUID_BackupComponent, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each cause is put back before the next is set, so every S_FALSE has a single reason:
// product-state bool 1 off, then backup bool 13 on, then status 3 where 2 is due.
TEST_F(BackupAlerts, BackupAlertIsNotStartedWhenNotDueOrWhileOneRuns) {
  CVelPtr<CBackupNotifyThread> thread = NewBackupAlert();
  SetRuntimeBool(GUID_ProductState, 1, false);
  EXPECT_EQ(thread->Start(), S_FALSE);
  SetRuntimeBool(GUID_ProductState, 1, true);
  SetRuntimeBool(GUID_BackupComponent, 13, true);
  EXPECT_EQ(thread->Start(), S_FALSE) << "low space is the other alert's";
  SetRuntimeBool(GUID_BackupComponent, 13, false);
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_BackupComponent, 3));
  EXPECT_EQ(thread->Start(), S_FALSE);
  // Mark 0 takes in the whole log, so none of the three refused starts may have left an alert.
  EXPECT_TRUE(AlertsSince(0).empty());
}

TEST_F(BackupAlerts, StopWaitsForTheAlertsThreadBeforeLettingTheComponentsGo) {
  CVelPtr<CBackupNotifyThread> thread = NewBackupAlert();
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(thread->Start(), S_OK);
  // Called straight after Start, with no wait between, so the thread may still be at work. Exit
  // code 1 and the logged alert below show that Stop let it finish instead of cutting it short.
  EXPECT_EQ(thread->Stop(), S_OK);
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(thread->GetExitCode(), 1u) << "the thread read its components to the end";
  ASSERT_EQ(AlertsSince(mark).size(), 1u);
  EXPECT_EQ(ButtonOf(AlertsSince(mark)[0]), L"Back up");
}

// One row for the low-space alert: the inputs come first, then the answer expected from Start and
// what the alert shows.
struct LowSpaceCase {
  const char* name;
  uint32_t detail;  // status value 2
  bool low13;
  bool buttonAllowed;     // backup configuration bool 7
  bool productAllows;     // product-state runtime bool 225
  bool configUnreadable;
  HRESULT start;
  const wchar_t* text;    // null: no alert
  // Empty for an alert shown without a button. It may be null only where the text is null too,
  // since the expected script reads its first character in every row with a text.
  const wchar_t* button;
};

class LowSpaceAlertCases : public BackupAlerts, public ::testing::WithParamInterface<LowSpaceCase> {};

TEST_P(LowSpaceAlertCases, AreDueByTheBackupsValuesAndCarryTheirButtonWhenAllowed) {
  const LowSpaceCase& c = GetParam();
  ASSERT_TRUE(qxFeatureTestSetStatusDetail(&GUID_BackupComponent, 2, c.detail));
  SetRuntimeBool(GUID_BackupComponent, 13, c.low13);
  SetConfigBool(GUID_BackupComponent, 7, c.buttonAllowed);
  SetRuntimeBool(GUID_ProductState, 225, c.productAllows);
  CVelPtr<CLowOLBUNotify> thread = NewLowSpaceAlert();
  // Set only once the alert holds its backup component. Start still answers S_OK, and the thread
  // then gives up on its half-prepared alert: the script ends at the timeout, without showex, and
  // the exit code is 0.
  if (c.configUnreadable) {
    ASSERT_TRUE(qxFeatureTestSetFailure(&GUID_BackupComponent, QX_FEATURE_OP_GET_CONFIGURATION, VELRESULT_FAIL));
  }
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(thread->Start(), c.start);
  // Must hold for the S_FALSE rows as well: a thread that was never started counts as ended.
  EXPECT_TRUE(thread->TryWaitForEnd(10000));
  std::vector<uint32_t> alerts = AlertsSince(mark);
  if (c.start == S_FALSE) {
    EXPECT_TRUE(alerts.empty());
    return;
  }
  ASSERT_EQ(alerts.size(), 1u);
  // AlmostFull expects "text opt4=1 timeout10000 opt5=1 action3 showex"; ButtonNotAllowed, whose
  // button is empty, loses "opt5=1 action3"; ConfigurationUnreadable, with a null text, stops
  // after "timeout10000".
  const std::wstring shown = c.text ? L"text opt4=1 timeout10000" + std::wstring(*c.button ? L" opt5=1 action3" : L"") +
                                          L" showex"
                                    : L"text opt4=1 timeout10000";
  EXPECT_EQ(ScriptOf(alerts[0]), shown);
  EXPECT_EQ(thread->GetExitCode(), c.text ? 1u : 0u);
  if (!c.text) return;
  EXPECT_EQ(TextOf(alerts[0]), c.text);
  EXPECT_EQ(ButtonOf(alerts[0]), c.button);
}

// The first two rows each miss one condition: Never has bool 13 set but detail 4, NotLow has
// detail 1 but bool 13 off. Either permission being off, the backup's or the product's, removes
// the button and still shows the alert.
INSTANTIATE_TEST_SUITE_P(
    Table, LowSpaceAlertCases,
    ::testing::Values(
        LowSpaceCase{"Never", 4, true, true, true, false, S_FALSE, nullptr, nullptr},
        LowSpaceCase{"NotLow", 1, false, true, true, false, S_FALSE, nullptr, nullptr},
        LowSpaceCase{"Low", 1, true, true, true, false, S_OK, L"Your online backup space is running low.",
                     L"Get more space"},
        LowSpaceCase{"AlmostFull", 2, true, true, true, false, S_OK, L"Your online backup space is almost full.",
                     L"Get more space"},
        LowSpaceCase{"ButtonNotAllowed", 2, true, false, true, false, S_OK,
                     L"Your online backup space is almost full.", L""},
        LowSpaceCase{"ProductHoldsTheButton", 2, true, true, false, false, S_OK,
                     L"Your online backup space is almost full.", L""},
        LowSpaceCase{"ConfigurationUnreadable", 2, true, true, true, true, S_OK, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupAlerts, LowSpaceButtonOpensTheBackupsPageTwo) {
  ASSERT_TRUE(qxFeatureTestSetStatusDetail(&GUID_BackupComponent, 2, 1));
  // The table makes the alert due through bool 13; here bool 14 does it.
  SetRuntimeBool(GUID_BackupComponent, 14, true);
  SetConfigBool(GUID_BackupComponent, 7, true);
  SetRuntimeBool(GUID_ProductState, 225, true);
  CVelPtr<CLowOLBUNotify> thread = NewLowSpaceAlert();
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(thread->Start(), S_OK);
  uint32_t alert = AlertOf(*thread.Get(), mark);
  ASSERT_EQ(Press(alert), S_OK);
  std::vector<ShownPage> pages = ShownPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(pages[0].component, GUID_BackupComponent));
  EXPECT_EQ(pages[0].page, 2u);
  uint64_t value = 0;
  uint32_t four = 0;
  ASSERT_TRUE(pages[0].arguments);
  EXPECT_TRUE(pages[0].arguments->GetUInt64(0, &value) && value == alert);
  // The variable is named for the argument's index: argument 4 must hold 7.
  EXPECT_TRUE(pages[0].arguments->GetUInt32(4, &four) && four == 7);
}

// The tray's worker makes and publishes both alerts, which look once at start-up and again on each of the backup
// component's change events.
TEST_F(BackupAlerts, TheTraysWorkerStartsTheAlertsAtStartAndOnTheBackupComponentsChangeEvents) {
  qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
  qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
  ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1));
  DWORD mark = qxAlertTestLogCount();
  traytest::CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return AlertsSince(mark).size() == 1; })) << "the start-up's look";
  EXPECT_EQ(TextOf(AlertsSince(mark)[0]), L"Your files have not been backed up for a while.");
  // The first alert can appear before the worker has subscribed, and an event fired without a
  // subscriber would be lost.
  ASSERT_TRUE(WaitFor([] { return qxFeatureTestSubscriberCount(&GUID_BackupComponent) > 0; }));
  qxAlertTestCloseAll(5000);
  // Moved past the start-up's alert, so that only one caused by an event can end the next wait.
  mark = qxAlertTestLogCount();
  const DWORD key = 1;
  // The outer wait repeats for up to ten seconds; each round fires one event and gives it 500 ms.
  // Looking at the log first keeps a late alert from drawing another event.
  ASSERT_TRUE(WaitFor([&] {
    // The start-up's thread may still be ending: its Start answers S_FALSE and the next event tries again.
    if (!AlertsSince(mark).empty()) return true;
    EXPECT_TRUE(qxFeatureTestFireChange(&GUID_BackupComponent, QX_FEATURE_RUNTIME, &key, 1));
    return WaitFor([&] { return !AlertsSince(mark).empty(); }, 500);
  }));
  EXPECT_EQ(TextOf(AlertsSince(mark)[0]), L"Your files have not been backed up for a while.");
  tray.Close();
}

}  // namespace
