/*
 * Gives one window container a thread and an apartment of its own, and keeps both until its window
 * closes. SetRequest stores what to show, and StartThread then starts the thread: OnThreadStart
 * creates the container and fills its request bag, Body stays in Open until the window is closed,
 * and OnThreadEnd lets the container go. Other threads reach the window through Container(), a
 * counted copy taken under m_lock, so ForwardRequest and RequestExit can go on using it while the
 * thread ends. The stop signal, set as the body ends, marks the object as stopping until the next
 * start.
 */
#include "uiWindowThread.h"

#include "ThreadBody.h"
#include "ThreadWindows.h"

#include <ModuleLoader.h>
#include <Ostra/UI/IWindowContainer.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

OSTRA_TRACE_FILE(0x8d2a4c61, 0x07be, 0x4f93, 0xb4, 0x5e, 0x1c, 0x73, 0xa9, 0x26, 0xd0, 0x8b)

namespace {

constexpr unsigned kNoWindowReport = 242;

}  // namespace

CUIWindowThread::CUIWindowThread() {
  GetSettings().first = 3;
  GetSettings().second = 1;
}

// The thread ends before the members its body uses; the apartment was left on the thread itself.
CUIWindowThread::~CUIWindowThread() { WaitForEnd(INFINITE); }

// Reached from the last Release, before the destructor. The answer of Stop is dropped because the
// destructor waits without limit for a thread that outlasts it.
void CUIWindowThread::Uninit() {
  if (!IsRunning()) return;
  TRACE_INFO(L"window thread of %ls still runs at its last release", GuidText(m_target).c_str());
  (void)Stop(kFinalWait);
}

// The collection is held, not copied: its entries go into the container's bag when the next thread
// starts. A null request clears the one before.
void CUIWindowThread::SetRequest(const _VELGUID& target, uint32_t showCommand, int64_t owner,
                                 qx::IKeyValueCollection* request) {
  qx::CScopedLock lock(m_lock);
  m_target = target;
  m_showCommand = showCommand;
  m_owner = owner;
  m_request = CVelPtr<qx::IKeyValueCollection>(request);
}

BOOL CUIWindowThread::StartThread() {
  // Cleared only while no thread runs: a reset during the end of a run would wipe out its mark,
  // and IsStopping would answer false for an ending thread.
  if (!IsRunning()) m_stopSignal.Reset();
  return Start();
}

CVelPtr<CWindowContainer> CUIWindowThread::Container() {
  qx::CScopedLock lock(m_lock);
  return m_container;
}

BOOL CUIWindowThread::OnThreadStart() {
  HRESULT hr = m_apartment.Initialize();
  // S_FALSE passes FAILED although the apartment is not this object's own, so it is tested by name
  // and logged as E_UNEXPECTED.
  if (FAILED(hr) || hr == S_FALSE) {
    LOG_IF_FAILED_MSG(FAILED(hr) ? hr : E_UNEXPECTED, L"no COM apartment of its own for the window thread");
    return FALSE;
  }
  try {
    if (Container()) return FALSE;
    IComponentHost* instance = GetQxLibInstance();
    CVelPtr<CWindowContainer> container;
    VELRESULT code = ostra::CreateInternalObject(container.Receive(), instance, instance);
    if (VelFailed(code) || !container) {
      TRACE_ERROR(L"no window container for %ls (0x%08X)", GuidText(m_target).c_str(), code);
      return FALSE;
    }
    CVelPtr<qx::IKeyValueCollection> request;
    {
      // The container is published under the lock, but its bag is filled after the lock is
      // released, so calls into the container do not hold up other users of m_lock.
      qx::CScopedLock lock(m_lock);
      request = m_request;
      m_container = container;
    }
    if (request) {
      CVelPtr<qx::IKeyValueCollection> bag;
      if (SUCCEEDED(LOG_IF_FAILED(container->GetRequestBag(bag.Receive()))))
        CopyKeyValueCollection(bag.Get(), request.Get());
    }
    return TRUE;
  }
  CATCH_RETURN(FALSE)
}

// An exception in the body still ends the thread as ending.
DWORD CUIWindowThread::Run() {
  DWORD code = ostra::RunThreadBody<CUIWindowThread, &CUIWindowThread::Body>(this, 0);
  m_stopSignal.Set(true);
  return code;
}

