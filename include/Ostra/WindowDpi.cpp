/*
 * Takes the DPI of the window's device context first, or 96 by 96 without one, and replaces it
 * with the monitor's own value only when each later step succeeds; a step that fails returns the
 * first answer.
 */
#include "WindowDpi.h"

#include <qxLib/qxSystem.h>

WindowDpi GetWindowDpi(HWND window) {
  if (!IsWindow(window)) window = GetDesktopWindow();
  WindowDpi context = {96, 96};
  if (HDC dc = GetDC(window)) {
    context = {static_cast<uint32_t>(GetDeviceCaps(dc, LOGPIXELSX)), static_cast<uint32_t>(GetDeviceCaps(dc, LOGPIXELSY))};
    ReleaseDC(window, dc);
  }
  if (!qx::IsOsVersionB(qx::kOsVersionOrLater)) return context;
  // This call adds no reference to the library, so there is none to give back.
  HMODULE shcore = GetModuleHandleW(L"SHCORE.DLL");
  if (!shcore) return context;
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  auto getDpiForMonitor =
      reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  if (!getDpiForMonitor) return context;
  UINT x = 96, y = 96;
  constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
  if (FAILED(getDpiForMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), kEffectiveDpi, &x, &y)))
    return context;
  return {x, y};
}
