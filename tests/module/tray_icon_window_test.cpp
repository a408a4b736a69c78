// The tray window's icon with the feature service underneath and the keeper's shell recorded: the picture follows
// the status, Silent Mode and the attention flags through the components' own change events; "UpdateTrayIcon"
// from another process shows only what the window holds; the visibility decision and its retries; unread
// messages; the DPI's size; and the tray thread as the only one that feeds the keeper.
#include "TrayIconInside.h"
#include "TrayInside.h"

#include <TraceCapture.h>
#include <CVVersion.h>
#include <TrayIcons.h>
#include <Waits.h>
#include <qxFeature/qxFeature.h>
#include <qxPolicy/qxPolicy.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using icontest::CScriptedShell;
using icontest::ShellCall;
using icontest::TipOf;
using ostra::test::HoldsFor;
using ostra::test::UniqueModule;
using traytest::CPostedMessages;
using traytest::CSuite;
using traytest::CTray;
using traytest::Send;
using traytest::TrayWindow;
using traytest::WaitFor;

constexpr uint32_t kAttentionMain = 18;
constexpr uint32_t kAttentionProduct = 21;
constexpr uint32_t kShowIcon = 11;

// The component's value set as the suite sets it: its version moves and its subscribers hear of the key.
void SetRuntime(const _VELGUID& component, DWORD key, bool value) {
  ASSERT_TRUE(qxFeatureTestSetBool(&component, QX_FEATURE_RUNTIME, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
  ASSERT_TRUE(qxFeatureTestFireChange(&component, QX_FEATURE_RUNTIME, &key, 1));
}
void SetConfiguration(const _VELGUID& component, DWORD key, DWORD value) {
  ASSERT_TRUE(qxFeatureTestSetU32(&component, QX_FEATURE_CONFIGURATION, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
  ASSERT_TRUE(qxFeatureTestFireChange(&component, QX_FEATURE_CONFIGURATION, &key, 1));
}
void SetConfigurationBool(const _VELGUID& component, DWORD key, bool value) {
  ASSERT_TRUE(qxFeatureTestSetBool(&component, QX_FEATURE_CONFIGURATION, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
  ASSERT_TRUE(qxFeatureTestFireChange(&component, QX_FEATURE_CONFIGURATION, &key, 1));
}
// A new status comes as a change of the main component's runtime data that names no key.
void SetStatus(DWORD status) {
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, status));
  ASSERT_TRUE(qxFeatureTestFireChange(&GUID_MainComponent, QX_FEATURE_RUNTIME, nullptr, 0));
}

using CThreadTraces = ostra::test::TraceLines;

class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
    qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
    qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
    qxPolicyTestReset();
    // The probe tells the worker that the feature service is up.
    const std::pair<const _VELGUID*, const wchar_t*> components[] = {
        {&GUID_MainComponent, L"Main"}, {&GUID_ProductState, L"Product state"}, {&GUID_SilentMode, L"Silent Mode"},
        {&GUID_FexMode, L"FEX mode"},   {&GUID_InboxMode, L"Inbox mode"},       {&GUID_ServiceProbe, L"Probe"}};
    for (auto [id, name] : components) ASSERT_TRUE(qxFeatureTestAddComponent(id, name, 1));
    ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 3));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, false));
    // The groups and the tips come from resource modules, as the installed module finds them.
    icons.reset(LoadLibraryExW((ostra::test::BinFolder() + L"\\OstraTray.dll").c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE));
    texts.reset(LoadLibraryExW((ostra::test::BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(icons, nullptr);
    ASSERT_NE(texts, nullptr);
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(texts.get()));
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(icons.get()));
    groups = std::make_unique<suite::host::CIconGroups>(icons.get());
  }
  void TearDown() override {
    ATL::_AtlBaseModule.RemoveResourceInstance(icons.get());
    ATL::_AtlBaseModule.RemoveResourceInstance(texts.get());
    TrayWndTestAccess::SetDisplayDpi(nullptr);
    TrayWndTestAccess::SetFexMode(nullptr);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_PolicyManager, nullptr);
    qxFeatureTestReset();
  }

  int GroupOf(const ShellCall& call) { return groups->GroupOf(call.picture, call.size); }
  // The last call that carried a picture.
  std::optional<ShellCall> LastPicture() {
    std::vector<ShellCall> calls = shell.Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (!it->picture.empty()) return *it;
    return std::nullopt;
  }
  int ShownGroup() {
    std::optional<ShellCall> last = LastPicture();
    return last ? GroupOf(*last) : 0;
  }
  bool Shows(int group, DWORD milliseconds = 10000) {
    return WaitFor([&] { return ShownGroup() == group; }, milliseconds);
  }
  size_t CountOf(DWORD message) {
    size_t n = 0;
    for (const auto& call : shell.Calls()) n += call.message == message;
    return n;
  }

  CSuite suite;
  CScriptedShell shell;
  UniqueModule icons, texts;
  std::unique_ptr<suite::host::CIconGroups> groups;
};

