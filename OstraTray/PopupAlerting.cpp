/*
 * Turns a numeric request into a popup. ShowAlert waits until the taskbar exists and
 * IsAlertAllowed agrees, then looks the id up in a fixed table that decides between the updater
 * link and an alert about features. For features the current state is read first, and only when
 * one is off is a CFeatureFixCallback filled from the row and attached to the button. A click
 * arrives separately in OnAction, which works from the callback's own copies: it opens a policy,
 * sets the features, applies them together, reports the outcome and shows a follow-up alert.
 */
#include "PopupAlerting.h"

#include "RevantoLinkCallback.h"

#include <ModuleLoader.h>
#include <Ostra/SafeStringLoader.h>
#include <failure/Failure.h>
#include <qxSet/qxSettings.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <new>
#include <vector>

OSTRA_TRACE_FILE(0x91d3a4e7, 0x2b68, 0x4f0c, 0xa5, 0x7e, 0x3c, 0x14, 0x8b, 0x6d, 0x02, 0xf9)

namespace {

constexpr uint32_t kAlertTimeout = 20000;
constexpr uint32_t kFixDoneTimeout = 15000;
constexpr uint32_t kButtonText = 971;
constexpr uint32_t kFixDoneText = 178;
constexpr uint32_t kFixReportEvent = 5038;
constexpr uint32_t kFeatureOnKey = 0;  // configuration bool of each feature below
// Compared with a difference of tick counts, so it is in milliseconds; a stamp exactly 5000 old
// still suppresses.
constexpr DWORD kSuppressionWindow = 5000;
constexpr wchar_t kSuppressionKey[] = L"VOLATILE_DATA\\Suppression";
constexpr wchar_t kDelayKey[] = L"VOLATILE_DATA\\Delay";
constexpr wchar_t kDelayClock[] = L"clock";

// The popup alerts; the alert id is also the id of its text.
struct PopupAlert {
  uint32_t id;
  uint32_t count;  // features tested and fixed; none for the updater link
  _VELGUID features[CFeatureFixCallback::kMaxFeatures];
};
// `count` must match the number of ids listed, because the check and the fix read only that many.
// Row 177 tests three features, and if just one is off its button sets all three. A row with more
// features needs a larger kMaxFeatures.
constexpr PopupAlert kPopupAlerts[] = {
    {171, 1, {GUID_AlertFeature}},
    {173, 1, {GUID_Vigilor}},
    {176, 1, {GUID_Firewall}},
    {177, 3, {GUID_AlertFeature, GUID_Vigilor, GUID_Firewall}},
    {181, 0, {}},
    {183, 0, {}},
};

const PopupAlert* FindPopupAlert(uint32_t id) {
  for (const PopupAlert& alert : kPopupAlerts)
    if (alert.id == id) return &alert;
  return nullptr;
}

// A refused option is only logged, so one setting the alert does not take never stops the alert
// from being shown.
void TraceIfRefused(bool taken, const wchar_t* call) {
  if (!taken) TRACE_WARNING(L"the alert refused %ls", call);
}

// Options, text, button and display time; the callback's reference is released here, the alert keeps its own.
// Without the button's text the alert is shown as one without action, so that it still times out.
void ShowAlertWindow(IAlert* alert, const std::wstring& text, bool withAction, CVelPtr<IAlertActionCallback> callback) {
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_POPUP, true), L"option 500");
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true), L"option 4");
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_TOPMOST, true), L"option 0");
  TraceIfRefused(alert->SetText(text.c_str()), L"its text");
  std::wstring buttonText;
  // The button text is loaded before any action option is set, because the two branches below set
  // different options and the choice between them must be final by then.
  if (withAction && !LoadStringSafe(buttonText, kButtonText)) {
    TRACE_ERROR(L"no button text %u: the alert goes without its action", kButtonText);
    withAction = false;
  }
  if (withAction) {
    TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_ACTION, true), L"option 5");
    TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_DEFAULT_ACTION, true), L"option 8");
    TraceIfRefused(alert->AddAction(kAlertActionCode, buttonText.c_str(), callback.Get()), L"its button");
  } else {
    TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, true), L"option 7");
  }
  TraceIfRefused(alert->SetTimeout(kAlertTimeout), L"its display time");
}

void DisplayAlert(IAlert* alert) {
  uint32_t shown = alert->Show(0);
  if (shown != 1) TRACE_WARNING(L"the alert was not taken for display (%u)", shown);
}

