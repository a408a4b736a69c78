/*
 * Shows a document in a window it creates, keeps a history of documents to move through, and opens
 * further containers as children. Open and OpenDocument enter the document in the history;
 * ShowContent then picks the window kind, makes the window, attaches the document and shows it,
 * which may last until the window closes. Request, title, sizes and child are shared under m_lock,
 * and the window is reached through m_holder. Title and sizes set before the show go into the new
 * window, while Back, Forward and Navigate attach another document to the holder.
 */
#include "WindowContainer.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

OSTRA_TRACE_FILE(0xc99ac988, 0x3f6d, 0x4bb7, 0xa5, 0x62, 0xc6, 0x48, 0x9d, 0x58, 0x90, 0x2c)

namespace {

constexpr unsigned kApplyShowReport = 175;
constexpr unsigned kAttachContentReport = 963;
constexpr uint32_t kZOrderBack = 1;
constexpr uint32_t kZOrderFront = 2;
// How often a wait for a child's window looks again while no message comes.
constexpr DWORD kChildPollMs = 100;

// SW_SHOWNORMAL, SW_SHOW and SW_SHOWDEFAULT bring the window to the foreground.
bool BringsToForeground(uint32_t command) { return command <= 10 && ((0x422u >> command) & 1); }

// The catch frame of an operation that answers an HRESULT.
template <class Operation>
HRESULT Guarded(Operation operation) {
  try {
    return operation();
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// The same frame for a yes-or-no question: an exception is answered as false, which the caller
// cannot tell from a real no.
template <class Operation>
bool GuardedBool(Operation operation) {
  try {
    return operation();
  }
  CATCH_RETURN(false)
}

}  // namespace

// MINMAXINFO is a plain struct without initial values; zeroed, it hands no stray limits to a
// window made before a size is set.
CWindowContainer::CWindowContainer() { std::memset(&m_limits, 0, sizeof m_limits); }

CWindowContainer::~CWindowContainer() = default;

VELRESULT CWindowContainer::QueryObjectInterface(const _VELGUID& iid, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  IVelUnknown* itf = nullptr;
  // Both interfaces have IVelUnknown as a base of their own, so the cast decides which method
  // table the caller gets; it must match the id asked for.
  if (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IWindowNavigator))
    itf = static_cast<IWindowNavigator*>(this);
  else if (IsSameVelGuid(iid, IID_IWindowContainer) || IsSameVelGuid(iid, IID_IWindowContainer2))
    itf = static_cast<IWindowContainer*>(this);
  if (!itf) {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  AddRefObject();
  *out = itf;
  return VELRESULT_OK;
}

// Closes the child before the own window. The local reference keeps the child alive even if
// OpenChild drops m_child meanwhile, and m_lock is free again before Close runs.
void CWindowContainer::Uninit() {
  try {
    CVelPtr<CWindowContainer> child;
    {
      qx::CScopedLock lock(m_lock);
      child = m_child;
    }
    if (child) LOG_IF_FAILED(child->Close());
    HRESULT hr = m_holder.Destroy();
    if (FAILED(hr) && hr != E_FAIL && hr != E_HANDLE) TRACE_WARNING(L"the window stays (0x%08lX)", hr);
  }
  CATCH_LOG()
}

// ---- opening --------------------------------------------------------------------------------------------------

HRESULT CWindowContainer::Open(HWND owner, const _VELGUID& id, uint32_t showCommand) {
  return Guarded([&]() -> HRESULT {
    // False starts a new history, with this content as its first entry.
    HRESULT hr = CreateContent(id, false);
    RETURN_IF_FAILED_MSG(hr, L"no content %ls", GuidText(id).c_str());
    hr = ShowContent(owner, showCommand);
    if (FAILED(hr)) {
      TRACE_ERROR(L"content %ls not shown (0x%08lX)", GuidText(id).c_str(), static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"OpenContainer", 0, hr);
    }
    return hr;
  });
}

HRESULT CWindowContainer::OpenDocument(HWND owner, IHtmlPageHost* document, uint32_t showCommand) {
  return Guarded([&]() -> HRESULT {
    // A document that comes ready-made brings no component id, so it is entered under the null id.
    HRESULT hr = AttachDocument(document, VELGUID_NULL, false);
    if (FAILED(hr)) {
      TRACE_ERROR(L"document not attached (0x%08lX)", static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"OpenDocument", 0, hr);
      return hr;
    }
    hr = ShowContent(owner, showCommand);
    if (FAILED(hr)) {
      TRACE_ERROR(L"document not shown (0x%08lX)", static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"OpenDocument", 0, hr);
    }
    return hr;
  });
}

HRESULT CWindowContainer::CreateContent(const _VELGUID& id, bool keepHistory) {
  IObjectBroker* broker = qx::GetObjectBroker();
  RETURN_HR_IF_MSG(E_FAIL, !broker, L"no object broker");
  CVelPtr<IHtmlPageHost> document;
  VELRESULT code = broker->CreateObject(id, IID_IHtmlPageHost, document.ReceiveVoid());
  // Success without an object counts as a failure too. The broker's own code goes to the trace;
  // the caller sees E_FAIL.
  if (VelFailed(code) || !document) {
    TRACE_ERROR(L"cannot create the content %ls (0x%08X)", GuidText(id).c_str(), code);
    return E_FAIL;
  }
  return AttachDocument(document.Get(), id, keepHistory);
}

// A document without IContainerClient is accepted and not told of its container. One that refuses
// the container fails here before the history is touched, so the earlier entries stay as they
// were.
HRESULT CWindowContainer::AttachDocument(IHtmlPageHost* document, const _VELGUID& id, bool keepHistory) {
  RETURN_HR_IF(E_INVALIDARG, !document);
  CVelPtr<IContainerClient> client;
  if (VelSucceeded(document->QueryInterface(IID_IContainerClient, client.ReceiveVoid())) && client)
    RETURN_IF_FAILED_MSG(client->SetContainer(static_cast<IWindowContainer*>(this)),
                         L"the document refused its container");
  if (!keepHistory) m_history.Reset();
  return m_history.Add(document, id);
}

HRESULT CWindowContainer::ShowContent(HWND owner, uint32_t showCommand) {
  qx::CScopedLock lock(m_lock);
  CVelPtr<IHtmlPageHost> document;
  HRESULT hr = m_history.Current(document.Receive());
  if (FAILED(hr) || !document) {
    TRACE_ERROR(L"no current document (0x%08lX)", static_cast<unsigned long>(hr));
    return E_INVALIDARG;
  }
  uint32_t requested = 0xFFFFFFFF;
  // 0xFFFFFFFF stands for no kind asked. It is set again after a failed read, whatever the read
  // left in the variable.
  if (FAILED(GetCollectionU32(m_request.Get(), kContainerRequestKind, &requested))) requested = 0xFFFFFFFF;
  int32_t kind = kWindowKindOverlapped;
  // The unsigned comparison lets 0 to 3 through. A request of 1 gives the popup window; 7, or no
  // request at all, leaves the choice to the document: a modal frame if it is a frame host,
  // otherwise an overlapped window.
  if (requested <= static_cast<uint32_t>(kWindowKindModelessFrame)) {
    kind = static_cast<int32_t>(requested);
  } else {
    CVelPtr<IHtmlFrameHost> frameHost;
    if (VelSucceeded(document->QueryInterface(IID_IHtmlFrameHost, frameHost.ReceiveVoid())) && frameHost)
      kind = kWindowKindModalFrame;
  }
  hr = m_holder.Create(kind);
  RETURN_IF_FAILED_MSG(hr, L"no window wrapper of kind %d", kind);
  // Other success codes skip the making of the window and the attaching, and go straight to Show.
  if (hr == S_OK) RETURN_IF_FAILED(ShowNewWindow(document.Get(), owner, showCommand));
  // The show may block until the window closes: nothing of this container is held meanwhile.
  lock.Unlock();
  hr = m_holder.Show(static_cast<int>(showCommand));
  RETURN_IF_FAILED_MSG(hr, L"the window of kind %d was not shown", kind);
  int64_t result = 0;
  return m_holder.GetResult(&result);
}

// Runs with m_lock held by ShowContent, which covers the size, title and limits read here.
HRESULT CWindowContainer::ShowNewWindow(IHtmlPageHost* document, HWND owner, uint32_t showCommand) {
  RECT rect = {0, 0, m_width, m_height};
  HRESULT hr = m_holder.CreateWrapperWindow(owner, &rect, m_title.c_str(), m_explicitSize, m_limits);
  if (SUCCEEDED(hr)) {
    HWND window = nullptr;
    CVelPtr<IWindowClient> client;
    // SetWindow comes before Attach, so the document knows its window by the time it is attached.
    // A client that fails here is logged and the show goes on.
    if (m_holder.GetHwnd(&window) == S_OK &&
        VelSucceeded(document->QueryInterface(IID_IWindowClient, client.ReceiveVoid())) && client)
      LOG_IF_FAILED(client->SetWindow(window));
    hr = m_holder.Attach(document);
  }
  if (FAILED(hr)) {
    TRACE_ERROR(L"the new window failed (0x%08lX)", static_cast<unsigned long>(hr));
    // Nothing of a failed show stays: no window, and the next show makes a fresh wrapper.
    LOG_IF_FAILED_MSG(m_holder.Destroy(), L"after a failed show");
    return hr;
  }
  // The mask 0x422 has bits 1, 5 and 10 set. SW_SHOWNORMAL (1) shifts it to 0x211, which is odd,
  // so the window comes to the front; SW_SHOWMINIMIZED (2) gives 0x108, which is even, so it does
  // not.
  if (BringsToForeground(showCommand)) LOG_IF_FAILED(m_holder.SetForeground());
  return hr;
}

HRESULT CWindowContainer::ApplyShowCommand(uint32_t showCommand) {
  return Guarded([&]() -> HRESULT {
    HRESULT hr = m_holder.ShowWindow(static_cast<int>(showCommand));
    // E_POINTER is the holder's answer when it has no wrapper, so there is nothing to put in
    // order. After another failure the z-order request is still carried out, and its result is the
    // one returned.
    if (hr == E_POINTER) return hr;
    if (FAILED(hr))
      TRACE_ERROR(L"show command %u failed (0x%08lX)", showCommand, static_cast<unsigned long>(hr));
    else if (BringsToForeground(showCommand))
      LOG_IF_FAILED(m_holder.SetForeground());
    hr = ApplyZOrder();
    if (FAILED(hr)) {
      TRACE_ERROR(L"the z-order request failed (0x%08lX)", static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"ApplyShowCommand", kApplyShowReport, hr);
    }
    return hr;
  });
}

HRESULT CWindowContainer::ApplyZOrder() {
  CVelPtr<qx::IKeyValueCollection> request;
  {
    // The lock covers the copying of the pointer alone; the document is called without it.
    qx::CScopedLock lock(m_lock);
    request = m_request;
  }
  if (!request) return S_OK;
  uint32_t order = 0;
  if (FAILED(GetCollectionU32(request.Get(), kContainerRequestZOrder, &order))) return S_OK;
  if (order != kZOrderBack && order != kZOrderFront) return S_OK;
  CVelPtr<IHtmlPageHost> document;
  LOG_IF_FAILED(m_history.Current(document.Receive()));
  CVelPtr<IZOrderClient> client;
  if (!document || VelFailed(document->QueryInterface(IID_IZOrderClient, client.ReceiveVoid())) || !client) {
    TRACE_WARNING(L"the document takes no z-order request");
    return S_OK;
  }
  HRESULT hr = order == kZOrderBack ? client->SendToBack() : client->BringToFront();
  // The request counts once: after a success its key is deleted, so the next show command does not
  // repeat it. After a failure it stays and is tried again.
  if (SUCCEEDED(hr) && !request->DeleteKey(kContainerRequestZOrder)) TRACE_WARNING(L"the z-order request stays");
  return hr;
}

// S_OK means the window is ready. S_FALSE covers both the stop handle and a ready signal whose
// value is false, which is why the value is read after the wait. There is no time limit, so the
// caller needs a stop handle that will be set if no window comes.
HRESULT CWindowContainer::WaitUntilReady(HANDLE stop) {
  HANDLE handles[2] = {stop, m_holder.ReadySignal().GetHandle()};
  DWORD r = qx::CMultiWait::WaitAny(2, handles, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return S_FALSE;
  if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) return m_holder.ReadySignal().GetValue() ? S_OK : S_FALSE;
  if (r == WAIT_FAILED) {
    TRACE_ERROR(L"the wait for the window failed (%lu)", GetLastError());
    return E_FAIL;
  }
  return E_UNEXPECTED;
}

// ---- window and request -----------------------------------------------------------------------------------------

HRESULT CWindowContainer::GetWindow(HWND* window) {
  if (!window) return E_INVALIDARG;
  *window = nullptr;
  HRESULT hr = m_holder.GetHwnd(window);
  // No wrapper is no window either.
  return hr == E_POINTER ? S_FALSE : hr;
}

HRESULT CWindowContainer::GetRequestBag(qx::IKeyValueCollection** out) {
  return Guarded([&]() -> HRESULT {
    if (!out) return E_INVALIDARG;
    qx::CScopedLock lock(m_lock);
    // What `out` points to on entry is taken over as an owned reference and released, so the
    // caller must pass a null pointer or a reference it gives up.
    CVelPtr<qx::IKeyValueCollection>::Adopt(std::exchange(*out, nullptr)).Reset();
    if (!m_request) {
      m_request = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
      RETURN_HR_IF_MSG(E_OUTOFMEMORY, !m_request, L"no request collection");
    }
    // The caller gets the collection that ShowContent and ApplyZOrder read, not a copy; a window
    // kind must be set in it before the show.
    m_request.CopyTo(out);
    return S_OK;
  });
}

HRESULT CWindowContainer::SetTitle(const wchar_t* title) {
  return Guarded([&]() -> HRESULT {
    qx::CScopedLock lock(m_lock);
    // Kept even while there is no window, since ShowNewWindow passes it on at creation. Null
    // clears the title.
    m_title = title ? title : L"";
    HWND window = nullptr;
    if (m_holder.GetHwnd(&window) == S_OK && window && !SetWindowTextW(window, m_title.c_str()))
      TRACE_WARNING(L"the title is not shown (%lu)", GetLastError());
    return S_OK;
  });
}

// ---- history ------------------------------------------------------------------------------------------------

HRESULT CWindowContainer::AttachCurrent() {
  CVelPtr<IHtmlPageHost> document;
  RETURN_IF_FAILED(m_history.Current(document.Receive()));
  return m_holder.Attach(document.Get());
}

bool CWindowContainer::CanGoBack() {
  return GuardedBool([&] { return m_history.CanGoBack(); });
}

bool CWindowContainer::CanGoForward() {
  return GuardedBool([&] { return m_history.CanGoForward(); });
}

HRESULT CWindowContainer::Back() {
  return Guarded([&]() -> HRESULT {
    CVelPtr<IHtmlPageHost> document;
    {
      // The history's lock spans the test and the step, so no other thread can move the position
      // in between. It is released before the document is attached.
      qx::CScopedLock lock(m_history.Lock());
      if (!m_history.CanGoBack()) return S_FALSE;
      RETURN_IF_FAILED(m_history.Back(document.Receive()));
    }
    return m_holder.Attach(document.Get());
  });
}

HRESULT CWindowContainer::Forward() {
  return Guarded([&]() -> HRESULT {
    CVelPtr<IHtmlPageHost> document;
    {
      qx::CScopedLock lock(m_history.Lock());
      if (!m_history.CanGoForward()) return S_FALSE;
      RETURN_IF_FAILED(m_history.Forward(document.Receive()));
    }
    return m_holder.Attach(document.Get());
  });
}

HRESULT CWindowContainer::Navigate(const _VELGUID& id) {
  return Guarded([&]() -> HRESULT {
    // With A, B, C in the history and B current, C is removed, the new D is added behind B, and
    // Forward makes D current. If D cannot be created, B stays current but C is already gone.
    m_history.RemoveAfterCurrent();
    RETURN_IF_FAILED_MSG(CreateContent(id, true), L"no content %ls", GuidText(id).c_str());
    RETURN_IF_FAILED(Forward());
    return S_OK;
  });
}

HRESULT CWindowContainer::NavigateTo(const _VELGUID& id) {
  return Guarded([&]() -> HRESULT {
    // A component already in the history is made current and attached again, without a new object
    // being created. An id not found there goes through Navigate, which drops the entries ahead.
    HRESULT hr = m_history.MakeCurrent(id) ? AttachCurrent() : Navigate(id);
    if (FAILED(hr)) {
      TRACE_ERROR(L"no way to %ls (0x%08lX)", GuidText(id).c_str(), static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"NavigateTo", 0, hr);
    }
    return hr;
  });
}

HRESULT CWindowContainer::GetCurrentDocument(IHtmlPageHost** out) {
  return Guarded([&] { return m_history.Current(out); });
}

HRESULT CWindowContainer::AttachContent(IVelUnknown* content) {
  return Guarded([&]() -> HRESULT {
    CVelPtr<IHtmlPageHost> page;
    // The page goes to the holder without an entry in the history, so GetCurrentDocument still
    // answers the document that was current before.
    if (content && VelSucceeded(content->QueryInterface(IID_IHtmlPageHost, page.ReceiveVoid())) && page)
      return m_holder.Attach(page.Get());
    TRACE_ERROR(L"the content is no page host");
    OSTRA_REPORT_ERROR(L"AttachContent", kAttachContentReport, E_NOINTERFACE);
    return E_NOINTERFACE;
  });
}

// ---- closing and children -------------------------------------------------------------------------------------

HRESULT CWindowContainer::Close() {
  return Guarded([&]() -> HRESULT {
    CVelPtr<CWindowContainer> child;
    {
      qx::CScopedLock lock(m_lock);
      child = m_child;
    }
    if (child) {
      {
        qx::CScopedLock childLock(child->m_lock);
        // Set before the child is closed: when the child's window goes, OpenChild reads this flag
        // and then leaves m_child in place.
        child->m_closing = true;
      }
      LOG_IF_FAILED(child->Close());
    }
    // A holder whose ready signal is not set has no window to destroy, and that counts as success.
    if (!m_holder.ReadySignal().GetValue()) return S_OK;
    return m_holder.Destroy();
  });
}

HRESULT CWindowContainer::CloseChild() {
  return Guarded([&]() -> HRESULT {
    CVelPtr<CWindowContainer> child;
    {
      qx::CScopedLock lock(m_lock);
      child = m_child;
    }
    // No child is a success as well. Unlike Close, this leaves m_closing alone, so OpenChild drops
    // its reference once the child's window is gone.
    if (!child) return S_OK;
    qx::CScopedLock childLock(child->m_lock);
    return child->Close();
  });
}

HRESULT CWindowContainer::OpenChild(const _VELGUID& id, qx::IKeyValueCollection* request) {
  return Guarded([&]() -> HRESULT {
    HWND owner = nullptr;
    LOG_IF_FAILED(GetWindow(&owner));
    int32_t given = 0;
    // Window handles have 32 significant bits, so an int32 can carry one; the cast through
    // LONG_PTR widens it with its sign, as 64-bit Windows expects. Without the key, or with 0,
    // this container's own window stays the owner.
    if (request && request->GetInt32(kContainerRequestOwner, &given) && given != 0) {
      HWND asked = reinterpret_cast<HWND>(static_cast<LONG_PTR>(given));
      if (asked != owner) owner = asked;
    }
    CVelPtr<CWindowContainer> child;
    {
      qx::CScopedLock lock(m_lock);
      auto* made = new (std::nothrow) CWindowContainer();
      RETURN_HR_IF_MSG(E_OUTOFMEMORY, !made, L"no child container");
      child = CVelPtr<CWindowContainer>(made);
      // Set before the child opens, because Open may last as long as the child's window and Close
      // and CloseChild must reach the child meanwhile.
      m_child = child;
      static_cast<void>(child->AttachHost(GetQxLibInstance()));
      // The child works on the caller's collection itself: it reads its window kind there, and a
      // z-order key it has carried out is deleted there.
      child->m_request = CVelPtr<qx::IKeyValueCollection>(request);
    }
    HRESULT hr = child->Open(owner, id, SW_SHOWNORMAL);
    if (FAILED(hr)) {
      TRACE_ERROR(L"the child %ls did not open (0x%08lX)", GuidText(id).c_str(), static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(L"OpenChild", 0, hr);
    } else {
      // A child over this window returns at once; it lives as long as its window.
      WaitForChildWindow(*child.Get());
    }
    // Declared outside the lock's scope, so the references to the child go after m_lock is
    // released; the last one ends the child, and that must not happen under this lock.
    CVelPtr<CWindowContainer> dropped;
    {
      qx::CScopedLock lock(m_lock);
      bool closing = false;
      {
        qx::CScopedLock childLock(child->m_lock);
        closing = child->m_closing;
      }
      // Messages handled during the wait may have led to another OpenChild, so m_child is cleared
      // if it still names this child.
      if (!closing && m_child.Get() == child.Get()) dropped = std::move(m_child);
    }
    return hr;
  });
}

// Keeps this thread's messages moving until the child's window is gone; a plain wait would freeze
// the windows of this thread, the child's included.
void CWindowContainer::WaitForChildWindow(CWindowContainer& child) {
  WTL::CAppModule* module = WTL::GetAppModule();
  while (child.m_holder.IsGone() == 0) {
    // MWMO_INPUTAVAILABLE also wakes the wait for input that an earlier peek has seen but left in
    // the queue; without it, such input would lie there until something new arrives or the time
    // runs out.
    MsgWaitForMultipleObjectsEx(0, nullptr, kChildPollMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // For the thread's own loop; the child stays until this container goes.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      // A thread message has no window, and the peek has taken it from the queue, so it is posted
      // again for the loop it is meant for. The return must follow at once, or this loop would
      // fetch the same message over and over.
      if (!msg.hwnd && msg.message == WM_QUITWINDOWLOOP) {
        PostThreadMessageW(GetCurrentThreadId(), WM_QUITWINDOWLOOP, msg.wParam, msg.lParam);
        return;
      }
      // The filters of the thread's own loop see the message first, as they would without this
      // nested loop; one they consume is not dispatched.
      WTL::CMessageLoop* loop = module ? module->GetMessageLoop() : nullptr;
      if (loop && loop->PreTranslateMessage(&msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

// ---- sizes and kinds ----------------------------------------------------------------------------------------

void CWindowContainer::ShrinkWindow(int width, int height) {
  HWND window = nullptr;
  if (m_holder.GetHwnd(&window) != S_OK || !window) return;
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return;
  // Each side is cut down and not enlarged: a window of 1000 x 500 under a limit of 800 x 600
  // becomes 800 x 500. GetWindowRect measures the whole window, borders included.
  int w = std::min<int>(rect.right - rect.left, width), h = std::min<int>(rect.bottom - rect.top, height);
  if (!SetWindowPos(window, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER))
    TRACE_WARNING(L"the window keeps its size (%lu)", GetLastError());
}

HRESULT CWindowContainer::SetSize(int width, int height) {
  return Guarded([&]() -> HRESULT {
    qx::CScopedLock lock(m_lock);
    m_width = width;
    m_height = height;
    // Once ResetSize or a range in SetRect has set the flag, the numbers are just kept for a
    // window made later; the limits and the present window stay as they are.
    if (m_explicitSize) return S_OK;
    // Equal smallest and largest track sizes fix the window: with 640 x 480 in both, the user
    // cannot drag it to another size.
    m_limits.ptMinTrackSize = {width, height};
    m_limits.ptMaxTrackSize = {width, height};
    if (width != 0 || height != 0) ShrinkWindow(width, height);
    return S_OK;
  });
}

HRESULT CWindowContainer::ResetSize() {
  return Guarded([&]() -> HRESULT {
    qx::CScopedLock lock(m_lock);
    RETURN_HR_IF_MSG(E_FAIL, Kind() == kWindowKindPopup, L"a popup window keeps its size");
    // Ends the fixed size: from now on SetSize sets no limits. The width and height kept for a new
    // window do not change.
    m_explicitSize = true;
    m_limits.ptMinTrackSize = {0, 0};
    m_limits.ptMaxTrackSize = {0, 0};
    return S_OK;
  });
}

HRESULT CWindowContainer::SetRect(int minWidth, int minHeight, int maxWidth, int maxHeight) {
  return Guarded([&]() -> HRESULT {
    // 400 x 300 to 400 x 600 is a range, since the heights differ. 400 x 300 to 400 x 300 is not,
    // nor is a largest size below the smallest; both fall to SetSize with 400 x 300, a path that
    // does not refuse popups.
    bool range = minWidth <= maxWidth && minHeight <= maxHeight && !(minWidth == maxWidth && minHeight == maxHeight);
    if (!range) {
      TRACE_WARNING(L"%d x %d to %d x %d is no range: a size", minWidth, minHeight, maxWidth, maxHeight);
      return SetSize(minWidth, minHeight);
    }
    qx::CScopedLock lock(m_lock);
    RETURN_HR_IF_MSG(E_FAIL, Kind() == kWindowKindPopup, L"a popup window keeps its size");
    m_explicitSize = true;
    // A window made later starts at the smallest size of the range. One already open is just cut
    // down to the largest by ShrinkWindow.
    m_width = minWidth;
    m_height = minHeight;
    m_limits.ptMinTrackSize = {minWidth, minHeight};
    m_limits.ptMaxTrackSize = {maxWidth, maxHeight};
    ShrinkWindow(maxWidth, maxHeight);
    return S_OK;
  });
}

// A kind of kWindowKindNone (-1) matches none of these four tests, so they all answer false then.
bool CWindowContainer::IsOverlapped() { return Kind() == kWindowKindOverlapped; }
bool CWindowContainer::IsPopup() { return Kind() == kWindowKindPopup; }
bool CWindowContainer::IsModalFrame() { return Kind() == kWindowKindModalFrame; }
bool CWindowContainer::IsModelessFrame() { return Kind() == kWindowKindModelessFrame; }
