/*
 * Puts the documents of page hosts into Win32 windows: a top-level frame with an optional modal
 * loop, or a view inside another window. OpenFrame and ShowDocument lead to StartPage, which takes
 * the host through RunProtocol, makes the page current and posts its completion; CompletePage then
 * hands over the document and shows a frame. Other threads reach the page through
 * ControlMessage(), sent by RunOnPage and RunOnWindowThread and carried out in OnControl.
 * WM_DESTROY ends the page and WM_NCDESTROY drops the window's own reference to the surface.
 * m_lock covers the window handle, PagesLock() the current page.
 */
#include "surface.h"

#include "values.h"

#include <suite/SelfModule.h>

#include <algorithm>

namespace velhtml {

namespace {

// Frames start as overlapped application windows; a frame host may make them anything else.
constexpr DWORD kFrameStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_VISIBLE;
constexpr DWORD kFrameExStyle = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 440;

// wParam of ControlMessage().
enum : WPARAM { kSentRequest = 1, kPostComplete = 2, kPostEnd = 3, kSentWork = 4 };

// A controls' request can wait this long for the page's thread.
constexpr UINT kControlTimeout = 10000;

// A window class is registered while windows of it exist, so that the library can unload between uses. A window
// still exists during its own WM_NCDESTROY, where the last one gives its class back: UnregisterClassW refuses
// then (ERROR_CLASS_HAS_WINDOWS), and the class is left to the next sweep, once the window has gone.
struct WindowClass {
  const wchar_t* name;
  // Windows that took the class through AcquireClass and have not given it back yet.
  int users = 0;
  // Stays true after a refused UnregisterClassW, so that a later window reuses the class and a
  // later sweep tries again.
  bool registered = false;
};
// Guards g_classes. AcquireClass, ReleaseClass and SweepWindowClasses take it themselves and it is
// not recursive, so none of them may be called with it held; SweepLocked expects it held.
std::mutex g_classLock;
WindowClass g_classes[] = {{VELHTML_FRAME_CLASS}, {VELHTML_VIEW_CLASS}};

WindowClass& ClassOf(const wchar_t* name) { return name == VELHTML_FRAME_CLASS ? g_classes[0] : g_classes[1]; }

// Does nothing while windows still count on the class. Any error other than
// ERROR_CLASS_HAS_WINDOWS clears the flag just as success does, so the next AcquireClass registers
// afresh.
void SweepLocked(WindowClass& c) {
  if (c.registered && c.users == 0 &&
      (UnregisterClassW(c.name, suite::SelfModule()) || GetLastError() != ERROR_CLASS_HAS_WINDOWS))
    c.registered = false;
}

// Counts one more window of the class, registering it first when needed. On false nothing was
// counted, and CreateSurfaceWindow reads GetLastError for the reason, so no call that changes it
// belongs between the failed registration and the return.
bool AcquireClass(const wchar_t* name, WNDPROC procedure) {
  std::lock_guard<std::mutex> guard(g_classLock);
  WindowClass& c = ClassOf(name);
  if (!c.registered) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = procedure;
    wc.hInstance = suite::SelfModule();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = name;
    // A class already present under this name is adopted: it counts as registered and is
    // unregistered once its count is back at 0.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    c.registered = true;
  }
  ++c.users;
  return true;
}

void ReleaseClass(const wchar_t* name) {
  std::lock_guard<std::mutex> guard(g_classLock);
  WindowClass& c = ClassOf(name);
  if (c.users > 0) --c.users;
  SweepLocked(c);
}

// Messages the log records from a hook: the ones a page host is likely to care about, not the flood.
bool Noted(UINT message) { return message == WM_TIMER || message == WM_CLOSE || message >= WM_USER; }

// Null, the desktop and dead handles all become null, meaning no owner: RunModal then has nothing
// to disable, and Centre uses the monitor alone.
HWND OwnerOf(HWND parent) {
  return parent && parent != GetDesktopWindow() && IsWindow(parent) ? parent : nullptr;
}

std::wstring QueryText(const _VELGUID& iid, const wchar_t* name) { return std::wstring(name) + L" " + GuidText(iid); }

// Answers from the surface's current page at the moment of each call, not from the page that was
// current when the guard was handed out. Its reference keeps the surface alive as long as a caller
// holds the guard.
class CCloseGuard final : public suite::CCounted<IHtmlCloseGuard> {
 public:
  explicit CCloseGuard(Ref<CSurface> surface) : CCounted(g_liveObjects), m_surface(std::move(surface)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlCloseGuard), this,
                              out);
  }
  HRESULT Reserved3() override {
    Log(VELHTML_OBJECT_CLOSE_GUARD, 3, m_surface->PageId(), E_NOTIMPL);
    return E_NOTIMPL;
  }
  uint32_t RefusesClose() override {
    uint32_t refuses = m_surface->RefusesClose() ? 1 : 0;
    Log(VELHTML_OBJECT_CLOSE_GUARD, 4, m_surface->PageId(), S_OK, refuses);
    return refuses;
  }

 private:
  const Ref<CSurface> m_surface;
};

}  // namespace

