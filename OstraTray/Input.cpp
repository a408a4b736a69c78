/*
 * Watches the system keyboard through DirectInput on a thread of its own and opens the search
 * window or the peek page when their hotkeys are down. Configuration words are decoded into two
 * hotkeys kept in atomics, which the thread loads at each keyboard input, so they can change while
 * it runs. Start creates the windows, reads the words and only then starts the thread. Body waits
 * for the exit request, the keyboard and two request events, and closes the windows and the
 * keyboard when it ends.
 */
#include "Input.h"

#include "SearchDialog.h"
#include "Splash.h"
#include "ThreadBody.h"

#include <CVVersion.h>
#include <Ostra/Gadget/GadgetRegistryLookup.h>
#include <Ostra/uiTelemetryHelper.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_SettingsHelper.h>

#include <cwchar>
#include <ctime>
#include <iterator>

OSTRA_TRACE_FILE(0xf4b38656, 0x0280, 0x4472, 0x84, 0x92, 0xed, 0x3d, 0xe7, 0x1c, 0x6b, 0xa1)

static_assert(std::atomic<SearchHotkey>::is_always_lock_free && std::atomic<PeekHotkey>::is_always_lock_free,
              "the hotkeys are read by the watcher's thread without a lock");

namespace {

// Main component, configuration u32.
constexpr uint32_t kSearchWordKey = 31;
constexpr uint32_t kPeekWordKey = 38;
constexpr uint32_t kPeekPage = 31;

// A keyboard that could not be set up is looked for again this often; the show-search and peek requests are
// served meanwhile.
constexpr DWORD kDeviceRetryMs = 10000;
// A wait that fails is not tried again at once, so that a broken handle costs no processor.
constexpr DWORD kFailedWaitPauseMs = 500;

// Bits 12 and 13 hold the mode: 0x2000 gives 2.
uint32_t ModeOf(uint32_t word) { return (word >> 12) & 3; }
// The key's scan code, or 0 when it selects the default key.
uint8_t KeyOf(uint32_t word) {
  // Bits 16 to 23 hold the scan code, accepted from 1 to 111. 0x00210000 gives 33, while
  // 0x00700000 gives 112 and so selects the default key.
  uint32_t key = (word >> 16) & 0xFF;
  return key >= 1 && key <= 111 ? static_cast<uint8_t>(key) : 0;
}

// DirectInput marks a key that is down with the high bit of its byte.
bool IsDown(const uint8_t (&state)[256], uint8_t key) { return (state[key] & 0x80) != 0; }
bool IsDown(const uint8_t (&state)[256], KeyPair pair) { return IsDown(state, pair.left) || IsDown(state, pair.right); }

DWORD SystemWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask, DWORD flags) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, flags);
}

HRESULT DeviceState(IDirectInputDevice8W* device, DWORD bytes, void* state) {
  return device->GetDeviceState(bytes, state);
}

