// The hotkey watcher of the module's sources with Wine's real DirectInput underneath: keys pressed through
// SendInput as the user presses them, the search window over the framework stand-in, the main component in the
// feature stand-in and the usage counters and install record in the settings stand-in. The hotkey words' decoding
// and the modifier rules on their own first.
#include <Input.h>
#include <SearchDialog.h>

#include <CVVersion.h>
#include <VelHTML/VelHTML.h>
#include <qxFeature/qxFeature.h>
#include <qxLib/qxLib.h>
#include <suite/Keys.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <SettingsTest.h>
#include <TestFiles.h>
#include <TestWindow.h>
#include <TraceCapture.h>
#include <Waits.h>

#include <atomic>
#include <string>
#include <vector>

// Reaches into CInput for the cases: the three loads read what a running watcher has stored in its
// atomics, while the setters swap static function pointers.
struct TestInputAccess {
  static bool IsWatching(const CInput& input) { return input.m_watching.load(); }
  static SearchHotkey Search(const CInput& input) { return input.m_searchHotkey.load(); }
  static PeekHotkey Peek(const CInput& input) { return input.m_peekHotkey.load(); }
  // s_wait is static, so a swap reaches every watcher of the process. A case saves the pointer
  // with Wait() first and puts it back at its end.
  static void SetWait(CInput::WaitFn wait) { CInput::s_wait = wait; }
  static CInput::WaitFn Wait() { return CInput::s_wait; }
  using DeviceStateFn = CInput::DeviceStateFn;
  // Static like s_wait: the replacement stays in force for later cases until the saved reader is
  // set again.
  static void SetDeviceState(CInput::DeviceStateFn read) { CInput::s_deviceState = read; }
  static CInput::DeviceStateFn DeviceState() { return CInput::s_deviceState; }
};

