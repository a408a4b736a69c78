#include "uiHostWindow.h"

#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>
#include <vector>

OSTRA_TRACE_FILE(0x3b6f0d27, 0x9e41, 0x4c58, 0xa1, 0x7d, 0x52, 0xe8, 0x0b, 0x94, 0xc3, 0x6f)

namespace {

constexpr UINT_PTR kPurgeTimer = 1;
constexpr UINT kPurgeDelay = 500;
constexpr UINT kCrossThreadWait = 200;
constexpr HRESULT kNoComponent = HRESULT_FROM_WIN32(ERROR_INSTALL_FAILURE);  // 0x8007065F
// Tickets of failed requests nobody asked about (their senders gave up waiting) are forgotten past this many.
constexpr size_t kFailedTicketsKept = 64;

// The host window whose hook is installed; the hook runs on that window's thread only.
std::atomic<CUIHostWindow*> g_hookedWindow{nullptr};

}  // namespace

CUIHostWindow::CUIHostWindow() = default;

CUIHostWindow::~CUIHostWindow() = default;

VELRESULT CUIHostWindow::Init() {
  try {
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) throw std::bad_alloc();
    m_broker = CVelPtr<IObjectBroker>(broker);
    return VELRESULT_OK;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}

// Once the window exists the suite's services are up: the lookup reads them rather than falling back to defaults,
// and a suite without its main window still gets its tray, the component being made when it is first shown.
void CUIHostWindow::CreateMainComponent() {
  if (m_mainComponent) return;
  m_mainComponentId = CLSID_MainUI;
  HRESULT hr = GetMainUIClsid(&m_mainComponentId);
  if (FAILED(hr)) {
    LOG_IF_FAILED_MSG(hr, L"no main window component id");
    return;
  }
  CVelPtr<IUiComponent> component;
  VELRESULT code = m_broker ? m_broker->CreateObject(m_mainComponentId, IID_IUiComponent, component.ReceiveVoid())
                            : VELRESULT_FAIL;
  if (VelFailed(code) || !component) {
    TRACE_WARNING(L"no main window component %ls yet (0x%08X, %lu)", GuidText(m_mainComponentId).c_str(), code,
                  GetLastError());
    return;
  }
  qx::CScopedLock lock(m_lock);
  m_mainComponent = std::move(component);
}

HWND CUIHostWindow::CreateHostWindow() {
  RECT none = {};
  return Create(HWND_MESSAGE, &none, nullptr, 0, 0);
}

// ---- the window's messages -----------------------------------------------------------------------------------

LRESULT CUIHostWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  // A window made again after a stop lives on the thread that made it now.
  m_windowThreadId = GetCurrentThreadId();
  m_hook = SetWindowsHookExW(WH_CBT, &CbtHookProc, nullptr, m_windowThreadId);
  if (m_hook) {
    g_hookedWindow = this;
  } else {
    g_hookedWindow = nullptr;
    TRACE_ERROR(L"no CBT hook: closed windows stay tracked (%lu)", GetLastError());
  }
  AllowShowMessage();
  CreateMainComponent();
  m_window = m_hWnd;
  // Requests that came while the window was being made are drained once it exists.
  bool waiting = false;
  {
    qx::CScopedLock lock(m_lock);
    waiting = !m_queue.empty();
  }
  if (waiting) PostMessageW(WM_UIHOST_DRAIN_QUEUE, 0, 0);
  return 0;
}