// The suite's windows, by kind: GUID texts, GUID texts with braces (two with a suffix), prefixed GUID texts and
// plain names; some appear twice.
constexpr const wchar_t* kSuiteWindowClasses[] = {
    L"E1FEA9FB-026F-4DC7-A8DE-771E73F9C5BD",
    L"8DC20848-C7CB-4466-AA11-46FBE1C8CD2F",
    L"AF365338-B5B3-4EAB-8A0B-3EB78E50091D",
    L"47878DC9-5BBA-46FC-9C42-119F3F14B150",
    L"97487BEB-D58A-4970-BE26-AAEAAEC92E3D",
    L"E9CCD768-1DDB-4E65-92DD-72485A4BC1C7",
    L"4AE3E7C3-A45C-4793-BB90-FDA4C4155991",
    L"9656C4D7-5057-455D-9AE0-6383104F2CAC",
    L"{BE393E1F-A784-4A01-9BE0-F94F0D304D23}",
    L"{FC83D19E-CB16-4766-936F-D77A43613590}",
    L"{95E8F582-44EC-4497-BC23-F071E0974A26}_MAboutBox",
    L"{6439ECD9-CC16-45B5-9462-6601E7796991}_MainUI",
    L"VELIM_INS_WINDOW_CLASSNAME_2BD89B90-C815-4625-856F-FB67B32671E2",
    L"VEL_AV_SCANLIST_2D4F1A8C-FCEE-4f7c-A253-DDBEAC0DBBB9",
    L"VEL_UNRESOLVED_THREAT_UI_CLASSNAME_CA8BB093-9355-4bd2-9B1D-44A75AC6AAB0",
    L"KovaraTasks_{9AC61902-8EB9-4908-B901-CCA513B17CEB}",
    L"VELIM_INS_WINDOW_CLASSNAME_2BD89B90-C815-4625-856F-FB67B32671E2",
    L"VEL_ADVANCED_SETTINGS_7994A6EC-B79C-43C5-B05D-91C6DBD1EB1C",
    L"VEL_FIX_WIZARD_A2FCAA0E-7B33-49D9-BCB6-CD09CA258FDE",
    L"VEL_FIX_WIZARD_EX_2D1768DA-6528-41A1-8A1C-8ADF03DD3C17",
    L"VEL_SETTINGS_9AA70276-ED39-405A-9332-754181918B01",
    L"VEL_STARTUP_MANAGER_551EE788-CDF3-4EA9-8003-4F151EEFA9AF",
    L"VEL_STATISTICS_PAGE_FD219B80-F2AE-42F8-810C-90DB9EB6A23C",
    L"VEL_SCAN_TYPE_CHOICE_980F2199-A016-4F56-B9A5-42AE85B669C8",
    L"VEL_UI_WINDOW_9C89E0CB-EDDA-4A4E-AA65-ECA0D7C75839",
    L"VEL_SCAN_WINDOW_B3201A2C-C51B-4971-B09B-A85BA26A66B9",
    L"VEL_SCAN_TYPE_CHOICE_980F2199-A016-4F56-B9A5-42AE85B669C8",
    L"VEL_UI_WINDOW_9C89E0CB-EDDA-4A4E-AA65-ECA0D7C75839",
    L"KovaraMainWindow",
    L"FEXMainWindow",
    L"KovaraSecurity_CloudConnect_Window",
    L"VEL_REVANTO_MAINUI",
    L"Vel_Common_Scan_Window",
    L"VelHTMLDialog",
    L"VelAntiSpamMainWindow",
    L"VelAntiSpamToolbar",
    L"VelAntiSpamSettings",
    L"VelMessageCenterView",
    L"VelMessageCenterDetailView",
    L"VelPasswordResetDialog",
    L"zEnd",
};
// The 41 entries include three names that appear twice, so the set made from them holds 38. A
// changed list needs this number changed too.
static_assert(std::size(kSuiteWindowClasses) == 41);

}  // namespace

// Body and OnKeyboardInput call through these two pointers. A replacement has to keep the meaning
// of the results, since Body turns the wait's result into an index.
CInput::WaitFn CInput::s_wait = SystemWait;
CInput::DeviceStateFn CInput::s_deviceState = DeviceState;

// Mode 0 takes the pairs of the mode it acts like: Win as in mode 1 when global, Ctrl as in mode 2 otherwise, so
// that it never forbids the pair it requires.
SearchHotkey DecodeSearchHotkey(uint32_t word) {
  SearchHotkey hotkey;
  if (word == 0) return hotkey;
  // Bit 14 makes the hotkey global. The word 0x00216000 has it set, with mode 2 and scan code 33:
  // Ctrl with that key, Win and Alt forbidden. The word 0x4000 has mode 0 and no key, and becomes
  // Win with N.
  hotkey.global = (word & (1u << 14)) != 0;
  uint32_t mode = ModeOf(word);
  if (mode == 0) mode = hotkey.global ? 1 : 2;
  switch (mode) {
    case 1:
      // The right side is evaluated before the assignment, so the global flag survives while the
      // other fields are replaced. The key stays 0 until it is filled in below.
      hotkey = {kWinKeys, kCtrlKeys, kAltKeys, 0, hotkey.global};
      break;
    case 2:
      hotkey = {kCtrlKeys, kWinKeys, kAltKeys, 0, hotkey.global};
      break;
    default:
      hotkey = {kAltKeys, kCtrlKeys, kWinKeys, 0, hotkey.global};
      break;
  }
  hotkey.key = KeyOf(word);
  if (hotkey.key == 0) hotkey.key = hotkey.global ? kKeyN : kKeyF;
  return hotkey;
}

