// The tray menu's commands through the tray window of the module's sources, with the feature, policy, password,
// data-protection and sibling-window stand-ins underneath: each command's one request, its use counted in the
// settings store, and the protection toggles under the policy, the setting's lock and the password, each change
// carried out on a helper thread and written into the policy only once the helper has answered.
#include "TrayInside.h"

#include <CVVersion.h>
#include <ComponentObject.h>
#include <Input.h>
#include <SettingsTest.h>
#include <TestFiles.h>
#include <TraceCapture.h>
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

// Copies the records of one operation in log order. The count is read once, so calls logged while
// it copies are left out. Positions in the result are not positions in the log.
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

// Live objects of a stand-in library loaded in this process.
uint32_t LibraryObjects(const wchar_t* library) {
  auto count = reinterpret_cast<VelGetObjectCountFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(library), "GetObjectCount")));
  // A count that cannot be asked for gives 0xFFFFFFFF, so a check for zero live objects fails
  // instead of passing by accident.
  return count ? count() : 0xFFFFFFFF;
}

// The thread of the data-protection call with that index, to wait for; null when it is gone.
suite::Handle CallThread(DWORD index) {
  // The record holds only a thread id, so the handle is opened here, with just the right to wait.
  // Tests wait on it because a recorded call does not yet mean that the thread has ended.
  cvDataPrCallRecord call = {};
  if (!cvDataPrTestCallGet(index, &call)) return suite::Handle();
  return suite::Handle(OpenThread(SYNCHRONIZE, FALSE, call.threadId));
}

// The component's bool in the policy in force; -1 when the policy holds none.
int PolicyBool(const _VELGUID& component, uint32_t key) {
  suite::Ref<qx::IKeyValueCollection> values;
  *static_cast<qx::IKeyValueCollection**>(values.Out()) = qxPolicyTestGetFeatureValues(&component);
  bool on = false;
  // Keeping -1 apart from 0 lets a test tell a setting that was not written from one that was
  // written as off.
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
        {&GUID_MenuPageComponent, L"Safe web"}, {&GUID_FexItem, L"FEX item"},       {&GUID_ServiceProbe, L"Probe"},
        {&GUID_StateTextComponent, L"State text"}};
    for (auto [id, name] : components) ASSERT_TRUE(qxFeatureTestAddComponent(id, name, 1));
    // These are the main component's pages that the command table further down asks for: 951 opens
    // page 2, 991 page 14, 971 page 19, 911 page 34 and 915 page 36.
    for (DWORD page : {2u, 14u, 19u, 34u, 36u}) ASSERT_TRUE(qxFeatureTestSetPage(&GUID_MainComponent, page, TRUE));
    for (const _VELGUID* id : {&GUID_UpdaterComponent, &GUID_MenuPageComponent, &GUID_FexMode})
      ASSERT_TRUE(qxFeatureTestSetPage(id, 0, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, false));
    // Backup on and available: its command opens its page.
    ASSERT_TRUE(qxFeatureTestSetPage(&GUID_BackupComponent, 3, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_CONFIGURATION, 0, true));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_RUNTIME, 1, true));
    // Replaces the question for the display mode by a fixed answer. The hook is shared by the
    // process, so TearDown takes it out again.
    TrayWndTestAccess::SetFexMode([] { return false; });
    // The menu's texts, as the installed module finds them: a command with a text is counted.
    m_texts.reset(LoadLibraryExW((ostra::test::BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(m_texts, nullptr);
    // ATL looks for strings in the instances on this list. Tests take the instance off to make the
    // texts unloadable and have to put it back, because TearDown removes it once more.
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts.get()));
    CVVersion::EnsureInitialized();
    // Taken before the tray starts, so that after a complete shut-down the count can be compared
    // with this one.
    m_liveBefore = ostra::GetLiveObjectCount();
    // A failed ASSERT inside StartTray would leave only StartTray; this wrapper ends SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartTray());
    // The libraries the commands load from the install folder are the ones this test drives.
    qxTestSetPathMacro(L"INSTALLDIR", ostra::test::BinFolder().c_str());
    // Calls made while the tray starts are dropped, so the tests count only what their own
    // commands cause.
    qxFeatureTestLogClear();
    qxPolicyTestApplyClear();
  }
  void TearDown() override {
    cvDataPrTestHold(FALSE);
    cvPwdTestHoldPrompts(FALSE);
    // The tray goes before the texts, the hook and the mappings that it uses.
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

  // Also called in the middle of a test, to bring up a second tray after CloseTray.
  void StartTray() {
    m_tray = std::make_unique<CTray>();
    m_window = m_tray->Start();
    ASSERT_NE(m_window, nullptr);
    // The worker gets its components on its own thread, so a command sent before this point could
    // meet a tray that is not ready.
    ASSERT_TRUE(WaitFor([&] { return m_tray->Window().IsWorkerReady(); })) << "the worker has its components";
    // The usual state for the tests. Without the flag, turning protection off or opening a page
    // that is not there brings up a message box instead.
    TrayWndTestAccess::SetStatusFlag(m_tray->Window(), true);
  }
  // The tray's shut-down as the plug-in asks for it; how long it took.
  ULONGLONG CloseTray() {
    const ULONGLONG start = GetTickCount64();
    m_tray.reset();
    // The window went with the tray, so the handle must not be used until StartTray sets a new
    // one.
    m_window = nullptr;
    return GetTickCount64() - start;
  }
  std::wstring Text(UINT id) {
    wchar_t text[512] = {};
    // Reads the text straight from the resource file, without the tray's own code, so an expected
    // text is independent of what is tested. An id that is not there gives an empty string.
    LoadStringW(m_texts.get(), id, text, 512);
    return text;
  }

  // The command as the menu hands it to the window, on the window's thread; its answer.
  HRESULT Pick(WORD id) { return static_cast<HRESULT>(SendMessageW(m_window, WM_COMMAND, id, 0)); }
  // Waits until the window has taken every helper's answer.
  void Settle() {
    // No pending change means the answers were taken, not that a policy was written; tests that
    // need the written value also wait for the apply count.
    ASSERT_TRUE(WaitFor([&] { return TrayWndTestAccess::PendingChanges(m_tray->Window()) == 0; }));
  }

  traytest::CSuite m_suite;
  ostra::test::UniqueModule m_texts;
  // Declared after the suite and the texts, so the tray is destroyed before them even if TearDown
  // did not get to it.
  std::unique_ptr<CTray> m_tray;
  HWND m_window = nullptr;
  uint32_t m_liveBefore = 0;
};

