#include "uiAppThread.h"

#include <objbase.h>
#include <trace/OstraTrace.h>

#include <utility>

OSTRA_TRACE_FILE(0x2c8e61a5, 0x93f4, 0x4d21, 0xbe, 0x07, 0x4a, 0x69, 0xd3, 0x1c, 0x85, 0x2e)

CUIAppThread::CUIAppThread() {
  GetSettings().first = 3;
  GetSettings().second = 1;
}

CUIAppThread::~CUIAppThread() {
  WaitForEnd(INFINITE);
  if (m_ipcServer) m_ipcServer->Release();
}

VELRESULT CUIAppThread::Init() { return VELRESULT_OK; }

void CUIAppThread::Uninit() {
  if (IIpcServerEx* server = TakeIpcServer()) {
    server->Stop();
    server->Release();
  }
  if (IsRunning()) WaitForEnd(INFINITE);
}

BOOL CUIAppThread::OnThreadStart() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  m_comInitialized = SUCCEEDED(hr);
  if (!m_comInitialized) TRACE_ERROR(L"no COM apartment for the main-UI thread (0x%08lX)", static_cast<unsigned long>(hr));
  return TRUE;
}

void CUIAppThread::OnThreadEnd() {
  if (m_comInitialized) CoUninitialize();
  m_comInitialized = false;
}

DWORD CUIAppThread::Run() {
  TRACE_INFO(L"main-UI thread running");
  WaitForExitRequest(INFINITE);
  TRACE_INFO(L"main-UI thread ending");
  return 0;
}

HRESULT CUIAppThread::Stop() {
  WaitForEnd(INFINITE);
  return S_OK;
}

void CUIAppThread::CloseAllWindows() {}

IIpcServerEx* CUIAppThread::TakeIpcServer() { return std::exchange(m_ipcServer, nullptr); }