namespace {

using ostra::test::BinFolder;
using ostra::test::HoldsFor;
using ostra::test::WaitFor;

// --- the words and the rules -----------------------------------------------------------------------------------

TEST(HotkeyWords, SearchModesKeysAndTheGlobalBit) {
  // Bit 14 of the word. The table shows the rest of the layout: the mode in bits 12 and 13, the
  // key in bits 16 to 23, and no effect from the low twelve bits or the top byte.
  constexpr uint32_t kGlobal = 1u << 14;
  struct Case {
    const char* what;
    uint32_t word;
    // The first set of keys must be held, the next two must be up, then come the key and the
    // global flag. For example 0x00212000 is mode 2 with key 0x21: Ctrl held, Win and Alt up, not
    // global. A key of 0 or from 112 up gives way to the default, N for a global hotkey and F
    // otherwise.
    SearchHotkey expected;
  } cases[] = {
      {"off", 0, SearchHotkey{}},
      {"mode 1", 0x1000 | (0x21u << 16), {kWinKeys, kCtrlKeys, kAltKeys, 0x21, false}},
      {"mode 2", 0x2000 | (0x21u << 16), {kCtrlKeys, kWinKeys, kAltKeys, 0x21, false}},
      {"mode 3", 0x3000 | (0x19u << 16), {kAltKeys, kCtrlKeys, kWinKeys, 0x19, false}},
      {"mode 0 acts as mode 2", 0x0000 | (0x21u << 16), {kCtrlKeys, kWinKeys, kAltKeys, 0x21, false}},
      {"mode 0 global acts as mode 1", kGlobal, {kWinKeys, kCtrlKeys, kAltKeys, kKeyN, true}},
      {"global default key N", 0x1000 | kGlobal, {kWinKeys, kCtrlKeys, kAltKeys, kKeyN, true}},
      {"default key F", 0x2000, {kCtrlKeys, kWinKeys, kAltKeys, kKeyF, false}},
      {"key 111 taken", 0x2000 | (111u << 16), {kCtrlKeys, kWinKeys, kAltKeys, 111, false}},
      {"key 112 is the default", 0x2000 | (112u << 16), {kCtrlKeys, kWinKeys, kAltKeys, kKeyF, false}},
      {"key 0xFF global is the default", 0x1000 | kGlobal | (0xFFu << 16),
       {kWinKeys, kCtrlKeys, kAltKeys, kKeyN, true}},
      {"other bits ignored", 0x2000 | (0x21u << 16) | 0xFF000FFFu, {kCtrlKeys, kWinKeys, kAltKeys, 0x21, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSearchHotkey(c.word), c.expected) << c.what;
}

// A peek word of 0 switches the hotkey off but still yields Win and N, because MatchHotkeys also
// looks at a combination that is off. Mode 0 with a key is on and acts as mode 1, unlike the
// search word, where mode 0 acts as mode 2 unless the global bit is set.
TEST(HotkeyWords, PeekModesAndKeys) {
  struct Case {
    const char* what;
    uint32_t word;
    PeekHotkey expected;
  } cases[] = {
      {"off keeps the combination", 0, {kWinKeys, kKeyN, false}},
      {"mode 0", 0x0000 | (0x19u << 16), {kWinKeys, 0x19, true}},
      {"mode 1", 0x1000, {kWinKeys, kKeyN, true}},
      {"mode 2", 0x2000, {kCtrlKeys, kKeyN, true}},
      {"mode 3", 0x3000 | (0x19u << 16), {kAltKeys, 0x19, true}},
      {"key 112 is the default", 0x1000 | (112u << 16), {kWinKeys, kKeyN, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePeekHotkey(c.word), c.expected) << c.what;
}

// The keys are DirectInput key codes, so the left and right modifier have different codes (0x1D
// and 0x9D for Ctrl) and either one must do. Shift belongs to no mode, yet holding it has to spoil
// the search hotkey.
TEST(HotkeyWords, ModifierRules) {
  const SearchHotkey ctrlF = DecodeSearchHotkey(0x2000 | (0x21u << 16));
  const SearchHotkey off = DecodeSearchHotkey(0);
  const PeekHotkey peekOff = DecodePeekHotkey(0);
  const PeekHotkey altP = DecodePeekHotkey(0x3000 | (0x19u << 16));
  // The decoded word names Win and N alone; Alt is demanded by the matching itself, which is why
  // Win+N without it gives None below. In mode 3 the modifier is Alt already, so Alt and the key
  // are enough.
  const PeekHotkey winAltN = DecodePeekHotkey(0x1000);
  struct Case {
    const char* what;
    std::vector<uint8_t> down;
    SearchHotkey search;
    PeekHotkey peek;
    HotkeyMatch expected;
  } cases[] = {
      {"Ctrl+F", {0x1D, 0x21}, ctrlF, peekOff, HotkeyMatch::Search},
      {"right Ctrl+F", {0x9D, 0x21}, ctrlF, peekOff, HotkeyMatch::Search},
      {"Ctrl+Shift+F", {0x1D, 0x2A, 0x21}, ctrlF, peekOff, HotkeyMatch::None},
      {"Ctrl+right Shift+F", {0x1D, 0x36, 0x21}, ctrlF, peekOff, HotkeyMatch::None},
      {"Ctrl+Alt+F", {0x1D, 0x38, 0x21}, ctrlF, peekOff, HotkeyMatch::None},
      {"Win+Ctrl+F", {0xDB, 0x1D, 0x21}, ctrlF, peekOff, HotkeyMatch::None},
      {"F alone", {0x21}, ctrlF, peekOff, HotkeyMatch::None},
      {"Ctrl+F with search off", {0x1D, 0x21}, off, peekOff, HotkeyMatch::None},
      {"peek mode 3: Alt and the key", {0x38, 0x19}, off, altP, HotkeyMatch::Peek},
      {"peek: Win+right Alt+N", {0xDC, 0xB8, 0x31}, ctrlF, winAltN, HotkeyMatch::Peek},
      {"peek: Win+N without Alt", {0xDB, 0x31}, off, winAltN, HotkeyMatch::None},
      // Peek off: its combination held still keeps the search hotkey from acting.
      {"peek off over a search combination", {0x38, 0x19}, DecodeSearchHotkey(0x3000 | (0x19u << 16)),
       PeekHotkey{kAltKeys, 0x19, false}, HotkeyMatch::None},
      {"the same without the peek combination", {0x38, 0x19}, DecodeSearchHotkey(0x3000 | (0x19u << 16)),
       PeekHotkey{kAltKeys, 0x20, false}, HotkeyMatch::Search},
  };
  for (const Case& c : cases) {
    // The shape of DirectInput's keyboard state: one byte for each key code, with the high bit
    // (0x80) set while the key is down. Keys not listed stay 0, which means up.
    uint8_t state[256] = {};
    for (uint8_t key : c.down) state[key] = 0x80;
    EXPECT_EQ(MatchHotkeys(state, c.search, c.peek), c.expected) << c.what;
  }
}

TEST(SuiteWindowClasses, ThirtyEightDistinctNamesWhereCaseMatters) {
  // A set drops duplicates, so the size of 38 also proves that no name is listed twice.
  const std::set<std::wstring> classes = MakeSuiteWindowClasses();
  EXPECT_EQ(classes.size(), 38u);
  for (const wchar_t* name : {L"KovaraMainWindow", L"VelHTMLDialog", L"FEXMainWindow", L"zEnd",
                              L"VELIM_INS_WINDOW_CLASSNAME_2BD89B90-C815-4625-856F-FB67B32671E2"})
    EXPECT_EQ(classes.count(name), 1u) << name;
  // The lookup must be exact: a class name that differs only in case belongs to another
  // application's window.
  EXPECT_EQ(classes.count(L"kovaramainwindow"), 0u);
  EXPECT_EQ(classes.count(L"VelHtmlDialog"), 0u);
}

TEST(InstallRecordText, QuotesAndBackslashesAreEscaped) {
  EXPECT_EQ(EscapeQuotedText(L"plain"), L"plain");
  // Each quote and each backslash gets one backslash in front: the two quotes and two backslashes
  // here make the result four characters longer, the trailing backslash included.
  EXPECT_EQ(EscapeQuotedText(L"a \"b\" c:\\d\\"), L"a \\\"b\\\" c:\\\\d\\\\");
  EXPECT_EQ(EscapeQuotedText(L""), L"");
}

// --- the watcher with DirectInput ------------------------------------------------------------------------------

// Launch sources of the search window's page.
bool PageCalled(const std::wstring& call) {
  // The count is taken once, so a call recorded during the loop is not seen. The text must match
  // as a whole, argument included, which lets a case tell one launch source from another.
  for (DWORD i = 0, n = VelHtmlTestCallCount(); i < n; ++i) {
    VelHtmlCallRecord r;
    if (VelHtmlTestCallGet(i, &r) && r.object == VELHTML_OBJECT_DOCUMENT && (r.slot == 96 || r.slot == 97) &&
        call == r.text)
      return true;
  }
  return false;
}

std::vector<uint32_t> PagesShown(const _VELGUID& component) {
  // Pages are kept in log order with repeats, so the size of the result is the number of times the
  // component was shown, and other components' records do not disturb it.
  std::vector<uint32_t> pages;
  for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
    qxFeatureLogRecord r;
    if (qxFeatureTestLogGet(i, &r) && r.operation == QX_FEATURE_OP_SHOW && IsSameVelGuid(r.componentId, component))
      pages.push_back(r.page);
  }
  return pages;
}

std::vector<suite::KeyStroke> Keys(const wchar_t* combination) {
  std::vector<suite::KeyStroke> keys;
  // An ASSERT cannot be used in a function that returns a value, so a combination that does not
  // parse is reported here and the case goes on with whatever keys were parsed.
  EXPECT_TRUE(suite::ParseKeyCombination(combination, keys)) << "no key combination";
  return keys;
}

class HotkeyWatcher : public ostra::test::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    // A modifier still down from earlier would turn the first combination into another one: Ctrl+F
    // with a leftover Shift matches nothing.
    suite::ReleaseModifiers();
    VelHtmlTestReset();
    qxFeatureTestReset();
    ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
    ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", (BinFolder() + L"\\fixtures").c_str()));
    qxTestBrokerSetMapping(&IID_IFeatureManager, (BinFolder() + L"\\qxFeature.dll").c_str());
    qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MainComponent, L"main", 1));
    // Page 31 is the one the peek hotkey asks the main component for.
    ASSERT_TRUE(qxFeatureTestSetPage(&GUID_MainComponent, 31, TRUE));
  }
  void TearDown() override {
    // Nothing stays down, whatever a case left behind.
    suite::ReleaseModifiers();
    // Releasing the watcher ends its thread, so this comes before the mappings and path macros are
    // withdrawn, which the thread may still be using.
    watcher.Reset();
    // The search window lives on the watcher's thread and has to be gone along with it.
    EXPECT_EQ(CSearchDialog::Window(), nullptr);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    qxTestSetPathMacro(L"INSTALLDIR64", nullptr);
    qxTestSetPathMacro(L"MUIDIR", nullptr);
    qxFeatureTestReset();
    VelHtmlTestReset();
    SettingsStoreTest::TearDown();
  }

