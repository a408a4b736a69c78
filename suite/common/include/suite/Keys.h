// Key combinations pressed as the user presses them, through SendInput, for the second terminal's sender and for
// tests. Every event carries its scan code: DirectInput's keyboard under Wine reads the scan code and sees no key
// whose event has none. The Windows keys and the right-hand Ctrl and Alt are extended keys, which is what tells
// DirectInput the right-hand keys from the left-hand ones. SendInput is global: a test that presses keys holds the
// ctest lock "taskbar".
#pragma once
#include <windows.h>

#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

struct KeyStroke {
  WORD vk = 0;
  bool extended = false;
};

// One key by name: a letter or digit, f1-f24, ctrl/lctrl, rctrl, alt/lalt, ralt, shift/lshift, rshift, win/lwin,
// rwin, space, enter, esc, tab; false for any other name.
inline bool ParseKey(std::wstring_view name, KeyStroke& key) {
  std::wstring lower;
  for (wchar_t c : name) lower += static_cast<wchar_t>(std::towlower(c));
  struct Named {
    const wchar_t* name;
    WORD vk;
    bool extended;
  };
  static constexpr Named kNamed[] = {
      {L"ctrl", VK_LCONTROL, false}, {L"lctrl", VK_LCONTROL, false}, {L"rctrl", VK_RCONTROL, true},
      {L"alt", VK_LMENU, false},     {L"lalt", VK_LMENU, false},     {L"ralt", VK_RMENU, true},
      {L"shift", VK_LSHIFT, false},  {L"lshift", VK_LSHIFT, false},  {L"rshift", VK_RSHIFT, false},
      {L"win", VK_LWIN, true},       {L"lwin", VK_LWIN, true},       {L"rwin", VK_RWIN, true},
      {L"space", VK_SPACE, false},   {L"enter", VK_RETURN, false},   {L"esc", VK_ESCAPE, false},
      {L"tab", VK_TAB, false},
  };
  for (const Named& n : kNamed)
    if (lower == n.name) {
      key = {n.vk, n.extended};
      return true;
    }
  if (lower.size() == 1 && ((lower[0] >= L'a' && lower[0] <= L'z') || (lower[0] >= L'0' && lower[0] <= L'9'))) {
    key = {static_cast<WORD>(std::towupper(lower[0])), false};
    return true;
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == L'f') {
    int number = 0;
    for (size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < L'0' || lower[i] > L'9') return false;
      number = number * 10 + (lower[i] - L'0');
    }
    if (number < 1 || number > 24) return false;
    key = {static_cast<WORD>(VK_F1 + number - 1), false};
    return true;
  }
  return false;
}

// "ctrl+shift+f": the keys in the order they go down; false for an unknown name or an empty part.
inline bool ParseKeyCombination(std::wstring_view text, std::vector<KeyStroke>& keys) {
  keys.clear();
  while (true) {
    size_t plus = text.find(L'+');
    KeyStroke key;
    if (!ParseKey(text.substr(0, plus), key)) return false;
    keys.push_back(key);
    if (plus == std::wstring_view::npos) return true;
    text.remove_prefix(plus + 1);
  }
}

inline INPUT KeyInput(const KeyStroke& key, bool up) {
  INPUT input = {};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key.vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key.vk, MAPVK_VK_TO_VSC) & 0xFF);
  input.ki.dwFlags = (key.extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  return input;
}

// Releases the keys in reverse order.
inline UINT ReleaseKeys(const std::vector<KeyStroke>& keys) {
  std::vector<INPUT> ups;
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) ups.push_back(KeyInput(*k, true));
  return ups.empty() ? 0 : SendInput(static_cast<UINT>(ups.size()), ups.data(), sizeof(INPUT));
}

// Presses the keys in order, holds them, and releases every key that went down, in reverse order. A watcher that
// reads the keyboard's state when it is told of an event must still find the combination down: hence the hold.
// True when every key went down and came up again.
inline bool PressKeys(const std::vector<KeyStroke>& keys, DWORD holdMs = 150) {
  std::vector<INPUT> downs;
  for (const KeyStroke& k : keys) downs.push_back(KeyInput(k, false));
  UINT down = downs.empty() ? 0 : SendInput(static_cast<UINT>(downs.size()), downs.data(), sizeof(INPUT));
  Sleep(holdMs);
  std::vector<KeyStroke> pressed(keys.begin(), keys.begin() + down);
  UINT up = ReleaseKeys(pressed);
  return down == keys.size() && up == down;
}

// Key-ups for every modifier, for a test's end: nothing stays down after a failure.
inline void ReleaseModifiers() {
  ReleaseKeys({{VK_LCONTROL, false}, {VK_RCONTROL, true}, {VK_LMENU, false}, {VK_RMENU, true},
               {VK_LSHIFT, false}, {VK_RSHIFT, false}, {VK_LWIN, true}, {VK_RWIN, true}});
}

}  // namespace suite