// A failed read, also of a feature the service has no object for, counts as off.
HRESULT CheckFeaturesEnabled(const _VELGUID* features, const uint32_t* keys, uint32_t count, bool& anyOff) {
  anyOff = false;
  // ShowAlert handles rows without features before it gets here, so a zero count is a caller's
  // error and not "everything is on".
  if (count == 0) return E_INVALIDARG;
  // Declared before the wrappers so that it is destroyed after them.
  CFeatureManager manager;
  CVelPtr<IFeatureManager> service;
  RETURN_IF_FAILED_MSG(manager.GetManager(service.Receive()), L"no feature service for the alert's features");
  std::vector<CFeatureWrapper> wrappers;
  RETURN_IF_FAILED_MSG(manager.GetFeatures(features, count, wrappers), L"the alert's features were not fetched");
  for (size_t i = 0; i < wrappers.size() && i < count; ++i) {
    bool on = false;
    if (FAILED(ReadFeatureConfigBool(wrappers[i], keys[i], &on))) on = false;
    if (!on) {
      TRACE_INFO(L"feature %ls is off", GuidText(features[i]).c_str());
      anyOff = true;
      // One feature that is off settles the answer; the later ones are not read.
      break;
    }
  }
  return S_OK;
}

// Stricter than ShowAlertWindow: any refused setting gives the alert up. It carries no action, so
// a click dismisses it or its time runs out.
HRESULT ShowFixDoneAlert() {
  CVelPtr<IAlert> alert;
  if (FAILED(CreateObjectById(CLSID_Alert, IID_IAlert, alert.ReceiveVoid())) || !alert) return E_FAIL;
  std::wstring text;
  if (!LoadStringSafe(text, kFixDoneText)) return E_FAIL;
  if (!alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true) ||
      !alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, true) || !alert->SetTimeout(kFixDoneTimeout) ||
      !alert->SetText(text.c_str()))
    return E_FAIL;
  return alert->Show(0) == 1 ? S_OK : E_FAIL;
}

}  // namespace

// --- the request ---------------------------------------------------------------------------------------------------

CPopupAlerting::TaskbarWait CPopupAlerting::s_taskbarWait = {500, 60000};
// Both are called through pointers, so a replacement reaches WaitForTaskbar and IsAlertAllowed
// without a change to either. The limit of the taskbar wait is measured with GetTickCount64 and
// does not follow s_tickCount.
CPopupAlerting::TaskbarFinder CPopupAlerting::s_findTaskbar = &CPopupAlerting::FindTaskbar;
CPopupAlerting::TickCounter CPopupAlerting::s_tickCount = &GetTickCount;

VELRESULT CPopupAlerting::Create(CPopupAlerting** out) {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  CVelPtr<CPopupAlerting> alerting(new (std::nothrow) CPopupAlerting());
  if (!alerting) return VELRESULT_OUTOFMEMORY;
  VELRESULT code = alerting->Init();
  // On failure the smart pointer releases the object and the caller keeps the null stored above;
  // on success Detach passes the reference on.
  if (VelFailed(code)) return code;
  *out = alerting.Detach();
  return code;
}

HWND CPopupAlerting::FindTaskbar() {
  return GetDesktopWindow() ? FindWindowW(L"Shell_TrayWnd", nullptr) : nullptr;
}

// The suppression rule is asked on every round: alerts held back while the taskbar is missing end the wait at once.
HRESULT CPopupAlerting::WaitForTaskbar() {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const bool taskbar = s_findTaskbar() != nullptr;
    if (!taskbar) TRACE_WARNING(L"no taskbar for the alert yet (%lu)", GetLastError());
    // Asked before the taskbar result is used, so a suppressed alert ends in E_ABORT even when the
    // taskbar is there.
    if (!IsAlertAllowed()) {
      TRACE_INFO(L"alerts are suppressed");
      return E_ABORT;
    }
    if (taskbar) return S_OK;
    // Tested after a look and before the sleep, so the last look comes at or after the limit. With
    // 500 and 60000 that makes about 121 looks over one minute.
    if (GetTickCount64() - start >= s_taskbarWait.limitMilliseconds) {
      TRACE_ERROR(L"no taskbar came within %lu ms: the alert is dropped", s_taskbarWait.limitMilliseconds);
      return E_ABORT;
    }
    Sleep(s_taskbarWait.pollMilliseconds);
  }
}

