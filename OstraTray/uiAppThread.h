// The main-UI application thread: serves the main-UI channel and owns the host window of the suite's windows.
#pragma once
#include <ComponentObject.h>

#include <qxIPC/qxIPC.h>
#include <qxLib/qxThread.h>

class CUIAppThread : public ostra::CSingleTableObjectT<CUIAppThread>, public qx::CWorkerThread {
 public:
  CUIAppThread();
  ~CUIAppThread() override;

  VELRESULT Init() override;
  void Uninit() override;

  DWORD Run() override;
  // A single-threaded apartment for the thread's life.
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  // Ends the thread, waiting without time-out. S_OK.
  HRESULT Stop();
  // Closes every UI window thread.
  void CloseAllWindows();
  // Hands over the server of the main-UI channel, if the thread holds one.
  IIpcServerEx* TakeIpcServer();

 private:
  IIpcServerEx* m_ipcServer = nullptr;
  bool m_comInitialized = false;
};