// Modes 0 and 1 both mean Win. The word 0 still yields a full combination, Win with N, only marked
// as not enabled, and MatchHotkeys relies on that.
PeekHotkey DecodePeekHotkey(uint32_t word) {
  PeekHotkey hotkey;
  const uint32_t mode = ModeOf(word);
  hotkey.modifier = mode == 2 ? kCtrlKeys : mode == 3 ? kAltKeys : kWinKeys;
  hotkey.key = KeyOf(word);
  if (hotkey.key == 0) hotkey.key = kKeyN;
  hotkey.enabled = word != 0;
  return hotkey;
}

// Peek needs its modifier, Alt and its key, and is tested first. A disabled peek combination still
// ends the match with None, so it is not passed on to the search test. With mode 3 the modifier is
// Alt itself, and Alt with the key is enough.
HotkeyMatch MatchHotkeys(const uint8_t (&state)[256], const SearchHotkey& search, const PeekHotkey& peek) {
  if (IsDown(state, peek.modifier) && IsDown(state, kAltKeys) && IsDown(state, peek.key))
    return peek.enabled ? HotkeyMatch::Peek : HotkeyMatch::None;
  // Key 0 means that no search hotkey is set.
  if (search.key == 0 || !IsDown(state, search.required) || !IsDown(state, search.key)) return HotkeyMatch::None;
  // Other modifiers must be up, so Ctrl+Shift+F is not taken for Ctrl+F. Shift is forbidden for
  // every search hotkey, whatever its mode.
  for (KeyPair forbidden : {search.forbidden1, search.forbidden2, kShiftKeys})
    if (IsDown(state, forbidden)) return HotkeyMatch::None;
  return HotkeyMatch::Search;
}

// The set takes a repeated name once. Lookups compare the whole class name, including its case.
std::set<std::wstring> MakeSuiteWindowClasses() {
  return std::set<std::wstring>(std::begin(kSuiteWindowClasses), std::end(kSuiteWindowClasses));
}

// A backslash goes before each quote and backslash: the text a"b becomes a\"b. Other characters
// pass unchanged.
std::wstring EscapeQuotedText(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') out += L'\\';
    out += c;
  }
  return out;
}

// Both events reset themselves when a wait takes them, so several requests set before the thread
// gets there are served as one.
CInput::CInput()
    : m_showSearchEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_peekEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!m_showSearchEvent || !m_peekEvent) TRACE_ERROR(L"the hotkey watcher has no request events (%lu)", GetLastError());
}

// The thread ends first and takes the windows with it; a watcher whose thread never ran closes them here. The
// events go last: until the object goes the tray may set them.
CInput::~CInput() {
  try {
    if (!WaitForEnd(INFINITE)) TRACE_ERROR(L"the hotkey watcher's thread did not end (%lu)", GetLastError());
    CloseWindows();
    ReleaseKeyboardDevice();
  }
  CATCH_LOG()
}

bool CInput::SetSearchLaunchSource(uint32_t source) {
  if (!m_search) return false;
  m_search->SetLaunchSource(source);
  return true;
}

void CInput::ApplySearchHotkeyConfig(uint32_t word) {
  const SearchHotkey hotkey = DecodeSearchHotkey(word);
  // The hotkey is replaced as a whole, so the watcher sees the old one or the new one and no
  // mixture of both.
  m_searchHotkey.exchange(hotkey);
  if (m_search) m_search->SetGlobal(hotkey.global);
}

void CInput::ApplyPeekHotkeyConfig(uint32_t word) { m_peekHotkey.exchange(DecodePeekHotkey(word)); }

