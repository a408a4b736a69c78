/*
 * Makes, fills, shows and ends one top-level window or framework frame. Calls enter at the holder,
 * which looks up its wrapper under the lock and passes them on; Show, ShowWindow, SetForeground,
 * IsGone and Destroy then run on a counted reference with the lock released. The expected order is
 * the holder's Create, CreateWrapperWindow, Attach and Show. For a frame, Attach before Show just
 * stores the document, because its window first appears in Show. The kinds share code through two
 * class templates, so a change to CViewWrapper or CFrameWrapper reaches two kinds at once.
 */
#include "WindowWrapperImpl.h"

#include "HtmlFrameWindow.h"

#include <ComponentObject.h>
#include <ModuleLoader.h>
#include <VelHTMLLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <new>
#include <utility>

OSTRA_TRACE_FILE(0x3e77c65a, 0x5ebb, 0x4289, 0xab, 0xde, 0x8f, 0xa6, 0x4a, 0xc8, 0x57, 0xbd)

namespace {

constexpr DWORD kOverlappedStyle = 0x06CA0000;  // WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX
constexpr DWORD kResizableStyle = 0x06CF0000;   // and WS_THICKFRAME | WS_MAXIMIZEBOX
constexpr DWORD kPopupStyle = 0x860A0000;       // WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX
constexpr DWORD kWrapperExStyle = WS_EX_APPWINDOW;
// A command of the suite's own that the popup window takes no action for.
constexpr int kIgnoredPopupCommand = 100;

// These ids go into the error report when a document is refused. The two frame kinds share the
// last one.
constexpr unsigned kOverlappedAttachReport = 198;
constexpr unsigned kPopupAttachReport = 107;
constexpr unsigned kFrameAttachReport = 522;

// The quit that an ownerless window's destruction posts is meant for the window's own loop. When the window goes
// while that loop does not run (its creation failed, or it is destroyed before it was shown), this takes the quit
// back, unless one was waiting already.
class CQuitTakeBack {
 public:
  // Has to be constructed before the window can be destroyed: it looks for a quit without removing
  // it, and TakeBack later relies on that answer to leave an older quit in place.
  CQuitTakeBack() {
    MSG msg;
    m_waiting = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != FALSE;
  }
  void TakeBack() const {
    MSG msg;
    if (!m_waiting && PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
      TRACE_VERBOSE(L"a window without its loop took back its quit");
  }

 private:
  bool m_waiting = false;
};

// The base every kind shares: the component-object layout, the interface's identity, and the table's last slot.
template <class Derived>
class CWrapperBase : public ostra::CInterfaceObject<Derived, IWindowWrapper> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IWindowWrapper); }
  // Leaves a trace and nothing more: a window that still exists here is not destroyed.
  void Uninit() override {
    HWND window = nullptr;
    if (static_cast<Derived*>(this)->GetHwnd(&window) == S_OK && ::IsWindow(window))
      TRACE_ERROR(L"a window wrapper goes while its window 0x%p exists", static_cast<void*>(window));
  }
  void* DeleteWrapper(unsigned flags) override { return static_cast<ostra::CComponentObject*>(this)->Destroy(flags); }

 protected:
  CWrapperBase() = default;
  ~CWrapperBase() = default;
};