TEST_F(TrayIcon, ThePictureFollowsTheStatusSilentModeAndTheAttentionFlagsAndOnlyTheTrayThreadFeedsTheKeeper) {
  CThreadTraces traces;
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Shows(IDI_TRAY_UNKNOWN)) << "status 3: not known yet";
  ASSERT_TRUE(WaitFor([&] { return !traces.With(L"the tray's worker has its components").empty(); }));
  const size_t adds = CountOf(NIM_ADD);
  struct Step {
    const char* what;
    void (*change)();
    int group;
  } steps[] = {
      {"protected", [] { SetStatus(0); }, IDI_TRAY_PROTECTED},
      {"Silent Mode on", [] { SetRuntime(GUID_SilentMode, 0, true); }, IDI_TRAY_SILENT_PROTECTED},
      {"the main component asks for attention", [] { SetRuntime(GUID_MainComponent, kAttentionMain, true); },
       IDI_TRAY_SILENT_ATTENTION},
      {"and stops asking", [] { SetRuntime(GUID_MainComponent, kAttentionMain, false); }, IDI_TRAY_SILENT_PROTECTED},
      {"Silent Mode off", [] { SetRuntime(GUID_SilentMode, 0, false); }, IDI_TRAY_PROTECTED},
      {"the product state asks for attention while protected", [] { SetRuntime(GUID_ProductState, kAttentionProduct, true); },
       IDI_TRAY_PROTECTED},
      {"which shows once the status is a warning", [] { SetStatus(2); }, IDI_TRAY_ATTENTION},
      {"at risk", [] { SetRuntime(GUID_ProductState, kAttentionProduct, false); SetStatus(1); }, IDI_TRAY_AT_RISK},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = shell.Count();
    step.change();
    ASSERT_TRUE(WaitFor([&] { return shell.Count() > before; })) << "the change reaches the shell";
    EXPECT_TRUE(Shows(step.group)) << "shows " << ShownGroup();
  }
  EXPECT_EQ(CountOf(NIM_ADD), adds) << "each change only changes the icon";
  std::optional<ShellCall> last = LastPicture();
  ASSERT_TRUE(last);
  EXPECT_EQ(TipOf(last->data), CVVersion::ProductName.Get());
  EXPECT_EQ(last->size, 16);

  // The worker only posts: whatever configures the keeper or decides on the icon runs on the tray thread.
  const DWORD trayThread = GetWindowThreadProcessId(window, nullptr);
  for (const wchar_t* step : {L"icon update: show state", L"icon keeper given"}) {
    std::vector<CThreadTraces::Line> lines = traces.With(step);
    EXPECT_FALSE(lines.empty()) << "traced";
    for (const auto& line : lines) EXPECT_EQ(line.thread, trayThread) << std::string(line.text.begin(), line.text.end());
  }
}

TEST_F(TrayIcon, UpdateTrayIconFromAnotherProcessShowsOnlyTheStatusTheWindowHolds) {
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Shows(IDI_TRAY_PROTECTED));
  CPostedMessages posted(window);
  for (const wchar_t* lParam : {L"1", L"2", L"3", L"0x12345"}) {
    SCOPED_TRACE(std::wstring(lParam).c_str());
    const size_t modifies = CountOf(NIM_MODIFY);
    EXPECT_EQ(Send(std::wstring(L"post UpdateTrayIcon 0 ") + lParam), S_OK);
    posted.Take();
    ASSERT_TRUE(WaitFor([&] { return CountOf(NIM_MODIFY) > modifies; })) << "the picture is refreshed";
    EXPECT_EQ(ShownGroup(), static_cast<int>(IDI_TRAY_PROTECTED)) << "not the status the sender named";
  }
}

TEST_F(TrayIcon, ShowTrayIconZeroHidesTheIconAndIsNotAskedAgain) {
  traytest::Store(L"ShowTrayIcon", 0);
  CThreadTraces traces;
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return traces.With(L"icon update: show state").size() >= 2; }))
      << "decided by the timer and once the worker has its components";
  EXPECT_TRUE(HoldsFor([&] { return traces.With(L"icon update: show state").size() == 2; }, 2500))
      << "no retry of the decision";
  EXPECT_EQ(TrayWndTestAccess::ShowRetries(tray.Window()), 0u);
  EXPECT_EQ(CountOf(NIM_ADD), 0u);
  // What the main component says wins over the stored setting, both ways.
  SetConfigurationBool(GUID_MainComponent, kShowIcon, true);
  EXPECT_TRUE(WaitFor([&] { return CountOf(NIM_ADD) == 1; })) << "shown once the component asks for it";
  SetConfigurationBool(GUID_MainComponent, kShowIcon, false);
  EXPECT_TRUE(WaitFor([&] { return shell.Calls().back().message == NIM_DELETE; })) << "and removed when it says no";
}