TEST_F(TrayCommands, EachCommandAsksForExactlyItsPageOrEvent) {
  // The page is compared only for show requests. Where two commands share a page the argument
  // tells them apart: 901 and 902 both open page 0 of the same component, with 0 and 1 under key
  // 3.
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
    // Adding up both kinds catches a command that makes the right request and a further one of the
    // other kind.
    EXPECT_EQ(shows.size() + events.size(), 1u) << "nothing else asked for";
    EXPECT_TRUE(IsSameVelGuid(asked[0].componentId, *row.component));
    if (row.operation == QX_FEATURE_OP_SHOW) {
      EXPECT_EQ(asked[0].page, row.page);
    }
    if (row.argumentKey >= 0) {
      DWORD index = 0;
      // The arguments are asked for by position in the whole log, which the filtered list no
      // longer knows, so the position is searched for again. One matching record is certain here,
      // as the size was asserted above.
      for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
        qxFeatureLogRecord r;
        if (qxFeatureTestLogGet(i, &r) && r.operation == row.operation) index = i;
      }
      suite::Ref<qx::IKeyValueCollection> arguments;
      *static_cast<qx::IKeyValueCollection**>(arguments.Out()) = qxFeatureTestLogArguments(index);
      // A start value that no row expects, so a value that was not filled in cannot pass.
      uint32_t value = 0xFFFFFFFF;
      ASSERT_TRUE(arguments && arguments->GetUInt32(static_cast<uint32_t>(row.argumentKey), &value));
      EXPECT_EQ(value, row.argumentValue);
    }
  }
  // The sibling window, and an id the table does not know.
  qxFeatureTestLogClear();
  // This command goes to the sibling library and not to the feature manager. The log was cleared
  // just before, so the empty checks at the end cover both this id and the unknown one.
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

// The same command on the same missing page is silent with the flag and shows one box without it.
// In neither case does a show request reach the log.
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
  // The mode is not the parameter itself: 3 asks for mode 9 and 4 for mode 1. The message answers
  // 1 when the target was asked and 0 once the target component is gone.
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

