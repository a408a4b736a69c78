// The DPI of the monitor that shows a window.
#pragma once
#include <windows.h>

#include <cstdint>

struct WindowDpi {
  uint32_t x;  // horizontal
  uint32_t y;  // vertical
};

// The monitor's effective DPI where the system keeps one per monitor and the process already has the API loaded
// (SHCORE.DLL is never loaded for it); else the window's device-context DPI. A handle that is no window stands for
// the desktop window.
[[nodiscard]] WindowDpi GetWindowDpi(HWND window);