// While the thread runs, another call only updates the instance and the window. A window that
// cannot be created is logged and the watcher goes on without it; only a thread that does not
// start makes the call fail. The windows come before the thread because Body uses m_search without
// a lock.
HRESULT CInput::Start(HINSTANCE instance, HWND window) {
  m_instance.exchange(instance);
  m_trayWindow.exchange(window);
  if (IsRunning()) return S_OK;

  if (!m_hint) {
    VELRESULT code = ostra::CreateInternalObject(m_hint.Receive(), nullptr, GetHost());
    if (VelFailed(code)) TRACE_ERROR(L"no hotkey hint window (0x%08X)", code);
  }
  if (m_hint) ReadHotkeyWords();
  if (!m_search) {
    VELRESULT code = ostra::CreateInternalObject(m_search.Receive(), nullptr, GetHost());
    if (VelFailed(code)) TRACE_ERROR(L"no search window (0x%08X)", code);
  }
  // A word applied before the window existed still decides how it comes to the front.
  if (m_search) m_search->SetGlobal(m_searchHotkey.load().global);
  WriteInstallRecord();
  RETURN_LAST_ERROR_IF(!qx::CWorkerThread::Start());
  return S_OK;
}

// Each word on its own: one that cannot be read leaves its hotkey as it was and the other still applies.
void CInput::ReadHotkeyWords() {
  uint32_t word = 0;
  if (HRESULT hr = GetFeatureConfigU32(GUID_MainComponent, kPeekWordKey, &word); FAILED(hr))
    TRACE_ERROR(L"the peek hotkey's word is not read (0x%08lX)", static_cast<unsigned long>(hr));
  else
    ApplyPeekHotkeyConfig(word);
  word = 0;
  if (HRESULT hr = GetFeatureConfigU32(GUID_MainComponent, kSearchWordKey, &word); FAILED(hr))
    TRACE_ERROR(L"the search hotkey's word is not read (0x%08lX)", static_cast<unsigned long>(hr));
  else if (word == 0)
    TRACE_INFO(L"the search hotkey is off");
  else
    ApplySearchHotkeyConfig(word);
}

// The key itself is the mark that the record was made: once it can be opened, nothing is written
// again.
void CInput::WriteInstallRecord() {
  CSettingsHelper settings;
  if (SUCCEEDED(settings.Open(kInstallRecordKey, false))) return;
  if (HRESULT hr = settings.Open(kInstallRecordKey, true); FAILED(hr)) {
    TRACE_ERROR(L"the install record's key is not created (0x%08lX)", static_cast<unsigned long>(hr));
    return;
  }
  wchar_t date[128] = {};
  const time_t now = time(nullptr);
  tm local = {};
  if (localtime_s(&local, &now) != 0 || wcsftime(date, std::size(date), L"year:%Y, month:%m, day:%d", &local) == 0)
    date[0] = L'\0';
  CVVersion::EnsureInitialized();
  // The record is a list with one object, which holds the date members and the branding text in
  // quotes. Escaping keeps a quote within the branding from ending that text early.
  const std::wstring record = L"[{" + EscapeQuotedText(date) + L", text:\"" +
                              EscapeQuotedText(CVVersion::BrandingString5000.Get()) + L"\"}]";
  if (HRESULT hr = settings.SetString(L"install", record.c_str()); FAILED(hr)) {
    TRACE_ERROR(L"the install record is not written (0x%08lX)", static_cast<unsigned long>(hr));
    return;
  }
  std::wstring machine;
  // The install value is already written at this point and stays without a machine id.
  if (!GetMachineId(machine)) {
    TRACE_WARNING(L"the install record has no machine id");
    return;
  }
  LOG_IF_FAILED_MSG(settings.SetString(L"machinename", machine.c_str()), L"the install record's machine id");
}

