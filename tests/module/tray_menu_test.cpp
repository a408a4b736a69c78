// The tray menu of the module's sources with the feature and policy services underneath: the items of each
// document for the components' states, settings, runtime values, the policy's locks and the inbox; the menu as the
// tray thread shows it (read back in this process, where the menu lives), right to left for Arabic and Hebrew, a
// grayed item that cannot be chosen, a click elsewhere that closes it, the icon refresh after an empty one; bad
// documents; and the jump list built on the tray thread through recorders of the shell's objects.
#include "TrayInside.h"

#include <TraceCapture.h>
#include <CVVersion.h>
#include <Clicks.h>
#include <MenuRecord.h>
#include <TrayMenu.h>
#include <Waits.h>
#include <qxFeature/qxFeature.h>
#include <qxPolicy/qxPolicy.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>

#include <objbase.h>
#include <objectarray.h>
#include <propsys.h>
#include <qxLib/qxPath.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ostra::test::UniqueModule;
using suite::host::MenuItemRecord;
using suite::host::MenuRecord;
using traytest::CPostedMessages;
using traytest::CSuite;
using traytest::CTray;
using traytest::WaitFor;

// The binary form of the GUID that the documents give as text for item 941. The fixture registers
// a component under it, or that item would have nothing behind it.
constexpr _VELGUID kSafeWeb = {0xA56E85B7, 0x93E4, 0x4A9C, {0x86, 0x8C, 0xD3, 0xF0, 0x86, 0x7B, 0x68, 0x6C}};

