// The main-UI application thread: serves the main-UI channel and owns the host window of the suite's windows.
#pragma once
#include <ComponentObject.h>

#include <com/ScopedComApartment.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxThread.h>
#include <zulLib/ZUL_VelPtr.h>

class CUIAppThread : public ostra::CSingleTableObjectT<CUIAppThread>, public qx::CWorkerThread {
 public:
  CUIAppThread();
  ~CUIAppThread() override;

  [[nodiscard]] VELRESULT Init() override;
  void Uninit() override;

  DWORD Run() override;
  // A single-threaded apartment for the thread's life.
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  // Ends the thread, waiting without time-out. S_OK.
  [[nodiscard]] HRESULT Stop();
  // Closes every UI window thread.
  void CloseAllWindows();
  // Hands over the server of the main-UI channel, if the thread holds one.
  [[nodiscard]] CVelPtr<IIpcServerEx> TakeIpcServer();

 private:
  DWORD Body();

  CVelPtr<IIpcServerEx> m_ipcServer;
  ostra::CScopedComApartment m_apartment;
};
