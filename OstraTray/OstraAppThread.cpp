#include "OstraAppThread.h"

#include "ThreadBody.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x6b1f3d92, 0x4e07, 0x4a8c, 0x95, 0x2d, 0x70, 0xc4, 0x1e, 0xb8, 0x63, 0x5f)

COstraAppThread::COstraAppThread() {
  GetSettings().first = 2;
  GetSettings().second = 1;
}

COstraAppThread::~COstraAppThread() { WaitForEnd(INFINITE); }

VELRESULT COstraAppThread::Init() { return VELRESULT_OK; }

void COstraAppThread::Uninit() {
  if (IsRunning()) WaitForEnd(INFINITE);
}

// An exception in the body ends the thread with the code of a normal end.
DWORD COstraAppThread::Run() { return ostra::RunThreadBody<COstraAppThread, &COstraAppThread::Body>(this, 0); }

DWORD COstraAppThread::Body() {
  TRACE_INFO(L"tray thread running");
  WaitForExitRequest(INFINITE);
  TRACE_INFO(L"tray thread ending");
  return 0;
}

HRESULT COstraAppThread::UnregisterIpcCommands() { return m_ipc.Disconnect(); }

HRESULT COstraAppThread::Shutdown() {
  WaitForEnd(INFINITE);
  return S_OK;
}
