// The tray menu's commands through the tray window of the module's sources, with the feature, policy, password,
// data-protection and sibling-window stand-ins underneath: each command's one request, its use counted in the
// settings store, and the protection toggles under the policy, the setting's lock and the password, each change
// carried out on a helper thread and written into the policy only once the helper has answered.
#include "TrayInside.h"

#include <CVVersion.h>
#include <SettingsTest.h>
#include <TestFiles.h>
#include <TraySnoozeHelper.h>
#include <Waits.h>
#include <cvDataPr/cvDataPr.h>
#include <cvPwd/cvPwd.h>
#include <dorvui/dorvui.h>
#include <qxFeature/qxFeature.h>
#include <qxLib/qxLib.h>
#include <qxMsgBox/qxMsgBox.h>
#include <qxPolicy/qxPolicy.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using traytest::CTray;
using traytest::WaitFor;

std::vector<qxFeatureLogRecord> FeatureCalls(uint32_t operation) {
  std::vector<qxFeatureLogRecord> calls;
  for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
    qxFeatureLogRecord r;
    if (qxFeatureTestLogGet(i, &r) && r.operation == operation) calls.push_back(r);
  }
  return calls;
}

std::vector<cvDataPrCallRecord> ProtectionCalls() {
  std::vector<cvDataPrCallRecord> calls(cvDataPrTestCallCount());
  for (DWORD i = 0; i < calls.size(); ++i) cvDataPrTestCallGet(i, &calls[i]);
  return calls;
}

// The component's bool in the policy in force; -1 when the policy holds none.
int PolicyBool(const _VELGUID& component, uint32_t key) {
  suite::Ref<qx::IKeyValueCollection> values;
  *static_cast<qx::IKeyValueCollection**>(values.Out()) = qxPolicyTestGetFeatureValues(&component);
  bool on = false;
  return values && values->GetBool(key, &on) ? (on ? 1 : 0) : -1;
}

class TrayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    qxFeatureTestReset();
    qxPolicyTestReset();
    cvDataPrTestReset();
    dorvuiTestReset();
    cvPwdTestReset();
    qxMsgBoxTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
    qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
    qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
    qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, L"qxMsgBox.dll");
    const std::pair<const _VELGUID*, const wchar_t*> components[] = {
        {&GUID_MainComponent, L"Main"},      {&GUID_ProductState, L"Product state"}, {&GUID_SilentMode, L"Silent"},
        {&GUID_FexMode, L"FEX mode"},        {&GUID_InboxMode, L"Inbox mode"},       {&GUID_Vigilor, L"Vigilor"},            {&GUID_Firewall, L"Firewall"},
        {&GUID_UpdaterComponent, L"Updater"}, {&GUID_BackupComponent, L"Backup"},
        {&GUID_MenuPageComponent, L"Safe web"}, {&GUID_FexItem, L"FEX item"},       {&GUID_ServiceProbe, L"Probe"}};
    for (auto [id, name] : components) ASSERT_TRUE(qxFeatureTestAddComponent(id, name, 1));
    for (DWORD page : {2u, 14u, 19u, 34u, 36u}) ASSERT_TRUE(qxFeatureTestSetPage(&GUID_MainComponent, page, TRUE));
    for (const _VELGUID* id : {&GUID_UpdaterComponent, &GUID_MenuPageComponent, &GUID_FexMode})
      ASSERT_TRUE(qxFeatureTestSetPage(id, 0, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, false));
    // Backup on and available: its command opens its page.
    ASSERT_TRUE(qxFeatureTestSetPage(&GUID_BackupComponent, 3, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_CONFIGURATION, 0, true));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_RUNTIME, 1, true));
    TrayWndTestAccess::SetFexMode([] { return false; });
    // The menu's texts, as the installed module finds them: a command with a text is counted.
    m_texts.reset(LoadLibraryExW((ostra::test::BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(m_texts, nullptr);
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts.get()));
    CVVersion::EnsureInitialized();
    m_tray = std::make_unique<CTray>();
    m_window = m_tray->Start();
    ASSERT_NE(m_window, nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_tray->Window().IsWorkerReady(); })) << "the worker has its components";
    TrayWndTestAccess::SetStatusFlag(m_tray->Window(), true);
    // The libraries the commands load from the install folder are the ones this test drives.
    qxTestSetPathMacro(L"INSTALLDIR", ostra::test::BinFolder().c_str());
    qxFeatureTestLogClear();
    qxPolicyTestApplyClear();
  }
  void TearDown() override {
    cvDataPrTestHold(FALSE);
    m_tray.reset();
    ATL::_AtlBaseModule.RemoveResourceInstance(m_texts.get());
    TrayWndTestAccess::SetFexMode(nullptr);
    qxTestSetPathMacro(L"INSTALLDIR", nullptr);
    for (const _VELGUID* id : {&IID_IFeatureManager, &CLSID_SettingsManager, &CLSID_PolicyManager,
                               &CLSID_SuiteMessageBox})
      qxTestBrokerSetMapping(id, nullptr);
    cvDataPrTestReset();
    qxPolicyTestReset();
    qxFeatureTestReset();
  }

  // The command as the menu hands it to the window, on the window's thread; its answer.
  HRESULT Pick(WORD id) { return static_cast<HRESULT>(SendMessageW(m_window, WM_COMMAND, id, 0)); }
  // Waits until the window has taken every helper's answer.
  void Settle() {
    ASSERT_TRUE(WaitFor([&] { return TrayWndTestAccess::PendingChanges(m_tray->Window()) == 0; }));
  }

  traytest::CSuite m_suite;
  ostra::test::UniqueModule m_texts;
  std::unique_ptr<CTray> m_tray;
  HWND m_window = nullptr;
};

