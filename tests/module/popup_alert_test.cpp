// Popup alerts over the real stand-ins: what each kind tells the alert component, the suppression rule and the
// taskbar wait, the fix action's policy change with its report and follow-up alert, and the updater link.
#include "AlertInside.h"

#include <qxLib/qxFailure.h>
#include <qxReport/qxReport.h>
#include <qxSet/qxSettings.h>

#include <gtest/gtest.h>

namespace {

using namespace alerttest;

// Expected call scripts, in the order the alert component received the calls. The two kinds differ
// in the middle: the alert with a fix button has opt5, opt8 and action3 where the plain one has
// opt7. A shown alert adds " show" at the end.
constexpr wchar_t kFixAlert[] = L"opt500=1 opt4=1 opt0=1 text opt5=1 opt8=1 action3 timeout20000";
constexpr wchar_t kPlainAlert[] = L"opt500=1 opt4=1 opt0=1 text opt7=1 timeout20000";

// One alert kind under one state of the features. `text` may be null to leave the text unchecked,
// while `button` is compared in each case, with L"" for no button.
struct KindCase {
  const char* name;
  uint32_t id;
  bool show;
  const _VELGUID* off;      // a feature whose "on" bool is false, or none
  bool unreadable;          // the firewall's values cannot be read
  HRESULT result;
  std::wstring script;      // empty: the alert is released untouched
  const wchar_t* text;
  const wchar_t* button;
};

class PopupAlertKinds : public ::testing::TestWithParam<KindCase> {};

// Sets the feature state, asks for one popup and compares what the component logged for it.
TEST_P(PopupAlertKinds, TellTheComponentTheirOptionsTextButtonAndTimeInOrder) {
  const KindCase& c = GetParam();
  CAlertSuite suite;
  if (c.off) {
    ASSERT_TRUE(qxFeatureTestSetBool(c.off, QX_FEATURE_CONFIGURATION, 0, false));
  }
  if (c.unreadable) {
    ASSERT_TRUE(qxFeatureTestSetFlags(&GUID_Firewall, QX_FEATURE_FLAG_UNREADABLE));
  }
  // Position in the alert log before the call, so that only alerts made by this call are looked
  // at.
  DWORD mark = qxAlertTestLogCount();
  EXPECT_EQ(ShowPopup(c.id, c.show), c.result);
  std::vector<uint32_t> alerts = AlertsSince(mark);
  // One alert is expected even where ShowPopup fails: the alert object is made before the id is
  // judged, and for an unknown id it is released without a call on it.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(ScriptOf(alerts[0]), c.script);
  if (c.text) {
    EXPECT_EQ(TextOf(alerts[0]), c.text);
  }
  EXPECT_EQ(ButtonOf(alerts[0]), c.button);
  // Showing completes after ShowPopup has returned, so the state is polled. Rows that fail or do
  // not show have nothing to wait for.
  if (c.show && SUCCEEDED(c.result)) {
    EXPECT_TRUE(WaitFor([&] { return IsShown(alerts[0]); }));
  }
}

// The fix button depends on the features: with id 177 and all three on the plain script is
// expected, while a feature that cannot be read counts as one to fix. Id 181 has a button with
// nothing switched off, since it leads to the updater. Id 172 lies between the valid 171 and 173,
// so the ids must be looked up and not checked as a range. The row names become test names and may
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, PopupAlertKinds,
    ::testing::Values(
        KindCase{"VigilorOff", 173, true, &GUID_Vigilor, false, S_OK, std::wstring(kFixAlert) + L" show",
                 L"Real-time file protection is off.", L"Fix now"},
        KindCase{"AllThreeOn", 177, true, nullptr, false, S_OK, std::wstring(kPlainAlert) + L" show",
                 L"Some of your protection is off.", L""},
        KindCase{"OneUnreadable", 177, true, nullptr, true, S_OK, std::wstring(kFixAlert) + L" show",
                 L"Some of your protection is off.", L"Fix now"},
        KindCase{"FirewallOffNotShown", 176, false, &GUID_Firewall, false, S_OK, kFixAlert, L"Your firewall is off.",
                 L"Fix now"},
        KindCase{"AlertFeatureOn", 171, true, nullptr, false, S_OK, std::wstring(kPlainAlert) + L" show",
                 L"Part of your protection is off. Switch it on to stay protected.", L""},
        KindCase{"UpdaterLink", 181, true, nullptr, false, S_OK, std::wstring(kFixAlert) + L" show",
                 L"A newer version of Veltorin Ostra is ready to install.", L"Fix now"},
        KindCase{"UpdaterLinkNotShown", 183, false, nullptr, false, S_OK, L"", nullptr, L""},
        KindCase{"OutsideTheTable", 172, true, nullptr, false, E_UNEXPECTED, L"", nullptr, L""},
        KindCase{"FarOutside", 0xFFFFFFFF, true, nullptr, false, E_UNEXPECTED, L"", nullptr, L""}),
    [](const auto& info) { return std::string(info.param.name); });