HRESULT CPopupAlerting::ShowAlert(uint32_t id, bool show) {
  TRACE_INFO(L"popup alert %u asked for (show %d)", id, show ? 1 : 0);
  // Done before the lock is taken, so a request that waits for the taskbar does not hold up
  // another one at the lock.
  RETURN_IF_FAILED(WaitForTaskbar());
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  qx::CCaughtException caught;
  try {
    CVelPtr<IObjectBroker> broker(qx::GetObjectBroker());
    RETURN_HR_IF_MSG(E_NOINTERFACE, !broker, L"no object broker for alert %u", id);
    CVelPtr<IAlert> alert;
    VELRESULT code = broker->CreateObject(CLSID_Alert, IID_IAlert, alert.ReceiveVoid());
    RETURN_HR_IF_MSG(E_FAIL, VelFailed(code) || !alert, L"no alert object (0x%08X)", code);
    // Looked up after the broker and the alert object are obtained, so without those an unknown id
    // answers E_NOINTERFACE or E_FAIL and not E_UNEXPECTED.
    const PopupAlert* row = FindPopupAlert(id);
    RETURN_HR_IF_MSG(E_UNEXPECTED, !row, L"alert %u is none of the suite's popup alerts", id);
    std::wstring text;
    RETURN_HR_IF_MSG(E_FAIL, !LoadStringSafe(text, id), L"no text for alert %u", id);
    IComponentHost* instance = GetQxLibInstance();
    if (row->count == 0) {
      // The link's alert is never built unless it is to be seen: its callback would start the updater.
      if (!show) return S_OK;
      CVelPtr<CRevantoLinkCallback> link;
      code = ostra::CreateInternalObject(link.Receive(), instance, instance);
      RETURN_HR_IF_MSG(E_FAIL, VelFailed(code) || !link, L"no updater-link callback (0x%08X)", code);
      ShowAlertWindow(alert.Get(), text, true, CVelPtr<IAlertActionCallback>(link->GetInterface()));
      DisplayAlert(alert.Get());
      return S_OK;
    }
    const uint32_t keys[CFeatureFixCallback::kMaxFeatures] = {kFeatureOnKey, kFeatureOnKey, kFeatureOnKey};
    bool anyOff = false;
    HRESULT hr = CheckFeaturesEnabled(row->features, keys, row->count, anyOff);
    // Not being able to test the features at all drops the alert, whereas a single failed read
    // inside the check counts as off and leads to the button.
    RETURN_IF_FAILED_MSG(hr, L"the features of alert %u were not tested", id);
    if (anyOff) {
      CVelPtr<CFeatureFixCallback> fix;
      code = ostra::CreateInternalObject(fix.Receive(), instance, instance);
      RETURN_HR_IF_MSG(E_FAIL, VelFailed(code) || !fix, L"no fix callback (0x%08X)", code);
      fix->SetFeatures(row->features, keys, row->count);
      ShowAlertWindow(alert.Get(), text, true, CVelPtr<IAlertActionCallback>(fix->GetInterface()));
    } else {
      ShowAlertWindow(alert.Get(), text, false, CVelPtr<IAlertActionCallback>());
    }
    // Without `show` the feature alert is still built in full, so the caller learns whether that
    // works; only the display is left out.
    if (show) DisplayAlert(alert.Get());
    return hr;
  }
  OSTRA_CATCH_COMMON(caught)
  return E_OUTOFMEMORY;
}

// --- the suppression rule ------------------------------------------------------------------------------------------

bool IsAlertAllowed() {
  qx::CCaughtException caught;
  try {
    // The loader outlives the manager: the manager's code lives in the library it holds.
    CTrustedModuleLoader loader;
    CVelPtr<ISettingsManager> manager;
    VELRESULT code = LoadQxSetLibrary(loader);
    if (VelSucceeded(code)) code = loader.CreateObject(CLSID_SettingsManager, IID_ISettingsManager, manager.ReceiveVoid());
    if (VelFailed(code) || !manager) {
      TRACE_ERROR(L"no settings manager for the suppression rule (0x%08X)", code);
      return true;
    }
    CVelPtr<ISettingsKey> key;
    // The key's existence alone suppresses; no value in it is read.
    code = manager->GetKey(kSuppressionKey, key.Receive());
    if (VelSucceeded(code) && key) return false;
    TRACE_VERBOSE(L"no %ls (0x%08X)", kSuppressionKey, code);
    // Creating also opens a key that is already there. A new one has no "clock", so the read below
    // fails and the alert is allowed.
    code = manager->CreateKey(kDelayKey, key.Receive());
    if (VelFailed(code) || !key) return true;
    uint32_t clock = 0;
    if (VelFailed(key->GetDword(kDelayClock, &clock))) return true;
    // Unsigned: a counter that wrapped since the stamp still gives the time between.
    const DWORD since = static_cast<DWORD>(CPopupAlerting::s_tickCount() - clock);
    // With a stamp of 0xFFFFFF00 and a counter now at 0x00000100 the difference is 0x200, or 512
    // ms, and the alert is held back. A stamp ahead of the counter gives a huge difference and
    // allows it.
    if (since <= kSuppressionWindow) return false;
    // Lets go of this function's reference before the key is deleted. Once the key is gone, later
    // calls find no stamp until a new one is written.
    key.Reset();
    code = manager->DeleteKey(kDelayKey);
    if (VelFailed(code)) TRACE_WARNING(L"%ls not deleted (0x%08X)", kDelayKey, code);
    return true;
  }
  OSTRA_CATCH_COMMON(caught)
  return true;
}