// Picks up classes whose last window could not release them from inside its own WM_NCDESTROY.
// Called at points where a window has probably gone for good: after the modal loop, in End, after
// a failed start and in the destructor.
void SweepWindowClasses() {
  std::lock_guard<std::mutex> guard(g_classLock);
  for (WindowClass& c : g_classes) SweepLocked(c);
}

// ---- the view table ----------------------------------------------------------------------------------------------

class CSurface::CViewTable final : public suite::CTable<IHtmlView, CSurface> {
 public:
  explicit CViewTable(CSurface* owner) : CTable(owner) {}
// Gives each slot named by VELHTML_VIEW_RESERVED an override that logs its number and answers
// E_NOTIMPL.
#define VELHTML_VIEW_UNUSED(n) \
  HRESULT Reserved##n() override { return m_owner->Unused(VELHTML_OBJECT_VIEW, n); }
  VELHTML_VIEW_RESERVED(VELHTML_VIEW_UNUSED)
#undef VELHTML_VIEW_UNUSED
  HRESULT CreateViewWindow(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle,
                           DWORD flags) override {
    return m_owner->CreateViewWindow(parent, rect, title, style, exStyle, flags);
  }
  HRESULT AttachToWindow(HWND window, const RECT* screenRect) override {
    return m_owner->AttachToWindow(window, screenRect);
  }
  HRESULT GetCloseGuard(IHtmlCloseGuard** out) override { return m_owner->GetCloseGuard(out); }
  // Goes to GetViewWindow because the surface's own GetWindow belongs to the frame interface and
  // answers differently: the top window rather than the view's, and S_FALSE rather than E_FAIL
  // when there is none.
  HRESULT GetWindow(HWND* window) override { return m_owner->GetViewWindow(window); }
  HRESULT ShowDocument(IHtmlPageHost* document) override { return m_owner->ShowDocument(document); }
  HRESULT OnFocus(HWND window, UINT message, WPARAM wParam) override {
    return m_owner->OnFocus(window, message, wParam);
  }
  HRESULT SetWindowPos(HWND insertAfter, int x, int y, int width, int height, UINT flags) override {
    return m_owner->SetViewPos(insertAfter, x, y, width, height, flags);
  }
};

// Travels by pointer in lParam of kSentRequest. `done` stays false when the page is no longer the
// current one or the work threw, which is how RunOnPage learns that nothing was completed.
struct CSurface::ControlRequest {
  uint32_t page;
  const std::function<void(CSurface&, CPage&)>* work;
  bool done;
};

// The same for kSentWork, which is bound to no page and so also runs while the surface has none.
struct CSurface::WorkRequest {
  const std::function<void()>* work;
  bool done;
};

// ---- the object ----------------------------------------------------------------------------------------------

CSurface::CSurface(uint32_t kind) : CCounted(g_liveObjects), m_kind(kind), m_view(new CViewTable(this)) {}

// Makes a view whose lifetime is counted in the caller's counter instead of g_liveObjects; the
// GUID and the component host are not used.
CSurface::CSurface(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*)
    : CCounted(live), m_kind(VELHTML_SURFACE_VIEW), m_view(new CViewTable(this)) {}

// The last reference usually goes once the window has gone for good: its class can go too.
CSurface::~CSurface() { SweepWindowClasses(); }

// The view interface is answered by the separate table object in m_view, the frame interface and
// the null GUID by the surface itself.
VELRESULT CSurface::QueryInterface(const _VELGUID& iid, void** out) {
  if (IsSameVelGuid(iid, IID_IHtmlView)) return suite::AnswerQuery(true, m_view.get(), out);
  return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlFrameWindow), this, out);
}

IHtmlView* CSurface::View() { return m_view.get(); }

HWND CSurface::Window() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_window;
}

// Takes PagesLock(), which is not recursive, so neither this nor RefusesClose may be called from a
// ChangePage callback or under that lock. Without a current page the answer is 0.
uint32_t CSurface::PageId() const {
  std::lock_guard<std::mutex> guard(PagesLock());
  return m_page ? m_page->id : 0;
}

bool CSurface::RefusesClose() const {
  std::lock_guard<std::mutex> guard(PagesLock());
  return m_page && m_page->refusesClose;
}

// A frame is its own top window. A view may sit deep inside other windows, so its root ancestor is
// taken; ClosePage and ShowWindow therefore act on the whole window around a view.
HWND CSurface::TopWindow() const {
  HWND window = Window();
  if (!window) return nullptr;
  return m_kind == VELHTML_SURFACE_VIEW ? GetAncestor(window, GA_ROOT) : window;
}

HRESULT CSurface::Unused(uint32_t object, uint32_t slot) {
  Log(object, slot, PageId(), E_NOTIMPL);
  return E_NOTIMPL;
}

// ---- IHtmlFrameWindow ------------------------------------------------------------------------------------------