// The feature is off, which in the VigilorOff row gives the script with the fix action. With this
// language file the same id must fall back to the plain script, keeping its timeout so that the
// alert still goes away by itself.
TEST(PopupAlert, WithoutItsButtonTextShowsWithoutActionAndStillTimesOut) {
  CAlertSuite suite(L"OstraTray_no971.LOC");
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_Vigilor, QX_FEATURE_CONFIGURATION, 0, false));
  DWORD mark = qxAlertTestLogCount();
  EXPECT_EQ(ShowPopup(173, true), S_OK);
  std::vector<uint32_t> alerts = AlertsSince(mark);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(ScriptOf(alerts[0]), std::wstring(kPlainAlert) + L" show");
}

// --- suppression ---------------------------------------------------------------------------------------------------

DWORD g_now = 0;
// The clock hook takes a plain function pointer, which cannot carry state, so the time comes from
// a global.
DWORD FakeNow() { return g_now; }

// `clock` is the stored stamp and is used only with `hasDelay`; `now` is what the replaced tick
// counter returns. Both are 32-bit milliseconds.
struct SuppressionCase {
  const char* name;
  bool suppressionKey;
  bool hasDelay;
  DWORD clock;
  DWORD now;
  HRESULT result;
  bool delayLeft;  // "VOLATILE_DATA\Delay" is there afterwards
};

class PopupAlertSuppression : public ::testing::TestWithParam<SuppressionCase> {
 protected:
  // The replaced clock would otherwise stay in force for later tests, whose alerts would then be
  // judged by a frozen time.
  void TearDown() override { PopupAlertingTestAccess::SetTickCount(nullptr); }
};

TEST_P(PopupAlertSuppression, HoldsAlertsBackWhileTheKeyExistsOrTheStampIsFresh) {
  const SuppressionCase& c = GetParam();
  CAlertSuite suite;
  suite::Ref<ISettingsManager> settings = traytest::Settings();
  ASSERT_TRUE(settings);
  suite::Ref<ISettingsKey> key;
  if (c.suppressionKey) {
    ASSERT_EQ(settings->CreateKey(L"VOLATILE_DATA\\Suppression", key.Out()), VELRESULT_OK);
  }
  if (c.hasDelay) {
    ASSERT_EQ(settings->CreateKey(L"VOLATILE_DATA\\Delay", key.Out()), VELRESULT_OK);
    ASSERT_EQ(key->SetDword(L"clock", c.clock), VELRESULT_OK);
    // Stores the stamp, so that the module finds it when it opens the key itself.
    ASSERT_EQ(settings->SaveKey(key.Get()), VELRESULT_OK);
  }
  // Lets go of the key before the module runs, since a stale stamp makes the module remove it.
  key.Reset();
  g_now = c.now;
  PopupAlertingTestAccess::SetTickCount(&FakeNow);
  DWORD mark = qxAlertTestLogCount();
  EXPECT_EQ(ShowPopup(176, true), c.result);
  EXPECT_EQ(AlertsSince(mark).size(), SUCCEEDED(c.result) ? 1u : 0u) << "a suppressed alert is never made";
  // Tells the outcomes apart further: a fresh stamp stays in place, a stale one is removed.
  EXPECT_EQ(VelSucceeded(settings->GetKey(L"VOLATILE_DATA\\Delay", key.Out())), c.delayLeft);
}