TEST_F(TrayCommands, EachCommandAsksForExactlyItsPageOrEvent) {
  struct Row {
    WORD id;
    const _VELGUID* component;
    uint32_t operation;
    uint32_t page;
    int argumentKey;  // -1: no argument checked
    uint32_t argumentValue;
  };
  const Row rows[] = {
      {901, &GUID_FexMode, QX_FEATURE_OP_SHOW, 0, 3, 0},
      {902, &GUID_FexMode, QX_FEATURE_OP_SHOW, 0, 3, 1},
      {903, &GUID_FexItem, QX_FEATURE_OP_SEND_EVENT, 0, -1, 0},
      {911, &GUID_MainComponent, QX_FEATURE_OP_SHOW, 34, -1, 0},
      {915, &GUID_MainComponent, QX_FEATURE_OP_SHOW, 36, 4, 4},
      {925, &GUID_UpdaterComponent, QX_FEATURE_OP_SHOW, 0, -1, 0},
      {931, &GUID_BackupComponent, QX_FEATURE_OP_SHOW, 3, -1, 0},
      {941, &GUID_MenuPageComponent, QX_FEATURE_OP_SHOW, 0, -1, 0},
      {951, &GUID_MainComponent, QX_FEATURE_OP_SHOW, 2, -1, 0},
      {971, &GUID_MainComponent, QX_FEATURE_OP_SHOW, 19, -1, 0},
      {991, &GUID_MainComponent, QX_FEATURE_OP_SHOW, 14, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    qxFeatureTestLogClear();
    Pick(row.id);
    std::vector<qxFeatureLogRecord> shows = FeatureCalls(QX_FEATURE_OP_SHOW);
    std::vector<qxFeatureLogRecord> events = FeatureCalls(QX_FEATURE_OP_SEND_EVENT);
    const auto& asked = row.operation == QX_FEATURE_OP_SHOW ? shows : events;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(shows.size() + events.size(), 1u) << "nothing else asked for";
    EXPECT_TRUE(IsSameVelGuid(asked[0].componentId, *row.component));
    if (row.operation == QX_FEATURE_OP_SHOW) {
      EXPECT_EQ(asked[0].page, row.page);
    }
    if (row.argumentKey >= 0) {
      DWORD index = 0;
      for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
        qxFeatureLogRecord r;
        if (qxFeatureTestLogGet(i, &r) && r.operation == row.operation) index = i;
      }
      suite::Ref<qx::IKeyValueCollection> arguments;
      *static_cast<qx::IKeyValueCollection**>(arguments.Out()) = qxFeatureTestLogArguments(index);
      uint32_t value = 0xFFFFFFFF;
      ASSERT_TRUE(arguments && arguments->GetUInt32(static_cast<uint32_t>(row.argumentKey), &value));
      EXPECT_EQ(value, row.argumentValue);
    }
  }
  // The sibling window, and an id the table does not know.
  qxFeatureTestLogClear();
  Pick(932);
  ASSERT_EQ(dorvuiTestShowCount(), 1u);
  dorvuiShowRecord show;
  ASSERT_TRUE(dorvuiTestShowGet(0, &show));
  EXPECT_EQ(show.owner, m_window);
  EXPECT_TRUE(show.modal);
  Pick(999);
  EXPECT_TRUE(FeatureCalls(QX_FEATURE_OP_SHOW).empty());
  EXPECT_TRUE(ProtectionCalls().empty());
}