void CUIHostWindow::AllowShowMessage() {
  HMODULE user32 = GetModuleHandleW(L"USER32.DLL");
  using FilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  auto filter = user32 ? reinterpret_cast<FilterFn>(
                             reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilterEx")))
                       : nullptr;
  if (!filter || !filter(m_hWnd, WM_SHOW_MAIN_UI, 1 /* MSGFLT_ALLOW */, nullptr))
    TRACE_WARNING(L"WM_SHOW_MAIN_UI is not let through the privilege filter (0x%08lX)",
                  static_cast<unsigned long>(HRESULT_FROM_WIN32(GetLastError())));
}

LRESULT CUIHostWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  m_window = nullptr;
  if (m_hook) {
    UnhookWindowsHookEx(m_hook);
    m_hook = nullptr;
  }
  g_hookedWindow = nullptr;
  std::vector<HWND> windows;
  {
    qx::CScopedLock lock(m_lock);
    for (const auto& entry : m_tracked) windows.push_back(entry.first);
  }
  for (HWND window : windows)
    if (::IsWindow(window)) ::DestroyWindow(window);
  PurgeClosedWindows();
  PostQuitMessage(1);
  return 0;
}

LRESULT CUIHostWindow::OnTimer(UINT, WPARAM id, LPARAM, BOOL&) {
  if (id == kPurgeTimer) {
    KillTimer(kPurgeTimer);
    PurgeClosedWindows();
  }
  return 0;
}

LRESULT CUIHostWindow::OnDrainQueue(UINT, WPARAM ticket, LPARAM, BOOL&) {
  HRESULT hr = DrainQueue();
  if (!ticket) return FAILED(hr) ? 1 : 0;
  qx::CScopedLock lock(m_lock);
  return m_failedTickets.erase(static_cast<uint64_t>(ticket)) ? 1 : 0;
}

LRESULT CUIHostWindow::OnQueryCount(UINT message, WPARAM target, LPARAM, BOOL&) {
  HWND window = reinterpret_cast<HWND>(target);
  if (!::IsWindow(window)) return 0;
  size_t count = 0;
  {
    qx::CScopedLock lock(m_lock);
    count = message == WM_UIHOST_QUERY_QUEUED ? m_queue.size() : m_closing.size();
  }
  ::PostMessageW(window, message, count, 0);
  return 0;
}

LRESULT CUIHostWindow::OnShowMainUi(UINT, WPARAM, LPARAM, BOOL&) {
  // The sender must not wait while the window is shown.
  if (!ReplyMessage(WM_SHOW_MAIN_UI)) TRACE_INFO(L"WM_SHOW_MAIN_UI was posted");
  CVelPtr<qx::IKeyValueCollection> request = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
  if (!request) throw std::bad_alloc();
  LOG_IF_FAILED(SetCollectionU32(request.Get(), kShowKeySubTarget, 1));
  (void)GetMainUIClsid(&m_mainComponentId);
  _VELGUID target = m_mainComponentId;
  if (IsSameVelGuid(target, TARGET_MainUIAltAlias)) target = TARGET_MainUIAlt;
  LOG_IF_FAILED(SetCollectionU32(request.Get(), kShowKeyLaunch, 1));
  LOG_IF_FAILED(SetCollectionGuid(request.Get(), kShowKeyTarget, target));
  (void)Enqueue(request.Get());
  return WM_SHOW_MAIN_UI;
}

// ---- the queue -----------------------------------------------------------------------------------------------