DWORD CUIWindowThread::Body() {
  CVelPtr<CWindowContainer> container = Container();
  if (!container) return 0;
  _VELGUID target;
  uint32_t showCommand;
  {
    // Copied out because Open lasts as long as the window: with the lock held, Container() would
    // block, and with it the RequestExit that should close the window.
    qx::CScopedLock lock(m_lock);
    target = m_target;
    showCommand = m_showCommand;
  }
  // Returns once the window is closed: a window without an owner runs its own loop.
  HRESULT hr = container->Open(Owner(), target, showCommand);
  if (FAILED(hr))
    TRACE_ERROR(L"the window of %ls was not opened (0x%08lX)", GuidText(target).c_str(),
                static_cast<unsigned long>(hr));
  // The exit code is 0 for a failed Open too; the failure shows in the trace alone.
  return 0;
}

HWND CUIWindowThread::Owner() const {
  int64_t value = 0;
  {
    qx::CScopedLock lock(const_cast<qx::CLockObject&>(m_lock));
    value = m_owner;
  }
  if (!value) return nullptr;
  HWND owner = reinterpret_cast<HWND>(static_cast<intptr_t>(value));
  DWORD process = 0;
  // Any process of the session may name a window: only one of ours may own our windows.
  if (!::IsWindow(owner) || !GetWindowThreadProcessId(owner, &process) || process != GetCurrentProcessId()) {
    TRACE_WARNING(L"owner 0x%llX is no window of this process: none is used", static_cast<unsigned long long>(value));
    return nullptr;
  }
  return owner;
}

void CUIWindowThread::OnThreadEnd() {
  m_apartment.Uninitialize();
  CVelPtr<CWindowContainer> container;
  {
    qx::CScopedLock lock(m_lock);
    // Moved out under the lock and released outside it. The member is left empty, which
    // OnThreadStart demands before it accepts another start.
    container = std::move(m_container);
  }
  container.Reset();
  TRACE_INFO(L"window thread of %ls ended", GuidText(m_target).c_str());
}

void CUIWindowThread::RequestExit() {
  if (CVelPtr<CWindowContainer> container = Container()) LOG_IF_FAILED(container->Close());
  if (IsRunning()) qx::CWorkerThread::RequestExit();
}

// Stop(20000) waits 1000 ms, then at most 5000 ms in slices of 500, about 6 seconds in all. On
// FALSE the thread still runs and still uses this object.
BOOL CUIWindowThread::Stop(DWORD timeout) {
  if (!IsExitRequested()) RequestExit();
  if (TryWaitForEnd(kExitWait)) return TRUE;
  TRACE_INFO(L"window thread of %ls still runs: its loop is asked to end", GuidText(m_target).c_str());
  if (!PostThreadMessageW(GetThreadId(), WM_QUITWINDOWLOOP, 0, 0))
    TRACE_WARNING(L"the quit message was not posted (%lu)", GetLastError());
  // A loop that is not the window's own (a modal box or frame) never sees the quit message: its windows are
  // closed until the thread ends or the wait is over.
  qx::CTimeout bound(timeout < kFinalWait ? timeout : kFinalWait);
  while (!bound.IsExpired()) {
    DWORD slice = bound.Remaining() < kCloseNudgeInterval ? bound.Remaining() : kCloseNudgeInterval;
    if (TryWaitForEnd(slice)) return TRUE;
    PostCloseToThreadWindows(GetThreadId());
  }
  // The last round posted its close messages after its wait, so the thread may have ended since.
  if (TryWaitForEnd(0)) return TRUE;
  TRACE_ERROR(L"window thread of %ls did not end within %lu ms", GuidText(m_target).c_str(), timeout);
  return FALSE;
}

HRESULT CUIWindowThread::ForwardRequest(uint32_t showCommand, qx::IKeyValueCollection* request) {
  try {
    CVelPtr<CWindowContainer> container = Container();
    RETURN_HR_IF_MSG(E_UNEXPECTED, !container, L"a request forwarded to a window thread without its container");
    HRESULT hr = container->WaitUntilReady(m_stopSignal.GetHandle());
    if (FAILED(hr)) TRACE_ERROR(L"no wait for the window (0x%08lX)", static_cast<unsigned long>(hr));
    // Tested after the wait, since the thread may have begun to end during it; the request is then
    // dropped before the bag is touched.
    if (IsExitRequested() || IsStopping()) {
      TRACE_WARNING(L"a request forwarded to an ending window thread is dropped");
      return S_FALSE;
    }
    if (hr != S_OK) {
      TRACE_ERROR(L"the window thread made no window");
      OSTRA_REPORT_ERROR(nullptr, kNoWindowReport, S_OK);
    }
    if (request) {
      CVelPtr<qx::IKeyValueCollection> bag;
      if (SUCCEEDED(LOG_IF_FAILED(container->GetRequestBag(bag.Receive())))) CopyKeyValueCollection(bag.Get(),
                                                                                                   request);
    }
    return container->ApplyShowCommand(showCommand);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