TEST_F(TrayCommands, ACommandWithATextCountsOneUseUnderThePathOfTheDisplayMode) {
  auto store = ostra::test::CreateSettingsObject<ISettingsManager>(CLSID_SettingsManager, IID_ISettingsManager);
  ASSERT_TRUE(store);
  // The uses are counted under a key named after the command's id. A key that does not exist yet
  // reads as 0, which is the right start for a command not used so far.
  auto hits = [&](const std::wstring& path) {
    suite::Ref<ISettingsKey> key;
    uint32_t value = 0;
    if (VelSucceeded(store->GetKey((path + L"\\925").c_str(), key.Out())) && key)
      (void)key->GetDword(L"hits", &value);
    return value;
  };
  const std::wstring plain = L"Ostra\\Support\\Telemetry\\TrayMenuUI";
  const std::wstring fex = L"Ostra\\Support\\Telemetry\\FEX_TrayMenuUI";
  struct Row {
    bool fexMode;
    bool texts;  // the command's text can be loaded
    uint32_t plainUses;
    uint32_t fexUses;
  };
  for (const Row& row : {Row{false, true, 2, 0}, Row{true, true, 0, 2}, Row{false, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << row.fexMode << row.texts);
    // The plus turns each lambda into a plain function pointer; two lambdas have different types
    // and could not be the two sides of the conditional.
    TrayWndTestAccess::SetFexMode(row.fexMode ? +[] { return true; } : +[] { return false; });
    if (!row.texts) ATL::_AtlBaseModule.RemoveResourceInstance(m_texts.get());
    // The counters live on in the store from row to row, so each row compares with its own start.
    // The third row begins with the two plain uses of the first and must leave them at two.
    const uint32_t plainBefore = hits(plain), fexBefore = hits(fex);
    qxFeatureTestLogClear();
    for (int i = 0; i < 2; ++i) Pick(925);
    if (!row.texts) {
      ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts.get()));
    }
    EXPECT_EQ(hits(plain), plainBefore + row.plainUses);
    EXPECT_EQ(hits(fex), fexBefore + row.fexUses);
    EXPECT_EQ(FeatureCalls(QX_FEATURE_OP_SHOW).size(), 2u) << "counted or not, the command runs";
  }
}

TEST_F(TrayCommands, TheUpdaterAndMainEventMessagesAskForExactlyTheirPageOrEvent) {
  // Opens the same page as menu command 925, but through a message of its own.
  SendMessageW(m_window, WM_TRAY_OPEN_UPDATER, 0, 0);
  std::vector<qxFeatureLogRecord> shows = FeatureCalls(QX_FEATURE_OP_SHOW);
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(shows[0].componentId, GUID_UpdaterComponent));
  EXPECT_EQ(shows[0].page, 0u);
  qxFeatureTestLogClear();
  EXPECT_EQ(SendMessageW(m_window, WM_TRAY_SEND_MAIN_EVENT, 0, 0), 0);
  std::vector<qxFeatureLogRecord> events = FeatureCalls(QX_FEATURE_OP_SEND_EVENT);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(events[0].componentId, GUID_MainComponent));
  // The main component's id serves both as the receiver and as the id of the event.
  EXPECT_TRUE(IsSameVelGuid(events[0].eventId, GUID_MainComponent));
  EXPECT_TRUE(FeatureCalls(QX_FEATURE_OP_SHOW).empty());
}

