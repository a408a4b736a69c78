/*
 * Decides whether a backup alert is due, builds it on a worker thread and reacts to its button.
 * Init has to fetch the three component wrappers first, since both the check in Start and the
 * thread read them. Start runs the check on the caller's thread and launches the worker when it
 * passes. The worker picks the texts and a target page from the backup component's data and gives
 * the alert a callback that holds the target. A press of the button arrives in OnAction, which
 * looks the component up by its id and opens the page.
 */
#include "BackupNotify.h"

#include "ThreadBody.h"

#include <Ostra/SafeStringLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x5c2e9b71, 0x04d3, 0x4a6f, 0x8b, 0x17, 0xe6, 0x3a, 0x90, 0xc5, 0x2f, 0x48)

namespace {

// Product state, runtime data.
constexpr uint32_t kBackupConsideredKeys[] = {0, 1};
// Backup: runtime data.
constexpr uint32_t kActionPendingKey = 1;
constexpr uint32_t kSpaceLowKeys[] = {13, 14};
constexpr uint64_t kMainPendingKey = 8;  // u64
// Backup: configuration.
constexpr uint32_t kBackupOnKey = 0;
// Starting value and fallback for the status: it lies outside 1 and 2, so a status that cannot be
// read shows no alert.
constexpr uint32_t kBackupNotDue = 3;
constexpr uint32_t kBackupStateDetail = 0;

constexpr uint32_t kTimeout = 10000;
constexpr uint32_t kMainPage = 2;
constexpr uint32_t kBackupPage = 3;
// {EC4A06A7-30CA-4FA7-9E8C-A2371748C248}: the category the main component's page opens at.
constexpr _VELGUID kBackupCategory = {0xEC4A06A7, 0x30CA, 0x4FA7, {0x9E, 0x8C, 0xA2, 0x37, 0x17, 0x48, 0xC2, 0x48}};

enum : DWORD { kAlertFailed = 0, kAlertDone = 1 };

// A failed read counts as false. For the considered keys that holds the alert back; for the space
// keys it lets the alert through.
bool RuntimeBool(CFeatureWrapper& wrapper, uint32_t key) {
  bool value = false;
  return SUCCEEDED(ReadFeatureRuntimeBool(wrapper, key, &value)) && value;
}

bool ConfigBool(CFeatureWrapper& wrapper, uint32_t key) {
  bool value = false;
  return SUCCEEDED(ReadFeatureConfigBool(wrapper, key, &value)) && value;
}

}  // namespace

HRESULT CBackupNotifyThread::Init(CFeatureManager& features) {
  HRESULT hr = features.GetFeature(GUID_MainComponent, m_main);
  if (SUCCEEDED(hr)) hr = features.GetFeature(GUID_BackupComponent, m_backup);
  if (SUCCEEDED(hr)) hr = features.GetFeature(GUID_ProductState, m_productState);
  if (FAILED(hr))
    TRACE_ERROR(L"the backup alert has not its components (%ls, %ls, %ls): 0x%08lX", m_main.GetName().c_str(),
                m_backup.GetName().c_str(), m_productState.GetName().c_str(), static_cast<unsigned long>(hr));
  return hr;
}

bool CBackupNotifyThread::ShouldShowBackupAlert() {
  // With keys 0 and 1 true, status 2 and keys 13 and 14 false, the configuration key decides; a
  // true 13 answers false before that key is read.
  for (uint32_t key : kBackupConsideredKeys)
    if (!RuntimeBool(m_productState, key)) return false;
  uint32_t status = kBackupNotDue;
  if (FAILED(m_backup.GetStatus(&status))) status = kBackupNotDue;
  if (status != 1 && status != 2) return false;
  for (uint32_t key : kSpaceLowKeys)
    if (RuntimeBool(m_backup, key)) return false;
  return ConfigBool(m_backup, kBackupOnKey);
}

HRESULT CBackupNotifyThread::Start() {
  // S_FALSE passes SUCCEEDED just as S_OK does, so a caller that must know whether a thread was
  // started has to compare with S_OK.
  if (IsRunning()) return S_FALSE;
  if (!ShouldShowBackupAlert()) return S_FALSE;
  if (!qx::CWorkerThread::Start()) {
    TRACE_ERROR(L"the backup alert's thread did not start (%lu)", GetLastError());
    return E_FAIL;
  }
  return S_OK;
}

// The thread reads the components: they go only once it has ended.
HRESULT CBackupNotifyThread::Stop() {
  WaitForEnd(INFINITE);
  m_backup.Uninitialize();
  m_main.Uninitialize();
  m_productState.Uninitialize();
  return S_OK;
}

DWORD CBackupNotifyThread::Run() {
  return ostra::RunThreadBody<CBackupNotifyThread, &CBackupNotifyThread::ShowBackupAlert>(this, kAlertFailed);
}

