// A window per test: made on the calling thread, destroyed with its object, and its class checked for.
#pragma once
#include <atl/atlwin.h>

#include <gtest/gtest.h>

namespace atlwintest {

inline HINSTANCE Self() { return GetModuleHandleW(nullptr); }

inline bool ClassRegistered(const wchar_t* name) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  return GetClassInfoExW(Self(), name, &wc) != FALSE;
}

// Sends a message and answers what the window procedure answered.
inline LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  return SendMessageW(window, message, wParam, lParam);
}

// Dispatches what is queued for this thread.
inline void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Creates the window of `Window` as a hidden top-level window, for the test's life.
template <class Window>
class Made {
 public:
  template <class... Args>
  explicit Made(Args&&... args) : window(static_cast<Args&&>(args)...) {
    HWND made = window.Create(nullptr, nullptr, L"test window", WS_POPUP, 0);
    EXPECT_NE(made, nullptr) << "error " << GetLastError();
  }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (window.m_hWnd) window.DestroyWindow();
  }
  Window* operator->() { return &window; }
  HWND Handle() const { return window.m_hWnd; }

  Window window;
};

}  // namespace atlwintest