TEST_F(TrayCommands, TheBackupCommandAsksToSwitchBackupOnAndSaysWhenItIsNotThere) {
  struct Row {
    const char* what;
    bool on;
    bool available;
    uint32_t boxAnswer;   // queued for the first box
    bool passwordSet;
    uint32_t prompt;
    UINT box;             // the text of the one box shown; 0: none
    bool written;         // backup switched on in the policy
    bool pageShown;
    bool texts = true;    // the tray's texts can be loaded
  };
  // Backup that is off leads to the question 1040, and only yes plus a passed password writes the
  // policy and opens the page. Without texts there is no question, and the page opens with nothing
  // written. Backup that is not there gives message 1042, unless a password is set; then the page
  // opens without a box.
  const Row rows[] = {
      {"off, no texts to ask with", false, true, IDNO, false, CVPWD_PROMPT_PASS, 0, false, true, false},
      {"off, the user says no", false, true, IDNO, false, CVPWD_PROMPT_PASS, 1040, false, false},
      {"off, yes, a refused password", false, true, IDYES, false, CVPWD_PROMPT_CANCEL, 1040, false, false},
      {"off, yes, validated", false, true, IDYES, false, CVPWD_PROMPT_PASS, 1040, true, true},
      {"not there, no password", true, false, IDOK, false, CVPWD_PROMPT_PASS, 1042, false, false},
      {"not there, a password", true, false, IDOK, true, CVPWD_PROMPT_PASS, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_CONFIGURATION, 0, row.on));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_BackupComponent, QX_FEATURE_RUNTIME, 1, row.available));
    // Raised once both values are in place, so a reader that goes by the version gets the new pair
    // together.
    ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_BackupComponent));
    qxMsgBoxTestReset();
    // The answer is queued before the command, because the box is shown while Pick is still
    // waiting for its result. In rows without a box it is left over and cleared by the next reset.
    qxMsgBoxTestQueueAnswer(row.boxAnswer);
    cvPwdTestReset();
    cvPwdTestSetPasswordSet(row.passwordSet);
    cvPwdTestSetPromptAnswer(row.prompt);
    qxPolicyTestApplyClear();
    qxFeatureTestLogClear();
    if (!row.texts) ATL::_AtlBaseModule.RemoveResourceInstance(m_texts.get());
    // The answer is S_FALSE when the page was opened and S_OK when the command ended without it,
    // so S_OK does not mean that a page is showing.
    EXPECT_EQ(Pick(931), row.pageShown ? S_FALSE : S_OK);
    if (!row.texts) {
      ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts.get()));
    }
    ASSERT_EQ(qxMsgBoxTestLogCount(), row.box ? 1u : 0u);
    if (row.box) {
      qxMsgBoxLogRecord box;
      ASSERT_TRUE(qxMsgBoxTestLogGet(0, &box));
      EXPECT_EQ(std::wstring(box.text), Text(row.box));
      EXPECT_EQ(box.owner, reinterpret_cast<uint64_t>(m_window));
    }
    // Opening the page alone must not write a policy: of the three rows that open it, one writes.
    EXPECT_EQ(qxPolicyTestApplyCount(), row.written ? 1u : 0u);
    if (row.written) {
      EXPECT_EQ(PolicyBool(GUID_BackupComponent, 0), 1);
    }
    std::vector<qxFeatureLogRecord> shows = FeatureCalls(QX_FEATURE_OP_SHOW);
    ASSERT_EQ(shows.size(), row.pageShown ? 1u : 0u);
    if (row.pageShown) {
      EXPECT_EQ(shows[0].page, 3u);
    }
  }
}

