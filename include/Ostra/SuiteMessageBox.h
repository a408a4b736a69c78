// The suite's message box in place of the system's: a MessageBox-style call that shows its texts through the
// suite's message-box component.
#pragma once
#include <windows.h>

#include <cstdint>

// `flags` in the MessageBox layout: buttons in bits 0 to 3 (MB_OK ... MB_CANCELTRYCONTINUE; MB_ABORTRETRYIGNORE is
// shown as Cancel, Try Again, Continue), the default button in bits 8 to 11, the kind of box in bits 16 to 19 (so
// MB_TOPMOST also selects a kind) and 0x40000 for topmost; the icon bits (0xF0) are not the component's. The icon
// is the group `iconId` of `iconModule` (none when either is 0). Answers IDOK, IDCANCEL, IDRETRY, IDYES, IDNO,
// IDTRYAGAIN or IDCONTINUE (never IDABORT or IDIGNORE), or 0 when the box cannot be shown.
[[nodiscard]] int ShowSuiteMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption,
                                      const wchar_t* secondText, uint32_t flags, HMODULE iconModule, uint32_t iconId);