TEST_F(TrayIcon, WhileTheStatusIsNotKnownTheDecisionIsAskedAgainAndTheIconKeepsFollowingTheState) {
  CThreadTraces traces;
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  ASSERT_TRUE(Shows(IDI_TRAY_UNKNOWN));
  // Shown; 2000 ms on the decision is asked again, and "ask again later" must leave the icon as it is.
  ASSERT_TRUE(WaitFor([&] { return !traces.With(L"icon update: show state 1, decision 2").empty(); }, 6000));
  EXPECT_GE(TrayWndTestAccess::ShowRetries(tray.Window()), 2u);
  SetRuntime(GUID_MainComponent, kAttentionMain, true);
  EXPECT_TRUE(Shows(IDI_TRAY_ATTENTION)) << "a frozen icon would keep showing " << ShownGroup();
}

TEST_F(TrayIcon, UnreadMessagesShowTheirCountWhileProtected) {
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
  ASSERT_TRUE(qxFeatureTestSetU32(&GUID_InboxMode, QX_FEATURE_CONFIGURATION, 0, 1));
  ASSERT_TRUE(qxFeatureTestSetBool(&GUID_SilentMode, QX_FEATURE_RUNTIME, 0, true));
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(Shows(IDI_TRAY_SILENT_PROTECTED));
  struct Case {
    uint32_t unread;
    void (*change)();
    int group;
    std::wstring tip;
  } cases[] = {
      {3, nullptr, IDI_TRAY_UNREAD_SILENT_3, L"3 unread messages"},
      {1, nullptr, IDI_TRAY_UNREAD_SILENT_1, L"1 unread message"},
      {12, [] { SetConfiguration(GUID_InboxMode, 0, 2); }, IDI_TRAY_UNREAD2_SILENT_MANY, L"12 unread messages"},
      {12, [] { SetRuntime(GUID_SilentMode, 0, false); }, IDI_TRAY_UNREAD2_MANY, L"12 unread messages"},
      {12, [] { SetStatus(1); }, IDI_TRAY_AT_RISK, CVVersion::ProductName.Get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    TrayWndTestAccess::SetUnreadCount(tray.Window(), c.unread);
    if (c.change)
      c.change();
    else
      PostMessageW(window, WM_TRAY_INBOX_CHANGED, 0, 0);
    ASSERT_TRUE(Shows(c.group)) << "shows " << ShownGroup();
    EXPECT_EQ(TipOf(LastPicture()->data), c.tip);
  }
}

TEST_F(TrayIcon, TheIconIsLoadedAtTheSizeTheDpiAsksForAndTheProductNameIsCutInTheTip) {
  static UINT dpi = 120;
  TrayWndTestAccess::SetDisplayDpi([](UINT& x, UINT& y) { x = y = dpi; });
  CVVersion::EnsureInitialized();
  const std::wstring productName = CVVersion::ProductName.Get();
  CVVersion::ProductName.Publish(std::wstring(200, L'n'));
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
  {
    CTray tray;
    ASSERT_NE(tray.Start(), nullptr);
    // This desktop is 1024 x 768: beyond 123 DPI the size stays that of 123 (20 px, where 240 DPI would ask 32).
    struct Case {
      UINT dpi;
      DWORD status;
      uint32_t group;
      int size;
    } cases[] = {{120, 0, IDI_TRAY_PROTECTED, 20}, {96, 2, IDI_TRAY_WARNING, 16}, {240, 1, IDI_TRAY_AT_RISK, 20}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dpi);
      dpi = c.dpi;
      if (c.status) SetStatus(c.status);
      ASSERT_TRUE(Shows(c.group)) << "the group's own image at that size; shows " << ShownGroup();
      EXPECT_EQ(LastPicture()->size, c.size);
      EXPECT_EQ(TipOf(LastPicture()->data), std::wstring(127, L'n'));
    }
  }
  CVVersion::ProductName.Publish(std::wstring(productName));
}

TEST_F(TrayIcon, TheFexDisplayShowsItsOwnSetWhateverTheSettingSays) {
  traytest::Store(L"ShowTrayIcon", 0);
  TrayWndTestAccess::SetFexMode([] { return true; });
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  const int protectedId = static_cast<int>(qx::IsOsVersionC(qx::kOsVersionOrLater) ? IDI_TRAY_FEX2_PROTECTED
                                                                                   : IDI_TRAY_FEX_PROTECTED);
  EXPECT_TRUE(Shows(protectedId)) << "shows " << ShownGroup();
}