// Runs a call on the tray thread from inside its message loop, as the window's own handlers run.
class COnTrayThread {
 public:
  // The hook is set for the window's thread alone. It needs no module handle because that thread
  // belongs to this process.
  explicit COnTrayThread(HWND window) : m_window(window) {
    // Manual-reset and signaled from the start, so the Wait at the head of the first Start passes
    // although no call has run yet.
    m_done.Reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // The hook procedure gets no context pointer, so it finds its object through this static. Only
    // one object can be served at a time, and the static is set before the hook can fire.
    s_self = this;
    m_hook = SetWindowsHookExW(WH_GETMESSAGE, &Hook, nullptr, GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(m_hook, nullptr);
  }
  COnTrayThread(const COnTrayThread&) = delete;
  COnTrayThread& operator=(const COnTrayThread&) = delete;
  // The wait comes first because a running call still uses this object. The hook is removed before
  // s_self is cleared, and the hook tests s_self for null as well.
  ~COnTrayThread() {
    EXPECT_TRUE(Wait()) << "the call on the tray thread never ended";
    if (m_hook) UnhookWindowsHookEx(m_hook);
    s_self = nullptr;
  }
  // Starts the call and returns at once: a menu holds the thread until it closes.
  void Start(std::function<void()> call) {
    // One call at a time: m_call has no lock, so it may be replaced only after the tray thread has
    // signaled the end of the call before.
    EXPECT_TRUE(Wait());
    m_call = std::move(call);
    // Reset before the post. The other way round, a quick tray thread could signal the end first
    // and the reset would wipe it out, leaving Wait to time out.
    ResetEvent(m_done.Get());
    // Posted and not sent, because a WH_GETMESSAGE hook sees what the thread takes from its queue.
    // The mark in lParam tells this WM_NULL from others.
    PostMessageW(m_window, WM_NULL, 0, kMark);
  }
  // Returns false on timeout. Zero milliseconds makes it a plain question whether the call has
  // ended, as the click test uses it.
  bool Wait(DWORD milliseconds = 15000) { return WaitForSingleObject(m_done.Get(), milliseconds) == WAIT_OBJECT_0; }
  void Run(std::function<void()> call) {
    Start(std::move(call));
    EXPECT_TRUE(Wait());
  }

 private:
  static constexpr LPARAM kMark = 0x3E7C0DE;
  static LRESULT CALLBACK Hook(int code, WPARAM removal, LPARAM lParam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    // A peek that leaves the message in the queue also reaches the hook. Acting on PM_REMOVE alone
    // keeps one post from being answered twice.
    if (code == HC_ACTION && removal == PM_REMOVE && s_self && msg->message == WM_NULL && msg->lParam == kMark) {
      // The slot is emptied before the call runs, because a menu opened by the call pumps messages
      // of its own and so enters this hook again.
      std::function<void()> call = std::exchange(s_self->m_call, nullptr);
      if (call) call();
      // Signaled after the call has returned, so for a menu this means that the menu has closed.
      SetEvent(s_self->m_done.Get());
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
  }
  static inline COnTrayThread* s_self = nullptr;
  HWND m_window;
  HHOOK m_hook = nullptr;
  suite::Handle m_done;
  std::function<void()> m_call;
};

// What the item builder hands a sink, separators as id 0.
struct CRecordingSink final : IMenuItemSink {
  struct Item {
    uint32_t flags;
    uint32_t id;
    std::wstring text;
  };
  HRESULT Append(uint32_t flags, uint32_t id, const wchar_t* text) override {
    // A null text is stored as an empty string, since building a std::wstring from null is
    // undefined.
    items.push_back({flags, id, text ? text : L""});
    return S_OK;
  }
  std::vector<uint32_t> Ids() const {
    std::vector<uint32_t> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
  }
  std::vector<Item> items;
};

}  // namespace

namespace suite::host {
// It sits in the records' own namespace because GoogleTest finds PrintTo by argument-dependent
// lookup. Without it a failed comparison would not print the items in this readable form.
void PrintTo(const MenuItemRecord& item, std::ostream* out) {
  *out << item.id << " \"" << std::string(item.text.begin(), item.text.end()) << "\"" << (item.grayed ? " grayed" : "")
       << (item.checked ? " checked" : "") << (item.separator ? " separator" : "") << (item.isDefault ? " default" : "");
}
}  // namespace suite::host

namespace {

// Separators are passed over whatever id they carry. The pointer leads into the given vector, so
// it must not outlive it, and null means there is no such item.
const MenuItemRecord* Find(const std::vector<MenuItemRecord>& items, UINT id) {
  for (const auto& item : items)
    if (!item.separator && item.id == id) return &item;
  return nullptr;
}

using CThreadTraces = ostra::test::TraceLines;

// A value set as the suite sets it: the version moves, so the wrappers read afresh.
void SetValue(const _VELGUID& component, DWORD section, DWORD key, DWORD value, bool isBool = true) {
  // Boolean and number settings go through different setters, so isBool has to match how the key
  // is read: the firewall switch is a bool, the inbox setting 0 a number.
  ASSERT_TRUE(isBool ? qxFeatureTestSetBool(&component, section, key, value != 0)
                     : qxFeatureTestSetU32(&component, section, key, value));
  // Bumped after the write. A reader that saw the new version before the new value could keep the
  // old value.
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
}

// A test calls Start first, then Build for the items alone, or Open and Close for a real menu.
// Service state that the window reads once at its start has to be set before Start.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores are shared by the whole process, so they are emptied both here and in TearDown to
    // keep one test's values from the next.
    qxFeatureTestReset();
    qxPolicyTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
    qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
    qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
    const std::pair<const _VELGUID*, const wchar_t*> components[] = {
        {&GUID_MainComponent, L"Main"},     {&GUID_ProductState, L"Product state"}, {&GUID_SilentMode, L"Silent"},
        {&GUID_FexMode, L"FEX mode"},       {&GUID_InboxMode, L"Inbox mode"},       {&GUID_Vigilor, L"Vigilor"},
        {&GUID_Firewall, L"Firewall"},      {&GUID_UpdaterComponent, L"Updater"},   {&GUID_BackupComponent, L"Backup"},
        {&kSafeWeb, L"Safe web"},           {&GUID_FexItem, L"FEX item"},           {&GUID_ServiceProbe, L"Probe"}};
    for (auto [id, name] : components) ASSERT_TRUE(qxFeatureTestAddComponent(id, name, 1));
    // These are the ui numbers that the documents give the main component's items. Backup gets no
    // page in this fixture, and its item 931 is expected grayed.
    for (DWORD page : {0u, 2u, 13u, 14u, 36u}) ASSERT_TRUE(qxFeatureTestSetPage(&GUID_MainComponent, page, TRUE));
    for (const _VELGUID* id : {&GUID_UpdaterComponent, &kSafeWeb, &GUID_FexMode})
      ASSERT_TRUE(qxFeatureTestSetPage(id, 0, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, false));
    TrayWndTestAccess::SetFexMode([] { return false; });
    UseTexts(L"");
    CVVersion::EnsureInitialized();
    // Saved once it has been initialized, because a test overwrites this process-wide value and
    // TearDown puts it back.
    m_productType = CVVersion::ProductType.load();
  }
  void TearDown() override {
    // A menu left open by a failed test would hold the tray thread through its shut-down.
    if (m_recorder && m_recorder->OpenMenuWindow()) suite::host::CloseMenu(*m_recorder);
    // The order matters: the hook object goes first, while the tray thread it waits for and
    // unhooks from still runs. The recorder follows, and the tray is destroyed last.
    m_thread.reset();
    m_recorder.reset();
    m_tray.reset();
    // ATL keeps the bare handle in its list, so it is taken out before m_texts unloads the module
    // with the fixture.
    ATL::_AtlBaseModule.RemoveResourceInstance(m_texts.get());
    TrayWndTestAccess::SetFexMode(nullptr);
    TrayWndTestAccess::SetMenuDocument(0);
    TrayWndTestAccess::SetShellObjects(nullptr);
    CVVersion::ProductType = m_productType;
    qxTestSetUiLanguage(0);
    // Switched off in every TearDown, though one test alone turns it on, so a test that stops
    // early cannot leave the macro failing.
    qxTestFailPathMacro(L"%INSTALLDIR64%", FALSE);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_PolicyManager, nullptr);
    qxPolicyTestReset();
    qxFeatureTestReset();
  }

  // The texts of a language folder of the fixtures ("" for English), as the installed module finds them.
  void UseTexts(const std::wstring& language) {
    // The old module leaves ATL's list before the reset below unloads it; the list would otherwise
    // search a handle that is no longer valid.
    if (m_texts) ATL::_AtlBaseModule.RemoveResourceInstance(m_texts.get());
    // For example "1025" gives fixtures\1025\OstraTray.LOC, while the empty string adds no folder
    // and gives fixtures\OstraTray.LOC.
    std::wstring path = ostra::test::BinFolder() + L"\\fixtures\\" + (language.empty() ? L"" : language + L"\\") +
                        L"OstraTray.LOC";
    m_texts.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(m_texts, nullptr);
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts.get()));
  }

  // The tray with its worker's components and policy manager in place.
  CTrayWnd& Start() {
    // The same order as in TearDown, so that a test can call Start again and get a fresh window
    // after changing the policy.
    m_thread.reset();
    m_recorder.reset();
    // An explicit reset, since the assignment below would otherwise construct the new tray while
    // the old one still existed.
    m_tray.reset();
    m_tray = std::make_unique<CTray>();
    m_window = m_tray->Start();
    EXPECT_NE(m_window, nullptr);
    CTrayWnd& window = m_tray->Window();
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function returning void. A
    // timeout is therefore reported and the start goes on.
    EXPECT_TRUE(WaitFor([&] { return window.IsWorkerReady(); })) << "the worker has its components";
    m_recorder = std::make_unique<suite::host::CMenuRecorder>(GetWindowThreadProcessId(m_window, nullptr));
    m_thread = std::make_unique<COnTrayThread>(m_window);
    return window;
  }

  // The items the builder gives for the current document, on the tray thread as the menu builds them.
  CRecordingSink Build(UINT document = 0) {
    CRecordingSink sink;
    CTrayWnd& window = m_tray->Window();
    // Run and not Start: the lambda refers to locals of this method, so the call has to end before
    // the sink is returned.
    m_thread->Run([&] {
      // With 0 the window picks the document itself from the FEX mode and the product type. Any
      // other number forces that resource.
      TrayWndTestAccess::SetMenuDocument(document);
      TrayWndTestAccess::LoadMenuDocument(window);
      // Preset to true, so that a false found afterwards can only have been written by the
      // builder.
      sink.empty = true;
      TrayWndTestAccess::BuildMenu(window, sink);
    });
    return sink;
  }

  // Opens the menu on the tray thread and waits until it is on screen (or closed, for an empty one).
  MenuRecord Open() {
    // Counted before the call starts. Read later, the count might already include this menu, and
    // the wait would go on for another one.
    const size_t opened = m_recorder->Opened();
    CTrayWnd& window = m_tray->Window();
    // Start and not Run, because ShowContextMenu does not return while the menu is open. The
    // caller has to end it with Close or by choosing an item.
    m_thread->Start([&window] { TrayWndTestAccess::ShowContextMenu(window); });
    EXPECT_TRUE(WaitFor([&] { return m_recorder->Opened() > opened; })) << "no menu opened";
    // The latest record is the menu just opened. If the wait above failed there may be none, and
    // the caller gets a record with default values.
    std::vector<MenuRecord> menus = m_recorder->Take();
    return menus.empty() ? MenuRecord() : menus.back();
  }
  void Close() {
    // The menu may already be gone, as an empty one closes by itself, so closing is conditional.
    // The wait below is not: ShowContextMenu must have returned before the next call.
    if (m_recorder->OpenMenuWindow()) {
      EXPECT_TRUE(suite::host::CloseMenu(*m_recorder));
    }
    EXPECT_TRUE(m_thread->Wait()) << "the menu did not close";
  }

  // Members are destroyed in reverse order, so m_suite is the last to go, after the texts, the
  // tray, the recorder and the hook object.
  CSuite m_suite;
  UniqueModule m_texts;
  uint32_t m_productType = 0;
  std::unique_ptr<CTray> m_tray;
  HWND m_window = nullptr;
  std::unique_ptr<suite::host::CMenuRecorder> m_recorder;
  std::unique_ptr<COnTrayThread> m_thread;
};

