// What the notification icon shows for a protection state: the group by status, display mode and Silent Mode, the
// unread-message groups and tip, the size the DPI asks for, and the icon's GUID per product type. No window here:
// the tray window gathers the inputs and hands them in.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

struct TrayIconInputs {
  bool fexMode = false;                 // the FEX display mode
  bool fexSecondSet = false;            // the operating-system test that picks the second FEX set
  bool silentMode = false;
  bool productStateAvailable = false;   // the product-state component is valid and in neither state 4 nor 2
  uint32_t health = 3;                  // the main component's status; 3 while none is known
  bool attentionMain = false;           // runtime bool 18 of the main component
  bool attentionProduct = false;        // runtime bool 21 of the product-state component
};

// The status group for these inputs (the unread-message groups are not chosen here).
[[nodiscard]] uint32_t SelectTrayIconId(const TrayIconInputs& inputs);

// The unread-message group for `count` messages (0 < count) in this inbox mode, in or out of Silent Mode.
[[nodiscard]] HRESULT ComputeInboxIconId(uint32_t count, uint32_t mode, bool silent, uint32_t* id);

// String ids of the unread-message tips in the suite's resource modules.
inline constexpr UINT IDS_TRAY_ONE_UNREAD = 1101;     // "1 unread message"
inline constexpr UINT IDS_TRAY_MANY_UNREAD = 1102;    // "%d unread messages"

// The tip for `count` unread messages, from the resource modules; E_OUTOFMEMORY when it cannot be built and
// HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND) when no module holds the text.
[[nodiscard]] HRESULT FormatUnreadTip(uint32_t count, std::wstring& tip);

// A localized text with at most one conversion in it, of one of the letters in `kinds` (an "l" may come before
// it), replaced by `value`; "%%" is a percent sign. A text that asks for anything else is used as it is: a
// translation is never trusted as a format.
[[nodiscard]] std::wstring FormatOneValue(const std::wstring& format, const wchar_t* kinds, const std::wstring& value);
// The same with one count ("%d" or "%u").
[[nodiscard]] std::wstring FormatCountText(const std::wstring& format, uint32_t count);

// Square icon size in pixels for the desktop's DPI and the screen's size.
[[nodiscard]] int TrayIconPixels(UINT dpiX, UINT dpiY, int screenWidth, int screenHeight);

// The icon's GUID for the product type; null for a type that registers its icon without one.
[[nodiscard]] const GUID* TrayIconGuid(uint32_t productType);