HRESULT CUIHostWindow::Enqueue(qx::IKeyValueCollection* request) {
  try {
    RETURN_HR_IF(E_INVALIDARG, !request);
    CVelPtr<qx::IKeyValueCollection> copy = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
    if (!copy) return E_OUTOFMEMORY;
    CopyKeyValueCollection(copy.Get(), request);
    HWND window = m_window.load();
    uint64_t ticket = 0;
    {
      qx::CScopedLock lock(m_lock);
      // Queued to no window, a request would wait for ever while its sender heard it was taken.
      RETURN_HR_IF_MSG(E_FAIL, !window || !::IsWindow(window), L"no host window to queue the request to");
      ticket = m_nextTicket++;
      m_queue.push_back(Queued{std::move(copy), ticket});
    }
    if (GetCurrentThreadId() == m_windowThreadId.load()) return DrainQueue();
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, WM_UIHOST_DRAIN_QUEUE, static_cast<WPARAM>(ticket), 0,
                            SMTO_BLOCK | SMTO_ABORTIFHUNG, kCrossThreadWait, &answer))
      return answer == 1 ? E_FAIL : S_OK;
    TRACE_WARNING(L"the host window is busy (%lu): the request waits for it", GetLastError());
    ::PostMessageW(window, WM_UIHOST_DRAIN_QUEUE, 0, 0);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CUIHostWindow::DrainQueue() {
  try {
    std::deque<Queued> local;
    {
      qx::CScopedLock lock(m_lock);
      local.swap(m_queue);
    }
    HRESULT result = S_OK;
    bool failed = false;
    for (Queued& item : local) {
      HRESULT hr = ShowRequest(item.request.Get());
      if (hr == kNoComponent) {
        // Only this request is dropped: the others of the batch are still shown.
        failed = true;
        qx::CScopedLock lock(m_lock);
        if (m_failedTickets.size() >= kFailedTicketsKept) m_failedTickets.clear();
        m_failedTickets.insert(item.ticket);
      }
      if (hr != S_FALSE) result = hr;
    }
    return failed ? kNoComponent : result;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// S_FALSE: skipped.
HRESULT CUIHostWindow::ShowRequest(qx::IKeyValueCollection* request) {
  _VELGUID id = {};
  if (!request->GetGuid(kShowKeyTarget, &id)) {
    TRACE_WARNING(L"a queued request without its target is skipped");
    return S_FALSE;
  }
  CVelPtr<IUiComponent> component;
  VELRESULT code = m_broker ? m_broker->CreateObject(id, IID_IUiComponent, component.ReceiveVoid()) : VELRESULT_FAIL;
  if (VelFailed(code) || !component) {
    TRACE_ERROR(L"no component %ls to show (0x%08X, %lu)", GuidText(id).c_str(), code, GetLastError());
    return kNoComponent;
  }
  {
    qx::CScopedLock lock(m_lock);
    if (!m_mainComponent && IsSameVelGuid(id, m_mainComponentId)) m_mainComponent = component;
  }
  HWND shown = nullptr;
  HRESULT hr = component->Show(m_hWnd, request, &shown);
  if (hr != S_OK) {
    TRACE_ERROR(L"component %ls was not shown (0x%08lX)", GuidText(id).c_str(), static_cast<unsigned long>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  // Only a window of this thread is the component's: the hook sees no other go, and a dialog's result or another
  // thread's window must never be destroyed as ours.
  if (::IsWindow(shown) && GetWindowThreadProcessId(shown, nullptr) == GetCurrentThreadId()) {
    qx::CScopedLock lock(m_lock);
    m_tracked.emplace(shown, component);
  } else if (shown) {
    TRACE_WARNING(L"component %ls answered no window of its own", GuidText(id).c_str());
  }
  return S_OK;
}

// ---- closing windows -----------------------------------------------------------------------------------------

LRESULT CALLBACK CUIHostWindow::CbtHookProc(int code, WPARAM wParam, LPARAM lParam) {
  try {
    if (code == HCBT_DESTROYWND)
      if (CUIHostWindow* host = g_hookedWindow.load()) host->OnWindowDestroyed(reinterpret_cast<HWND>(wParam));
  }
  CATCH_LOG()
  // Other hooks of the thread see every destruction too.
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CUIHostWindow::OnWindowDestroyed(HWND window) {
  qx::CScopedLock lock(m_lock);
  auto it = m_tracked.find(window);
  if (it == m_tracked.end()) return;
  m_closing[window] = std::move(it->second);
  m_tracked.erase(it);
  SetTimer(kPurgeTimer, kPurgeDelay);
}

void CUIHostWindow::PurgeClosedWindows() {
  ComponentMap gone;
  {
    qx::CScopedLock lock(m_lock);
    if (m_closing.empty()) return;
    ComponentMap alive;
    for (auto& entry : m_closing)
      if (::IsWindow(entry.first)) alive.emplace(entry.first, std::move(entry.second));
    gone.swap(m_closing);
    m_closing.swap(alive);
  }
  // The components are released outside the lock: a release may reach code that queues again.
}