// Asked for at run time, so the expected texts follow whatever product name the process has.
std::wstring ProductName() { return CVVersion::ProductName.Get(); }

TEST_F(TrayMenu, TheDefaultMenuAsTheUserSeesIt) {
  Start();
  MenuRecord menu = Open();
  // Closed before the first check that can end the test, so a failure does not leave the tray
  // thread inside the menu.
  Close();
  ASSERT_TRUE(menu.shown);
  EXPECT_FALSE(menu.rightToLeft);
  // Of the four flags at the end the first is grayed, the third separator and the last default.
  // Compare items 931, this one and 911 in the list below.
  const MenuItemRecord sep{0, L"", false, false, true, false};
  // Items 915, 981, 982 and 991 are in the document but not here, because the inbox, the
  // configuration values and the runtime value they depend on are not set.
  const std::vector<MenuItemRecord> expected = {
      {911, L"Open " + ProductName(), false, false, false, true},
      sep,
      {941, L"Open Safe Web", false, false, false, false},
      {925, L"Check for updates", false, false, false, false},
      {931, L"Back up now", true, false, false, false},  // nothing backed up: not launchable
      {951, L"View security history", false, false, false, false},
      {932, L"Renew subscription", false, false, false, false},
      sep,
      {961, L"Turn on Silent Mode", false, false, false, false},
      {923, L"Turn on Firewall", false, false, false, false},
      {921, L"Turn on Real-Time Protection", false, false, false, false},
  };
  EXPECT_EQ(menu.items, expected);
}

TEST_F(TrayMenu, TheDocumentFollowsTheFexModeAndTheProductType) {
  CTrayWnd& window = Start();
  (void)window;
  struct Case {
    bool fex;
    uint32_t productType;
    uint32_t firstItem;
    bool backupShown;  // the backup item is in 163 and 164, not in the FEX document
  } cases[] = {{false, 4, 911, true}, {false, 3, 911, true}, {false, 8, 911, true}, {true, 3, 901, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "FEX " << c.fex << ", product type " << c.productType);
    // The plus turns each lambda into a plain function pointer. The two lambdas have different
    // types, and the conditional needs one type for both.
    TrayWndTestAccess::SetFexMode(c.fex ? +[] { return true; } : +[] { return false; });
    CVVersion::ProductType = c.productType;
    // Document 0 leaves the choice to the window. Items 911 and 931 are in both 163 and 164, so
    // the checks tell the FEX document from those two.
    CRecordingSink sink = Build();
    ASSERT_FALSE(sink.items.empty());
    EXPECT_EQ(sink.items.front().id, c.firstItem);
    const std::vector<uint32_t> ids = sink.Ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 931u) != ids.end(), c.backupShown);
  }
}

TEST_F(TrayMenu, ComponentStatesShowGrayOrHideTheirItems) {
  Start();
  // States 2 and 4 hide both items. State 3 keeps both but grays the toggle alone, so the grayed
  // column applies to item 923 and not to page 925.
  struct Case {
    DWORD state;
    bool shown;
    bool grayed;
  } cases[] = {{1, true, false}, {2, false, false}, {3, true, true}, {4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state);
    ASSERT_TRUE(qxFeatureTestSetState(&GUID_Firewall, c.state));
    ASSERT_TRUE(qxFeatureTestSetState(&GUID_UpdaterComponent, c.state));
    ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_Firewall));
    ASSERT_TRUE(qxFeatureTestBumpVersion(&GUID_UpdaterComponent));
    CRecordingSink sink = Build();
    // Both pointers lead into sink.items, which lives until the end of this round. Null afterwards
    // means that the item was left out.
    const CRecordingSink::Item* toggle = nullptr;
    const CRecordingSink::Item* page = nullptr;
    for (const auto& item : sink.items) {
      if (item.id == 923) toggle = &item;
      if (item.id == 925) page = &item;
    }
    EXPECT_EQ(toggle != nullptr, c.shown);
    if (toggle) {
      EXPECT_EQ((toggle->flags & IMenuItemSink::kGrayed) != 0, c.grayed) << "a toggle in state 3 is grayed";
    }
    EXPECT_EQ(page != nullptr, c.shown);
    if (page) {
      EXPECT_EQ(page->flags & IMenuItemSink::kGrayed, 0u) << "a page is grayed only when it cannot be shown";
    }
  }
}