// The age is the unsigned difference of the ticks, and up to 5000 ms counts as fresh: 100000 -
// 95000 = 5000 holds the alert back, 5001 lets it through. Across a counter wrap 0x100 -
// 0xFFFFFF00 gives 0x200, or 512 ms, which is fresh. A stamp ahead of the clock, 100000 - 200000,
// becomes 4294867296 and is stale. With no Delay key at all the alert is shown and the key is
// there afterwards; the suppression row ends earlier and leaves none.
INSTANTIATE_TEST_SUITE_P(
    Table, PopupAlertSuppression,
    ::testing::Values(SuppressionCase{"SuppressionKey", true, false, 0, 100000, E_ABORT, false},
                      SuppressionCase{"AtTheLimit", false, true, 95000, 100000, E_ABORT, true},
                      SuppressionCase{"JustPast", false, true, 94999, 100000, S_OK, false},
                      SuppressionCase{"CounterWrapped", false, true, 0xFFFFFF00, 0x100, E_ABORT, true},
                      SuppressionCase{"StampFromBeforeARestart", false, true, 200000, 100000, S_OK, false},
                      SuppressionCase{"NoDelayKey", false, false, 0, 100000, S_OK, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the taskbar ---------------------------------------------------------------------------------------------------

HWND NoTaskbar() {
  // Leaves a last error as a failed window search does, for a caller that reads it.
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return nullptr;
}

class PopupAlertTaskbar : public ::testing::Test {
 protected:
  // The finder and the wait times are shared by the whole process, so they are put back after each
  // test; otherwise later popups would find no taskbar.
  void TearDown() override {
    PopupAlertingTestAccess::SetTaskbarFinder(nullptr);
    PopupAlertingTestAccess::SetTaskbarWait(500, 60000);
  }
};

TEST_F(PopupAlertTaskbar, TheWaitForAMissingTaskbarEndsWithAbort) {
  CAlertSuite suite;
  PopupAlertingTestAccess::SetTaskbarFinder(&NoTaskbar);
  // The second value is the whole wait in milliseconds, shortened here so that the test can sit it
  // out.
  PopupAlertingTestAccess::SetTaskbarWait(20, 300);
  DWORD mark = qxAlertTestLogCount();
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(ShowPopup(173, true), E_ABORT);
  ULONGLONG took = GetTickCount64() - start;
  // The lower bound shows that the full 300 ms were waited. The upper one leaves room for a slow
  // machine, yet stays far below the usual 60000.
  EXPECT_GE(took, 300u);
  EXPECT_LT(took, 5000u);
  // The taskbar wait comes before the alert is made, so giving up leaves no alert object behind.
  EXPECT_TRUE(AlertsSince(mark).empty());
}

// A timeout and a suppression both end in E_ABORT, so only the time tells them apart: with a limit
// of 60000 ms, an answer within 5000 must come from the suppression key.
TEST_F(PopupAlertTaskbar, SuppressionEndsTheWaitAtOnce) {
  CAlertSuite suite;
  suite::Ref<ISettingsKey> key;
  ASSERT_EQ(traytest::Settings()->CreateKey(L"VOLATILE_DATA\\Suppression", key.Out()), VELRESULT_OK);
  PopupAlertingTestAccess::SetTaskbarFinder(&NoTaskbar);
  PopupAlertingTestAccess::SetTaskbarWait(20, 60000);
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(ShowPopup(173, true), E_ABORT);
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

// --- the fix -------------------------------------------------------------------------------------------------------

std::vector<uint32_t> ReportCodes(uint32_t eventId) {
  // Codes of the reports for one event, in the order they were sent. The fix tests expect 1 after
  // a successful change and 2 after a failed one.
  std::vector<uint32_t> codes;
  for (const auto& r : traytest::Reports())
    if (r.eventId == eventId) codes.push_back(r.code);
  return codes;
}

bool PolicyHasOn(const _VELGUID& component) {
  // The returned pointer is written straight into the Ref without a further AddRef, so the Ref
  // takes over that reference and releases it at the end.
  suite::Ref<qx::IKeyValueCollection> values;
  *static_cast<qx::IKeyValueCollection**>(values.Out()) = qxPolicyTestGetFeatureValues(&component);
  bool on = false;
  // False when the policy has no values for the component, when value 0 is absent, and when it is
  // off; callers cannot tell these apart.
  return values && values->GetBool(0, &on) && on;
}

// Only one of the three features behind id 177 is off, yet pressing the button must write all
// three in a single policy. The checks follow Press without waiting, so policy, report and
// follow-up alert must be finished when it returns.
TEST(PopupAlertFix, SwitchesTheFeaturesOnInOnePolicyThenReportsAndShowsTheFollowUp) {
  CAlertSuite suite;
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_Vigilor, QX_FEATURE_CONFIGURATION, 0, false));
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(177, true), S_OK);
  ASSERT_EQ(AlertsSince(mark).size(), 1u);
  uint32_t alert = AlertsSince(mark)[0];
  ASSERT_EQ(Press(alert), S_OK);
  // One apply for the three features together, not one for each.
  ASSERT_EQ(qxPolicyTestApplyCount(), 1u);
  for (const _VELGUID* feature : {&GUID_AlertFeature, &GUID_Vigilor, &GUID_Firewall})
    EXPECT_TRUE(PolicyHasOn(*feature)) << "every listed feature goes into the policy, also those already on";
  EXPECT_EQ(ReportCodes(5038), std::vector<uint32_t>{1});
  // The same mark is used again, so the list now holds the original alert at index 0 and the
  // follow-up at 1.
  std::vector<uint32_t> alerts = AlertsSince(mark);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(ScriptOf(alerts[1]), L"opt4=1 opt7=1 timeout15000 text show");
  EXPECT_EQ(TextOf(alerts[1]), L"Your protection is on again.");
  // The first alert closes because its callback accepted the press, not by timeout or dismissal.
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_ACTION);
}

