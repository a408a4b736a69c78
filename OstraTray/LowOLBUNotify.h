// The low online-backup-space alert: one alert on a thread of its own, with a button that opens the backup page
// when the backup component's configuration and the product state allow it.
#pragma once
#include "AlertCallback.h"

#include <ComponentObject.h>
#include <com/ScopedComApartment.h>
#include <qxLib/qxThread.h>
#include <zulLib/ZUL_FeatureManager.h>

class CLowOLBUNotify : public ostra::CSingleTableObjectT<CLowOLBUNotify>, public qx::CWorkerThread {
 public:
  CLowOLBUNotify() = default;
  ~CLowOLBUNotify() override { WaitForEnd(INFINITE); }

  // The backup component, fetched into it by the tray's worker.
  CFeatureWrapper& Backup() { return m_backup; }

  // S_FALSE when the alert's thread runs already or the alert is not due; S_OK once the thread was started; E_FAIL
  // when it could not be started.
  [[nodiscard]] HRESULT Start();
  [[nodiscard]] bool ShouldShowLowOLBUAlert();
  [[nodiscard]] bool IsBackupSpaceLow();

  // 1 once the alert was shown, 0 when it was not.
  DWORD Run() override;
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

 private:
  DWORD ShowLowSpaceAlert();

  ostra::CScopedComApartment m_apartment;  // this object's thread's, ended on that thread only
  CFeatureWrapper m_backup;
};

// The low-space alert's button: page 2 of the backup component.
class CLowOLBUActionCallback : public CAlertCallbackObject<CLowOLBUActionCallback> {
 public:
  CLowOLBUActionCallback() = default;
  ~CLowOLBUActionCallback() = default;

  // Closes the alert whatever the code; the button opens the page, and answers whether it opened.
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;
};
