// The backup alert: when the backup component reports a state in which the user should act, one alert on a thread
// of its own, with a button that opens the backup page or the main component's page.
#pragma once
#include "AlertCallback.h"

#include <ComponentObject.h>
#include <qxLib/qxThread.h>
#include <zulLib/ZUL_FeatureManager.h>

class CBackupNotifyThread : public ostra::CSingleTableObjectT<CBackupNotifyThread>, public qx::CWorkerThread {
 public:
  CBackupNotifyThread() = default;
  ~CBackupNotifyThread() override { WaitForEnd(INFINITE); }

  using ostra::CSingleTableObjectT<CBackupNotifyThread>::Init;
  // Fetches the main component, the backup component and the product state, in this order.
  [[nodiscard]] HRESULT Init(CFeatureManager& features);
  // S_FALSE when the alert's thread runs already or the alert is not due; S_OK once the thread was started; E_FAIL
  // when it could not be started.
  [[nodiscard]] HRESULT Start();
  // Waits for a running alert's thread, then lets the components go; S_OK.
  [[nodiscard]] HRESULT Stop();
  void Uninit() override { (void)Stop(); }

  [[nodiscard]] bool ShouldShowBackupAlert();
  // 1 once the alert was shown, 0 when it was not.
  DWORD Run() override;

 private:
  DWORD ShowBackupAlert();

  CFeatureWrapper m_main;
  CFeatureWrapper m_backup;
  CFeatureWrapper m_productState;
};

// The backup alert's button: a page of the component it names.
class CAlertActionCallback : public CAlertCallbackObject<CAlertActionCallback> {
 public:
  CAlertActionCallback() = default;
  ~CAlertActionCallback() = default;

  void SetTarget(const _VELGUID& target, uint64_t page, bool withCatId) {
    m_target = target;
    m_page = page;
    m_withCatId = withCatId;
  }
  // Closes the alert whatever the code; the button opens the page, and answers whether it opened.
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;

 private:
  _VELGUID m_target = VELGUID_NULL;
  uint64_t m_page = 0;
  bool m_withCatId = false;
};