TEST_F(TrayCommands, APageThatCannotShowTellsTheUserOnlyWithoutTheStatusFlag) {
  ASSERT_TRUE(qxFeatureTestSetPage(&GUID_UpdaterComponent, 0, FALSE));
  Pick(925);
  EXPECT_EQ(qxMsgBoxTestLogCount(), 0u);
  TrayWndTestAccess::SetStatusFlag(m_tray->Window(), false);
  Pick(925);
  EXPECT_EQ(qxMsgBoxTestLogCount(), 1u);
  EXPECT_TRUE(FeatureCalls(QX_FEATURE_OP_SHOW).empty());
}

TEST_F(TrayCommands, ALaunchRequestAsksTheTargetForItsMode) {
  ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_TrayLaunchTarget, L"Target", 1));
  ASSERT_TRUE(qxFeatureTestSetPage(&GUID_TrayLaunchTarget, 0, TRUE));
  for (auto [lParam, mode] : {std::pair<LPARAM, uint32_t>{3, 9}, {4, 1}}) {
    qxFeatureTestLogClear();
    EXPECT_EQ(SendMessageW(m_window, WM_TRAY_COMPONENT_REQUEST, 0, lParam), 1);
    std::vector<qxFeatureLogRecord> shows = FeatureCalls(QX_FEATURE_OP_SHOW);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_TRUE(shows[0].hasMode);
    EXPECT_EQ(shows[0].mode, mode);
  }
  ASSERT_TRUE(qxFeatureTestRemoveComponent(&GUID_TrayLaunchTarget));
  EXPECT_EQ(SendMessageW(m_window, WM_TRAY_COMPONENT_REQUEST, 0, 1), 0);
}

TEST_F(TrayCommands, ACommandWithATextCountsOneUseUnderTheMenuPath) {
  auto store = ostra::test::CreateSettingsObject<ISettingsManager>(CLSID_SettingsManager, IID_ISettingsManager);
  ASSERT_TRUE(store);
  auto hits = [&] {
    suite::Ref<ISettingsKey> key;
    uint32_t value = 0;
    if (VelSucceeded(store->GetKey(L"Ostra\\Support\\Telemetry\\TrayMenuUI\\925", key.Out())) && key)
      (void)key->GetDword(L"hits", &value);
    return value;
  };
  const uint32_t before = hits();
  Pick(925);
  Pick(925);
  EXPECT_EQ(hits(), before + 2);
}

// --- the protection toggles ------------------------------------------------------------------------------------

TEST_F(TrayCommands, ATurnOffIsCarriedOutByTheHelperAndWrittenOnlyOnceItAnswers) {
  cvDataPrTestHold(TRUE);
  EXPECT_EQ(Pick(924), S_OK);
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestWaitingCount() == 1; }));
  EXPECT_EQ(Pick(924), S_OK) << "a second change of the same component while one is pending";
  EXPECT_EQ(Pick(923), S_OK);
  SendMessageW(m_window, WM_NULL, 0, 0);
  EXPECT_EQ(cvDataPrTestWaitingCount(), 1u) << "one pending change per component";
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u) << "nothing written before the helper's answer";
  cvDataPrTestRelease();
  Settle();
  std::vector<cvDataPrCallRecord> calls = ProtectionCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(calls[0].component, GUID_Firewall));
  EXPECT_EQ(calls[0].configurationKey, 0u);
  EXPECT_EQ(calls[0].owner, m_window);
  EXPECT_NE(calls[0].threadId, GetWindowThreadProcessId(m_window, nullptr)) << "off the tray thread";
  ASSERT_TRUE(WaitFor([] { return qxPolicyTestApplyCount() == 1; }));
  EXPECT_EQ(PolicyBool(GUID_Firewall, 0), 0);
}

TEST_F(TrayCommands, OnlyAnAppliedChangeIsWrittenAndEveryAnswerEndsThePendingChange) {
  struct Row {
    HRESULT answer;
    int written;  // -1: nothing written
  };
  for (const Row& row : {Row{S_OK, 1}, Row{S_FALSE, -1}, Row{E_FAIL, -1}}) {
    SCOPED_TRACE(row.answer);
    qxPolicyTestReset();
    cvDataPrTestCallClear();
    cvDataPrTestQueueAnswer(row.answer);
    EXPECT_EQ(Pick(921), S_OK);
    ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
    Settle();
    if (row.written >= 0) {
      ASSERT_TRUE(WaitFor([] { return qxPolicyTestApplyCount() == 1; }));
    }
    EXPECT_EQ(PolicyBool(GUID_Vigilor, 0), row.written);
  }
  // The helper could not reach its library: it still answers, and the component can be switched again.
  cvDataPrTestFailCreation(VELRESULT_FAIL);
  cvDataPrTestCallClear();
  EXPECT_EQ(Pick(921), S_OK);
  Settle();
  cvDataPrTestFailCreation(VELRESULT_OK);
  EXPECT_EQ(Pick(921), S_OK);
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; })) << "no component left pending";
  Settle();
}