// A failure may leave some of the objects behind; SetUpKeyboard clears them with
// ReleaseKeyboardDevice. Data format, cooperative level and event are set here because DirectInput
// wants them in place before Acquire.
bool CInput::CreateKeyboardDevice() {
  HRESULT hr = DirectInput8Create(m_instance.load(), DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                  reinterpret_cast<void**>(m_directInput.Receive()), nullptr);
  if (FAILED(hr) || !m_directInput) {
    TRACE_ERROR(L"no DirectInput (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  hr = m_directInput->CreateDevice(GUID_SysKeyboard, m_keyboard.Receive(), nullptr);
  if (SUCCEEDED(hr) && !m_keyboard) hr = E_POINTER;
  if (SUCCEEDED(hr)) hr = m_keyboard->SetDataFormat(&c_dfDIKeyboard);
  // Background access delivers key states while another program is in front, and non-exclusive
  // access leaves the keyboard to the others as well.
  if (SUCCEEDED(hr)) hr = m_keyboard->SetCooperativeLevel(GetDesktopWindow(), DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the system keyboard is not set up (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  m_inputEvent.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!m_inputEvent) {
    TRACE_ERROR(L"the keyboard has no input event (%lu)", GetLastError());
    return false;
  }
  hr = m_keyboard->SetEventNotification(m_inputEvent.Get());
  if (FAILED(hr)) TRACE_ERROR(L"the keyboard does not signal its input (0x%08lX)", static_cast<unsigned long>(hr));
  return true;
}

// Copes with a device that was set up only in part. Unacquire comes first because DirectInput
// refuses to change the notification of an acquired device, and the event is detached before its
// handle is closed. With the event gone, Body waits with a timeout and looks for the keyboard
// again.
bool CInput::ReleaseKeyboardDevice() {
  m_watching.store(false);
  const bool hadDevice = static_cast<bool>(m_keyboard);
  if (m_keyboard) {
    m_keyboard->Unacquire();
    m_keyboard->SetEventNotification(nullptr);
  }
  m_keyboard.Reset();
  m_directInput.Reset();
  m_inputEvent.Close();
  return hadDevice;
}

void CInput::CloseWindows() {
  if (m_hint) m_hint->Close();
  if (m_search) m_search->Close();
}

DWORD CInput::Run() { return ostra::RunThreadBody<CInput, &CInput::Body>(this, 1); }

// Without a keyboard the hotkeys stay inactive; the requests are served all the same.
void CInput::SetUpKeyboard() {
  if (!CreateKeyboardDevice()) {
    ReleaseKeyboardDevice();
    return;
  }
  if (HRESULT hr = m_keyboard->Acquire(); FAILED(hr))
    TRACE_WARNING(L"the keyboard is not acquired (0x%08lX)", static_cast<unsigned long>(hr));
  else
    m_watching.store(true);
}

DWORD CInput::Body() {
  SetUpKeyboard();
  const std::set<std::wstring> suiteClasses = MakeSuiteWindowClasses();

  enum Wake { kExit, kInput, kShowSearch, kPeek };
  for (;;) {
    // Without a keyboard the input event is left out of the wait, and the keyboard is looked for again now and then.
    HANDLE handles[4];
    // The position of a handle depends on whether there is a keyboard, so its meaning is kept
    // beside it: index 1 is the input event with a keyboard and the show-search event without one.
    Wake wakes[4];
    DWORD count = 0;
    auto add = [&](HANDLE handle, Wake wake) {
      handles[count] = handle;
      wakes[count++] = wake;
    };
    add(GetExitRequestHandle(), kExit);
    if (m_inputEvent) add(m_inputEvent.Get(), kInput);
    add(m_showSearchEvent.Get(), kShowSearch);
    add(m_peekEvent.Get(), kPeek);
    // QS_KEY also ends the wait for key messages in this thread's queue, which is reported as an
    // index equal to count.
    const DWORD woke = s_wait(count, handles, m_inputEvent ? INFINITE : kDeviceRetryMs, QS_KEY, 0);
    // Asked after every return of the wait, so an exit request is honoured even when another
    // handle or a failure ended it.
    if (IsExitRequested()) break;
    if (woke == WAIT_FAILED) {
      TRACE_ERROR(L"the hotkey watcher's wait failed (%lu)", GetLastError());
      if (WaitForExitRequest(kFailedWaitPauseMs)) break;
      continue;
    }
    if (woke == WAIT_TIMEOUT) {
      if (!m_inputEvent) SetUpKeyboard();
      continue;
    }
    // WAIT_FAILED and WAIT_TIMEOUT are larger than this bound too, so they have to be dealt with
    // before it.
    if (woke >= WAIT_OBJECT_0 + count) {
      // Input for this thread's own queue: it has no windows, so nothing in it is wanted.
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      }
      continue;
    }
    const Wake wake = wakes[woke - WAIT_OBJECT_0];
    if (wake == kExit) break;
    if (wake == kInput) OnKeyboardInput(suiteClasses);
    // A global search gets no owner; otherwise the window in front when the request is served
    // becomes the owner.
    if (wake == kShowSearch && m_search) m_search->Show(m_searchHotkey.load().global ? nullptr : GetForegroundWindow());
    if (wake == kPeek) Peek(L"PeekMenu");
  }
  // Each break leads here. After an exception the destructor does the same two steps.
  CloseWindows();
  ReleaseKeyboardDevice();
  return 0;
}

void CInput::OnKeyboardInput(const std::set<std::wstring>& suiteClasses) {
  uint8_t state[256] = {};
  // A missing device is handled like lost input, so both lead to a new setup.
  const HRESULT hr = m_keyboard ? s_deviceState(m_keyboard.Get(), sizeof state, state) : DIERR_INPUTLOST;
  if (hr == DIERR_INPUTLOST) {
    TRACE_WARNING(L"the keyboard's input was lost; it is set up again");
    ReleaseKeyboardDevice();
    SetUpKeyboard();
    return;
  }
  // Other failures skip this input and leave the device as it is.
  if (FAILED(hr)) return;

  // Loaded once, so the match and the later test for global use the same hotkey even if a new word
  // is applied in between.
  const SearchHotkey search = m_searchHotkey.load();
  switch (MatchHotkeys(state, search, m_peekHotkey.load())) {
    case HotkeyMatch::None:
      return;
    case HotkeyMatch::Peek:
      Peek(L"PeekHotkey");
      return;
    case HotkeyMatch::Search:
      break;
  }
  if (search.global) {
    Search(nullptr, true, L"L01");
    return;
  }
  HWND foreground = GetForegroundWindow();
  // Windows limits class names to 256 characters, so none is cut off here.
  wchar_t className[261] = {};
  if (!foreground || GetClassNameW(foreground, className, 261) == 0) return;
  // A hotkey that is not global works only while a window of the suite is in front.
  if (suiteClasses.count(className) == 0) return;
  Search(foreground, false, L"L02");
}

// The counter tells the ways in apart: PeekMenu for the request event, PeekHotkey for the keys. A
// use that cannot be saved is logged and the page is launched all the same.
void CInput::Peek(const wchar_t* counter) {
  {
    CUITelemetryHelper usage;
    usage.RecordHit(counter);
    LOG_IF_FAILED_MSG(usage.Flush(kPeekUsagePath), L"the use of %ls is not saved", counter);
  }
  CFeatureManager features;
  CFeatureWrapper main;
  HRESULT hr = features.GetFeature(GUID_MainComponent, main);
  if (SUCCEEDED(hr)) hr = main.LaunchUi(kPeekPage, nullptr);
  if (FAILED(hr)) TRACE_ERROR(L"the peek page is not shown (0x%08lX)", static_cast<unsigned long>(hr));
}

// The use is counted before the window is looked for, so it is recorded even when there is no
// search window.
void CInput::Search(HWND owner, bool global, const wchar_t* counter) {
  {
    CUITelemetryHelper usage;
    usage.RecordHit(counter);
    LOG_IF_FAILED_MSG(usage.Flush(kSearchUsagePath), L"the use of %ls is not saved", counter);
  }
  if (!m_search) return;
  m_search->SetLaunchSource(global ? kSearchFromGlobalHotkey : kSearchFromHotkey);
  // Windows hides owned windows while their owner is minimised, so the desktop window takes the
  // place of a minimised owner.
  if (owner && IsIconic(owner)) owner = GetDesktopWindow();
  m_search->Show(owner);
}
