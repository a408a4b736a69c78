#include "TraySnoozeHelper.h"

#include "ThreadBody.h"
#include "ThreadWindows.h"
#include "TrayWnd.h"

#include <ModuleLoader.h>
#include <Ostra/Gadget/GadgetRegistryLookup.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <shlwapi.h>

#include <cwchar>
#include <vector>

OSTRA_TRACE_FILE(0x9b2e47c1, 0x3d5a, 0x4f08, 0xb6, 0x71, 0x0e, 0x92, 0xc4, 0x5d, 0xa8, 0x13)

namespace {

constexpr DWORD kCloseRetry = 100;

// Helpers a shut-down could not wait for. They stay live objects while their thread runs, so the module is not
// unloaded under them; a slim lock, because nothing may be made while the module loads.
class CLeftHelpers {
 public:
  constexpr CLeftHelpers() = default;
  CLeftHelpers(const CLeftHelpers&) = delete;
  CLeftHelpers& operator=(const CLeftHelpers&) = delete;
  // At unload a helper still running is not waited for under the loader's lock.
  ~CLeftHelpers() {
    for (auto& helper : m_helpers)
      if (helper && helper->IsRunning()) (void)helper.Detach();
  }

  // The holder keeps the helper when this throws.
  void Add(CVelPtr<CTraySnoozeHelper>& helper) {
    AcquireSRWLockExclusive(&m_lock);
    try {
      m_helpers.push_back(helper);
    } catch (...) {
      ReleaseSRWLockExclusive(&m_lock);
      throw;
    }
    ReleaseSRWLockExclusive(&m_lock);
    helper.Reset();
  }
  // Released outside the lock: a helper's end waits for nothing then, but its release is not the lock's business.
  void ReleaseEnded() {
    std::vector<CVelPtr<CTraySnoozeHelper>> ended;
    AcquireSRWLockExclusive(&m_lock);
    for (auto it = m_helpers.begin(); it != m_helpers.end();) {
      if (*it && (*it)->IsRunning()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = m_helpers.erase(it);
    }
    ReleaseSRWLockExclusive(&m_lock);
  }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<CVelPtr<CTraySnoozeHelper>> m_helpers;
};

CLeftHelpers g_leftHelpers;

}  // namespace

void CTraySnoozeHelper::SetRequest(HWND window, const _VELGUID& component, uint64_t key, int32_t index, bool enable) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_window = window;
  m_request = {component, key};
  m_index = index;
  m_enable = enable;
}

HRESULT CTraySnoozeHelper::Start() {
  if (IsRunning()) return E_UNEXPECTED;
  if (!qx::CWorkerThread::Start()) {
    TRACE_ERROR(L"the snooze helper did not start (%lu)", GetLastError());
    return HRESULT_FROM_WIN32(ERROR_TOO_MANY_TCBS);
  }
  return S_OK;
}

void CTraySnoozeHelper::RequestStop() {
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    m_window = nullptr;
  }
  if (!IsRunning()) return;
  RequestExit();
  PostCloseToThreadWindows(GetThreadId());
}

bool CTraySnoozeHelper::Stop(DWORD milliseconds) {
  // Closed again each round: the library may put its window up only after the first close.
  qx::CTimeout bound(milliseconds);
  for (;;) {
    RequestStop();
    if (TryWaitForEnd(bound.Remaining() < kCloseRetry ? bound.Remaining() : kCloseRetry)) return true;
    if (bound.IsExpired()) return false;
  }
}

void LeaveSnoozeHelperRunning(CVelPtr<CTraySnoozeHelper> helper) {
  if (!helper) return;
  TRACE_ERROR(L"the snooze helper's library did not let go within %lu ms: its thread is left to end",
              CTraySnoozeHelper::kStopWait);
  try {
    g_leftHelpers.Add(helper);
  } catch (...) {
    // Released, it would wait for its thread for ever.
    (void)helper.Detach();
    TRACE_ERROR(L"the running snooze helper is left without an owner");
  }
}

HRESULT CreateInstallFolderObject(const wchar_t* name, const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  wchar_t path[MAX_PATH + 1] = {};
  DWORD chars = MAX_PATH + 1;
  if (!GetInstallFolderPath(path, &chars)) return ostra::failure::AsHResult(VELRESULT_NOTFOUND);
  if (!PathAddBackslashW(path) || wcslen(path) + wcslen(name) >= MAX_PATH)
    return ostra::failure::AsHResult(VELRESULT_UNTRUSTED);
  wcscat(path, name);
  return ostra::failure::AsHResult(CreateObjectFromDll(path, objectId, iid, GetQxLibInstance(), out));
}

HRESULT CTraySnoozeHelper::CallLibrary() {
  CVelPtr<IDataProtection> library;
  HRESULT hr =
      CreateInstallFolderObject(L"cvDataPr.dll", CLSID_DataProtection, CLSID_DataProtection, library.ReceiveVoid());
  if (SUCCEEDED(hr) && !library) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    TRACE_ERROR(L"no data-protection object (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
    return hr;
  }
  HWND owner = nullptr;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    owner = m_window;
  }
  hr = library->Apply(owner, &m_request, 1);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the data-protection library refused the change (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
  }
  return hr;
}

DWORD CTraySnoozeHelper::Run() {
  return ostra::RunThreadBody<CTraySnoozeHelper, &CTraySnoozeHelper::Body>(this, 0);
}

DWORD CTraySnoozeHelper::Body() {
  LPARAM result = kSnoozeFailed;
  try {
    const HRESULT hr = CallLibrary();
    if (hr == S_OK)
      result = m_enable ? kSnoozeOn : kSnoozeOff;
    else if (SUCCEEDED(hr))
      result = kSnoozeOther;
  }
  CATCH_LOG()
  HWND window = nullptr;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    window = m_window;
  }
  // Always answered, so that the window never keeps the component pending, unless the window has stopped us.
  if (!window) {
    TRACE_INFO(L"the helper was stopped: result %ld is not posted", static_cast<long>(result));
    return 0;
  }
  if (!PostMessageW(window, WM_SNOOZE_RESULT, static_cast<WPARAM>(m_index), result))
    TRACE_ERROR(L"the change's result was not posted (%lu)", GetLastError());
  return 0;
}

bool CreateSnoozeHelper(CVelPtr<CTraySnoozeHelper>& holder, IComponentHost* host) {
  try {
    holder.Reset();
    g_leftHelpers.ReleaseEnded();
    VELRESULT code = ostra::CreateInternalObject(holder.Receive(), nullptr, host);
    if (VelFailed(code)) TRACE_ERROR(L"no snooze helper (0x%08X)", code);
    return static_cast<bool>(holder);
  }
  CATCH_RETURN(false)
}
