#include "uiAppThread.h"

#include "ThreadBody.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <utility>

OSTRA_TRACE_FILE(0x2c8e61a5, 0x93f4, 0x4d21, 0xbe, 0x07, 0x4a, 0x69, 0xd3, 0x1c, 0x85, 0x2e)

CUIAppThread::CUIAppThread() {
  GetSettings().first = 3;
  GetSettings().second = 1;
}

// The thread ends before the server it may use is released.
CUIAppThread::~CUIAppThread() { WaitForEnd(INFINITE); }

VELRESULT CUIAppThread::Init() { return VELRESULT_OK; }

void CUIAppThread::Uninit() {
  if (CVelPtr<IIpcServerEx> server = TakeIpcServer()) LOG_IF_FAILED_MSG(server->Stop(), L"the main-UI server did not stop");
  if (IsRunning()) WaitForEnd(INFINITE);
}

BOOL CUIAppThread::OnThreadStart() {
  LOG_IF_FAILED_MSG(m_apartment.Initialize(), L"no COM apartment for the main-UI thread");
  return TRUE;
}

void CUIAppThread::OnThreadEnd() { m_apartment.Uninitialize(); }

// An exception in the body ends the thread with exit code 0.
DWORD CUIAppThread::Run() { return ostra::RunThreadBody<CUIAppThread, &CUIAppThread::Body>(this, 0); }

DWORD CUIAppThread::Body() {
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

CVelPtr<IIpcServerEx> CUIAppThread::TakeIpcServer() { return std::exchange(m_ipcServer, CVelPtr<IIpcServerEx>()); }
