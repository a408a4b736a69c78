/*
 * Implements two windows around an HTML view, both taking it from MakeView. CHtmlFrameWindow
 * attaches the view to its own window while that is being created, then passes size and focus on
 * to it. CHtmlSubclassWindow works the other way round: the view makes the window, and the class
 * subclasses it afterwards. Either one ends the thread's message loop on destruction if its owner
 * no longer exists.
 */
#include "HtmlFrameWindow.h"

#include <ModuleLoader.h>
#include <VelHTMLLoader.h>
#include <VelHelpLauncher.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x2a5a9fa3, 0x45dd, 0x4a2d, 0x88, 0xa6, 0xb9, 0xfa, 0x76, 0xa7, 0xd3, 0x94)

namespace {

VELRESULT MakeView(CVelPtr<IHtmlView>& view) {
  IHtmlView* made = nullptr;
  VELRESULT code = LoadVelHTMLView(GetQxLibInstance(), &made);
  // The pointer is adopted before the code is looked at, so a view that came with a failure is
  // still released with its holder. Success without a view becomes a failure, so callers need to
  // test only the code.
  view = CVelPtr<IHtmlView>::Adopt(made);
  if (VelSucceeded(code) && !view) code = VELRESULT_FAIL;
  return code;
}

}  // namespace

// ---- CHtmlFrameWindow ---------------------------------------------------------------------------------------

LRESULT CHtmlFrameWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  VELRESULT code = MakeView(m_view);
  if (VelFailed(code)) {
    TRACE_ERROR(L"no HTML view for the window (0x%08X)", code);
    // Answering WM_CREATE with -1 makes the system destroy the window, and its creation returns
    // null.
    return -1;
  }
  RECT rect = {};
  ::GetWindowRect(m_hWnd, &rect);
  HRESULT hr = m_view->AttachToWindow(m_hWnd, &rect);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the HTML view did not take the window (0x%08lX)", static_cast<unsigned long>(hr));
    // Without the view, the messages sent while the window is torn down find m_view empty and skip
    // it.
    m_view.Reset();
    return -1;
  }
  CenterWindow();
  return 0;
}

LRESULT CHtmlFrameWindow::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
  if (m_view) {
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    LOG_IF_FAILED(m_view->SetWindowPos(nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
                                       SWP_NOZORDER));
  }
  return 0;
}

LRESULT CHtmlFrameWindow::OnSetFocus(UINT message, WPARAM wParam, LPARAM, BOOL&) {
  if (m_view) LOG_IF_FAILED(m_view->OnFocus(m_hWnd, message, wParam));
  return 0;
}

LRESULT CHtmlFrameWindow::OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, BOOL&) {
  auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
  // Limits apply only when all four are set; otherwise the system's stay.
  if (info && m_limits.ptMinTrackSize.x && m_limits.ptMinTrackSize.y && m_limits.ptMaxTrackSize.x &&
      m_limits.ptMaxTrackSize.y) {
    // Copying a half-filled set would pass zeros on as limits: a minimum of 400 by 300 with no
    // maximum would set a maximum of 0 by 0.
    info->ptMinTrackSize = m_limits.ptMinTrackSize;
    info->ptMaxTrackSize = m_limits.ptMaxTrackSize;
  }
  return 0;
}

LRESULT CHtmlFrameWindow::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  // ATL presets this flag to TRUE; clearing it lets default processing go on and destroy the
  // window.
  handled = FALSE;
  if (!m_view) return 0;
  CVelPtr<IHtmlCloseGuard> guard;
  // Only a clear refusal keeps the window open. A failed call, a missing guard or any answer but 1
  // lets it close.
  if (m_view->GetCloseGuard(guard.Receive()) == S_OK && guard && guard->RefusesClose() == 1) {
    TRACE_INFO(L"the page refuses to close");
    handled = TRUE;
    return 1;
  }
  return 0;
}

LRESULT CHtmlFrameWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  // IsWindow is false for a null owner too, so a window without an owner also ends the loop, with
  // exit code 1. A living owner keeps the loop running.
  if (!::IsWindow(m_owner)) PostQuitMessage(1);
  return 0;
}

LRESULT CHtmlFrameWindow::OnHelp(WORD, WORD, HWND, BOOL&) {
  CVelHelpLauncher launcher;
  launcher.Launch();
  return 0;
}

// ---- CHtmlSubclassWindow ------------------------------------------------------------------------------------

HWND CHtmlSubclassWindow::Create(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle) {
  VELRESULT code = MakeView(m_view);
  if (VelFailed(code)) {
    TRACE_ERROR(L"no HTML view for the popup window (0x%08X)", code);
    return nullptr;
  }
  HRESULT hr = m_view->CreateViewWindow(parent, rect, title, style, exStyle, 0);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the HTML view made no popup window (0x%08lX)", static_cast<unsigned long>(hr));
    m_view.Reset();
    return nullptr;
  }
  HWND window = nullptr;
  hr = m_view->GetWindow(&window);
  if (FAILED(hr)) {
    // Whatever the failed call left in the handle is no window of ours; the view takes its window with it.
    TRACE_ERROR(L"the HTML view has no window (0x%08lX)", static_cast<unsigned long>(hr));
    m_view.Reset();
    return nullptr;
  }
  // Messages reach this class only from here on, so its handlers do not see those sent while the
  // view created the window.
  if (!SubclassWindow(window))
    TRACE_ERROR(L"the popup window 0x%p is not subclassed (%lu)", static_cast<void*>(window), GetLastError());
  return window;
}

// Destroys the window directly; unlike the frame window, it asks no close guard.
LRESULT CHtmlSubclassWindow::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  ::DestroyWindow(m_hWnd);
  return 0;
}

LRESULT CHtmlSubclassWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (!::IsWindow(m_owner)) PostQuitMessage(1);
  // The view's own procedure finishes the destruction.
  handled = FALSE;
  return 1;
}

// The handled flag keeps ATL's preset TRUE, so the message stops here and does not reach the
// view's own procedure.
LRESULT CHtmlSubclassWindow::OnEndSession(UINT, WPARAM, LPARAM, BOOL&) { return 1; }