  // The main component's words as the watcher reads them at its start; a word of -1 is left out.
  void SetWords(int64_t search, int64_t peek) {
    // The parameter is wider than the 32-bit word so that -1 can mean "leave out" while 0 is still
    // written as a word that switches the hotkey off.
    if (search >= 0) {
      // Here 31 and 38 number the configuration values that hold the search and the peek word;
      // this 31 has nothing to do with the peek page's number.
      ASSERT_TRUE(qxFeatureTestSetU32(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 31, DWORD(search)));
    }
    if (peek >= 0) {
      ASSERT_TRUE(qxFeatureTestSetU32(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 38, DWORD(peek)));
    }
  }
  // A fresh watcher, started and watching the keyboard.
  void StartWatcher(HINSTANCE instance = GetModuleHandleW(nullptr)) {
    // The previous watcher goes first, so two threads never act on the same key press and the new
    // one reads the words as they stand now.
    watcher.Reset();
    ASSERT_TRUE(VelSucceeded(ostra::CreateInternalObject(watcher.Receive(), nullptr, nullptr)));
    ASSERT_EQ(watcher->Start(instance, nullptr), S_OK);
    if (instance) {
      // Keys pressed before the thread watches the keyboard would be missed. With a null instance
      // that moment never comes, so there is nothing to wait for.
      ASSERT_TRUE(WaitFor([&] { return TestInputAccess::IsWatching(*watcher.Get()); }, 5000));
    }
  }
  // The search page, completed, or 0.
  static uint32_t SearchPage(DWORD ms = 10000) {
    return VelHtmlTestWaitForPage(kSearchPageUrl, VELHTML_PAGE_COMPLETE, ms);
  }
  uint32_t Hits(const wchar_t* base, const wchar_t* counter) {
    // Stays 0 when the key or its value does not exist yet; the read's result is dropped on
    // purpose, as a counter that was never used has no hits.
    uint32_t value = 0;
    auto manager = Manager();
    (void)ReadDword(Key(manager.Get(), (std::wstring(base) + L"\\" + counter).c_str()).Get(), L"hits", value);
    return value;
  }

