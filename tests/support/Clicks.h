// Real mouse clicks, as the user makes them, for tests of windows on Wine's virtual desktop. SendInput is global:
// a test that clicks holds the ctest lock "taskbar".
#pragma once
#include "Waits.h"

#include <windows.h>

namespace ostra::test {

// A left click at a point of the screen. Wine loses presses that come within moments of a window appearing or
// of the previous click, and nothing in the API tells when the display has caught up: hence the pause.
inline void ClickAt(POINT point) {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  INPUT input[3] = {};
  for (auto& i : input) i.type = INPUT_MOUSE;
  input[0].mi.dx = MulDiv(point.x, 65535, width - 1);
  input[0].mi.dy = MulDiv(point.y, 65535, height - 1);
  input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  Sleep(200);
  SendInput(3, input, sizeof input[0]);
}

// Clicks until `done`, at most three times: under load Wine drops an odd press, which says nothing about the
// window under test. A click that landed once and acted twice still shows in what the test counts.
template <class Condition>
bool ClickUntil(POINT point, Condition done, DWORD eachMs = 3000) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ClickAt(point);
    if (WaitFor(done, eachMs)) return true;
  }
  return false;
}

}  // namespace ostra::test