DWORD CBackupNotifyThread::ShowBackupAlert() {
  const bool pending = RuntimeBool(m_backup, kActionPendingKey);
  bool mainPending = false;
  // Three cases follow. Nothing pending gives text 1043 with button 1044; pending gives text 1038
  // with button 931, both leading to the backup page; pending with a non-zero main value gives
  // 1038 with 1039 and leads to the main component's page. A detail of 1 or 2 skips the main
  // value, while an unreadable detail becomes 0 and still has it looked up.
  if (pending) {
    uint32_t detail = 0;
    if (FAILED(m_backup.GetStatusValue(kBackupStateDetail, &detail))) detail = 0;
    if (detail != 1 && detail != 2) {
      CVelPtr<qx::IKeyValueCollection> runtime;
      uint64_t value = 0;
      mainPending = SUCCEEDED(m_backup.GetRuntimeData(runtime.Receive())) &&
                    SUCCEEDED(GetCollectionU64(runtime.Get(), kMainPendingKey, &value)) && value != 0;
    }
  }
  CVelPtr<IObjectBroker> broker(qx::GetObjectBroker());
  if (!broker) {
    TRACE_ERROR(L"no object broker for the backup alert");
    return kAlertFailed;
  }
  CVelPtr<IAlert> alert;
  VELRESULT code = broker->CreateObject(CLSID_Alert, IID_IAlert, alert.ReceiveVoid());
  if (VelFailed(code) || !alert) {
    TRACE_ERROR(L"no backup alert (0x%08X)", code);
    return kAlertFailed;
  }
  std::wstring text, buttonText;
  if (!LoadStringSafe(text, pending ? 1038 : 1043) || !alert->SetText(text.c_str())) return kAlertFailed;
  const bool placed = alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
  const bool timed = alert->SetTimeout(kTimeout);
  // One of the two settings is enough to go on; the alert is given up only when it took neither.
  if (!placed && !timed) return kAlertFailed;
  if (!placed || !timed) TRACE_WARNING(L"the backup alert took %ls only", placed ? L"its place" : L"its time");
  if (!LoadStringSafe(buttonText, pending ? (mainPending ? 1039 : 931) : 1044)) return kAlertFailed;
  CVelPtr<CAlertActionCallback> callback;
  code = ostra::CreateInternalObject(callback.Receive(), GetHost(), GetHost());
  if (VelFailed(code) || !callback) {
    TRACE_ERROR(L"no callback for the backup alert (0x%08X)", code);
    return kAlertFailed;
  }
  if (mainPending)
    callback->SetTarget(GUID_MainComponent, kMainPage, true);
  else
    callback->SetTarget(GUID_BackupComponent, kBackupPage, false);
  // The button is optional: when it cannot be added, the alert is still shown with its text.
  if (!alert->SetOption(QX_ALERT_OPTION_ACTION, true))
    TRACE_WARNING(L"the backup alert goes without its button");
  else if (!alert->AddAction(kAlertActionCode, buttonText.c_str(), callback->GetInterface()))
    TRACE_WARNING(L"the backup alert refused its button");
  HRESULT hr = alert->ShowEx(0, 0);
  TRACE_INFO(L"backup alert shown (0x%08lX)", static_cast<unsigned long>(hr));
  return kAlertDone;
}

bool CAlertActionCallback::OnAction(uint64_t value, uint32_t code, IAlert* alert) {
  try {
    // Closing comes before the code is examined, so a dismissal or a time-out closes the alert
    // too.
    if (alert) (void)alert->Close();
    if (code != kAlertActionCode) return true;
    // The component is looked up afresh at the press, so the callback does not depend on the
    // thread object's wrappers, which Stop may have released by then.
    CFeatureWrapper target;
    HRESULT hr = GetFeatureWrapper(m_target, target);
    if (FAILED(hr)) {
      TRACE_ERROR(L"no component %ls for the backup alert (0x%08lX)", GuidText(m_target).c_str(),
                  static_cast<unsigned long>(hr));
      return false;
    }
    CVelPtr<qx::IKeyValueCollection> arguments;
    if (FAILED(NewKeyValueCollection(arguments.Receive())) || FAILED(SetCollectionU64(arguments.Get(), 0, value)))
      return false;
    // Only the main component's target sets this flag; argument 2 then carries the category, while
    // argument 0 carries the alert's value for both targets.
    if (m_withCatId) {
      std::wstring category;
      if (FAILED(GuidToString(kBackupCategory, category)) ||
          FAILED(SetCollectionStringObject(arguments.Get(), 2, (L"/catid " + category).c_str())))
        return false;
    }
    hr = target.LaunchUi(static_cast<uint32_t>(m_page), arguments.Get());
    LOG_IF_FAILED_MSG(hr, L"page %llu of %ls did not open", static_cast<unsigned long long>(m_page),
                      GuidText(m_target).c_str());
    return SUCCEEDED(hr);
  }
  CATCH_RETURN(false)
}