HRESULT CSurface::SetMessageHook(IHtmlMessageHook* hook) {
  HRESULT hr = Injectable(VELHTML_OP_SET_MESSAGE_HOOK, [&]() -> HRESULT {
    // Null removes the hook. EndPage and a failed StartPage clear it as well, so a page host has
    // to set it again for its next page.
    m_hook = hook;
    return S_OK;
  });
  Log(VELHTML_OBJECT_FRAME_WINDOW, 3, PageId(), hr, hook ? 1 : 0, Window());
  return hr;
}

// A window that is missing or already destroyed gives S_FALSE and a null handle, not an error.
HRESULT CSurface::GetWindow(HWND* window) {
  HRESULT hr = Injectable(VELHTML_OP_FRAME_GET_WINDOW, [&]() -> HRESULT {
    if (!window) return E_INVALIDARG;
    HWND top = TopWindow();
    *window = top && IsWindow(top) ? top : nullptr;
    return *window ? S_OK : S_FALSE;
  });
  Log(VELHTML_OBJECT_FRAME_WINDOW, 12, PageId(), hr, 0, window ? *window : nullptr);
  return hr;
}

HRESULT CSurface::ShowWindow(int command) {
  HWND top = TopWindow();
  HRESULT hr = Injectable(VELHTML_OP_FRAME_SHOW_WINDOW, [&]() -> HRESULT {
    if (!top || !IsWindow(top)) return S_FALSE;
    ::ShowWindow(top, command);
    return S_OK;
  });
  Log(VELHTML_OBJECT_FRAME_WINDOW, 25, PageId(), hr, command, top);
  return hr;
}

// ---- IHtmlView -----------------------------------------------------------------------------------------------

HRESULT CSurface::CreateViewWindow(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle,
                                   DWORD flags) {
  HRESULT hr = Injectable(VELHTML_OP_CREATE_VIEW_WINDOW, [&]() -> HRESULT {
    // No flags are supported, and a surface holds one window at a time: a second call while the
    // first window lives gives E_UNEXPECTED.
    if (flags != 0) return E_INVALIDARG;
    if (Window()) return E_UNEXPECTED;
    // Without a rectangle the system chooses place and size. A rectangle is turned from edges into
    // a size: {10, 20, 310, 220} gives x 10, y 20, width 300 and height 200.
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT, w = CW_USEDEFAULT, h = CW_USEDEFAULT;
    if (rect) {
      x = rect->left;
      y = rect->top;
      w = rect->right - rect->left;
      h = rect->bottom - rect->top;
    }
    m_owner = OwnerOf(parent);
    return CreateSurfaceWindow(VELHTML_VIEW_CLASS, exStyle, title ? title : L"", style, x, y, w, h, m_owner);
  });
  // The page is logged as 0 because a view gets its first page later, from ShowDocument.
  Log(VELHTML_OBJECT_VIEW, 9, 0, hr, style, Window(), title ? title : L"");
  return hr;
}

HRESULT CSurface::AttachToWindow(HWND window, const RECT* screenRect) {
  HRESULT hr = Injectable(VELHTML_OP_ATTACH_TO_WINDOW, [&]() -> HRESULT {
    // The rectangle must be given, but its values are not read: the child fills the client area
    // that the window has at this moment.
    if (!window || !IsWindow(window) || !screenRect) return E_INVALIDARG;
    if (Window()) return E_UNEXPECTED;
    RECT client = {};
    GetClientRect(window, &client);
    m_owner = window;
    return CreateSurfaceWindow(VELHTML_VIEW_CLASS, 0, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                               0, 0, client.right, client.bottom, window);
  });
  Log(VELHTML_OBJECT_VIEW, 10, 0, hr, 0, Window());
  return hr;
}

HRESULT CSurface::GetCloseGuard(IHtmlCloseGuard** out) {
  HRESULT hr = Injectable(VELHTML_OP_GET_CLOSE_GUARD, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = new CCloseGuard(Ref<CSurface>::Share(this));
    (*out)->AddRef();
    return S_OK;
  });
  Log(VELHTML_OBJECT_VIEW, 16, PageId(), hr);
  return hr;
}

// Gives the view's own window, not its root. The out parameter is written even on failure, as null
// with E_FAIL.
HRESULT CSurface::GetViewWindow(HWND* window) {
  HRESULT hr = Injectable(VELHTML_OP_VIEW_GET_WINDOW, [&]() -> HRESULT {
    if (!window) return E_POINTER;
    *window = Window();
    return *window ? S_OK : E_FAIL;
  });
  Log(VELHTML_OBJECT_VIEW, 19, PageId(), hr, 0, window ? *window : nullptr);
  return hr;
}