struct FixFailureCase {
  const char* name;
  uint32_t operation;
  bool alertClosed;  // the callback answered true
};

class PopupAlertFixFailures : public ::testing::TestWithParam<FixFailureCase> {};

// Lets one step of the policy change fail and expects the failure to be reported and no success
// message to appear, wherever in the sequence it happened.
TEST_P(PopupAlertFixFailures, ReportActionFailedAndShowNoFollowUp) {
  const FixFailureCase& c = GetParam();
  CAlertSuite suite;
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_Firewall, QX_FEATURE_CONFIGURATION, 0, false));
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(177, true), S_OK);
  uint32_t alert = AlertsSince(mark).at(0);
  // Set after the alert is shown, so that the failure meets the fix alone, and lifted again right
  // after the press.
  qxPolicyTestSetFailure(c.operation, static_cast<uint32_t>(E_ACCESSDENIED));
  // The press itself succeeds even though the fix fails; the failure is visible only in the report
  // and in whether the alert closes.
  ASSERT_EQ(Press(alert), S_OK);
  qxPolicyTestSetFailure(c.operation, 0);
  EXPECT_EQ(ReportCodes(5038), std::vector<uint32_t>{2}) << "never \"action taken\" for a change that failed";
  EXPECT_EQ(AlertsSince(mark).size(), 1u) << "no follow-up alert";
  EXPECT_EQ(InfoOf(alert)->closed, c.alertClosed ? QX_ALERT_CLOSED_ACTION : QX_ALERT_CLOSED_NOT);
  EXPECT_FALSE(PolicyHasOn(GUID_Firewall));
}

// Whether the alert closes depends on the step. After a failure to open or apply the policy it
// stays open, while a failure to set the values closes it, though the report still says failed.
INSTANTIATE_TEST_SUITE_P(Table, PopupAlertFixFailures,
                         ::testing::Values(FixFailureCase{"OpenPolicy", QX_POLICY_OP_OPEN_POLICY, false},
                                           FixFailureCase{"SetValues", QX_POLICY_OP_SET_VALUES, true},
                                           FixFailureCase{"ApplyPolicy", QX_POLICY_OP_APPLY_POLICY, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dismissing an alert that has a fix button must neither apply a policy nor send the report, not
// even the one for a failed action.
TEST(PopupAlertFix, ADismissalChangesNothing) {
  CAlertSuite suite;
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_Vigilor, QX_FEATURE_CONFIGURATION, 0, false));
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(173, true), S_OK);
  ASSERT_EQ(Dismiss(AlertsSince(mark).at(0)), S_OK);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
  EXPECT_TRUE(ReportCodes(5038).empty());
}