TEST_F(TrayMenu, TheLockFlagGraysTheProtectionTogglesButNotSilentModeAndASettingsLockGraysItsOwn) {
  Start();
  // Ids come back in menu order and are compared as a list, so the expected values below must keep
  // that order too: 931, then 961, 923 and 921.
  auto grayed = [&](const CRecordingSink& sink) {
    std::vector<uint32_t> ids;
    for (const auto& item : sink.items)
      if (item.flags & IMenuItemSink::kGrayed) ids.push_back(item.id);
    return ids;
  };
  // The baseline: backup is grayed before any lock is set, which is why 931 stands in each of the
  // expectations.
  EXPECT_EQ(grayed(Build()), std::vector<uint32_t>({931}));

  // The lock flag is read from the policy opened for change: the window opens it once, so it is set before.
  qxPolicyTestSetLockFlag(TRUE);
  Start();
  EXPECT_EQ(grayed(Build()), std::vector<uint32_t>({931, 923, 921}));

  qxPolicyTestSetLockFlag(FALSE);
  qxPolicyTestSetLock(&GUID_SilentMode, 0, QX_POLICY_LOCK_LOCKED);  // Silent Mode's lock key is 0, not its own 1
  qxPolicyTestSetLock(&GUID_Vigilor, 0, QX_POLICY_LOCK_LOCKED);
  Start();
  // Firewall's 923 is missing since no lock was set for it. Had Silent Mode been asked under its
  // setting's key 1, 961 would be missing as well.
  EXPECT_EQ(grayed(Build()), std::vector<uint32_t>({931, 961, 921}));
}

TEST_F(TrayMenu, TheInboxItemShowsWithMessagesAndTheTogglesNameTheirOtherState) {
  CTrayWnd& window = Start();
  SetValue(GUID_InboxMode, QX_FEATURE_CONFIGURATION, 0, 1, false);
  auto texts = [&] {
    // The loop runs over a member of the returned sink, which keeps the whole temporary sink alive
    // until the loop ends.
    std::vector<std::wstring> all;
    for (const auto& item : Build().items) all.push_back(item.text);
    return all;
  };
  auto has = [](const std::vector<std::wstring>& all, const std::wstring& text) {
    return std::find(all.begin(), all.end(), text) != all.end();
  };
  EXPECT_FALSE(has(texts(), L"Read messages (0 unread)")) << "no counts: no inbox item";
  // The first of the three counts is the unread one that the text shows: 3, 0, 0 reads as 3
  // unread, while 0, 0, 2 below shows the item with 0 unread.
  TrayWndTestAccess::SetInboxCounts(window, 3, 0, 0);
  EXPECT_TRUE(has(texts(), L"Read messages (3 unread)"));
  TrayWndTestAccess::SetInboxCounts(window, 0, 0, 2);
  EXPECT_TRUE(has(texts(), L"Read messages (0 unread)")) << "any count shows it; the text carries the unread one";
  SetValue(GUID_InboxMode, QX_FEATURE_CONFIGURATION, 0, 0, false);
  EXPECT_FALSE(has(texts(), L"Read messages (0 unread)")) << "its feature setting is off";

  // A toggle's text names what choosing it would do, so a setting that is on gives "Turn off".
  // Real-time protection is left unset as the contrast.
  SetValue(GUID_Firewall, QX_FEATURE_CONFIGURATION, 0, 1);
  SetValue(GUID_SilentMode, QX_FEATURE_CONFIGURATION, 1, 1);
  std::vector<std::wstring> on = texts();
  EXPECT_TRUE(has(on, L"Turn off Firewall"));
  EXPECT_TRUE(has(on, L"Turn off Silent Mode"));
  EXPECT_TRUE(has(on, L"Turn on Real-Time Protection"));
}

TEST_F(TrayMenu, RuntimeValuesAndSettingsGateTheirItems) {
  Start();
  auto ids = [&](UINT document = 0) { return Build(document).Ids(); };
  auto has = [](const std::vector<uint32_t>& all, uint32_t id) {
    return std::find(all.begin(), all.end(), id) != all.end();
  };
  EXPECT_FALSE(has(ids(), 991));
  SetValue(GUID_MainComponent, QX_FEATURE_RUNTIME, 16, 1);
  std::vector<uint32_t> restart = ids();
  ASSERT_TRUE(has(restart, 991));
  // Item 991 closes the document and has no separator entry of its own before it. The 0 in the
  // last place but one comes from its "prepend_separator" key.
  EXPECT_EQ(restart[restart.size() - 2], 0u) << "with a separator before it";

  EXPECT_TRUE(has(ids(), 932));
  SetValue(GUID_MainComponent, QX_FEATURE_RUNTIME, 23, 1);
  EXPECT_FALSE(has(ids(), 932)) << "runtime bool 23 takes the renewal item out";

  EXPECT_FALSE(has(ids(), 981));
  SetValue(GUID_MainComponent, QX_FEATURE_CONFIGURATION, 39, 1, false);
  EXPECT_TRUE(has(ids(), 981)) << "configuration value 39 brings the quick scan";

  // In the FEX document item 903 shows while runtime value 1 of its component is 2.
  for (auto [value, shown] : {std::pair{1u, false}, std::pair{2u, true}, std::pair{3u, false}}) {
    // Written as a number, not a bool. The values 1 and 3 on either side of 2 show that an exact
    // match is needed, not merely something other than zero.
    SetValue(GUID_FexItem, QX_FEATURE_RUNTIME, 1, value, false);
    EXPECT_EQ(has(ids(165), 903), shown) << "runtime value " << value;
  }
}