HRESULT CSurface::ShowDocument(IHtmlPageHost* document) {
  // Needs a window first, from CreateViewWindow or AttachToWindow; without one RunOnWindowThread
  // refuses and the caller gets ERROR_INVALID_WINDOW_HANDLE.
  HRESULT hr = Injectable(VELHTML_OP_SHOW_DOCUMENT, [&]() -> HRESULT {
    if (!document) return E_POINTER;
    // Page hosts are driven on the window's thread, whichever thread shows them.
    HRESULT shown = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    std::function<void()> show = [&] {
      // The document shown so far goes first, so that the hook its page host set cannot outlive it.
      EndPage();
      // No address is passed, so the page takes the one from the host's GetUrl. If the start fails
      // the view is left without a page, since the earlier one has already ended.
      shown = StartPage(document, nullptr, {}, false);
    };
    if (!RunOnWindowThread(show)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    return shown;
  });
  Log(VELHTML_OBJECT_VIEW, 27, PageId(), hr, 0, Window());
  return hr;
}

// Every message leads to the same step, giving the view's window the focus; a missing window still
// answers S_OK. The message and the window passed in are just logged.
HRESULT CSurface::OnFocus(HWND window, UINT message, WPARAM wParam) {
  HWND own = Window();
  HRESULT hr = Injectable(VELHTML_OP_ON_FOCUS, [&]() -> HRESULT {
    if (own && IsWindow(own)) SetFocus(own);
    return S_OK;
  });
  Log(VELHTML_OBJECT_VIEW, 29, PageId(), hr, message, window);
  (void)wParam;
  return hr;
}

HRESULT CSurface::SetViewPos(HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  HWND own = Window();
  HRESULT hr = Injectable(VELHTML_OP_SET_WINDOW_POS, [&]() -> HRESULT {
    if (!own || !IsWindow(own)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (!::SetWindowPos(own, insertAfter, x, y, width, height, flags)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  });
  // Width and height share one logged value, width in the low word: 300 by 200 is logged as 200 *
  // 65536 + 300 = 13107500.
  Log(VELHTML_OBJECT_VIEW, 32, PageId(), hr, MAKELONG(width, height), own);
  return hr;
}

// ---- frames --------------------------------------------------------------------------------------------------

HRESULT CSurface::OpenFrame(HWND owner, IHtmlPageHost* host, const wchar_t* url,
                            Ref<qx::IKeyValueCollection> parameters) {
  // Has to be set before StartPage, which creates the frame with this owner and copies it into the
  // page.
  m_owner = OwnerOf(owner);
  return StartPage(host, url, std::move(parameters), true);
}

// Runs messages until the frame's window has gone and returns m_failure, which CompletePage sets
// when the frame could not be placed. Must run on the thread that created the window, since the
// loop fetches this thread's messages and calls DestroyWindow itself.
HRESULT CSurface::RunModal() {
  HWND window = Window();
  if (!window) return m_failure;
  // An owner of another thread stays enabled: disabling it would wait for that thread.
  if (m_owner && GetWindowThreadProcessId(m_owner, nullptr) == GetCurrentThreadId() && IsWindowEnabled(m_owner)) {
    // Done only for an owner that was enabled. m_ownerDisabled remembers it, so OnDestroy does not
    // enable an owner that someone else had disabled before.
    EnableWindow(m_owner, FALSE);
    m_ownerDisabled = true;
  }
  // Tells OnDestroy to post a message that wakes the loop below.
  m_modal = true;
  MSG msg;
  // The handle of a destroyed window may come back for another: the loop asks for this frame's own.
  while (Window()) {
    // Asks for the messages of all windows of the thread, so the owner and other windows keep
    // painting and timers keep running during the modal loop.
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      DestroyWindow(window);
      break;
    }
    if (got == 0) {
      // The thread is asked to end: so is this frame, and the loop outside it sees the request too.
      int code = static_cast<int>(msg.wParam);
      DestroyWindow(window);
      // GetMessageW has consumed WM_QUIT, so it is posted again with the same exit code; without
      // this the outer loop would go on running.
      PostQuitMessage(code);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  m_modal = false;
  SweepWindowClasses();
  return m_failure;
}

// DestroyWindow works only on the thread that created the window. From another thread the end is
// posted, and S_OK then means that it was requested, not that the window has gone. Without a
// window the answer is S_FALSE.
HRESULT CSurface::End() {
  HWND window = Window();
  if (!window || !IsWindow(window)) return S_FALSE;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(window);
    SweepWindowClasses();
    return S_OK;
  }
  return PostMessageW(window, ControlMessage(), kPostEnd, 0) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

// ---- pages ---------------------------------------------------------------------------------------------------

HRESULT CSurface::StartPage(IHtmlPageHost* host, const wchar_t* url, Ref<qx::IKeyValueCollection> parameters,
                            bool newFrame) {
  // The page stays private to this call until the protocol has succeeded: m_page and the
  // registration follow at the end, so RunOnPage cannot reach a half-started page.
  auto page = std::make_shared<CPage>(NewPageId(), m_kind);
  page->surface = this;
  page->parameters = std::move(parameters);
  // The host's methods are foreign code; Guarded turns an exception from them into a failure code,
  // which takes the same way back as a refused step.
  HRESULT hr = Guarded([&] { return RunProtocol(*page, host, url, newFrame); });
  if (FAILED(hr)) {
    // Everything the page got so far goes back, and so does the frame's window.
    if (page->host && page->mapsBuilt) {
      HRESULT detached = Guarded([&] { return page->host->Detach(); });
      Log(VELHTML_OBJECT_PAGE_HOST, 4, page->id, detached);
    }
    Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_FAILED, page->id, hr);
    // Cleared before the host is released, because the host may have set a hook during the
    // protocol and the window can still receive messages.
    m_hook = nullptr;
    ReleasePage(*page);
    if (newFrame)
      if (HWND window = Window()) DestroyWindow(window);
    SweepWindowClasses();
    return hr;
  }
  ChangePage(*page, [&](CPage& p) {
    m_page = page;  // under the lock too: other threads read which page is current
    // Window() takes m_lock inside the pages lock. Code that holds m_lock must therefore not ask
    // for the pages lock, or two threads could wait for each other.
    p.window = Window();
    p.owner = m_owner;
  });
  RegisterPage(page);
  UpdateText();
  // Posted rather than called, so the starter returns before the host gets its document, and a
  // frame stays hidden until its thread dispatches messages, as RunModal does. While documents are
  // held nothing is posted here and the page stays in its loading state.
  if (!State().HoldsDocuments()) PostMessageW(Window(), ControlMessage(), kPostComplete, page->id);
  return S_OK;
}

HRESULT CSurface::RunProtocol(CPage& page, IHtmlPageHost* host, const wchar_t* url, bool newFrame) {
  // Used as it stands when there is no host; a host replaces it with the answer of its GetUrl.
  std::wstring address = url ? url : L"";
  if (host) {
    page.host = Ref<IHtmlPageHost>::Share(host);
    void* itf = nullptr;
    VELRESULT q = host->QueryInterface(IID_IHtmlFrameHost, &itf);
    Log(VELHTML_OBJECT_PAGE_HOST, 0, page.id, static_cast<HRESULT>(q), 0, nullptr,
        QueryText(IID_IHtmlFrameHost, L"IHtmlFrameHost"));
    if (VelSucceeded(q) && itf) page.frameHost = Ref<IHtmlFrameHost>::Attach(static_cast<IHtmlFrameHost*>(itf));
    // Both extra interfaces are optional: VELRESULT_NOINTERFACE leaves the reference empty and the
    // protocol goes on, while any other failure ends it.
    if (VelFailed(q) && q != VELRESULT_NOINTERFACE) return static_cast<HRESULT>(q);
    itf = nullptr;
    q = host->QueryInterface(IID_IHtmlTimerHost, &itf);
    Log(VELHTML_OBJECT_PAGE_HOST, 0, page.id, static_cast<HRESULT>(q), 0, nullptr,
        QueryText(IID_IHtmlTimerHost, L"IHtmlTimerHost"));
    if (VelSucceeded(q) && itf) page.timerHost = Ref<IHtmlTimerHost>::Attach(static_cast<IHtmlTimerHost*>(itf));
    if (VelFailed(q) && q != VELRESULT_NOINTERFACE) return static_cast<HRESULT>(q);

    HRESULT hr = host->BuildEventMaps();
    Log(VELHTML_OBJECT_PAGE_HOST, 5, page.id, hr);
    if (FAILED(hr)) return hr;
    // From here on the host is owed a Detach. StartPage and EndPage check this flag, so a host
    // whose BuildEventMaps failed gets none, while one that fails later, say with a null address,
    // does.
    page.mapsBuilt = true;

    page.values = NewScriptValues();
    hr = host->SetScriptValues(page.values.Get());
    Log(VELHTML_OBJECT_PAGE_HOST, 21, page.id, hr);
    if (FAILED(hr)) return hr;

    const wchar_t* given = host->GetUrl();
    Log(VELHTML_OBJECT_PAGE_HOST, 3, page.id, given ? S_OK : E_INVALIDARG, 0, nullptr, given ? given : L"");
    if (!given) return E_INVALIDARG;
    address = given;
  }
  Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_STARTED, page.id, S_OK, 0, nullptr, address);
  auto content = std::make_shared<PageContent>(LoadPage(address, host, page.id));
  Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_LOADED, page.id, content->result, content->functions.size(), nullptr,
      content->title);
  // Through ChangePage, since the content is shared with the document that CompletePage creates
  // from it later.
  ChangePage(page, [&](CPage& p) { p.content = content; });

  // The site comes before the window styles and the window, so at this point a frame host that
  // asks a new frame for its window gets S_FALSE.
  if (page.frameHost) {
    HRESULT hr = page.frameHost->SetSite(this);
    Log(VELHTML_OBJECT_FRAME_HOST, 3, page.id, hr);
    if (FAILED(hr)) return hr;
  }
  if (newFrame) {
    DWORD style = kFrameStyle, exStyle = kFrameExStyle;
    if (page.frameHost) {
      HRESULT hr = page.frameHost->AdjustWindowStyles(&style, &exStyle);
      Log(VELHTML_OBJECT_FRAME_HOST, 4, page.id, hr, style);
      // E_NOTIMPL means that the host has no wishes. Other failures stop the start before a window
      // exists.
      if (FAILED(hr) && hr != E_NOTIMPL) return hr;
    }
    const std::wstring& caption = content->title.empty() ? address : content->title;
    // WS_VISIBLE is taken out whatever the host left in the style: the frame appears in
    // CompletePage, once the host has its document and has had its chance to place the window.
    HRESULT hr = CreateSurfaceWindow(VELHTML_FRAME_CLASS, exStyle, caption.c_str(), style & ~WS_VISIBLE,
                                     CW_USEDEFAULT, CW_USEDEFAULT, kFrameWidth, kFrameHeight, m_owner);
    if (FAILED(hr)) return hr;
    Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_WINDOW, page.id, S_OK, style, Window());
  }
  return S_OK;
}

