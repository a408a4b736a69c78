// The popup alerts that other components of the suite ask the tray to show: the suppression rule, the alerts about
// protection features with the button that switches them on, and the alerts with the updater link.
#pragma once
#include "AlertCallback.h"

#include <ComponentObject.h>
#include <qxAlert/qxAlert.h>
#include <qxLib/qxSync.h>
#include <qxReport/qxReport.h>
#include <zulLib/ZUL_PolicyManager.h>

#include <cstdint>
#include <string>

class CPopupAlerting : public ostra::CSingleTableObjectT<CPopupAlerting> {
 public:
  CPopupAlerting() = default;
  ~CPopupAlerting() = default;

  // Allocate, AddRef, Init (a failed Init releases the object). A null out-pointer answers 0x80010203, no memory
  // 0x80010201; otherwise Init's code, with the object in `out`.
  [[nodiscard]] static VELRESULT Create(CPopupAlerting** out);

  // One request: the alert `id`, shown when `show` is set. E_ABORT while alerts are suppressed or no taskbar came
  // within the wait, E_UNEXPECTED for an id the suite has no popup alert of, E_NOINTERFACE without an object
  // broker, E_FAIL when the alert, its text or its callback cannot be had, E_OUTOFMEMORY on an exception.
  [[nodiscard]] HRESULT ShowAlert(uint32_t id, bool show);

 private:
  friend struct PopupAlertingTestAccess;
  friend bool IsAlertAllowed();

  // How long ShowAlert waits for the taskbar: it runs on the tray thread, which takes no messages meanwhile.
  struct TaskbarWait {
    DWORD pollMilliseconds;
    DWORD limitMilliseconds;
  };
  using TaskbarFinder = HWND (*)();
  using TickCounter = DWORD (*)();

  [[nodiscard]] static HRESULT WaitForTaskbar();
  static HWND FindTaskbar();

  static TaskbarWait s_taskbarWait;
  static TaskbarFinder s_findTaskbar;
  static TickCounter s_tickCount;  // the clock the suppression stamp is read against

  qx::CLockObject m_lock;
};

// The suppression rule: false while "VOLATILE_DATA\Suppression" exists or for 5000 ms after the stamp "clock" of
// "VOLATILE_DATA\Delay"; every failure of the settings store allows the alert.
[[nodiscard]] bool IsAlertAllowed();

// Inside a policy opened for change, sets one configuration bool of one feature.
[[nodiscard]] HRESULT SetFeatureValue(const CPolicyWrapper& policy, const _VELGUID& feature, uint32_t key, bool value);

// The button of a popup alert about protection features: switches them on through the policy service, reports the
// outcome as event 5038 and shows the follow-up alert.
class CFeatureFixCallback : public CAlertCallbackObject<CFeatureFixCallback> {
 public:
  static constexpr uint32_t kMaxFeatures = 3;

  CFeatureFixCallback() = default;
  ~CFeatureFixCallback() = default;

  // Up to kMaxFeatures features with the key of the configuration bool that means "on".
  void SetFeatures(const _VELGUID* features, const uint32_t* keys, uint32_t count);
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;

 private:
  // Outcomes of report 5038.
  enum : uint32_t { kActionTaken = 1, kActionFailed = 2 };

  [[nodiscard]] bool SwitchFeaturesOn();
  [[nodiscard]] HRESULT ReportAlertEvent(uint32_t outcome);

  _VELGUID m_features[kMaxFeatures] = {};
  uint32_t m_keys[kMaxFeatures] = {};
  uint32_t m_count = 0;
  CVelPtr<IReportComponent> m_reporter;
};