  // The fixture's reference. In these cases Reset() gives up the last one, and the watcher's
  // thread ends with it.
  CVelPtr<CInput> watcher;
};

// A top-level window of a given class in the foreground.
class CForegroundWindow {
 public:
  CForegroundWindow(const wchar_t* className, bool minimized)
      : m_window({className, DefWindowProcW, WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"front", kX, kY, 300, 200}) {
    SetForegroundWindow(m_window.Get());
    // The change of foreground window may take a moment, and the watcher judges a hotkey by the
    // window in front, so no key may be pressed before this holds.
    EXPECT_TRUE(WaitFor([&] { return GetForegroundWindow() == m_window.Get(); }, 3000)) << "not in front";
    if (minimized) {
      ShowWindow(m_window.Get(), SW_SHOWMINIMIZED);
      EXPECT_TRUE(IsIconic(m_window.Get()));
      // The minimized case depends on this: if another window came to the front, the hotkey would
      // be judged by that window's class instead.
      EXPECT_EQ(GetForegroundWindow(), m_window.Get()) << "minimized, still in front";
    }
  }
  HWND Get() const { return m_window.Get(); }
  // The window's position is fixed so that a case can work out where the search window must lie.
  static constexpr int kX = 220, kY = 160;

 private:
  ostra::test::TestWindow m_window;
};

constexpr uint32_t kGlobal = 1u << 14;
// The watcher reads the keyboard's state when it wakes: a loaded machine may wake it late.
constexpr DWORD kHoldMs = 300;
// One of the names in MakeSuiteWindowClasses(), so a hotkey without the global bit acts over a
// window of this class; the other class is not in the set.
constexpr wchar_t kSuiteClass[] = L"KovaraMainWindow";
constexpr wchar_t kOtherClass[] = L"HotkeyTest.Other";