// Hands the document to the host, marks the page complete and, for a frame, places and shows the
// window. It runs on the window's thread, from kPostComplete.
HRESULT CSurface::CompletePage(uint32_t id) {
  // A local reference keeps the page alive while SetDocument runs, since the host may end it from
  // there.
  std::shared_ptr<CPage> page = m_page;
  // A posted completion can arrive late. If page 5 was replaced by page 6 before its message came,
  // 5 does not match and nothing happens; a second completion of the same page stops at the state
  // check.
  if (!page || page->id != id || page->state != VELHTML_PAGE_LOADING) return S_FALSE;
  page->document = NewDocument(page->content, page->id);
  HRESULT answer = S_OK;
  if (page->host) {
    answer = Guarded([&] { return page->host->SetDocument(page->document.Get()); });
    Log(VELHTML_OBJECT_PAGE_HOST, 6, id, answer);
  }
  // The page host may have ended the page or closed its window meanwhile.
  HWND window = Window();
  if (m_page != page || !window || !IsWindow(window)) return answer;
  ChangePage(*page, [](CPage& p) { p.state = VELHTML_PAGE_COMPLETE; });
  UpdateText();
  // A view's visibility is left to its styles and its container. m_shown keeps a frame from being
  // placed and shown a second time.
  if (m_kind != VELHTML_SURFACE_VIEW && !m_shown) {
    HRESULT placed = E_NOTIMPL;
    if (page->frameHost) {
      placed = Guarded([&] { return page->frameHost->PositionWindow(window); });
      Log(VELHTML_OBJECT_FRAME_HOST, 5, id, placed, 0, window);
    }
    if (FAILED(placed) && placed != E_NOTIMPL) {
      // Stored before the window goes, because RunModal returns it once its loop has ended.
      m_failure = placed;
      Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_FAILED, id, placed, 0, window);
      DestroyWindow(window);
      return answer;
    }
    // Centring is the default for a page without a frame host or with one that leaves
    // PositionWindow unimplemented; a host that succeeded has placed the window itself.
    if (placed == E_NOTIMPL) Centre();
    ::ShowWindow(window, SW_SHOW);
    m_shown = true;
    Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_SHOWN, id, S_OK, 0, window);
  }
  return answer;
}