TEST_F(TrayMenu, ArabicAndHebrewOpenTheMenuRightToLeft) {
  Start();
  // English comes last on purpose for the check: after two right-to-left menus the same window has
  // to open one from left to right again.
  struct Case {
    LANGID language;
    const wchar_t* folder;
    bool rightToLeft;
    const wchar_t* update;
  } cases[] = {{1025, L"1025", true, L"ابحث عن تحديثات"},
               {1037, L"1037", true, L"בדוק אם יש עדכונים"},
               {1033, L"", false, L"Check for updates"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // The language setting and the loaded texts are separate switches. Both are changed in each
    // round, so that the direction and the words belong together.
    qxTestSetUiLanguage(c.language);
    UseTexts(c.folder);
    MenuRecord menu = Open();
    Close();
    EXPECT_TRUE(menu.shown);
    EXPECT_EQ(menu.rightToLeft, c.rightToLeft);
    const MenuItemRecord* update = Find(menu.items, 925);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->text, c.update);
  }
}

TEST_F(TrayMenu, AGrayedItemCannotBeChosenAndAnEnabledOneComesBackAsItsCommand) {
  Start();
  CPostedMessages posted(m_window);
  auto commands = [&] {
    std::vector<WPARAM> ids;
    for (const auto& message : posted.Take())
      if (message.message == WM_COMMAND) ids.push_back(LOWORD(message.wParam));
    return ids;
  };
  (void)commands();
  // The same steps for a grayed and an enabled item: both picks close the menu, but 925 must leave
  // exactly one command behind and 931 none.
  for (auto [item, chosen] : {std::pair{931u, false}, std::pair{925u, true}}) {
    SCOPED_TRACE(item);
    MenuRecord menu = Open();
    ASSERT_NE(Find(menu.items, item), nullptr);
    EXPECT_EQ(Find(menu.items, item)->grayed, !chosen);
    ASSERT_TRUE(suite::host::PickMenuItem(*m_recorder, item));
    // The wait comes before the messages are read, because a command for the choice can be posted
    // until the call has returned.
    EXPECT_TRUE(m_thread->Wait()) << "the menu closes either way";
    EXPECT_EQ(commands(), chosen ? std::vector<WPARAM>{item} : std::vector<WPARAM>{});
  }
}

TEST_F(TrayMenu, AnEmptyMenuRefreshesTheIconOnceHalfASecondLater) {
  // No component but the service's probe: the document's separators alone.
  qxFeatureTestReset();
  ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_ServiceProbe, L"Probe", 1));
  // Created before Start, so that the start-up refreshes are in the record and the wait for quiet
  // below can count them.
  CThreadTraces traces;
  Start();
  const wchar_t kRefresh[] = L"icon update: show state";
  // The tray's own start-up refreshes come first.
  ASSERT_TRUE(ostra::test::WaitFor([&] {
    // Quiet means that the number of refreshes stays the same for a full second. The outer wait
    // tries again with a new count for up to 20 seconds.
    const size_t before = traces.After(0, kRefresh).size();
    return ostra::test::HoldsFor([&] { return traces.After(0, kRefresh).size() == before; }, 1000);
  }, 20000));
  // Taken before the menu opens and on the same clock as the trace times, so the lines can be
  // filtered and compared with it directly.
  const ULONGLONG opened = GetTickCount64();
  MenuRecord menu = Open();
  for (const auto& item : menu.items) EXPECT_TRUE(item.separator);
  ASSERT_TRUE(WaitFor([&] { return !traces.After(opened, kRefresh).empty(); }, 3000));
  Close();
  // 450 and not 500 milliseconds, which leaves room for the coarse steps of the tick count.
  EXPECT_GE(traces.After(opened, kRefresh).front(), opened + 450);
  // 1200 milliseconds cover two more half-second periods, so a timer that kept repeating would be
  // noticed.
  EXPECT_TRUE(ostra::test::HoldsFor([&] { return traces.After(opened, kRefresh).size() == 1; }, 1200))
      << "one refresh for one empty menu";
}

TEST_F(TrayMenu, AClickElsewhereClosesTheMenuAndTheWindowHearsOnceItHasClosed) {
  Start();
  CPostedMessages posted(m_window);
  (void)posted.Take();
  MenuRecord menu = Open();
  ASSERT_TRUE(menu.shown);
  // A point 150 pixels beside the menu. With a left edge at 900 it is x = 750; with one at 120
  // there is too little room, and the point goes to the right side.
  POINT away = {menu.rect.left > 200 ? menu.rect.left - 150 : menu.rect.right + 150, menu.rect.top + 10};
  // Wait(0) does not block, so it serves as the condition for ending the clicks: the menu's call
  // on the tray thread has returned.
  ASSERT_TRUE(ostra::test::ClickUntil(away, [&] { return m_thread->Wait(0); }))
      << "the menu stays open after a click elsewhere";
  ASSERT_EQ(m_recorder->OpenMenuWindow(), nullptr);
  bool benign = false;
  for (const auto& message : posted.Take()) {
    EXPECT_NE(message.message, static_cast<UINT>(WM_COMMAND)) << "nothing chosen";
    // Both parameters have to be zero. The posts of COnTrayThread are WM_NULL too, but carry its
    // mark in lParam and so do not count here.
    benign = benign || (message.message == WM_NULL && message.wParam == 0 && message.lParam == 0);
  }
  EXPECT_TRUE(benign) << "a benign message after the menu";
}

