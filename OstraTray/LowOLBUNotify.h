// The low online-backup-space alert, on a thread of its own.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>
#include <zulLib/ZUL_FeatureWrapper.h>

class CLowOLBUNotify : public ostra::CSingleTableObjectT<CLowOLBUNotify>, public qx::CWorkerThread {
 public:
  CLowOLBUNotify() = default;
  ~CLowOLBUNotify() override { WaitForEnd(INFINITE); }

  // The backup component as the alert reads it.
  CFeatureWrapper& GetFeatureWrapper() { return m_backup; }
  // Shows the alert when the space runs low; nothing to show until the alert is built.
  [[nodiscard]] HRESULT Start() { return S_OK; }

 private:
  CFeatureWrapper m_backup;
};
