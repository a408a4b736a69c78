/*
 * Runs a worker object's body on a Windows thread, and in a second form a thread that owns a
 * hidden window and its message loop. The object is constructed, started, asked to end and waited
 * for, and destructed last. Starting clears the exit request and creates the thread, whose entry
 * function calls the object's start hook, body and end hook in turn. The exit request, a
 * manual-reset event in the object, is how other threads ask the body to leave, so a body has to
 * watch it.
 */
#include "internal.h"

namespace {

// A start hook that answers false skips the body but not the end hook, and the exit code is then
// 0. The code is stored only after the end hook has run.
DWORD WINAPI ThreadMain(void* param) {
  auto* thread = static_cast<qx::CWorkerThread*>(param);
  DWORD code = 0;
  if (thread->OnThreadStart()) code = thread->Run();
  thread->OnThreadEnd();
  thread->m_exitCode = code;
  return code;
}

bool IsSelf(const qx::CWorkerThread* t) { return t->m_threadId == GetCurrentThreadId(); }

LRESULT CALLBACK HiddenWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // A window can be destroyed only by the thread that created it, so other threads post
    // WM_CLOSE. The destruction then posts the quit that ends the message loop.
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

extern "C" void qxWorkerThreadConstruct(qx::CWorkerThread* t) {
  // Manual reset keeps the request set for every later look until the next start clears it. If the
  // event cannot be created, qxWorkerThreadStart answers FALSE.
  t->m_exitRequest.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

extern "C" void qxWorkerThreadDestruct(qx::CWorkerThread* t) {
  // The wait below has no limit, so the body must react to the exit request. The thread itself is
  // left out because waiting for its own end would never return.
  if (t->m_thread && !IsSelf(t) && WaitForSingleObject(t->m_thread.Get(), 0) == WAIT_TIMEOUT) {
    SetEvent(t->m_exitRequest.Get());
    WaitForSingleObject(t->m_thread.Get(), INFINITE);
  }
  t->m_thread.Close();
  t->m_exitRequest.Close();
}

namespace {
volatile LONG g_failStarts = 0;
volatile LONG g_failStartError = ERROR_NOT_ENOUGH_MEMORY;
}  // namespace

extern "C" void qxTestFailThreadStarts(DWORD count, DWORD error) {
  // The error is stored before the count, so a start that sees the new count also finds its error.
  InterlockedExchange(&g_failStartError, static_cast<LONG>(error));
  InterlockedExchange(&g_failStarts, static_cast<LONG>(count));
}

extern "C" BOOL qxWorkerThreadStart(qx::CWorkerThread* t) {
  if (!t->m_exitRequest) return FALSE;
  // A start the tests asked to fail fails as CreateThread would, with its error.
  for (LONG left = g_failStarts; left > 0; left = g_failStarts) {
    // Takes one failure off the count only if no other start changed it meanwhile; otherwise the
    // loop reads it again. With a count of 2, exactly two starts fail.
    if (InterlockedCompareExchange(&g_failStarts, left - 1, left) == left) {
      SetLastError(static_cast<DWORD>(g_failStartError));
      return FALSE;
    }
  }
  if (t->m_thread) {
    // A thread that is still running counts as started, and no second one is made. An ended one
    // gives up its handle so that the object can start again.
    if (WaitForSingleObject(t->m_thread.Get(), 0) == WAIT_TIMEOUT) return TRUE;
    t->m_thread.Close();
    t->m_threadId = 0;
  }
  // A request left from an earlier run would make the new body leave at once, so it is cleared
  // before the thread exists.
  ResetEvent(t->m_exitRequest.Get());
  t->m_exitCode = 0;
  DWORD id = 0;
  // Suspended, so the body never sees its own handle and id unset.
  HANDLE h = CreateThread(nullptr, 0, ThreadMain, t, CREATE_SUSPENDED, &id);
  if (!h) return FALSE;
  t->m_thread.Attach(h);
  t->m_threadId = id;
  ResumeThread(h);
  return TRUE;
}

extern "C" BOOL qxWorkerThreadWaitForEnd(qx::CWorkerThread* t, DWORD milliseconds, BOOL requestExit) {
  if (requestExit && t->m_exitRequest) SetEvent(t->m_exitRequest.Get());
  if (!t->m_thread) return TRUE;
  // A thread cannot wait for itself.
  if (IsSelf(t)) return WaitForSingleObject(t->m_thread.Get(), 0) == WAIT_OBJECT_0;
  return WaitForSingleObject(t->m_thread.Get(), milliseconds) == WAIT_OBJECT_0;
}

extern "C" BOOL qxWindowThreadCreate(qx::CWindowThread* t, const wchar_t* className, const wchar_t* windowName) {
  if (!className || !*className || wcslen(className) >= 128 || (windowName && wcslen(windowName) >= 128)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The names are copied into the object because the new thread reads them after this function may
  // have returned.
  wcscpy(t->m_className, className);
  wcscpy(t->m_windowName, windowName ? windowName : L"");
  return t->Start();
}

// The answer becomes the thread's exit code: 0 after a normal run, otherwise the error that kept
// the window from being made.
extern "C" DWORD qxWindowThreadRun(qx::CWindowThread* t) {
  HINSTANCE instance = qxlib::SelfModule();
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = HiddenWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = t->m_className;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return GetLastError();
  t->OnWindowCreating();
  HWND hwnd = CreateWindowExW(0, t->m_className, t->m_windowName, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                              nullptr);
  if (!hwnd) {
    // The error is saved before the class is unregistered, which could change it. The fallback
    // keeps a failure without an error code from looking like success.
    DWORD e = GetLastError();
    UnregisterClassW(t->m_className, instance);
    return e ? e : ERROR_INVALID_WINDOW_HANDLE;
  }
  t->m_window = hwnd;
  if (t->OnWindowCreated(hwnd)) {
    HANDLE exitRequest = t->m_exitRequest.Get();
    bool running = true;
    while (running) {
      DWORD r = MsgWaitForMultipleObjectsEx(1, &exitRequest, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      // The request stays signalled, so this can be reached again. The first time the window is
      // destroyed and its quit ends the loop; if the window is already gone, the loop ends
      // directly.
      if (r == WAIT_OBJECT_0) {
        // The destruction posts the quit that the loop below drains to.
        if (IsWindow(hwnd))
          DestroyWindow(hwnd);
        else
          running = false;
      }
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          running = false;
          break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (r == WAIT_FAILED) running = false;
    }
  }
  // The window still exists here when the hook declined it or the wait failed. The field is
  // cleared before the hook runs, so that nobody posts to a dead window.
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  t->m_window = nullptr;
  t->OnWindowDestroyed();
  UnregisterClassW(t->m_className, instance);
  return 0;
}

extern "C" void qxWindowThreadDestroy(qx::CWindowThread* t) {
  if (!t->m_thread) return;
  // The message closes an existing window, and the exit request set by the wait covers a thread
  // that has not created its window yet.
  if (HWND hwnd = t->m_window) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  qxWorkerThreadWaitForEnd(t, INFINITE, TRUE);
}