void CSurface::EndPage() {
  std::shared_ptr<CPage> page;
  {
    std::lock_guard<std::mutex> guard(PagesLock());
    // Moving the page out under the lock makes the end happen once: a nested call, for example
    // when Detach destroys the window, finds no page and returns.
    page = std::move(m_page);
  }
  if (!page) return;
  UnregisterPage(page->id);
  // The hook goes before Detach, so the host gets no more window messages through it while it
  // takes itself apart.
  m_hook = nullptr;
  if (page->host && page->mapsBuilt) {
    HRESULT hr = Guarded([&] { return page->host->Detach(); });
    Log(VELHTML_OBJECT_PAGE_HOST, 4, page->id, hr);
  }
  Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_ENDED, page->id, S_OK, m_result.load(), page->window);
  ReleasePage(*page);
}

// Lets go of everything the page holds of the host and the document. The page itself is shared and
// may live on with others who found it, so its link to the surface is cleared too.
void CSurface::ReleasePage(CPage& page) {
  page.document.Reset();
  page.frameHost.Reset();
  page.timerHost.Reset();
  page.values.Reset();
  page.parameters.Reset();
  page.host.Reset();
  page.surface = nullptr;
}

// Asks the top window to close and waits for its answer. A close guard may refuse, so success is
// judged by whether the window still exists.
bool CSurface::ClosePage(int64_t result) {
  HWND top = TopWindow();
  if (!top) return false;
  // The result has to be in place before WM_CLOSE, because EndPage logs it while the window is
  // being destroyed. If the result was 0 and ClosePage(7) is refused, it becomes 0 again and the
  // call returns false.
  int64_t before = m_result.exchange(result);
  SendMessageW(top, WM_CLOSE, 0, 0);
  bool closed = !IsWindow(top);
  if (!closed) m_result = before;
  return closed;
}

