// The backup alert, on a thread of its own.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>
#include <zulLib/ZUL_FeatureManager.h>

class CBackupNotifyThread : public ostra::CSingleTableObjectT<CBackupNotifyThread>, public qx::CWorkerThread {
 public:
  CBackupNotifyThread() = default;
  ~CBackupNotifyThread() override { WaitForEnd(INFINITE); }

  // The backup component's wrappers, from the window's manager. Nothing to fetch until the alert is built.
  [[nodiscard]] HRESULT Initialize(CFeatureManager&) { return S_OK; }
  // Shows the alert when the backup asks for it; nothing to show until the alert is built.
  [[nodiscard]] HRESULT Start() { return S_OK; }
  // Ends the alert's thread; S_OK.
  [[nodiscard]] HRESULT Stop() {
    WaitForEnd(INFINITE);
    return S_OK;
  }
};
