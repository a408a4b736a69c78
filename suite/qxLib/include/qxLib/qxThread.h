// The common-client worker-thread base and the hidden-window thread.
#pragma once
#include <qxLib/qxApi.h>
#include <qxLib/qxSync.h>

namespace qx {

// Table order: destructor, WaitForEnd, RequestExit, Run, OnThreadStart, OnThreadEnd.
// The library's thread calls OnThreadStart, then Run when the start hook answered non-zero, then OnThreadEnd.
// A derived class whose body touches its own members must end the thread in its own destructor; the base
// destructor only ends a thread that is still running as a last resort.
class CWorkerThread {
 public:
  // Written before Start; kept with the thread for its diagnostics.
  struct Settings {
    DWORD first = 0;
    DWORD second = 0;
  };

  CWorkerThread() { qxWorkerThreadConstruct(this); }
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;
  virtual ~CWorkerThread() { qxWorkerThreadDestruct(this); }

  // Requests the exit, then waits; non-zero once the thread has ended (or never ran).
  virtual BOOL WaitForEnd(DWORD milliseconds) { return qxWorkerThreadWaitForEnd(this, milliseconds, TRUE); }
  virtual void RequestExit() { if (m_exitRequest) SetEvent(m_exitRequest.Get()); }
  // The default body waits for its exit request.
  virtual DWORD Run() { WaitForExitRequest(INFINITE); return 0; }
  virtual BOOL OnThreadStart() { return TRUE; }
  virtual void OnThreadEnd() {}

  // Non-zero once the thread runs (also when it was already running).
  BOOL Start() { return qxWorkerThreadStart(this); }
  bool IsRunning() const { return m_thread && WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT; }
  bool IsExitRequested() const {
    return m_exitRequest && WaitForSingleObject(m_exitRequest.Get(), 0) == WAIT_OBJECT_0;
  }
  bool WaitForExitRequest(DWORD milliseconds) const {
    return m_exitRequest && WaitForSingleObject(m_exitRequest.Get(), milliseconds) == WAIT_OBJECT_0;
  }
  // Waits without asking the thread to end; non-zero once ended.
  BOOL TryWaitForEnd(DWORD milliseconds) { return qxWorkerThreadWaitForEnd(this, milliseconds, FALSE); }

  DWORD GetThreadId() const { return m_threadId; }
  HANDLE GetThreadHandle() const { return m_thread.Get(); }
  HANDLE GetExitRequestHandle() const { return m_exitRequest.Get(); }
  DWORD GetExitCode() const { return m_exitCode; }
  Settings& GetSettings() { return m_settings; }

  // Library-owned state.
  COwnedHandle m_thread;
  COwnedHandle m_exitRequest;
  DWORD m_threadId = 0;
  DWORD m_exitCode = 0;
  Settings m_settings;
};

// A worker thread that owns a hidden top-level window and pumps its messages until the window is
// destroyed or the exit is requested.
class CWindowThread : public CWorkerThread {
 public:
  CWindowThread() = default;
  ~CWindowThread() override { Destroy(); }

  BOOL Create(const wchar_t* className, const wchar_t* windowName) {
    return qxWindowThreadCreate(this, className, windowName);
  }
  // Closes the window and waits for the thread to end.
  void Destroy() { qxWindowThreadDestroy(this); }
  HWND GetWindow() const { return m_window; }

  DWORD Run() override { return qxWindowThreadRun(this); }

  // Hooks, in table order after the worker-thread operations.
  virtual void OnWindowCreating() {}
  // Zero ends the thread at once.
  virtual BOOL OnWindowCreated(HWND /*window*/) { return TRUE; }
  virtual void OnWindowDestroyed() {}

  // Library-owned state.
  HWND m_window = nullptr;
  wchar_t m_className[128] = {};
  wchar_t m_windowName[128] = {};
};

}  // namespace qx