// Each bad document still gives the menu of its good items.
TEST_F(TrayMenu, BadDocumentsGiveTheMenuOfTheirGoodItems) {
  Start();
  SetValue(GUID_MainComponent, QX_FEATURE_RUNTIME, 16, 1);
  SetValue(GUID_MainComponent, QX_FEATURE_RUNTIME, 51, 2, false);
  // Built after the runtime values are set, so it includes item 991 and can be compared with the
  // later cases that keep this document.
  const std::vector<uint32_t> defaults = Build(163).Ids();
  ASSERT_FALSE(defaults.empty());
  struct Case {
    const char* what;
    UINT document;
    std::vector<uint32_t> items;  // separators as 0
    bool empty;
  } cases[] = {
      {"malformed items and wrong types among good ones", 180, {911, 0, 951}, false},
      {"labels outside 900-999, one of them an existing string", 181, {951}, false},
      {"a value that cannot be read matches no value list; a missing list reads a bool", 182, {951, 932}, false},
      {"an item list that is no list", 183, {}, true},
      {"a resource shorter than one unit keeps the document it had", 170, defaults, false},
      {"the mark alone keeps the document it had", 171, defaults, false},
      {"the mark and half a unit keep the document it had", 172, defaults, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)Build(163);
    // The build of 163 just before gives each case the same document to start from. Without it,
    // 170 to 172 would keep whatever the case before had loaded.
    CRecordingSink sink = Build(c.document);
    EXPECT_EQ(sink.Ids(), c.items);
    EXPECT_EQ(sink.empty, c.empty);
  }
  // The marker text separates three outcomes: replaced by what was read, emptied for a resource
  // too short to hold text, or left as it was when there is no resource.
  std::wstring text = L"untouched";
  TrayWndTestAccess::LoadMenuResource(173, text);
  EXPECT_EQ(text, L"/*c*/{}") << "the text ends at its first NUL unit";
  for (UINT shortOne : {170u, 171u, 172u}) {
    text = L"untouched";
    TrayWndTestAccess::LoadMenuResource(shortOne, text);
    EXPECT_EQ(text, L"") << shortOne;
  }
  text = L"untouched";
  TrayWndTestAccess::LoadMenuResource(199, text);
  EXPECT_EQ(text, L"untouched") << "no resource: nothing written";
}

TEST_F(TrayMenu, ReadingADocumentCostsNoMoreThanParsingAFewKilobytes) {
  CTrayWnd& window = Start();
  for (UINT document : {163u, 164u, 165u}) {
    std::wstring text;
    TrayWndTestAccess::LoadMenuResource(document, text);
    EXPECT_GT(text.size(), 1000u);
    // The limit is in bytes: 8 KB are 4096 UTF-16 units, so a document may have between 1001 and
    // 4095 of them.
    EXPECT_LT(text.size() * sizeof(wchar_t), 8u * 1024) << document;
  }
  // The reader's benchmark parses the default document at some tens of MB/s: 2000 reads of 5 KB take well under a
  // second even under the assertions build.
  constexpr int kReads = 2000;
  ULONGLONG took = 0;
  m_thread->Run([&] {
    TrayWndTestAccess::SetMenuDocument(163);
    // The clock runs inside the call, so the time to post it and wake the tray thread is not
    // counted.
    const ULONGLONG start = GetTickCount64();
    for (int i = 0; i < kReads; ++i) TrayWndTestAccess::LoadMenuDocument(window);
    took = GetTickCount64() - start;
  });
  // 4000 milliseconds for 2000 reads allow 2 milliseconds on average for one.
  EXPECT_LT(took, 4000u) << kReads << " reads took " << took << " ms";
}

TEST(TrayMenuPlacement, APointOffEveryMonitorMovesSidewaysIntoTheNearestWorkArea) {
  RECT work = {};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  // Only x is moved. With a work area 1920 wide starting at 0, a point at x = 2420 comes back at
  // 1920, and in the last case y stays 400 below the area.
  struct Case {
    POINT in;
    POINT out;
  } cases[] = {
      {{work.left + 10, work.top + 10}, {work.left + 10, work.top + 10}},
      {{work.left - 500, work.top + 20}, {work.left, work.top + 20}},
      {{work.right + 500, work.top + 30}, {work.right, work.top + 30}},
      {{work.left - 500, work.bottom + 400}, {work.left, work.bottom + 400}},
  };
  for (const Case& c : cases) {
    POINT out = ClampToNearestWorkArea(c.in);
    EXPECT_EQ(out.x, c.out.x) << c.in.x << "," << c.in.y;
    EXPECT_EQ(out.y, c.out.y) << c.in.x << "," << c.in.y;
  }
}

// --- the jump list ---------------------------------------------------------------------------------------------

// The shell's objects as recorders: every call in order, with the links' contents.
struct JumpLink {
  std::wstring path, arguments, icon, title;
  // -1 means that no icon was set, which the two expected indexes, 0 and 3, cannot be confused
  // with.
  int iconIndex = -1;
  bool separator = false;
};
struct JumpRecord {
  // The tray thread writes the record while the test thread polls and reads it, so each access to
  // the lists goes through this lock.
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<JumpLink> links;  // added to the collection, in order
  std::vector<DWORD> threads;   // of each creation
  std::vector<APTTYPE> apartments;
  // Takes the lock itself. The mutex is not recursive, so it must not be called by code that
  // already holds it.
  void Call(std::string what) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(what));
  }
};
// A global, because the window is given CreateRecorder as a plain function that cannot carry a
// pointer to the record.
JumpRecord* g_jump = nullptr;

// Reference counting of the recorders; each answers its own interfaces.
template <class Interface>
class CCounted : public Interface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local, since m_refs is gone once the object has deleted itself.
    ULONG left = --m_refs;
    if (!left) delete this;
    return left;
  }

 protected:
  // Protected, so that outside code ends an object through Release. Virtual, so that the delete
  // there destroys the derived recorder as a whole.
  virtual ~CCounted() = default;

 private:
  // Starts at 1 for the creator, who therefore has to release that reference after handing the
  // object out through QueryInterface.
  std::atomic<ULONG> m_refs{1};
};

