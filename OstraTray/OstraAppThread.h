// The thread on which the tray window lives.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>
#include <zulLib/ZUL_IPCClient.h>

class COstraAppThread : public ostra::CSingleTableObjectT<COstraAppThread>, public qx::CWorkerThread {
 public:
  COstraAppThread();
  ~COstraAppThread() override;

  [[nodiscard]] VELRESULT Init() override;
  void Uninit() override;

  DWORD Run() override;
  // This thread sets up no COM of its own.
  BOOL OnThreadStart() override { return TRUE; }

  // The tray's IPC commands unregistered and its server disconnected.
  [[nodiscard]] HRESULT UnregisterIpcCommands();
  // Closes the tray window and waits, without time-out, for the thread to end. Always S_OK.
  [[nodiscard]] HRESULT Shutdown();

 private:
  DWORD Body();

  CIpcServerHolder m_ipc;
};
