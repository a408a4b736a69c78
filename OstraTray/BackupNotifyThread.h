// The backup alert, on a thread of its own.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>

class CBackupNotifyThread : public ostra::CSingleTableObjectT<CBackupNotifyThread>, public qx::CWorkerThread {
 public:
  CBackupNotifyThread() = default;
  ~CBackupNotifyThread() override { WaitForEnd(INFINITE); }

  // Ends the alert's thread; S_OK.
  [[nodiscard]] HRESULT Stop() {
    WaitForEnd(INFINITE);
    return S_OK;
  }
};