class CFakeLink final : public CCounted<IShellLinkW>, public IPropertyStore {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The class has two IUnknown bases. The question for IUnknown gets the IShellLinkW one each
    // time, as COM requires one stable identity pointer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IShellLinkW))) *out = static_cast<IShellLinkW*>(this);
    else if (IsEqualIID(iid, __uuidof(IPropertyStore))) *out = static_cast<IPropertyStore*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Overridden here for both bases, so references taken as IShellLinkW and as IPropertyStore share
  // one count.
  ULONG STDMETHODCALLTYPE AddRef() override { return CCounted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return CCounted::Release(); }
  // The getters and the setters that are not recorded answer E_NOTIMPL, so a builder that came to
  // depend on one would see a failure.
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR, int, WIN32_FIND_DATAW*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR arguments) override {
    link.arguments = arguments;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR path, int index) override {
    link.icon = path;
    link.iconIndex = index;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR path) override {
    link.path = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    static constexpr GUID kTitle = {0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
    static constexpr GUID kSeparator = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
    // The type is checked along with the key, so a title of another type is refused like an
    // unknown property. The text is copied, as the value belongs to the caller.
    if (IsEqualGUID(key.fmtid, kTitle) && key.pid == 2 && value.vt == VT_LPWSTR) link.title = value.pwszVal;
    else if (IsEqualGUID(key.fmtid, kSeparator) && key.pid == 6 && value.vt == VT_BOOL)
      link.separator = value.boolVal == VARIANT_TRUE;
    else return E_INVALIDARG;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }
  JumpLink link;
};

