// The keyboard hotkey watcher: DirectInput's system keyboard, read in the background and without exclusion on a
// thread of its own, recognises the search hotkey (the in-product search window) and the peek hotkey (page 31 of
// the main component). It also serves the tray's show-search and peek requests through two auto-reset events its
// thread waits on, owns the search window and the hotkey hint window, and writes the one-time install record.
//
// Threads: Start, the Apply operations and the events come from the tray's threads; the hotkeys are single values
// read by the watcher's thread without a lock. The windows are shown and closed on the watcher's thread only.
#pragma once
#include <ComponentObject.h>
#include <zulLib/ZUL_VelPtr.h>

#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

#define DIRECTINPUT_VERSION 0x0800
#include <dinput.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

class CSearchDialog;
class CSplashDialog;

// DirectInput scan codes of a modifier's left and right key.
struct KeyPair {
  uint8_t left = 0;
  uint8_t right = 0;
  bool operator==(const KeyPair&) const = default;
};
inline constexpr KeyPair kShiftKeys{0x2A, 0x36};
inline constexpr KeyPair kAltKeys{0x38, 0xB8};
inline constexpr KeyPair kCtrlKeys{0x1D, 0x9D};
inline constexpr KeyPair kWinKeys{0xDB, 0xDC};

inline constexpr uint8_t kKeyF = 0x21;
inline constexpr uint8_t kKeyN = 0x31;
inline constexpr uint8_t kKeyP = 0x19;

// The search hotkey a configuration word selects: the required modifier, two forbidden ones (Shift is always
// forbidden as well) and the key. Key 0: the hotkey is off. Eight bytes, so that one atomic value carries it whole.
struct alignas(8) SearchHotkey {
  KeyPair required = kWinKeys;
  KeyPair forbidden1 = kCtrlKeys;
  KeyPair forbidden2 = kAltKeys;
  uint8_t key = 0;
  bool global = false;
  bool operator==(const SearchHotkey&) const = default;
};

// The peek hotkey: its modifier, Alt and the key. Switched off, the combination still keeps the search hotkey from
// acting.
struct alignas(4) PeekHotkey {
  KeyPair modifier = kWinKeys;
  uint8_t key = kKeyP;
  bool enabled = false;
  bool operator==(const PeekHotkey&) const = default;
};

// Configuration words: bits 12-13 the modifier mode, bit 14 global (search only), bits 16-23 the key's scan code
// (1..111; anything else selects the default key). Word 0 switches the hotkey off.
[[nodiscard]] SearchHotkey DecodeSearchHotkey(uint32_t word);
[[nodiscard]] PeekHotkey DecodePeekHotkey(uint32_t word);

enum class HotkeyMatch { None, Peek, Search };
// Which hotkey a keyboard state (DirectInput's 256 bytes, a key down when its high bit is set) holds down. The peek
// combination comes first and, while peek is off, blocks the search hotkey too.
[[nodiscard]] HotkeyMatch MatchHotkeys(const uint8_t (&state)[256], const SearchHotkey& search,
                                       const PeekHotkey& peek);

// The window classes of the suite over which the search hotkey acts without the global bit; compared code unit by
// code unit, so case matters.
[[nodiscard]] std::set<std::wstring> MakeSuiteWindowClasses();

// A text for a double-quoted field of the install record: '"' and '\' escaped with '\'.
[[nodiscard]] std::wstring EscapeQuotedText(std::wstring_view text);

inline constexpr wchar_t kInstallRecordKey[] = L"Ostra\\Install\\Save\\Points";
inline constexpr wchar_t kPeekUsagePath[] = L"Ostra\\Support\\Telemetry\\TrayMenuUI";
inline constexpr wchar_t kSearchUsagePath[] = L"Ostra\\Support\\Telemetry\\CustomUI\\InproductSearch";

class CInput : public ostra::CSingleTableObjectT<CInput>, public qx::CWorkerThread {
 public:
  // The show-search and peek events: auto-reset, initially clear; they live as long as the object, so the tray may
  // set them at any time.
  CInput();
  ~CInput() override;

  HANDLE GetShowSearchEvent() const { return m_showSearchEvent.Get(); }
  HANDLE GetPeekEvent() const { return m_peekEvent.Get(); }
  // Hands the search window the source of the next launch; false while the watcher has no search window.
  [[nodiscard]] bool SetSearchLaunchSource(uint32_t source);
  // Reads both hotkey words, creates the two windows, writes the install record on the machine's first run and
  // starts the thread; only the instance and the tray window are taken when the thread runs already. The instance
  // is the process's (DirectInput asks for it). Answers the thread's start.
  [[nodiscard]] HRESULT Start(HINSTANCE instance, HWND window);
  // The main component's hotkey words, from any thread at any time; the next keyboard event sees them.
  void ApplySearchHotkeyConfig(uint32_t word);
  void ApplyPeekHotkeyConfig(uint32_t word);

  DWORD Run() override;

 private:
  friend struct TestInputAccess;
  using WaitFn = DWORD (*)(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask, DWORD flags);
  using DeviceStateFn = HRESULT (*)(IDirectInputDevice8W* device, DWORD bytes, void* state);

  DWORD Body();
  void ReadHotkeyWords();
  void WriteInstallRecord();
  void SetUpKeyboard();
  [[nodiscard]] bool CreateKeyboardDevice();
  bool ReleaseKeyboardDevice();
  void OnKeyboardInput(const std::set<std::wstring>& suiteClasses);
  void Peek(const wchar_t* counter);
  void Search(HWND owner, bool global, const wchar_t* counter);
  void CloseWindows();

  CVelPtr<CSplashDialog> m_hint;
  CVelPtr<CSearchDialog> m_search;
  CVelPtr<IDirectInput8W> m_directInput;
  CVelPtr<IDirectInputDevice8W> m_keyboard;
  std::atomic<SearchHotkey> m_searchHotkey{SearchHotkey{}};
  std::atomic<PeekHotkey> m_peekHotkey{PeekHotkey{}};
  std::atomic<HWND> m_trayWindow{nullptr};
  std::atomic<HINSTANCE> m_instance{nullptr};
  std::atomic<bool> m_watching{false};  // the keyboard is acquired and tells of its input
  qx::COwnedHandle m_inputEvent;  // the watcher thread's, with the device
  qx::COwnedHandle m_showSearchEvent;
  qx::COwnedHandle m_peekEvent;

  static WaitFn s_wait;  // MsgWaitForMultipleObjectsEx unless replaced
  static DeviceStateFn s_deviceState;  // the device's GetDeviceState unless replaced
};