TEST_F(TrayCommands, TheSiblingWindowThatCannotBeMadeIsTracedAndNothingShows) {
  ostra::test::TempTree empty(L"no_sibling");
  const std::wstring installed = ostra::test::BinFolder();
  // Three characters plus 252 make 255, which still fits into MAX_PATH. A separator and a file
  // name of more than three characters no longer do, so the failure comes when the library's path
  // is put together.
  const std::wstring tooLong = L"C:\\" + std::wstring(252, L'a');
  struct Row {
    const char* what;
    const wchar_t* folder;
    HRESULT showAnswer;
    const wchar_t* traced;
  };
  const Row rows[] = {
      {"no library in the install folder", empty.Root().c_str(), S_OK, L"no sibling window"},
      {"a path too long", tooLong.c_str(), S_OK, L"no sibling window (0x80010303)"},
      {"the window refuses", installed.c_str(), E_ACCESSDENIED, L"sibling window was not shown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qxTestSetPathMacro(L"INSTALLDIR", row.folder);
    dorvuiTestReset();
    dorvuiTestSetAnswer(row.showAnswer);
    ostra::test::TraceCapture traces;
    // The failure is traced but not passed on, so the sender gets S_OK in all three rows.
    EXPECT_EQ(Pick(932), S_OK);
    bool traced = false;
    for (const std::wstring& line : traces.Errors()) traced = traced || line.find(row.traced) != std::wstring::npos;
    EXPECT_TRUE(traced);
    // A count of one means that the window was made and asked to show. The first two rows fail
    // before that, so their show count stays at zero although their prepared answer is S_OK.
    EXPECT_EQ(dorvuiTestShowCount(), row.showAnswer == S_OK ? 0u : 1u);
    EXPECT_TRUE(IsWindow(m_window)) << "the tray goes on";
  }
}

TEST_F(TrayCommands, SearchAndPeekAreSetForTheWatcherSoThatARequestWhileItIsBusyIsKept) {
  EXPECT_EQ(Pick(981), S_OK) << "without a watcher nothing is asked";
  // A watcher whose thread was not started: nobody waits on its events, so what a command sets
  // stays visible to the checks.
  CVelPtr<CInput> watcher(new CInput());
  TrayWndTestAccess::PublishHotkeyWatcher(m_tray->Window(), watcher);
  // The watcher's thread is not waiting on its events: a pulse would be lost.
  EXPECT_EQ(Pick(981), S_OK);
  // A wait of zero only looks, but a successful one also takes the signal. That is why the search
  // event can be expected unset again in the loop below.
  EXPECT_EQ(WaitForSingleObject(watcher->GetShowSearchEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(watcher->GetPeekEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The language is shared by the whole process, so it is kept here and put back at the end.
  const uint16_t language = CVVersion::UiLanguage.load();
  for (uint16_t ui : {uint16_t{0x409}, uint16_t{0x407}, uint16_t{0x809}}) {
    SCOPED_TRACE(ui);
    CVVersion::UiLanguage = ui;
    EXPECT_EQ(Pick(982), S_OK);
    // Only 0x409 raises the event. 0x809 has the same primary language, 0x09, and is still
    // refused, so the whole id counts and not just the language part.
    EXPECT_EQ(WaitForSingleObject(watcher->GetPeekEvent(), 0),
              ui == 0x409 ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(watcher->GetShowSearchEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  CVVersion::UiLanguage = language;
  // Withdraws the watcher before the fixture closes the tray.
  TrayWndTestAccess::PublishHotkeyWatcher(m_tray->Window(), {});
}

TEST_F(TrayCommands, ANewProductStateTextResetsTheStateTextSwitchOnlyAfterTheFirstText) {
  // The ASSERTs leave only the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the
  // test as well.
  auto setSwitches = [](bool zero, bool one) {
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_StateTextComponent, QX_FEATURE_CONFIGURATION, 0, zero));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_StateTextComponent, QX_FEATURE_CONFIGURATION, 1, one));
    ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_StateTextComponent));
  };
  // The text, or none; the change event reaches the window on its thread.
  auto showText = [&](const wchar_t* text) {
    ASSERT_TRUE(text ? qxFeatureTestSetText(&GUID_ProductState, QX_FEATURE_RUNTIME, 31, text)
                     : qxFeatureTestDeleteValue(&GUID_ProductState, QX_FEATURE_RUNTIME, 31));
    ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_ProductState));
    const DWORD key = 31;
    ASSERT_TRUE(qxFeatureTestFireChange(&GUID_ProductState, QX_FEATURE_RUNTIME, &key, 1));
    ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
    SendMessageW(m_window, WM_NULL, 0, 0);
  };
  ASSERT_NO_FATAL_FAILURE(setSwitches(false, true));
  struct Step {
    const wchar_t* text;
    bool zero;
    uint32_t applies;  // policies applied so far
  };
  // The count adds up over the steps. The third text differs from the recorded one and gives 1,
  // its removal gives 2. The next text follows none, so it is only recorded, and the last one
  // changes nothing because switch 0 is on.
  const Step steps[] = {
      {L"Protection is snoozed", false, 0},  // the first text only records it
      {L"Protection is snoozed", false, 0},  // the same text
      {L"Snoozed until restart", false, 1},
      {nullptr, false, 2},                   // the text went away
      {L"Snoozed again", false, 2},          // the first text after none
      {L"Snoozed once more", true, 2},       // switch 0 on keeps switch 1
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text ? step.text : L"(none)");
    // Switch 1 is put back on before every step, so that each step starts with something to reset.
    ASSERT_NO_FATAL_FAILURE(setSwitches(step.zero, true));
    ASSERT_NO_FATAL_FAILURE(showText(step.text));
    EXPECT_TRUE(WaitFor([&] { return qxPolicyTestApplyCount() == step.applies; }));
    // Steps that expect no new policy meet their count at once, so the wait above proves little
    // for them; this holds on for a moment to catch a late one.
    EXPECT_TRUE(ostra::test::HoldsFor([&] { return qxPolicyTestApplyCount() == step.applies; }, 100));
    if (step.applies) {
      EXPECT_EQ(PolicyBool(GUID_StateTextComponent, 1), 0);
    }
  }
}

// --- the protection toggles ------------------------------------------------------------------------------------

