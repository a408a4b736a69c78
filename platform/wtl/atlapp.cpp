/*
 * Pumps a thread's messages through filters and idle handlers, and keeps a map from thread id to
 * loop for the module. Run offers each message to the filters, dispatches what none of them takes,
 * and calls the idle handlers once the queue is empty. The map exists from Init to Term and has a
 * lock; a loop's own lists have none. Loops, filters and handlers are held as plain pointers, so
 * their owners must remove them before destroying them.
 */
#include "atlapp.h"

#include <algorithm>
#include <new>

namespace WTL {

namespace {
// An item already present is not looked for: added twice, it is called twice, and RemoveFrom takes
// off one entry per call.
template <class T>
BOOL AddOnce(std::vector<T*>& list, T* item) {
  if (!item) return FALSE;
  try {
    list.push_back(item);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return TRUE;
}
template <class T>
BOOL RemoveFrom(std::vector<T*>& list, T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return FALSE;
  list.erase(it);
  return TRUE;
}
}  // namespace

BOOL CMessageLoop::AddMessageFilter(CMessageFilter* filter) { return AddOnce(m_filters, filter); }
BOOL CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) { return RemoveFrom(m_filters, filter); }
BOOL CMessageLoop::AddIdleHandler(CIdleHandler* handler) { return AddOnce(m_idleHandlers, handler); }
BOOL CMessageLoop::RemoveIdleHandler(CIdleHandler* handler) { return RemoveFrom(m_idleHandlers, handler); }

BOOL CMessageLoop::PreTranslateMessage(MSG* msg) {
  // Newest filter first; a filter may remove itself while it runs.
  std::vector<CMessageFilter*> filters = m_filters;
  // The walk uses the copy, so a filter that another one removes during this message is still
  // called and must stay alive until the walk ends.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it)
    if ((*it)->PreTranslateMessage(msg)) return TRUE;
  return FALSE;
}

BOOL CMessageLoop::OnIdle(int) {
  std::vector<CIdleHandler*> handlers = m_idleHandlers;
  for (CIdleHandler* h : handlers) h->OnIdle();
  // FALSE ends the idle round in Run after one pass; an override that answers TRUE is called
  // again, with a higher count, while the queue stays empty.
  return FALSE;
}

int CMessageLoop::Run() {
  MSG msg;
  bool idle = true;
  int idleCount = 0;
  for (;;) {
    while (idle && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      if (!OnIdle(idleCount++)) idle = false;
    }
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    // On failure msg holds no message to dispatch, and -1 would pass the zero test below.
    if (r == -1) continue;
    if (!r) break;
    if (!PreTranslateMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Messages that come in streams while nothing changes do not make the loop idle again.
    if (msg.message != WM_PAINT && msg.message != WM_NCMOUSEMOVE && msg.message != WM_MOUSEMOVE &&
        msg.message != 0x0118 /* WM_SYSTIMER */) {
      idle = true;
      idleCount = 0;
    }
  }
  return static_cast<int>(msg.wParam);
}

namespace {
// The image's application module: the first one constructed.
CAppModule* g_appModule = nullptr;
}  // namespace

CAppModule* GetAppModule() { return g_appModule; }

CAppModule::CAppModule() {
  if (!g_appModule) g_appModule = this;
}

CAppModule::~CAppModule() {
  if (g_appModule == this) g_appModule = nullptr;
}

HRESULT CAppModule::Init(HINSTANCE instance) {
  ATL::CComCritSecLock lock(m_csLoops);
  m_hInst = instance;
  m_dwMainThreadID = ::GetCurrentThreadId();
  if (!m_pMsgLoopMap) m_pMsgLoopMap = new (std::nothrow) std::map<DWORD, CMessageLoop*>();
  return m_pMsgLoopMap ? S_OK : E_OUTOFMEMORY;
}

void CAppModule::Term() {
  {
    // The inner scope releases the lock before the termination functions run; by then
    // GetMessageLoop answers null.
    ATL::CComCritSecLock lock(m_csLoops);
    delete m_pMsgLoopMap;
    m_pMsgLoopMap = nullptr;
  }
  ATL::CAtlModule::Term();
}

BOOL CAppModule::AddMessageLoop(CMessageLoop* loop) {
  ATL::CComCritSecLock lock(m_csLoops);
  if (!m_pMsgLoopMap || !loop) return FALSE;
  try {
    // emplace does not replace: a thread that already has a loop keeps it and gets FALSE.
    return m_pMsgLoopMap->emplace(::GetCurrentThreadId(), loop).second;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

BOOL CAppModule::SetMessageLoop(CMessageLoop* loop, CMessageLoop** previous) {
  ATL::CComCritSecLock lock(m_csLoops);
  if (previous) *previous = nullptr;
  if (!m_pMsgLoopMap || !loop) return FALSE;
  try {
    // Indexing creates a null entry for a thread without a loop, so `previous` then receives null.
    CMessageLoop*& entry = (*m_pMsgLoopMap)[::GetCurrentThreadId()];
    if (previous) *previous = entry;
    entry = loop;
    return TRUE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

BOOL CAppModule::RemoveMessageLoop() {
  ATL::CComCritSecLock lock(m_csLoops);
  return m_pMsgLoopMap && m_pMsgLoopMap->erase(::GetCurrentThreadId()) > 0;
}

CMessageLoop* CAppModule::GetMessageLoop(DWORD threadId) {
  ATL::CComCritSecLock lock(m_csLoops);
  if (!m_pMsgLoopMap) return nullptr;
  auto it = m_pMsgLoopMap->find(threadId);
  return it == m_pMsgLoopMap->end() ? nullptr : it->second;
}

}  // namespace WTL