// --- the updater link ----------------------------------------------------------------------------------------------

std::vector<uint32_t> UpdaterPages() {
  // Pages of other components are left out, so an empty result means that the updater was not
  // opened, whatever else was.
  std::vector<uint32_t> pages;
  for (const auto& page : ShownPages())
    if (IsSameVelGuid(page.component, GUID_UpdaterComponent)) pages.push_back(page.page);
  return pages;
}

TEST(UpdaterLink, TheButtonOpensTheUpdatersPageAndADismissalOpensNothing) {
  CAlertSuite suite;
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(183, true), S_OK);
  ASSERT_EQ(Dismiss(AlertsSince(mark).at(0)), S_OK);
  EXPECT_TRUE(UpdaterPages().empty()) << "only the button starts the updater";
  ASSERT_EQ(ShowPopup(181, true), S_OK);
  // Index 1, because the mark was taken before both popups and the dismissed alert still counts as
  // the first.
  ASSERT_EQ(Press(AlertsSince(mark).at(1)), S_OK);
  EXPECT_EQ(UpdaterPages(), std::vector<uint32_t>{0});
}

TEST(UpdaterLink, APageThatCannotShowExplainsInTheSuitesMessageBox) {
  CAlertSuite suite;
  // Makes page 0 unavailable, the same page the button opens in the test above.
  ASSERT_TRUE(qxFeatureTestSetPage(&GUID_UpdaterComponent, 0, FALSE));
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(181, true), S_OK);
  uint32_t alert = AlertsSince(mark).at(0);
  ASSERT_EQ(Press(alert), S_OK);
  ASSERT_EQ(qxMsgBoxTestLogCount(), 1u);
  qxMsgBoxLogRecord box;
  ASSERT_TRUE(qxMsgBoxTestLogGet(0, &box));
  EXPECT_STREQ(box.text, L"The updater cannot be started right now.");
  EXPECT_STREQ(box.secondText, L"Please try again later.");
  EXPECT_TRUE(UpdaterPages().empty());
  // Left open, unlike after a successful action, so the button remains there for another try.
  EXPECT_EQ(InfoOf(alert)->closed, QX_ALERT_CLOSED_NOT) << "the callback answered false";
}

TEST(UpdaterLink, AFailedStartOfThePageIsReported) {
  CAlertSuite suite;
  // Reports of earlier tests would otherwise be searched as well.
  qxTestErrorReportClear();
  ASSERT_TRUE(qxFeatureTestSetFailure(&GUID_UpdaterComponent, QX_FEATURE_OP_SHOW, VELRESULT_FAIL));
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(ShowPopup(181, true), S_OK);
  ASSERT_EQ(Press(AlertsSince(mark).at(0)), S_OK);
  bool reported = false;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord r;
    // The id alone is not enough: the report must carry a failing result. If several have this id,
    // the last one decides.
    if (qxTestErrorReportGet(i, &r) && r.reportId == 0xBC00AAAA) reported = FAILED(r.hr);
  }
  EXPECT_TRUE(reported);
}

// --- what stays behind ---------------------------------------------------------------------------------------------

TEST(PopupAlert, NothingOfTheModuleOutlivesItsAlerts) {
  // Taken before the suite object exists, as the level to which the count must return exactly.
  uint32_t before = ostra::GetLiveObjectCount();
  {
    CAlertSuite suite;
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_Vigilor, QX_FEATURE_CONFIGURATION, 0, false));
    ASSERT_EQ(ShowPopup(173, true), S_OK);
    ASSERT_EQ(ShowPopup(181, true), S_OK);
    // Each alert on screen keeps its callback object alive, and with it the module's object count.
    EXPECT_GT(ostra::GetLiveObjectCount(), before) << "the shown alerts hold their callbacks";
    // Both alerts must be closed before the inner block ends, since closing is what lets their
    // callbacks go. The count is read only after the suite object has been destroyed too.
    EXPECT_GE(qxAlertTestCloseAll(10000), 2u);
  }
  EXPECT_EQ(ostra::GetLiveObjectCount(), before);
  EXPECT_EQ(qxAlertTestShownCount(), 0u);
}

}  // namespace