TEST_F(TrayCommands, ATurnOffIsCarriedOutByTheHelperAndWrittenOnlyOnceItAnswers) {
  // Keeps the helper inside the library, which gives a steady moment in which the change is asked
  // for but not yet answered.
  cvDataPrTestHold(TRUE);
  EXPECT_EQ(Pick(924), S_OK);
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestWaitingCount() == 1; }));
  // A change refused because another is pending still answers S_OK, so the count of waiting calls
  // has to show that it went nowhere. The opposite command, 923, is refused too, as it concerns
  // the same component.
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
  // The same key that is read back from the policy at the end, where the turn-off has left 0.
  EXPECT_EQ(calls[0].configurationKey, 0u);
  EXPECT_EQ(calls[0].owner, m_window);
  EXPECT_NE(calls[0].threadId, GetWindowThreadProcessId(m_window, nullptr)) << "off the tray thread";
  // The pending change ends when the answer is taken, and the policy may be applied a little
  // later, hence a wait of its own.
  ASSERT_TRUE(WaitFor([] { return qxPolicyTestApplyCount() == 1; }));
  EXPECT_EQ(PolicyBool(GUID_Firewall, 0), 0);
}

// S_OK writes the new value; S_FALSE and a failure write nothing. In all three cases the component
// must be free for the next change, or it could not be switched again while this tray runs.
TEST_F(TrayCommands, OnlyAnAppliedChangeIsWrittenAndEveryAnswerEndsThePendingChange) {
  struct Row {
    HRESULT answer;
    int written;  // -1: nothing written
  };
  for (const Row& row : {Row{S_OK, 1}, Row{S_FALSE, -1}, Row{E_FAIL, -1}}) {
    SCOPED_TRACE(row.answer);
    // Without the reset the 1 written in the first row would still be read in the other two, which
    // expect -1.
    qxPolicyTestReset();
    cvDataPrTestCallClear();
    cvDataPrTestQueueAnswer(row.answer);
    EXPECT_EQ(Pick(921), S_OK);
    // Waits for the call before settling, so that the checks are made after the helper has really
    // been through the library.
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
  // The first command failed before a call could be recorded, so a count of one comes from the
  // second and shows that it was let through.
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; })) << "no component left pending";
  Settle();
  // A helper whose thread does not start leaves nothing pending either.
  cvDataPrTestCallClear();
  qxTestFailThreadStarts(1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Pick(923), S_OK);
  qxTestFailThreadStarts(0, 0);
  // Looked at without waiting: the failed start is known while the command is still being handled,
  // and no helper exists that could answer later.
  EXPECT_EQ(TrayWndTestAccess::PendingChanges(m_tray->Window()), 0u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(Pick(923), S_OK);
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
}

TEST_F(TrayCommands, APolicyThatCannotBeOpenedAnswersItsFailureAndSwitchesNothing) {
  qxPolicyTestSetFailure(QX_POLICY_OP_OPEN_POLICY, static_cast<uint32_t>(E_ACCESSDENIED));
  // One protection toggle and one Silent Mode command, and both pass the policy's own error back.
  // It comes before the password and the helper, so neither count moves.
  for (WORD id : {921, 962}) EXPECT_EQ(Pick(id), E_ACCESSDENIED) << id;
  EXPECT_EQ(cvPwdTestPromptCount(), 0u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  qxPolicyTestSetFailure(QX_POLICY_OP_OPEN_POLICY, 0);
  // The failure is not remembered; the next command opens the policy anew.
  EXPECT_EQ(Pick(921), S_OK);
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; })) << "opened again once it can be";
  Settle();
}

// An answered helper object stays until the next one starts. Each round therefore adds one helper
// and frees one, and the live count comes back to the same number.
TEST_F(TrayCommands, AHelperThatHasAnsweredIsReleasedWhenTheNextOneStarts) {
  auto toggle = [&](WORD id) {
    cvDataPrTestCallClear();
    ASSERT_EQ(Pick(id), S_OK);
    ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
    Settle();
    suite::Handle thread = CallThread(0);
    ASSERT_TRUE(thread);
    // The thread has to be over before the next round, since a helper still running could not be
    // released by it.
    ASSERT_EQ(WaitForSingleObject(thread.Get(), 5000), WAIT_OBJECT_0);
  };
  ASSERT_NO_FATAL_FAILURE(toggle(921));
  // Taken while one answered helper is still held, so this number already includes it.
  const uint32_t live = ostra::GetLiveObjectCount();
  for (WORD id : {922, 923, 961, 921}) {
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(toggle(id));
    EXPECT_TRUE(WaitFor([&] { return ostra::GetLiveObjectCount() == live; })) << ostra::GetLiveObjectCount();
  }
  // The helpers give back the library's objects themselves, even while the last helper object is
  // still waiting to be released.
  EXPECT_EQ(LibraryObjects(L"cvDataPr.dll"), 0u);
}