// Writes what is known of the page into the static child: title, address and state, one to a line.
// "(not found)" takes precedence over the loading state, and without a page the text is empty.
void CSurface::UpdateText() {
  if (!m_text) return;
  std::wstring text;
  if (m_page && m_page->content) {
    const PageContent& c = *m_page->content;
    text = (c.title.empty() ? L"(no title)" : c.title) + L"\r\n" + c.url + L"\r\n";
    text += !c.found ? L"(not found)" : m_page->state == VELHTML_PAGE_COMPLETE ? L"(complete)" : L"(loading)";
  }
  SetWindowTextW(m_text, text.c_str());
  // Frames also carry the page's title, or its address when it has none, as caption; a view keeps
  // the title its creator gave it.
  if (m_kind != VELHTML_SURFACE_VIEW && m_page && m_page->content) {
    const PageContent& c = *m_page->content;
    SetWindowTextW(m_window, (c.title.empty() ? c.url : c.title).c_str());
  }
}

void CSurface::Centre() {
  HWND window = Window();
  RECT r = {};
  if (!window || !GetWindowRect(window, &r)) return;
  HMONITOR monitor = MonitorFromWindow(m_owner ? m_owner : window, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return;
  RECT area = info.rcWork, around = area, owner = {};
  // A hidden or minimized owner has no useful place on the screen, so the frame is then centred in
  // the monitor's work area.
  if (m_owner && IsWindowVisible(m_owner) && !IsIconic(m_owner) && GetWindowRect(m_owner, &owner)) around = owner;
  int width = r.right - r.left, height = r.bottom - r.top;
  int left = (around.left + around.right) / 2 - width / 2;
  int top = (around.top + around.bottom) / 2 - height / 2;
  // Right and bottom are corrected first, left and top last, so a frame larger than the work area
  // keeps its top left corner visible. With an area of 1920 by 1040 at 0, 0, an owner at {1600,
  // 100, 1900, 300} and a frame of 640 by 440, left is 1430, then 1280, and top is -20, then 0.
  if (left + width > area.right) left = area.right - width;
  if (top + height > area.bottom) top = area.bottom - height;
  if (left < area.left) left = area.left;
  if (top < area.top) top = area.top;
  ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- the window --------------------------------------------------------------------------------------------------

HRESULT CSurface::CreateSurfaceWindow(const wchar_t* windowClass, DWORD exStyle, const wchar_t* title, DWORD style,
                                      int x, int y, int width, int height, HWND parent) {
  if (!AcquireClass(windowClass, WindowProc)) return HRESULT_FROM_WIN32(GetLastError());
  // Set before the window is created, because a creation that fails after WM_NCCREATE already
  // reads it in OnFinalMessage.
  m_class = windowClass;
  HWND window = CreateWindowExW(exStyle, windowClass, title, style, x, y, width, height, parent, nullptr,
                                suite::SelfModule(), this);
  if (window) return S_OK;
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  // A window that got as far as WM_NCCREATE gave the class back in its WM_NCDESTROY.
  if (!m_reachedWindow) ReleaseClass(windowClass);
  // Creation can fail without an error code; HRESULT_FROM_WIN32(0) would be S_OK, so E_FAIL stands
  // in for it.
  return FAILED(hr) ? hr : E_FAIL;
}

LRESULT CALLBACK CSurface::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
  CSurface* surface = nullptr;
  if (message == WM_NCCREATE) {
    // CreateSurfaceWindow passed the surface as creation parameter. From here the window finds it
    // in its user data and holds a reference to it, m_self, until WM_NCDESTROY. The lock ends with
    // this block, before Handle runs and asks for Window().
    surface = static_cast<CSurface*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(surface));
    std::lock_guard<std::mutex> guard(surface->m_lock);
    surface->m_window = window;
    surface->m_reachedWindow = true;
    surface->m_self = Ref<CSurface>::Share(surface);
  } else {
    surface = reinterpret_cast<CSurface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }
  // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no surface yet.
  if (!surface) return DefWindowProcW(window, message, wParam, lParam);
  // The window's own reference may go during the message; the object stays until the message is done.
  Ref<CSurface> keep = Ref<CSurface>::Share(surface);
  LRESULT result = 0;
  bool handled = false;
  // An exception must not travel into the system's code that called the procedure. It leaves
  // `handled` false, so the message falls to DefWindowProcW.
  Guarded([&] {
    handled = surface->Handle(window, message, wParam, lParam, result);
    return S_OK;
  });
  return handled ? result : DefWindowProcW(window, message, wParam, lParam);
}

