// Closes the host process's windows when the suite's installer signals the exit event it handed out.
#pragma once
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

// "BREL_{4467AB8F-68C8-4ab5-9B48-B3E6EB65F6A1}": the installer support channel (not per session).
extern const wchar_t kInstallerSupportChannel[];
// {116EB045-26F5-4B95-88F7-13B1AC8BCBA3}
extern const GUID IPC_REQ_INSTALLER_EXIT_EVENT;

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