// Without the global bit the hotkey acts over a suite window only, reports launch source 3 and
// counts in L02; with it, any window in front will do, the source is 4 and the counter is L01.
TEST_F(HotkeyWatcher, EachModeOpensTheSearchWindowWithItsLaunchSourceAndCounter) {
  struct Case {
    const char* what;
    uint32_t word;
    const wchar_t* front;
    const wchar_t* keys;
    bool opens;
    bool minimized = false;
  } cases[] = {
      {"mode 2 Ctrl+F over a suite window", 0x2000 | (0x21u << 16), kSuiteClass, L"ctrl+f", true},
      {"mode 2 right Ctrl+F", 0x2000 | (0x21u << 16), kSuiteClass, L"rctrl+f", true},
      {"mode 1 Win+F", 0x1000, kSuiteClass, L"win+f", true},
      {"mode 3 Alt+F", 0x3000, kSuiteClass, L"alt+f", true},
      {"mode 0 Ctrl+F", 0x0000 | (0x21u << 16), kSuiteClass, L"ctrl+f", true},
      {"key bits 112: the default key", 0x2000 | (112u << 16), kSuiteClass, L"ctrl+f", true},
      {"a minimized suite window", 0x2000 | (0x21u << 16), kSuiteClass, L"ctrl+f", true, true},
      {"mode 1 global Win+N over any window", 0x1000 | kGlobal, kOtherClass, L"win+n", true},
      {"mode 0 global Win+N", kGlobal, kOtherClass, L"win+n", true},
      {"mode 2 global Ctrl+N", 0x2000 | kGlobal, kOtherClass, L"ctrl+n", true},
      {"Ctrl+Shift+F", 0x2000 | (0x21u << 16), kSuiteClass, L"ctrl+shift+f", false},
      {"Ctrl+Alt+F", 0x2000 | (0x21u << 16), kSuiteClass, L"ctrl+alt+f", false},
      {"Win+Ctrl+F", 0x2000 | (0x21u << 16), kSuiteClass, L"win+ctrl+f", false},
      {"over a window of another application", 0x2000 | (0x21u << 16), kOtherClass, L"ctrl+f", false},
      {"a class that differs in case", 0x2000 | (0x21u << 16), L"kovaraMainWindow", L"ctrl+f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the pages and calls of the case before, which would otherwise satisfy or spoil the
    // checks below.
    VelHtmlTestReset();
    SetWords(c.word, 0);
    StartWatcher();
    const bool global = (c.word & kGlobal) != 0;
    const wchar_t* counter = global ? L"L01" : L"L02";
    // The counters stay in the store from one case to the next, so only the difference across the
    // key press tells anything.
    const uint32_t hitsBefore = Hits(kSearchUsagePath, counter);
    CForegroundWindow front(c.front, c.minimized);
    ASSERT_TRUE(suite::PressKeys(Keys(c.keys), kHoldMs));
    if (!c.opens) {
      // That nothing opens can only be seen over a stretch of time, so the page count must stay 0
      // for the whole half second.
      EXPECT_TRUE(HoldsFor([] { return VelHtmlTestPageCount() == 0u; }, 500));
      EXPECT_EQ(Hits(kSearchUsagePath, counter), hitsBefore);
      continue;
    }
    ASSERT_NE(SearchPage(), 0u);
    EXPECT_TRUE(PageCalled(global ? L"Search.updateParam({\"launchSource\":4})"
                                  : L"Search.updateParam({\"launchSource\":3})"));
    // Every keyboard event that finds the combination down counts: Wine tells of held keys again when the
    // foreground changes, as a key's repeat would.
    EXPECT_GT(Hits(kSearchUsagePath, counter), hitsBefore);
    // Over a suite window the search window lies just inside it (inside the desktop when that one is minimized);
    // a global one has no owner to lie in.
    ASSERT_TRUE(WaitFor([] { return CSearchDialog::Window() && IsWindowVisible(CSearchDialog::Window()); }, 5000));
    RECT r = {};
    GetWindowRect(CSearchDialog::Window(), &r);
    // With the front window at 220,160 the search window must start at 230,170. A minimized owner
    // has no useful place on screen, so 10,10 is expected instead.
    const POINT owner = c.minimized ? POINT{0, 0} : POINT{CForegroundWindow::kX, CForegroundWindow::kY};
    const bool inside = r.left == owner.x + 10 && r.top == owner.y + 10;
    EXPECT_EQ(inside, !global) << r.left << "," << r.top;
    // The search window is closed while its owner still exists: `front` is destroyed only at the
    // end of the iteration, and Windows destroys owned windows together with their owner.
    watcher.Reset();
  }
}

TEST_F(HotkeyWatcher, ThePeekHotkeyShowsPageThirtyOneAndCountsItsUse) {
  // The search word is off. The peek word is mode 1 without a key, which means Win+Alt+N.
  SetWords(0, 0x1000);
  StartWatcher();
  qxFeatureTestLogClear();
  auto shown = [] { return PagesShown(GUID_MainComponent); };
  // Each action counts its use and then shows the page: once the pages stop coming, the two agree.
  auto settled = [&] {
    // One press may act several times, so the number is taken once no page has come for 300 ms. If
    // they keep coming the result is 0, which fails the comparison below because the list is not
    // empty.
    const size_t count = shown().size();
    return HoldsFor([&] { return shown().size() == count; }, 300) ? count : 0u;
  };
  ASSERT_TRUE(suite::PressKeys(Keys(L"win+alt+n"), kHoldMs));
  ASSERT_TRUE(WaitFor([&] { return !shown().empty(); }, 5000));
  const size_t pressed = settled();
  // Compares with a list of `pressed` times 31, which checks the number of pages and each page's
  // number at once.
  EXPECT_EQ(shown(), std::vector<uint32_t>(pressed, 31));
  EXPECT_EQ(Hits(kPeekUsagePath, L"PeekHotkey"), pressed);

  // The tray's peek request counts as the menu's.
  ASSERT_TRUE(SetEvent(watcher->GetPeekEvent()));
  // Exactly one more than the key press gave: an event set once is served once.
  ASSERT_TRUE(WaitFor([&] { return shown().size() == pressed + 1; }, 5000));
  EXPECT_EQ(Hits(kPeekUsagePath, L"PeekMenu"), 1u);

  // Peek off: the combination does nothing.
  watcher->ApplyPeekHotkeyConfig(0);
  ASSERT_TRUE(suite::PressKeys(Keys(L"win+alt+n"), kHoldMs));
  EXPECT_TRUE(HoldsFor([&] { return shown().size() == pressed + 1; }, 500));
  // Neither the page nor the counter may move, since the use is counted before the page is shown.
  EXPECT_EQ(Hits(kPeekUsagePath, L"PeekHotkey"), pressed);
}

// Each word is read on its own: a peek word that cannot be read still leaves the search word applied.
TEST_F(HotkeyWatcher, TheSearchWordIsReadWhenThePeekWordIsMissing) {
  // The -1 leaves the peek word out of the configuration altogether, which differs from a word of
  // 0 that can be read.
  SetWords(0x2000 | (0x21u << 16), -1);
  StartWatcher();
  EXPECT_EQ(TestInputAccess::Search(*watcher.Get()), DecodeSearchHotkey(0x2000 | (0x21u << 16)));
  EXPECT_FALSE(TestInputAccess::Peek(*watcher.Get()).enabled);
}

TEST_F(HotkeyWatcher, TheInstallRecordIsWrittenOnceWithTheBrandingEscaped) {
  // The branding is held in static members shared by the whole process, so it is cleared here and
  // again at the end to keep it from other cases.
  CVVersion::ResetForTests();
  CVVersion::BrandingString5000.Publish(L"Veltorin \"Ostra\" C:\\Suite");
  CVVersion::Initialized.store(true);
  SetWords(0, 0);
  // The record is read right after this without another wait, so it must be in the store by the
  // time the watcher watches the keyboard.
  StartWatcher();
  std::wstring record;
  auto manager = Manager();
  ASSERT_EQ(ReadString(Key(manager.Get(), kInstallRecordKey).Get(), L"install", record), VELRESULT_OK);
  // A prefix test: rfind from position 0 can match nowhere else. The start and the tail are
  // compared, and what lies between them is left open.
  EXPECT_EQ(record.rfind(L"[{year:", 0), 0u) << record.c_str();
  const std::wstring tail = L", text:\"Veltorin \\\"Ostra\\\" C:\\\\Suite\"}]";
  // Guards the subtraction below, which would wrap around for a record shorter than the tail.
  ASSERT_GE(record.size(), tail.size());
  EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << record.c_str();

  // A second start finds the key and writes nothing.
  auto key = Key(manager.Get(), kInstallRecordKey);
  // A marker in place of the record: if the second start wrote again, the text would be gone.
  ASSERT_EQ(key->SetString(L"install", L"kept"), VELRESULT_OK);
  ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
  StartWatcher();
  // The thread has ended after this, so a late write could not slip in behind the check.
  watcher.Reset();
  record.clear();
  ASSERT_EQ(ReadString(Key(manager.Get(), kInstallRecordKey).Get(), L"install", record), VELRESULT_OK);
  EXPECT_EQ(record, L"kept");
  CVVersion::ResetForTests();
}

TEST_F(HotkeyWatcher, IdleItUsesNoProcessorAndTheLastReleaseEndsItWithinASecond) {
  SetWords(0x1000 | kGlobal, 0x1000);
  StartWatcher();
  // The search window open, so that its end is part of the watcher's.
  ASSERT_TRUE(SetEvent(watcher->GetShowSearchEvent()));
  // Waits for the page to be complete, so that loading it does not count as processor time of the
  // idle second.
  ASSERT_NE(SearchPage(), 0u);

  auto cpu = [&] {
    FILETIME created, ended, kernel, user;
    EXPECT_TRUE(GetThreadTimes(watcher->GetThreadHandle(), &created, &ended, &kernel, &user));
    // Thread times come in units of 100 ns, so kernel and user time together divided by 10000 give
    // milliseconds.
    return (ULARGE_INTEGER{{kernel.dwLowDateTime, kernel.dwHighDateTime}}.QuadPart +
            ULARGE_INTEGER{{user.dwLowDateTime, user.dwHighDateTime}}.QuadPart) / 10000;
  };
  const ULONGLONG before = cpu();
  // An idle second: nothing is pressed, nothing asked for.
  Sleep(1000);
  // Less than 50 ms in a second, a twentieth of one processor; a thread that polled without pause
  // would use far more.
  EXPECT_LT(cpu() - before, 50u) << "milliseconds of processor while idle";

  const ULONGLONG start = GetTickCount64();
  watcher.Reset();
  // Reset() returns once the thread has ended, so this measures the whole way out, including the
  // closing of the search window.
  EXPECT_LT(GetTickCount64() - start, 1000u);
  EXPECT_EQ(VelHtmlTestPageCount(), 0u);
}

// The thread may end while the tray still holds the watcher: the events it sets stay valid.
TEST_F(HotkeyWatcher, TheRequestEventsOutliveTheThread) {
  SetWords(0, 0);
  StartWatcher();
  watcher->RequestExit();
  // The thread is over but the fixture still holds its reference. SetEvent would fail below if the
  // event handles were closed with the thread and not with the object.
  ASSERT_TRUE(WaitFor([&] { return !watcher->IsRunning(); }, 1000));
  EXPECT_TRUE(SetEvent(watcher->GetShowSearchEvent()));
  EXPECT_TRUE(SetEvent(watcher->GetPeekEvent()));
}

// Global because a lambda without captures is needed for the function pointer, and atomic because
// the watcher's thread counts while the test reads.
std::atomic<int> g_failedWaits{0};

TEST_F(HotkeyWatcher, AFailedWaitIsNotRepeatedAtOnce) {
  const auto original = TestInputAccess::Wait();
  g_failedWaits = 0;
  // Fails at once without ever blocking, so the watcher's loop gets no rest from the wait and has
  // to pause by itself.
  TestInputAccess::SetWait([](DWORD, const HANDLE*, DWORD, DWORD, DWORD) -> DWORD {
    ++g_failedWaits;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  });
  SetWords(0, 0);
  StartWatcher();
  // A deliberate pause: the failing waits are counted over it.
  Sleep(1000);
  // The count runs from the watcher's start, so at most four waits may fail over the start and the
  // second after it. A loop without a pause would pass that at once.
  EXPECT_LE(g_failedWaits.load(), 4);
  const ULONGLONG start = GetTickCount64();
  watcher.Reset();
  // The pause after a failed wait must not hold up the end: the release still has to finish within
  // a second.
  EXPECT_LT(GetTickCount64() - start, 1000u);
  TestInputAccess::SetWait(original);
}

// No keyboard (DirectInput refuses a null instance): the hotkeys are inactive, the tray's requests still served,
// and the thread neither spins nor ends.
TEST_F(HotkeyWatcher, WithoutAKeyboardTheRequestsStillWork) {
  SetWords(0x1000 | kGlobal, 0x1000);
  StartWatcher(nullptr);
  // Both must hold together: the thread goes on running while it watches no keyboard.
  EXPECT_TRUE(HoldsFor([&] { return watcher->IsRunning() && !TestInputAccess::IsWatching(*watcher.Get()); }, 300));
  qxFeatureTestLogClear();
  ASSERT_TRUE(SetEvent(watcher->GetPeekEvent()));
  ASSERT_TRUE(WaitFor([] { return PagesShown(GUID_MainComponent) == std::vector<uint32_t>{31}; }, 5000));
  // The source is set before the event, because the thread may open the window as soon as the
  // event wakes it.
  ASSERT_TRUE(watcher->SetSearchLaunchSource(2));
  ASSERT_TRUE(SetEvent(watcher->GetShowSearchEvent()));
  ASSERT_NE(SearchPage(), 0u);
  EXPECT_TRUE(PageCalled(L"Search.updateParam({\"launchSource\":2})"));
}

// Read on the watcher's thread by the replaced reader while the test changes it; S_OK lets the
// real keyboard answer.
std::atomic<HRESULT> g_stateFailure{S_OK};
std::atomic<TestInputAccess::DeviceStateFn> g_realDeviceState{nullptr};

// The keyboard's answers while a failure is set: lost input sets the device up again, any other error only makes
// that event a no-op; either way the hotkey works once the keyboard answers again.
TEST_F(HotkeyWatcher, LostInputSetsTheKeyboardUpAgainAndOtherErrorsSkipTheEvent) {
  // Saved before the swap, since the replacement passes its calls on through this pointer.
  g_realDeviceState = TestInputAccess::DeviceState();
  TestInputAccess::SetDeviceState([](IDirectInputDevice8W* device, DWORD bytes, void* state) -> HRESULT {
    const HRESULT failure = g_stateFailure.load();
    return FAILED(failure) ? failure : g_realDeviceState.load()(device, bytes, state);
  });
  struct Case {
    const char* what;
    HRESULT failure;
    bool setUpAgain;
  } cases[] = {
      {"lost input", DIERR_INPUTLOST, true},
      {"not acquired", DIERR_NOTACQUIRED, false},
      {"another failure", E_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VelHtmlTestReset();
    SetWords(0x1000 | kGlobal, 0);
    StartWatcher();
    ostra::test::TraceLines lines(ostra::trace::kLevelWarning);
    // Set only after StartWatcher has seen the keyboard watched, so the failure meets a key event
    // and not the start.
    g_stateFailure = c.failure;
    ASSERT_TRUE(suite::PressKeys(Keys(L"win+n"), kHoldMs));
    EXPECT_TRUE(HoldsFor([] { return VelHtmlTestPageCount() == 0u; }, 300)) << "the state was evaluated";
    // The warning tells the two ways apart: it must appear for lost input and must be absent for
    // the other errors.
    EXPECT_EQ(!lines.With(L"input was lost").empty(), c.setUpAgain);
    g_stateFailure = S_OK;
    // After lost input the device may still be on its way back, and keys pressed before it is
    // watched again would be missed.
    ASSERT_TRUE(WaitFor([&] { return TestInputAccess::IsWatching(*watcher.Get()); }, 5000));
    ASSERT_TRUE(suite::PressKeys(Keys(L"win+n"), kHoldMs));
    EXPECT_NE(SearchPage(), 0u) << "the keyboard does not answer again";
    watcher.Reset();
  }
  TestInputAccess::SetDeviceState(g_realDeviceState);
}

}  // namespace
