// A window of a class of the test's own, for tests that need a window to exist, to receive messages or to own
// something. The class is registered with the executable's instance when its first window is made and unregistered
// when its last window goes, so a later test can register the same name again with another procedure.
#pragma once
#include <windows.h>

#include <utility>

namespace ostra::test {

struct WindowSettings {
  const wchar_t* className = nullptr;
  WNDPROC procedure = DefWindowProcW;
  DWORD style = WS_POPUP;
  const wchar_t* title = L"";
  int x = 0, y = 0, width = 1, height = 1;
  // HWND_MESSAGE for a message-only window.
  HWND parent = nullptr;
  // The creation parameter WM_NCCREATE and WM_CREATE see.
  void* param = nullptr;
};

class TestWindow {
 public:
  explicit TestWindow(const WindowSettings& settings) : m_className(settings.className) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = settings.procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = settings.className;
    // A second window of the class finds it registered already.
    RegisterClassW(&wc);
    m_hwnd = CreateWindowExW(0, settings.className, settings.title, settings.style, settings.x, settings.y, settings.width, settings.height,
                             settings.parent, nullptr, wc.hInstance, settings.param);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() { Destroy(); }

  HWND Get() const { return m_hwnd; }
  explicit operator bool() const { return m_hwnd != nullptr; }

  // Destroys the window now, on the thread that made it; the class goes with the last window of it (the system
  // refuses to unregister a class that still has windows).
  void Destroy() {
    if (HWND hwnd = std::exchange(m_hwnd, nullptr)) DestroyWindow(hwnd);
    if (m_className) UnregisterClassW(std::exchange(m_className, nullptr), GetModuleHandleW(nullptr));
  }

 private:
  const wchar_t* m_className;
  HWND m_hwnd = nullptr;
};

}  // namespace ostra::test