// True means that `result` is the answer; false passes the message on to DefWindowProcW. Control
// messages and the four messages of the window's birth and end are dealt with before the hook, so
// a hook can neither swallow them nor keep the page from ending.
bool CSurface::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (message == ControlMessage()) {
    OnControl(wParam, lParam);
    result = 0;
    return true;
  }
  switch (message) {
    case WM_NCCREATE:
      return false;
    case WM_CREATE:
      // Created with no size; the WM_SIZE branch below gives it the client area less a margin of 8
      // on each side.
      m_text = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 8, 8, 0, 0, window,
                               nullptr, suite::SelfModule(), nullptr);
      return false;
    case WM_NCDESTROY:
      OnFinalMessage();
      return false;
    case WM_DESTROY:
      OnDestroy();
      return false;
    default:
      break;
  }
  // Loaded once, so the pointer that is tested is also the one called, even if another thread
  // changes the hook meanwhile.
  if (IHtmlMessageHook* hook = m_hook.load()) {
    LRESULT answer = 0;
    BOOL taken = hook->ProcessWindowMessage(window, message, wParam, lParam, answer, 0);
    if (Noted(message))
      Log(VELHTML_OBJECT_MESSAGE_HOOK, 0, PageId(), taken ? S_OK : S_FALSE, message, window);
    if (taken) {
      result = answer;
      return true;
    }
  }
  switch (message) {
    case WM_SIZE:
      // A client area of 600 by 400 gives a text of 584 by 384; below 16 the size stays at 0
      // instead of turning negative.
      if (m_text) MoveWindow(m_text, 8, 8, std::max(0, LOWORD(lParam) - 16), std::max(0, HIWORD(lParam) - 16), TRUE);
      return false;
    case WM_TIMER:
      if (m_page && m_page->timerHost) {
        // Keeps the page for the log line after the call, since OnTimer may end it.
        std::shared_ptr<CPage> page = m_page;
        HRESULT hr = page->timerHost->OnTimer(wParam);
        Log(VELHTML_OBJECT_TIMER_HOST, 5, page->id, hr, static_cast<int64_t>(wParam), window);
        result = 0;
        return true;
      }
      return false;
    case WM_CLOSE:
      OnClose();
      result = 0;
      return true;
    default:
      return false;
  }
}

void CSurface::OnControl(WPARAM wParam, LPARAM lParam) {
  switch (wParam) {
    case kSentRequest: {
      auto* request = reinterpret_cast<ControlRequest*>(lParam);
      std::shared_ptr<CPage> page = m_page;
      // The page may have changed between the send and its arrival, so work meant for an ended
      // page is dropped and `done` stays false.
      if (request && page && page->id == request->page) {
        (*request->work)(*this, *page);
        request->done = true;
      }
      break;
    }
    case kSentWork: {
      auto* request = reinterpret_cast<WorkRequest*>(lParam);
      if (request) {
        (*request->work)();
        request->done = true;
      }
      break;
    }
    case kPostComplete:
      CompletePage(static_cast<uint32_t>(lParam));
      break;
    case kPostEnd:
      // Destroyed from inside its own message: the class waits for the next sweep.
      if (HWND window = Window()) DestroyWindow(window);
      break;
    default:
      break;
  }
}

// WM_CLOSE ends here and does not reach DefWindowProcW, whose default would destroy the window
// despite a refusal.
void CSurface::OnClose() {
  if (RefusesClose()) {
    Log(VELHTML_OBJECT_PAGE, VELHTML_PAGE_EVENT_CLOSE_REFUSED, PageId(), S_OK, 0, Window());
    return;
  }
  if (HWND window = Window()) DestroyWindow(window);
}

void CSurface::OnDestroy() {
  // First, while the window still exists, so that the host's Detach can still use it. The page has
  // then ended before the owner is enabled again.
  EndPage();
  if (m_ownerDisabled) {
    EnableWindow(m_owner, TRUE);
    m_ownerDisabled = false;
  }
  // A sent message may have ended the frame while its modal loop waits in GetMessage.
  if (m_modal) PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
  m_text = nullptr;
}

// Last step of the window's life. Clearing m_window ends the modal loop, and the reference taken
// in WM_NCCREATE is moved out under the lock but released after it, because that release may be
// the last one outside WindowProc.
void CSurface::OnFinalMessage() {
  Ref<CSurface> self;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_window = nullptr;
    self = std::move(m_self);
  }
  if (m_class) ReleaseClass(m_class);
  // `self` goes last: the window procedure still holds the object.
}

// ---- controls ------------------------------------------------------------------------------------------------

bool CSurface::RunOnWindowThread(const std::function<void()>& work) {
  HWND window = Window();
  if (!window || !IsWindow(window)) return false;
  // On the window's own thread the work runs directly, so its exceptions reach the caller; from
  // another thread they are caught in WindowProc and show up as false.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    work();
    return true;
  }
  WorkRequest request = {&work, false};
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, ControlMessage(), kSentWork, reinterpret_cast<LPARAM>(&request), SMTO_NORMAL,
                           kControlTimeout, &answer))
    return false;
  // A message that was delivered does not prove that the work ran to its end; `done` does.
  return request.done;
}

// Runs work on a page known by its number, on the thread of its window. No case for the same
// thread is needed: a message sent to a window of the calling thread goes straight to its
// procedure. False covers an unknown page, one without a window, a timeout and a page that ended
// before the message arrived.
bool CSurface::RunOnPage(uint32_t id, const std::function<void(CSurface&, CPage&)>& work) {
  HWND window = nullptr;
  if (std::shared_ptr<CPage> page = FindPage(id)) {
    std::lock_guard<std::mutex> guard(PagesLock());
    window = page->window;
  }
  if (!window) return false;
  ControlRequest request = {id, &work, false};
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, ControlMessage(), kSentRequest, reinterpret_cast<LPARAM>(&request), SMTO_NORMAL,
                           kControlTimeout, &answer))
    return false;
  return request.done;
}

}  // namespace velhtml