class CFakeCollection final : public CCounted<IObjectCollection> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, __uuidof(IObjectArray)) &&
        !IsEqualIID(iid, __uuidof(IObjectCollection)))
      return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IObjectCollection*>(this);
    AddRef();
    return S_OK;
  }
  // Reports zero even after AddObject, because the links go to the shared record and not into this
  // object. As the list of removed destinations it thus reads as empty.
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT, REFIID, void**) override { return E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE AddObject(IUnknown* object) override {
    IShellLinkW* shellLink = nullptr;
    if (FAILED(object->QueryInterface(__uuidof(IShellLinkW), reinterpret_cast<void**>(&shellLink)))) return E_NOINTERFACE;
    // Called before the block below takes the lock, because Call locks the same mutex.
    g_jump->Call("AddObject");
    {
      std::lock_guard<std::mutex> guard(g_jump->lock);
      // The contents are copied at this moment, so whatever is set on a link after it was added
      // does not appear. The cast relies on links being made by CreateRecorder.
      g_jump->links.push_back(static_cast<CFakeLink*>(shellLink)->link);
    }
    shellLink->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddFromArray(IObjectArray*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveObjectAt(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }
};

class CFakeDestinationList final : public CCounted<ICustomDestinationList> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, __uuidof(ICustomDestinationList)))
      return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAppID(LPCWSTR id) override {
    g_jump->Call("SetAppID " + std::string(id, id + wcslen(id)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginList(UINT* slots, REFIID iid, void** removed) override {
    g_jump->Call("BeginList");
    *slots = 10;
    // The new collection has one reference, QueryInterface adds the caller's and Release drops the
    // first. If the interface is refused, the same Release deletes the object.
    auto* none = new CFakeCollection;
    HRESULT hr = none->QueryInterface(iid, removed);
    none->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE AppendCategory(LPCWSTR, IObjectArray*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AppendKnownCategory(KNOWNDESTCATEGORY) override { return E_NOTIMPL; }
  // The array is not examined, since its links were recorded as they were added. What counts here
  // is the place of the call in the order.
  HRESULT STDMETHODCALLTYPE AddUserTasks(IObjectArray*) override {
    g_jump->Call("AddUserTasks");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CommitList() override {
    g_jump->Call("CommitList");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRemovedDestinations(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteList(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AbortList() override { return E_NOTIMPL; }
};

HRESULT CreateRecorder(const CLSID& clsid, const IID& iid, void** out) {
  static constexpr CLSID kList = {0x77F10CF0, 0x3DB5, 0x4966, {0xB5, 0x20, 0xB7, 0xC5, 0x4F, 0xD3, 0x5E, 0xD6}};
  static constexpr CLSID kCollection = {0x2D3468C1, 0x36A7, 0x43B6, {0xAC, 0x24, 0xD3, 0xF0, 0x2F, 0xD9, 0x60, 0x7A}};
  static constexpr CLSID kLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier;
  // A failed query leaves APTTYPE_CURRENT in the record, which the test's check for a
  // single-threaded apartment does not accept.
  if (FAILED(CoGetApartmentType(&type, &qualifier))) type = APTTYPE_CURRENT;
  {
    std::lock_guard<std::mutex> guard(g_jump->lock);
    g_jump->threads.push_back(GetCurrentThreadId());
    g_jump->apartments.push_back(type);
  }
  IUnknown* object = nullptr;
  if (IsEqualCLSID(clsid, kList)) {
    g_jump->Call("create list");
    object = static_cast<ICustomDestinationList*>(new CFakeDestinationList);
  } else if (IsEqualCLSID(clsid, kCollection)) {
    g_jump->Call("create collection");
    object = static_cast<IObjectCollection*>(new CFakeCollection);
  } else if (IsEqualCLSID(clsid, kLink)) {
    // Not written to the calls, so a link shows there only once AddObject takes it. Its thread and
    // apartment are recorded above all the same.
    object = static_cast<IShellLinkW*>(new CFakeLink);
  } else {
    return REGDB_E_CLASSNOTREG;
  }
  // The caller ends up with the one reference from QueryInterface. For a refused interface the
  // Release destroys the object, and the error is passed on.
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

class TrayJumpList : public TrayMenu {
 protected:
  void SetUp() override {
    TrayMenu::SetUp();
    // The record is in place before the window can be given the recorders, which use g_jump
    // without a null check.
    g_jump = &m_record;
    TrayWndTestAccess::SetShellObjects(&CreateRecorder);
  }
  void TearDown() override {
    // The base goes first because it ends the tray, whose thread may still be writing to the
    // record. Only then can the pointer be cleared.
    TrayMenu::TearDown();
    g_jump = nullptr;
  }
  // Asked for from another thread, as the worker and the component events ask; built on the tray thread.
  void Update() {
    // The worker builds the list once it is ready: that build is let finish first.
    WaitFor([&] {
      // CommitList as the last call marks a finished build. Clearing the record in the middle of
      // one would mix its remaining links with those of the build asked for below.
      std::lock_guard<std::mutex> guard(m_record.lock);
      return !m_record.calls.empty() && m_record.calls.back() == "CommitList";
    }, 5000);
    {
      std::lock_guard<std::mutex> guard(m_record.lock);
      m_record.calls.clear();
      m_record.links.clear();
      m_record.threads.clear();
      m_record.apartments.clear();
    }
    // S_OK tells that the request was taken. The list itself is built later on the tray thread, so
    // the end of the build is waited for separately.
    EXPECT_EQ(TrayWndTestAccess::UpdateJumpList(m_tray->Window()), S_OK);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> guard(m_record.lock);
      return !m_record.calls.empty() && m_record.calls.back() == "CommitList";
    }));
  }
  // A member of the derived fixture is destroyed before those of the base, so it relies on
  // TearDown having ended the tray by then.
  JumpRecord m_record;
};

TEST_F(TrayJumpList, TheTasksMirrorTheMenusEnabledItemsInTheShellsCallOrder) {
  Start();
  Update();
  std::wstring stub, icon, appId;
  ASSERT_TRUE(qx::ExpandPathMacros(L"%INSTALLDIR64%\\uiStub.exe", stub));
  ASSERT_TRUE(qx::ExpandPathMacros(L"%INSTALLDIR%\\Settings.dll", icon));
  ASSERT_TRUE(qx::ExpandPathMacros(L"%APPID%", appId));
  const std::vector<std::string> calls = {"create list", "SetAppID " + std::string(appId.begin(), appId.end()),
                                          "BeginList",   "create collection"};
  std::lock_guard<std::mutex> guard(m_record.lock);
  // The four calls of the prefix and the two at the end make at least six. Stopping here keeps the
  // iterator and the index below in range.
  ASSERT_GE(m_record.calls.size(), calls.size() + 2);
  EXPECT_EQ(std::vector<std::string>(m_record.calls.begin(), m_record.calls.begin() + 4), calls);
  EXPECT_EQ(m_record.calls[m_record.calls.size() - 2], "AddUserTasks");
  // The menu's items less the grayed backup item; its separators as separators.
  const std::vector<std::pair<uint32_t, std::wstring>> tasks = {
      {911, L"Open " + ProductName()}, {0, L""}, {941, L"Open Safe Web"}, {925, L"Check for updates"},
      {951, L"View security history"}, {932, L"Renew subscription"}, {0, L""}, {961, L"Turn on Silent Mode"},
      {923, L"Turn on Firewall"}, {921, L"Turn on Real-Time Protection"}};
  ASSERT_EQ(m_record.links.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    const JumpLink& link = m_record.links[i];
    if (tasks[i].first == 0) {
      EXPECT_TRUE(link.separator);
      EXPECT_EQ(link.path, L"");
      continue;
    }
    EXPECT_FALSE(link.separator);
    EXPECT_EQ(link.path, stub);
    // The argument ends in the menu item's id, so the first task has "/TBArg 911".
    EXPECT_EQ(link.arguments, L"/TBArg " + std::to_wstring(tasks[i].first));
    EXPECT_EQ(link.icon, icon);
    EXPECT_EQ(link.iconIndex, 0);
    EXPECT_EQ(link.title, tasks[i].second);
  }
  // Every shell object was made on the tray thread, in a single-threaded apartment.
  const DWORD trayThread = GetWindowThreadProcessId(m_window, nullptr);
  // Update is called from the test's thread, so this shows that the work was handed over to the
  // tray thread.
  for (DWORD thread : m_record.threads) EXPECT_EQ(thread, trayThread);
  // The process's first such apartment reports itself as the main one.
  for (APTTYPE type : m_record.apartments) EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
}

TEST_F(TrayJumpList, RuntimeBool23TakesTheRenewalTaskOutAndGivesEveryTaskTheOtherIcon) {
  Start();
  // Set before Update, so that the build it waits for already sees the value.
  SetValue(GUID_MainComponent, QX_FEATURE_RUNTIME, 23, 1);
  Update();
  std::lock_guard<std::mutex> guard(m_record.lock);
  // Without a link the loop below would pass with nothing checked.
  ASSERT_FALSE(m_record.links.empty());
  for (const JumpLink& link : m_record.links) {
    EXPECT_NE(link.arguments, L"/TBArg 932");
    if (!link.separator) {
      EXPECT_EQ(link.iconIndex, 3);
    }
  }
}

TEST_F(TrayJumpList, ATaskWithoutTargetIsLeftOutAndTheListIsStillCommitted) {
  Start();
  ASSERT_TRUE(qxTestFailPathMacro(L"%INSTALLDIR64%", TRUE));
  Update();
  std::lock_guard<std::mutex> guard(m_record.lock);
  // The two separators need no target and remain, while the eight tasks, whose path comes from the
  // failing macro, are gone.
  ASSERT_EQ(m_record.links.size(), 2u) << "the separators alone";
  for (const JumpLink& link : m_record.links) EXPECT_TRUE(link.separator);
  EXPECT_EQ(m_record.calls.back(), "CommitList");
}

}  // namespace