// Shared by the two kinds whose window is one of ours.
template <class Derived, class Window>
class CViewWrapper : public CWrapperBase<Derived> {
 public:
  // Asks first with WM_CLOSE, so that the window's own close handling runs, and destroys the
  // window itself if it is still there afterwards. SendMessageW waits for the answer even when the
  // window belongs to another thread.
  HRESULT Destroy() override {
    try {
      HWND window = m_window.m_hWnd;
      if (!window || !::IsWindow(window)) return E_HANDLE;
      bool ownThread = GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
      // Worked out before the close, while the owner can still be read from the window. A quit
      // goes to the queue of the thread that destroys the window, so there is nothing to take back
      // for another thread's window, and a running loop needs its quit to end.
      bool withoutLoop = ownThread && !m_loopRunning && !::IsWindow(m_window.GetOwner());
      CQuitTakeBack quit;
      // A destructor does the work so that the quit is also taken back on the error return and on
      // an exception.
      struct TakeBackAtEnd {
        const CQuitTakeBack& quit;
        bool active;
        ~TakeBackAtEnd() {
          if (active) quit.TakeBack();
        }
      } atEnd{quit, withoutLoop};
      ::SendMessageW(window, WM_CLOSE, 0, 0);
      // Windows lets a thread destroy its own windows only, so from another thread this fails when
      // WM_CLOSE did not already end the window.
      if (::IsWindow(window) && !::DestroyWindow(window)) {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_WINDOW_HANDLE)
          TRACE_WARNING(L"the window went meanwhile");
        else
          TRACE_ERROR(L"the window 0x%p cannot be destroyed (%lu)", static_cast<void*>(window), error);
        // A window that went between the two calls is traced more mildly, but the caller still
        // gets the failure code, 0x80070578 for error 1400.
        return HRESULT_FROM_WIN32(error);
      }
      return S_OK;
    }
    CATCH_RETURN(E_UNEXPECTED)
  }
  HRESULT GetHwnd(HWND* out) override {
    if (!out) return E_INVALIDARG;
    *out = ::IsWindow(m_window.m_hWnd) ? m_window.m_hWnd : nullptr;
    return *out ? S_OK : S_FALSE;
  }
  HRESULT GetResult(int64_t*) override { return S_FALSE; }
  HRESULT SetForeground() override {
    HWND window = nullptr;
    HRESULT hr = GetHwnd(&window);
    // GetHwnd answers S_FALSE without a window. That would pass for success here, so it becomes
    // E_FAIL.
    if (hr != S_OK) {
      hr = FAILED(hr) ? hr : E_FAIL;
      TRACE_ERROR(L"no window to bring to the foreground (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
    return BringWindowToForeground(window);
  }

 protected:
  // The view's refusal is traced and reported under the wrapper's own id, and its code goes back
  // to the caller unchanged.
  HRESULT AttachToView(IHtmlPageHost* document, unsigned reportId) {
    try {
      IHtmlView* view = m_window.View();
      if (!view) {
        TRACE_ERROR(L"no view to show the document in");
        return E_FAIL;
      }
      HRESULT hr = view->ShowDocument(document);
      if (FAILED(hr)) {
        TRACE_ERROR(L"the view did not take the document (0x%08lX)", static_cast<unsigned long>(hr));
        OSTRA_REPORT_ERROR(L"AttachDocument", reportId, hr);
      }
      return hr;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  // Only for a window that exists: nothing else would end the loop.
  void RunLoopIfOwnerless() {
    // With a living owner the call returns at once; otherwise it blocks here until the loop ends,
    // and Show blocks with it.
    if (!::IsWindow(m_window.m_hWnd) || ::IsWindow(m_window.GetOwner())) return;
    // Declared before the loop so that it outlives it: the loop's destructor still removes this
    // filter.
    CQuitLoopFilter filter;
    CModalMessageLoop loop(&filter);
    // Destroy reads this flag: while it is true, the quit posted by the window's end is left for
    // this loop.
    m_loopRunning = true;
    int code = loop.Run();
    m_loopRunning = false;
    TRACE_VERBOSE(L"window loop ended (%d)", code);
  }

  Window m_window;
  bool m_loopRunning = false;
};

class COverlappedWindowWrapper final : public CViewWrapper<COverlappedWindowWrapper, CHtmlFrameWindow> {
 public:
  HRESULT Create(HWND owner, const RECT* rect, const wchar_t* title, bool resizable,
                 const MINMAXINFO& limits) override {
    try {
      // Set before creation as well, since Windows can ask a window for its size limits while it
      // is being created.
      m_window.SetLimits(limits);
      // Before the window exists: the destruction of a window whose creation fails looks at it.
      m_window.SetOwner(owner);
      CQuitTakeBack quit;
      HWND window = m_window.Create(owner, rect, title, resizable ? kResizableStyle : kOverlappedStyle,
                                    kWrapperExStyle);
      if (!window) {
        TRACE_ERROR(L"the overlapped window was not created (%lu)", GetLastError());
        // With a living owner no quit is posted for the failed window, so none may be removed.
        if (!::IsWindow(owner)) quit.TakeBack();
        return E_FAIL;
      }
      return S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  HRESULT IsGone() override {
    HWND window = nullptr;
    HRESULT hr = GetHwnd(&window);
    // S_FALSE has the value 1, so a missing window already reads as gone here. The check below
    // covers a window that goes between the two calls.
    if (hr != S_OK) return hr;
    return ::IsWindow(window) ? 0 : 1;
  }
  HRESULT Attach(IHtmlPageHost* document) override { return AttachToView(document, kOverlappedAttachReport); }
  HRESULT Show(int command) override {
    try {
      // A failure is just logged, and a missing window is no failure (S_FALSE), so Show still
      // answers S_OK.
      LOG_IF_FAILED(ShowWindow(command));
      RunLoopIfOwnerless();
      return S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  HRESULT ShowWindow(int command) override {
    if (!::IsWindow(m_window.m_hWnd)) return S_FALSE;
    ::ShowWindow(m_window.m_hWnd, command);
    return S_OK;
  }
};

class CPopupWindowWrapper final : public CViewWrapper<CPopupWindowWrapper, CHtmlSubclassWindow> {
 public:
  // The popup has one fixed style, so the resizable flag and the limits are not used.
  HRESULT Create(HWND owner, const RECT* rect, const wchar_t* title, bool, const MINMAXINFO&) override {
    try {
      m_window.SetOwner(owner);
      return m_window.Create(owner, rect, title, kPopupStyle, kWrapperExStyle) ? S_OK : E_FAIL;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  HRESULT IsGone() override { return ::IsWindow(m_window.m_hWnd) ? 0 : 1; }
  HRESULT Attach(IHtmlPageHost* document) override { return AttachToView(document, kPopupAttachReport); }
  HRESULT Show(int command) override {
    qx::CCaughtException caught;
    try {
      // Ignored here as in ShowWindow: the window neither moves nor shows, and no loop runs for it.
      if (command == kIgnoredPopupCommand) return S_OK;
      HWND window = m_window.m_hWnd;
      if (::IsWindow(window)) {
        // Centred before it is shown, so that it does not appear in one place and jump to another.
        // A maximize command (3) is then turned into a normal show (1), which keeps the popup at
        // its own size.
        m_window.CenterWindow();
        ::ShowWindow(window, command == SW_MAXIMIZE ? SW_SHOWNORMAL : command);
        ::InvalidateRect(window, nullptr, TRUE);
      }
      RunLoopIfOwnerless();
      return S_OK;
    }
    OSTRA_CATCH_ALL(caught)
    return E_OUTOFMEMORY;
  }
  HRESULT ShowWindow(int command) override {
    HWND window = m_window.m_hWnd;
    // A missing window counts as success here, while the overlapped kind answers S_FALSE for it.
    if (!::IsWindow(window) || command == kIgnoredPopupCommand) return S_OK;
    ::ShowWindow(window, command == SW_MAXIMIZE ? SW_SHOWNORMAL : command);
    return S_OK;
  }
};

// The framework's frame: its root shows the pending document when the wrapper is shown.
template <class Derived>
class CFrameWrapper : public CWrapperBase<Derived> {
 public:
  // Loads the framework root and remembers the owner for Show; place, title and limits are not
  // used. A second call after a success fails, but one after a failed load may try again.
  HRESULT Create(HWND owner, const RECT*, const wchar_t*, bool, const MINMAXINFO&) override {
    try {
      if (m_root) return E_FAIL;
      VELRESULT code = LoadVelHTMLOnce(GetQxLibInstance(), m_root);
      // A success code without a root counts as a failure too, since the other methods take a
      // non-null root as ready for use.
      if (VelFailed(code) || !m_root) {
        TRACE_ERROR(L"no HTML framework for the frame (0x%08X)", code);
        return E_FAIL;
      }
      m_owner = owner;
      return S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  HRESULT Destroy() override {
    if (!m_root) {
      TRACE_ERROR(L"no framework root to end the frame of");
      return E_HANDLE;
    }
    return m_root->EndFrame(VELHTML_END_FRAME);
  }
  HRESULT GetHwnd(HWND* out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CVelPtr<IHtmlFrameWindow> frame = FrameWindow();
    // The frame's own code is passed on, so callers may see a failure as well as S_OK and S_FALSE.
    return frame ? frame->GetWindow(out) : S_FALSE;
  }
  HRESULT GetResult(int64_t* out) override {
    // Gives -1 until ShowModal has written a result. A modeless frame never writes one here.
    if (!out) return E_INVALIDARG;
    *out = m_result;
    return S_OK;
  }
  HRESULT IsGone() override {
    HWND window = nullptr;
    HRESULT hr = GetHwnd(&window);
    if (hr != S_OK) return hr;
    return ::IsWindow(window) ? 0 : 1;
  }
  HRESULT Attach(IHtmlPageHost* document) override {
    try {
      if (!m_root) return S_FALSE;
      // Shown next, and again after the frame has closed.
      m_pending = CVelPtr<IHtmlPageHost>(document);
      // Before the frame is shown there is no window, so S_FALSE means the document is kept for
      // Show. A handle that cannot be had ends here too, because its error code is not 0 either.
      if (IsGone() != 0) return S_FALSE;
      CVelPtr<IHtmlView> view;
      CVelPtr<IHtmlFrameWindow> frame = FrameWindow();
      VELRESULT code = m_root->QueryInterface(IID_IHtmlView, view.ReceiveVoid());
      if (VelFailed(code) || !view) {
        TRACE_ERROR(L"the framework root has no view (0x%08X)", code);
        return E_NOINTERFACE;
      }
      CVelPtr<IHtmlFrameHost> frameHost;
      // Optional: a null document, or one without this interface, goes straight to the view. A
      // document that has it gets its site before it is shown, and a refusal leaves the view as it
      // was.
      if (document && VelSucceeded(document->QueryInterface(IID_IHtmlFrameHost, frameHost.ReceiveVoid())) &&
          frameHost) {
        HRESULT hr = frameHost->SetSite(frame.Get());
        if (FAILED(hr)) {
          TRACE_ERROR(L"the frame host refused its site (0x%08lX)", static_cast<unsigned long>(hr));
          return hr;
        }
      }
      HRESULT hr = view->ShowDocument(document);
      if (FAILED(hr)) {
        TRACE_ERROR(L"the frame did not take the document (0x%08lX)", static_cast<unsigned long>(hr));
        OSTRA_REPORT_ERROR(L"AttachDocument", kFrameAttachReport, hr);
      }
      return hr;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
  HRESULT SetForeground() override {
    // The owner is tried first; the frame comes forward itself when there is no living owner or
    // the owner was refused.
    if (::IsWindow(m_owner) && SUCCEEDED(BringWindowToForeground(m_owner))) return S_OK;
    TRACE_INFO(L"the frame itself comes to the foreground");
    HWND window = nullptr;
    HRESULT hr = GetHwnd(&window);
    if (hr != S_OK || !window) return FAILED(hr) ? hr : E_FAIL;
    return BringWindowToForeground(window);
  }
  HRESULT ShowWindow(int command) override {
    CVelPtr<IHtmlFrameWindow> frame = FrameWindow();
    return frame ? frame->ShowWindow(command) : S_FALSE;
  }

 protected:
  CVelPtr<IHtmlFrameWindow> FrameWindow() {
    CVelPtr<IHtmlFrameWindow> frame;
    // The code is dropped on purpose: a null pointer tells callers that there is no root or no
    // frame interface.
    if (m_root) static_cast<void>(m_root->QueryInterface(IID_IHtmlFrameWindow, frame.ReceiveVoid()));
    return frame;
  }

  HWND m_owner = nullptr;
  // -1 stands for no result yet; the modal Show tests for it.
  int64_t m_result = -1;
  CVelPtr<IHtmlFramework> m_root;
  CVelPtr<IHtmlPageHost> m_pending;
};

class CModalFrameWrapper final : public CFrameWrapper<CModalFrameWrapper> {
 public:
  HRESULT Show(int) override {
    try {
      if (!m_root || !m_pending) return E_FAIL;
      // Returns once the frame has closed.
      HRESULT hr = m_root->ShowModal(m_owner, m_pending.Get(), &m_result);
      if (FAILED(hr)) {
        TRACE_ERROR(L"the modal frame did not show (0x%08lX)", static_cast<unsigned long>(hr));
        return hr;
      }
      // A frame that closes with 0 gives S_OK. One that leaves -1 gives E_FAIL even though
      // ShowModal succeeded.
      return m_result == -1 ? E_FAIL : S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
};

class CModelessFrameWrapper final : public CFrameWrapper<CModelessFrameWrapper> {
 public:
  HRESULT Show(int) override {
    try {
      if (!m_root || !m_pending) return E_FAIL;
      // The framework needs somewhere to write, but the value is dropped, so m_result stays at -1.
      int64_t scratch = 0;
      return m_root->ShowModeless(m_owner, m_pending.Get(), &scratch);
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  }
};

template <class Wrapper>
VELRESULT MakeWrapper(IWindowWrapper** out) {
  auto* object = new (std::nothrow) Wrapper();
  if (!object) return VELRESULT_OUTOFMEMORY;
  // Takes hold of the object before Init runs, so each way out from here either releases it or
  // hands it over through Detach.
  CVelPtr<IWindowWrapper> owned(object->GetInterface());
  VELRESULT code = object->Init();
  // The failed object goes with its only reference.
  if (VelFailed(code)) return code;
  *out = owned.Detach();
  return code;
}

}  // namespace

VELRESULT CreateWindowWrapper(int32_t kind, IWindowWrapper** out) {
  // A pointer that already holds something is refused, because overwriting it would lose that
  // reference.
  if (!out || *out) return VELRESULT_INVALIDARG;
  try {
    switch (kind) {
      case kWindowKindOverlapped: return MakeWrapper<COverlappedWindowWrapper>(out);
      case kWindowKindPopup: return MakeWrapper<CPopupWindowWrapper>(out);
      case kWindowKindModalFrame: return MakeWrapper<CModalFrameWrapper>(out);
      case kWindowKindModelessFrame: return MakeWrapper<CModelessFrameWrapper>(out);
      default: return VELRESULT_INVALIDARG;
    }
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}

// ---- message loop -------------------------------------------------------------------------------------------

BOOL CQuitLoopFilter::PreTranslateMessage(MSG* msg) {
  // A message posted to a thread carries no window handle, so the same number sent to a window is
  // left alone. For a match, PostQuitMessage makes the loop's next GetMessage return 0, and TRUE
  // keeps the request from being dispatched.
  if (!msg || msg->hwnd || msg->message != WM_QUITWINDOWLOOP) return FALSE;
  TRACE_INFO(L"the window loop is asked to end");
  PostQuitMessage(0);
  return TRUE;
}

CModalMessageLoop::CModalMessageLoop(WTL::CMessageFilter* filter) : m_filter(filter) {
  if (m_filter) AddMessageFilter(m_filter);
  // Without an application module the loop still runs; it is just not registered, and the
  // destructor then restores nothing.
  if (WTL::CAppModule* module = WTL::GetAppModule()) m_registered = module->SetMessageLoop(this, &m_previous);
}

CModalMessageLoop::~CModalMessageLoop() {
  if (m_registered) {
    if (WTL::CAppModule* module = WTL::GetAppModule()) {
      // The thread's own loop is its loop again.
      WTL::CMessageLoop* ignored = nullptr;
      // Nested loops have to end in reverse order, innermost first, for each to put back the right
      // one. A thread that had no loop before is left with none.
      if (m_previous)
        module->SetMessageLoop(m_previous, &ignored);
      else
        module->RemoveMessageLoop();
    }
  }
  if (m_filter) RemoveMessageFilter(m_filter);
}

HRESULT BringWindowToForeground(HWND window) {
  DWORD process = 0;
  DWORD windowThread = GetWindowThreadProcessId(window, &process);
  DWORD thisThread = GetCurrentThreadId();
  bool attached = false;
  // Windows restricts which thread may set the foreground window, and sharing input state with the
  // window's thread helps the request through. If attaching fails, the attempt is still made.
  if (windowThread && (windowThread != thisThread || process != GetCurrentProcessId()))
    attached = AttachThreadInput(thisThread, windowThread, TRUE) != FALSE;
  HRESULT hr = S_OK;
  if (!SetForegroundWindow(window)) {
    DWORD error = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a refusal without an error code becomes E_FAIL.
    // Error 5, for example, gives 0x80070005.
    hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    TRACE_WARNING(L"0x%p did not come to the foreground (0x%08lX)", static_cast<void*>(window),
                  static_cast<unsigned long>(hr));
  }
  // Detached after the error has been read, since this call may change it, and only when the
  // attach above succeeded.
  if (attached) AttachThreadInput(thisThread, windowThread, FALSE);
  return hr;
}

// ---- holder -------------------------------------------------------------------------------------------------

CVelPtr<IWindowWrapper> CWindowWrapperHolder::Wrapper() {
  // The copy is made under the lock and carries its own reference, so the wrapper stays alive for
  // the caller even if another thread's Destroy drops it meanwhile.
  qx::CScopedLock lock(m_lock);
  if (!m_wrapper) TRACE_WARNING(L"no window wrapper");
  return m_wrapper;
}

int32_t CWindowWrapperHolder::Kind() {
  qx::CScopedLock lock(m_lock);
  return m_kind;
}

HRESULT CWindowWrapperHolder::Create(int32_t kind) {
  qx::CScopedLock lock(m_lock);
  if (m_wrapper) {
    TRACE_INFO(L"a window wrapper of kind %d exists", m_kind);
    // The requested kind is not compared: asking for a modal frame while an overlapped wrapper
    // exists leaves the overlapped one in use.
    return S_FALSE;
  }
  if (kind >= kWindowKindOverlapped && kind <= kWindowKindModelessFrame) {
    VELRESULT code = CreateWindowWrapper(kind, m_wrapper.Receive());
    if (VelFailed(code) || !m_wrapper) {
      TRACE_ERROR(L"no window wrapper of kind %d (0x%08X)", kind, code);
      // Clears whatever a failed creation left, so that a later Create is not answered with
      // S_FALSE.
      m_wrapper.Reset();
      kind = kWindowKindNone;
    }
  } else {
    kind = kWindowKindNone;
  }
  // From here on kind doubles as the outcome. Wrapper, kind and signal change under one lock, and
  // the signal comes last, so a thread it wakes finds the wrapper in place.
  m_kind = kind;
  m_ready.Set(kind != kWindowKindNone);
  return kind != kWindowKindNone ? S_OK : E_FAIL;
}

HRESULT CWindowWrapperHolder::CreateWrapperWindow(HWND owner, const RECT* rect, const wchar_t* title, bool resizable,
                                                  const MINMAXINFO& limits) {
  // Held through the whole creation, so calls from other threads wait until the window is made or
  // has failed.
  qx::CScopedLock lock(m_lock);
  if (!m_wrapper) return E_POINTER;
  return m_wrapper->Create(owner, rect, title, resizable, limits);
}

HRESULT CWindowWrapperHolder::Destroy() {
  CVelPtr<IWindowWrapper> wrapper = Wrapper();
  if (!wrapper) {
    qx::CScopedLock lock(m_lock);
    m_ready.Set(false);
    m_kind = kWindowKindNone;
    return E_FAIL;
  }
  // Called without the lock: it waits for the window's thread, which may itself be waiting for
  // this lock.
  HRESULT hr = wrapper->Destroy();
  qx::CScopedLock lock(m_lock);
  // A frame's window is the framework's own; a window of ours that survived keeps its object.
  bool framework = m_kind == kWindowKindModalFrame || m_kind == kWindowKindModelessFrame;
  // Another thread may have changed m_wrapper while the lock was free, so the pointers are
  // compared first. A window that still exists, for instance because DestroyWindow was refused on
  // a foreign thread, keeps its wrapper so that a later Destroy can try again. Frames are not
  // tested for this.
  if (m_wrapper.Get() == wrapper.Get() && !framework && wrapper->IsGone() == 0) {
    TRACE_WARNING(L"the window outlived its destruction (0x%08lX)", static_cast<unsigned long>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The local reference keeps the object alive a little longer. The lock was declared after it and
  // so is released first, which lets a last release run outside the lock.
  if (m_wrapper.Get() == wrapper.Get()) m_wrapper.Reset();
  m_ready.Set(false);
  m_kind = kWindowKindNone;
  return hr;
}

HRESULT CWindowWrapperHolder::Attach(IHtmlPageHost* document) {
  qx::CScopedLock lock(m_lock);
  if (!m_wrapper) return E_POINTER;
  return m_wrapper->Attach(document);
}

HRESULT CWindowWrapperHolder::GetHwnd(HWND* window) {
  if (!window) return E_INVALIDARG;
  qx::CScopedLock lock(m_lock);
  if (!m_wrapper) return E_POINTER;
  return m_wrapper->GetHwnd(window);
}

HRESULT CWindowWrapperHolder::SetForeground() {
  CVelPtr<IWindowWrapper> wrapper = Wrapper();
  return wrapper ? wrapper->SetForeground() : E_FAIL;
}

HRESULT CWindowWrapperHolder::IsGone() {
  CVelPtr<IWindowWrapper> wrapper = Wrapper();
  // Without a wrapper the answer is E_FAIL, neither 0 nor 1, so callers have to compare with the
  // exact value.
  return wrapper ? wrapper->IsGone() : E_FAIL;
}

HRESULT CWindowWrapperHolder::Show(int command) {
  CVelPtr<IWindowWrapper> wrapper = Wrapper();
  if (!wrapper) return E_FAIL;
  try {
    // This can last as long as the window is open. With the lock held, a Destroy from another
    // thread could never get in to end it.
    return wrapper->Show(command);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CWindowWrapperHolder::GetResult(int64_t* result) {
  qx::CScopedLock lock(m_lock);
  if (!m_wrapper) return E_POINTER;
  return m_wrapper->GetResult(result);
}

HRESULT CWindowWrapperHolder::ShowWindow(int command) {
  CVelPtr<IWindowWrapper> wrapper;
  {
    // Copied here rather than through Wrapper(), so that a missing wrapper is traced once, as an
    // error. The lock is released before the call because showing another thread's window can wait
    // for that thread.
    qx::CScopedLock lock(m_lock);
    wrapper = m_wrapper;
  }
  if (!wrapper) {
    TRACE_ERROR(L"no window wrapper to apply a show command to");
    return E_POINTER;
  }
  return wrapper->ShowWindow(command);
}