// --- the fix -------------------------------------------------------------------------------------------------------

HRESULT SetFeatureValue(const CPolicyWrapper& policy, const _VELGUID& feature, uint32_t key, bool value) {
  // The new value travels in a collection with a single entry, `key` to `value`. It changes only
  // the opened policy; nothing takes effect until the caller applies that policy.
  CVelPtr<qx::IKeyValueCollection> values;
  RETURN_IF_FAILED(NewKeyValueCollection(values.Receive()));
  CVelPtr<IPolicyItem> item;
  RETURN_IF_FAILED_MSG(policy.GetFeatureItem(feature, item.Receive()), L"no policy item of %ls",
                       GuidText(feature).c_str());
  // Covers a lookup that reports success but hands back no item.
  RETURN_HR_IF_NULL(E_POINTER, item.Get());
  RETURN_IF_FAILED(SetCollectionBool(values.Get(), key, value));
  RETURN_IF_FAILED_MSG(item->SetValues(values.Get()), L"%ls took no value %u", GuidText(feature).c_str(), key);
  return S_OK;
}

// Copies the arrays, since ShowAlert's `keys` is a local that is gone when the button is pressed.
// Counts above three are cut to three, and unused slots are cleared: after a count of 1, slots 1
// and 2 hold the null id and key 0.
void CFeatureFixCallback::SetFeatures(const _VELGUID* features, const uint32_t* keys, uint32_t count) {
  m_count = count < kMaxFeatures ? count : kMaxFeatures;
  for (uint32_t i = 0; i < kMaxFeatures; ++i) {
    m_features[i] = i < m_count ? features[i] : VELGUID_NULL;
    m_keys[i] = i < m_count ? keys[i] : 0;
  }
}

// "Action taken" is reported only once the policy is in force, and every failure reports "action failed".
bool CFeatureFixCallback::OnAction(uint64_t, uint32_t code, IAlert*) {
  try {
    // Any other action code is answered with true, without touching the policy or sending a
    // report.
    if (code != kAlertActionCode) return true;
    CPolicyManager policies;
    CPolicyWrapper policy;
    HRESULT hr = policies.Initialize();
    if (SUCCEEDED(hr)) hr = policies.OpenPolicyForChange(policy);
    if (FAILED(hr)) {
      LOG_IF_FAILED_MSG(hr, L"no policy to switch the features on");
      LOG_IF_FAILED(ReportAlertEvent(kActionFailed));
      return false;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
      hr = SetFeatureValue(policy, m_features[i], m_keys[i], true);
      // Leaves before ApplyPolicy, so the features are switched on together or not at all. If the
      // second of three fails, the first is set only in the policy object that is dropped here.
      if (FAILED(hr)) {
        TRACE_ERROR(L"feature %ls not switched on (0x%08lX): nothing applied", GuidText(m_features[i]).c_str(),
                    static_cast<unsigned long>(hr));
        LOG_IF_FAILED(ReportAlertEvent(kActionFailed));
        return true;
      }
    }
    hr = policies.ApplyPolicy(policy, &VELGUID_NULL);
    if (FAILED(hr)) {
      LOG_IF_FAILED_MSG(hr, L"the policy with the features on was not applied");
      LOG_IF_FAILED(ReportAlertEvent(kActionFailed));
      return false;
    }
    LOG_IF_FAILED(ReportAlertEvent(kActionTaken));
    // The policy is in force and reported by now, so a missing follow-up alert is only logged and
    // does not change the answer.
    LOG_IF_FAILED_MSG(ShowFixDoneAlert(), L"no follow-up alert");
    return true;
  }
  CATCH_RETURN(false)
}

HRESULT CFeatureFixCallback::ReportAlertEvent(uint32_t outcome) {
  // The reporter is created on first use and kept for later reports. After a failed creation the
  // pointer is empty again, so the next report tries anew.
  if (!m_reporter) {
    HRESULT hr = CreateObjectById(CLSID_ReportComponent, IID_IReportComponent, m_reporter.ReceiveVoid());
    if (FAILED(hr) || !m_reporter) {
      m_reporter.Reset();
      return E_FAIL;
    }
  }
  return m_reporter->Report(kFixReportEvent, outcome, true, false, 0, nullptr, nullptr);
}
