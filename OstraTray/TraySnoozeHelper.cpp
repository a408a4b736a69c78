#include "TraySnoozeHelper.h"

#include "ThreadBody.h"
#include "TrayWnd.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>

#include <shlwapi.h>

#include <cwchar>
#include <string>

OSTRA_TRACE_FILE(0x9b2e47c1, 0x3d5a, 0x4f08, 0xb6, 0x71, 0x0e, 0x92, 0xc4, 0x5d, 0xa8, 0x13)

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

void CTraySnoozeHelper::Stop() {
  if (IsRunning()) RequestExit();
  WaitForEnd(INFINITE);
}

HRESULT InstallFolderFile(const wchar_t* name, wchar_t (&path)[MAX_PATH + 1]) {
  std::wstring folder;
  DWORD chars = MAX_PATH + 1;
  if (!qx::ExpandPathMacros(L"%INSTALLDIR%", folder) || !qx::CopyToBuffer(folder.c_str(), path, &chars))
    return static_cast<HRESULT>(0x80010300);
  if (!PathAddBackslashW(path) || wcslen(path) + wcslen(name) >= MAX_PATH) return static_cast<HRESULT>(0x80010303);
  wcscat(path, name);
  return S_OK;
}

HRESULT CTraySnoozeHelper::CallLibrary() {
  wchar_t path[MAX_PATH + 1] = {};
  CVelPtr<IDataProtection> library;
  HRESULT hr = InstallFolderFile(L"cvDataPr.dll", path);
  if (SUCCEEDED(hr))
    hr = ostra::failure::AsHResult(CreateObjectFromDll(path, CLSID_DataProtection, CLSID_DataProtection,
                                                       GetQxLibInstance(), library.ReceiveVoid()));
  if (SUCCEEDED(hr) && !library) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    TRACE_ERROR(L"no data-protection object (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
    return hr;
  }
  hr = library->Apply(m_window, &m_request, 1);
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
  // Always answered, so that the window never keeps the component pending.
  if (!PostMessageW(m_window, WM_SNOOZE_RESULT, static_cast<WPARAM>(m_index), result))
    TRACE_ERROR(L"the change's result was not posted (%lu)", GetLastError());
  return 0;
}

bool CreateSnoozeHelper(CVelPtr<CTraySnoozeHelper>& holder, IComponentHost* host) {
  try {
    holder.Reset();
    VELRESULT code = ostra::CreateInternalObject(holder.Receive(), nullptr, host);
    if (VelFailed(code)) TRACE_ERROR(L"no snooze helper (0x%08X)", code);
    return static_cast<bool>(holder);
  }
  CATCH_RETURN(false)
}