// --- shut-down with a change under way ----------------------------------------------------------------------------

TEST_F(TrayCommands, TheShutDownClosesAChoiceTheLibraryStillPutsToTheUser) {
  // Lets the library open a window and wait in it, as it does when the user has to choose; the
  // shut-down has to get past that window.
  cvDataPrTestShowWindow(TRUE);
  EXPECT_EQ(Pick(924), S_OK);
  HWND choice = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (choice = FindWindowW(L"cvDataPr.Choice", nullptr)) != nullptr; }));
  // Opened while the window exists. The handle stays good after the thread has ended, whereas the
  // window could no longer be asked for its thread.
  suite::Handle thread(OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(choice, nullptr)));
  ASSERT_TRUE(thread);
  EXPECT_LT(CloseTray(), 3000u);
  // A wait of zero: the thread must be over by the time CloseTray returns, not just soon after.
  EXPECT_EQ(WaitForSingleObject(thread.Get(), 0), WAIT_OBJECT_0) << "the helper's thread has ended";
  EXPECT_FALSE(IsWindow(choice));
  std::vector<cvDataPrCallRecord> calls = ProtectionCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].answer, S_FALSE) << "closed as a user closing it";
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
  // Here the helper ended in time and was freed with the tray, unlike the helper in the next test,
  // which outlives it.
  EXPECT_EQ(ostra::GetLiveObjectCount(), m_liveBefore);
  EXPECT_EQ(LibraryObjects(L"cvDataPr.dll"), 0u);
}

TEST_F(TrayCommands, AHelperWhoseLibraryDoesNotLetGoIsLeftToEndAndReleasedAfterwards) {
  cvDataPrTestHold(TRUE);
  EXPECT_EQ(Pick(921), S_OK);
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestWaitingCount() == 1; }));
  // The closing waits for the helper for kStopWait at most and then goes on; the 1500 ms allow for
  // the rest of the shut-down.
  EXPECT_LT(CloseTray(), CTraySnoozeHelper::kStopWait + 1500u);
  // Exactly one object more than before the tray: freeing the helper now would take it away from a
  // thread that is still using it.
  EXPECT_EQ(ostra::GetLiveObjectCount(), m_liveBefore + 1) << "the helper lives while its thread does";
  cvDataPrTestRelease();
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  suite::Handle thread = CallThread(0);
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForSingleObject(thread.Get(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(LibraryObjects(L"cvDataPr.dll"), 0u);
  // The next change releases it.
  cvDataPrTestHold(FALSE);
  ASSERT_NO_FATAL_FAILURE(StartTray());
  EXPECT_EQ(Pick(923), S_OK);
  // The calls were not cleared, so the first tray's call is number 0 and this one is number 1.
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 2; }));
  Settle();
  suite::Handle next = CallThread(1);
  ASSERT_TRUE(next);
  ASSERT_EQ(WaitForSingleObject(next.Get(), 5000), WAIT_OBJECT_0);
  CloseTray();
  // Back to the number from before the first tray, so the helper left behind and the new one have
  // both been released.
  EXPECT_EQ(ostra::GetLiveObjectCount(), m_liveBefore);
}

TEST_F(TrayCommands, TheLockFlagAndTheSettingsOwnLockRefuseTheProtectionTogglesButNotSilentMode) {
  qxPolicyTestSetLockFlag(TRUE);
  // Both directions of both components are refused by the return value alone; no box explains it.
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
  // Now a single setting is locked and the general flag is off, so the refusal has to come from
  // that setting.
  qxPolicyTestSetLock(&GUID_Vigilor, 0, 1);
  EXPECT_EQ(static_cast<HRESULT>(SendMessageW(m_window, WM_TRAY_COMMAND_RELAY, 922, 0)), E_ACCESSDENIED);
  // A component that refuses changes is not switched either.
  ASSERT_TRUE(qxFeatureTestSetState(&GUID_Firewall, 3));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_Firewall));
  EXPECT_EQ(static_cast<HRESULT>(SendMessageW(m_window, WM_TRAY_COMMAND_RELAY, 924, 0)), E_ACCESSDENIED);
  // The one call is the Silent Mode change from above; none of the refused toggles reached a
  // helper.
  EXPECT_EQ(cvDataPrTestCallCount(), 1u);
}

