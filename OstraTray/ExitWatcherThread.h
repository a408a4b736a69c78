// Closes the host process's windows when the suite's installer signals the exit event it handed out.
#pragma once
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

// Asks the installer support service for this process's exit event, handed over in `event` on S_OK. Only a handle
// that is an event of this process is accepted.
[[nodiscard]] HRESULT RequestInstallerExitEvent(qx::COwnedHandle& event);

class CExitWatcherThread : public qx::CWorkerThread {
 public:
  CExitWatcherThread() = default;
  ~CExitWatcherThread() override;

  DWORD Run() override;
  qx::COwnedHandle& ExitEvent() { return m_exitEvent; }

 private:
  DWORD Watch();

  qx::COwnedHandle m_exitEvent;
};