TEST_F(TrayCommands, TheLockFlagAndTheSettingsOwnLockRefuseTheProtectionTogglesButNotSilentMode) {
  qxPolicyTestSetLockFlag(TRUE);
  for (WORD id : {921, 922, 923, 924}) EXPECT_EQ(Pick(id), E_ACCESSDENIED) << id;
  EXPECT_EQ(qxMsgBoxTestLogCount(), 0u);
  EXPECT_EQ(Pick(961), S_OK);
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
  // Under the lock flag the Silent Mode change goes to its component, not into the policy.
  ASSERT_TRUE(WaitFor([] { return !FeatureCalls(QX_FEATURE_OP_SEND_EVENT).empty(); }));
  EXPECT_TRUE(IsSameVelGuid(FeatureCalls(QX_FEATURE_OP_SEND_EVENT)[0].componentId, GUID_SilentMode));
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);

  // A relayed command reaches the toggle without the menu that grays a locked setting.
  qxPolicyTestSetLockFlag(FALSE);
  qxPolicyTestSetLock(&GUID_Vigilor, 0, 1);
  EXPECT_EQ(static_cast<HRESULT>(SendMessageW(m_window, WM_TRAY_COMMAND_RELAY, 922, 0)), E_ACCESSDENIED);
  // A component that refuses changes is not switched either.
  ASSERT_TRUE(qxFeatureTestSetState(&GUID_Firewall, 3));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_Firewall));
  EXPECT_EQ(static_cast<HRESULT>(SendMessageW(m_window, WM_TRAY_COMMAND_RELAY, 924, 0)), E_ACCESSDENIED);
  EXPECT_EQ(cvDataPrTestCallCount(), 1u);
}

TEST_F(TrayCommands, TurningOffWithoutTheStatusFlagShowsTheNotAllowedMessage) {
  TrayWndTestAccess::SetStatusFlag(m_tray->Window(), false);
  for (WORD id : {922, 924}) EXPECT_EQ(Pick(id), S_OK);
  EXPECT_EQ(qxMsgBoxTestLogCount(), 2u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(Pick(962), S_OK) << "Silent Mode goes on to the password";
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
}

TEST_F(TrayCommands, AProtectedToggleAsksThePasswordWithTheComponentAndARefusalLeavesProtectionOn) {
  cvPwdTestSetActionProtected(&GUID_Vigilor, TRUE);
  for (uint32_t answer : {CVPWD_PROMPT_FAIL, CVPWD_PROMPT_CANCEL, CVPWD_PROMPT_CANNOT_SHOW}) {
    cvPwdTestSetPromptAnswer(answer);
    EXPECT_EQ(Pick(922), S_OK);
  }
  EXPECT_EQ(cvPwdTestPromptCount(), 3u);
  _VELGUID asked = VELGUID_NULL;
  ASSERT_TRUE(cvPwdTestActionQueryGet(0, &asked));
  EXPECT_TRUE(IsSameVelGuid(asked, GUID_Vigilor));
  // A password library that cannot be made counts as protected, and with no prompt the change is refused.
  cvPwdTestFailCreation(&CLSID_cvProtectedActions, VELRESULT_FAIL);
  cvPwdTestFailCreation(&CLSID_cvPassword, VELRESULT_FAIL);
  EXPECT_EQ(Pick(922), S_OK);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
  cvPwdTestReset();
  cvPwdTestSetActionProtected(&GUID_Vigilor, TRUE);
  cvPwdTestSetPromptAnswer(CVPWD_PROMPT_PASS);
  EXPECT_EQ(Pick(922), S_OK);
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
}

TEST_F(TrayCommands, TheProductTypesThatChangeNothingAskNothing) {
  TrayWndTestAccess::SetProductType1701(m_tray->Window(), true);
  cvPwdTestSetActionProtected(&GUID_Firewall, TRUE);
  for (WORD id : {923, 924, 961}) EXPECT_EQ(Pick(id), S_OK);
  EXPECT_EQ(cvPwdTestPromptCount(), 0u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
}

}  // namespace