TEST_F(TrayCommands, TurningOffWithoutTheStatusFlagShowsTheNotAllowedMessage) {
  TrayWndTestAccess::SetStatusFlag(m_tray->Window(), false);
  // Both turn-offs count as handled and answer S_OK, each with a box of its own, which makes the
  // two boxes below.
  for (WORD id : {922, 924}) EXPECT_EQ(Pick(id), S_OK);
  EXPECT_EQ(qxMsgBoxTestLogCount(), 2u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(Pick(962), S_OK) << "Silent Mode goes on to the password";
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
}

TEST_F(TrayCommands, AProtectedToggleAsksThePasswordWithTheComponentAndARefusalLeavesProtectionOn) {
  cvPwdTestSetActionProtected(&GUID_Vigilor, TRUE);
  // A wrong password, a cancelled prompt and a prompt that cannot be shown all have the same
  // effect: no change, and S_OK to the sender.
  for (uint32_t answer : {CVPWD_PROMPT_FAIL, CVPWD_PROMPT_CANCEL, CVPWD_PROMPT_CANNOT_SHOW}) {
    cvPwdTestSetPromptAnswer(answer);
    EXPECT_EQ(Pick(922), S_OK);
  }
  EXPECT_EQ(cvPwdTestPromptCount(), 3u);
  _VELGUID asked = VELGUID_NULL;
  // The library is asked about the component whose protection would go off, not about the menu
  // command.
  ASSERT_TRUE(cvPwdTestActionQueryGet(0, &asked));
  EXPECT_TRUE(IsSameVelGuid(asked, GUID_Vigilor));
  // A password library that cannot be made counts as protected, and with no prompt the change is refused.
  cvPwdTestFailCreation(&CLSID_cvProtectedActions, VELRESULT_FAIL);
  cvPwdTestFailCreation(&CLSID_cvPassword, VELRESULT_FAIL);
  EXPECT_EQ(Pick(922), S_OK);
  // Covers all four refusals above, as nothing was cleared in between.
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
  // The reset also forgets the protected mark, so it is set again; otherwise the passing answer
  // would not be needed.
  cvPwdTestReset();
  cvPwdTestSetActionProtected(&GUID_Vigilor, TRUE);
  cvPwdTestSetPromptAnswer(CVPWD_PROMPT_PASS);
  EXPECT_EQ(Pick(922), S_OK);
  EXPECT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
}

TEST_F(TrayCommands, ASecondToggleWhileThePasswordIsAskedIsRefusedAtOnce) {
  // The second component is protected as well, so without the refusal its toggle would open a
  // prompt of its own.
  for (const _VELGUID* id : {&GUID_Vigilor, &GUID_Firewall}) cvPwdTestSetActionProtected(id, TRUE);
  cvPwdTestSetPromptAnswer(CVPWD_PROMPT_PASS);
  cvPwdTestHoldPrompts(TRUE);
  // Posted, not sent: a send would not return until the held prompt is over, and the test could
  // not go on to the second toggle.
  ASSERT_TRUE(PostMessageW(m_window, WM_COMMAND, 922, 0));
  ASSERT_TRUE(WaitFor([] { return cvPwdTestPromptsWaiting() == 1; }));
  // Taken by the open prompt's loop; a second prompt would hold this send too.
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(m_window, WM_COMMAND, 924, 0, SMTO_NORMAL, 3000, &answer));
  EXPECT_EQ(static_cast<HRESULT>(answer), S_OK);
  EXPECT_EQ(cvPwdTestPromptsWaiting(), 1u);
  // Lets the first prompt give its passing answer, after which that toggle carries on as usual.
  cvPwdTestHoldPrompts(FALSE);
  ASSERT_TRUE(WaitFor([] { return cvDataPrTestCallCount() == 1; }));
  Settle();
  EXPECT_EQ(cvPwdTestPromptCount(), 1u);
  std::vector<cvDataPrCallRecord> calls = ProtectionCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(calls[0].component, GUID_Vigilor)) << "only the first toggle goes on";
}

TEST_F(TrayCommands, TheProductTypesThatChangeNothingAskNothing) {
  TrayWndTestAccess::SetProductType1701(m_tray->Window(), true);
  // With the password demanded, a toggle that got past the product type would show up in the
  // prompt count.
  cvPwdTestSetActionProtected(&GUID_Firewall, TRUE);
  // All three answer S_OK, so the counts below have to show that nothing was done.
  for (WORD id : {923, 924, 961}) EXPECT_EQ(Pick(id), S_OK);
  EXPECT_EQ(cvPwdTestPromptCount(), 0u);
  EXPECT_EQ(cvDataPrTestCallCount(), 0u);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
}

}  // namespace