// The inbox answers the tray's request with its counts; a new unread count comes as the inbox's event, after which
// the tray asks again. An answer that lacks a count changes nothing.
TEST_F(TrayIcon, TheInboxAnswerSetsTheUnreadIconAndTipAndAnIncompleteAnswerChangesNothing) {
  ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MessageInbox, L"Inbox", 1));
  ASSERT_TRUE(qxFeatureTestSetFlags(&GUID_MessageInbox, QX_FEATURE_FLAG_HOLD_ANSWERS));
  ASSERT_TRUE(qxFeatureTestSetStatus(&GUID_MainComponent, 0));
  ASSERT_TRUE(qxFeatureTestSetU32(&GUID_InboxMode, QX_FEATURE_CONFIGURATION, 0, 1));
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  ASSERT_TRUE(Shows(IDI_TRAY_PROTECTED));
  auto heldRequest = [] {
    EXPECT_TRUE(WaitFor([] { return qxFeatureTestHeldRequestCount() == 1; })) << "the tray asks the inbox";
    for (DWORD i = qxFeatureTestLogCount(); i-- > 0;) {
      qxFeatureLogRecord r;
      if (qxFeatureTestLogGet(i, &r) && r.operation == QX_FEATURE_OP_SEND_EVENT && r.hasRequestId &&
          IsSameVelGuid(r.componentId, GUID_MessageInbox))
        return r.requestId;
    }
    return VELGUID_NULL;
  };
  auto counts = [](std::initializer_list<std::pair<uint32_t, uint32_t>> values) {
    auto c = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    for (auto [key, value] : values) c->SetUInt32(key, value);
    return c;
  };
  struct Case {
    const char* what;
    std::initializer_list<std::pair<uint32_t, uint32_t>> answer;
    int group;
    std::wstring tip;
  } cases[] = {
      {"three unread", {{0, 3}, {1, 5}, {2, 0}}, IDI_TRAY_UNREAD_3, L"3 unread messages"},
      {"no count 2: nothing stored", {{0, 1}, {1, 5}}, IDI_TRAY_UNREAD_3, L"3 unread messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const _VELGUID request = heldRequest();
    const size_t before = shell.Count();
    ASSERT_TRUE(qxFeatureTestAnswerEx(&request, nullptr, counts(c.answer).Get()));
    ASSERT_TRUE(qxFeatureTestWaitIdle(5000));
    if (shell.Count() == before) PostMessageW(TrayWindow(), WM_UPDATE_TRAY_ICON, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return shell.Count() > before; }));
    EXPECT_TRUE(Shows(c.group)) << "shows " << ShownGroup();
    EXPECT_EQ(TipOf(LastPicture()->data), c.tip);
    // The inbox tells of a new count: the tray asks again.
    DWORD key = 0;
    ASSERT_TRUE(qxFeatureTestFireChange(&GUID_MessageInbox, QX_FEATURE_RUNTIME, &key, 1));
  }
}

TEST_F(TrayIcon, ATrayThatNeverGotItsWindowEndsItsSubscriptionsAsItGoes) {
  qxSetTestStopService();
  {
    CTray tray;
    ASSERT_TRUE(tray->Start());
    ASSERT_TRUE(WaitFor([] { return qxFeatureTestSubscriberCount(&GUID_MainComponent) == 1; }))
        << "the worker subscribes while the tray thread waits for the settings service";
    SetStatus(0);
    ASSERT_TRUE(qxFeatureTestWaitIdle(5000)) << "an event with no window to go to";
    EXPECT_EQ(TrayWindow(), nullptr);
  }
  EXPECT_EQ(qxFeatureTestSubscriberCount(&GUID_MainComponent), 0u);
  EXPECT_EQ(qxFeatureTestSubscriberCount(&GUID_SilentMode), 0u);
  EXPECT_EQ(CountOf(NIM_ADD), 0u);
}

TEST_F(TrayIcon, NoIconIsLeftOnceTheTrayHasClosed) {
  {
    CTray tray;
    ASSERT_NE(tray.Start(), nullptr);
    ASSERT_TRUE(Shows(IDI_TRAY_UNKNOWN));
    tray.Close();
    std::vector<ShellCall> calls = shell.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE)) << "removed before Shutdown returned";
    EXPECT_EQ(calls.back().data.uID, 1u);
  }
  const size_t calls = shell.Count();
  EXPECT_TRUE(HoldsFor([&] { return shell.Count() == calls; }, 300)) << "nothing comes after";
}

}  // namespace
