/*
 * Decides from the backup component's status whether online backup space runs low and, if so,
 * builds and shows one alert on a worker thread. Start makes the decision on the caller's thread
 * and creates the worker only when there is something to show. The worker enters a COM apartment,
 * builds the alert step by step in ShowLowSpaceAlert and leaves the apartment at its end. If the
 * alert carries a button, CLowOLBUActionCallback answers it later by closing the alert and opening
 * a page of the backup's interface.
 */
#include "LowOLBUNotify.h"

#include "ThreadBody.h"

#include <ModuleLoader.h>
#include <Ostra/SafeStringLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0xe8a14c06, 0x7b3d, 0x4f92, 0x86, 0x2e, 0x1d, 0x59, 0xc7, 0x03, 0xba, 0x64)

namespace {

// Backup: status-details value 2 (1 or 2: low space may be due, 4: never), runtime bools, configuration bool.
constexpr uint32_t kSpaceDetail = 2;
constexpr uint32_t kSpaceNever = 4;
// Key 14 is asked first; 13 is read only when 14 is false or cannot be read.
constexpr uint32_t kSpaceLowKeys[] = {14, 13};
constexpr uint32_t kButtonAllowedKey = 7;
// Product state: runtime bool.
constexpr uint32_t kProductButtonKey = 225;

constexpr uint32_t kTimeout = 10000;
constexpr uint32_t kBackupPage = 2;
constexpr uint32_t kPageArgument = 7;  // under key 4

// The thread's exit codes; kAlertFailed is also what Run hands to RunThreadBody for a body that
// throws.
enum : DWORD { kAlertFailed = 0, kAlertDone = 1 };

// A failed read answers 0, which ShouldShowLowOLBUAlert treats as no alert and the choice of text
// treats like 1.
uint32_t SpaceDetail(CFeatureWrapper& backup) {
  uint32_t value = 0;
  return SUCCEEDED(backup.GetStatusValue(kSpaceDetail, &value)) ? value : 0;
}

}  // namespace

bool CLowOLBUNotify::IsBackupSpaceLow() {
  for (uint32_t key : kSpaceLowKeys) {
    bool low = false;
    if (SUCCEEDED(ReadFeatureRuntimeBool(m_backup, key, &low)) && low) return true;
  }
  return false;
}

// The status value is a gate before the runtime bools. With 2, key 14 false and key 13 true the
// answer is true; with 4 or 0 it is false and the bools are not read.
bool CLowOLBUNotify::ShouldShowLowOLBUAlert() {
  const uint32_t detail = SpaceDetail(m_backup);
  if (detail == kSpaceNever || (detail != 1 && detail != 2)) return false;
  return IsBackupSpaceLow();
}

// S_FALSE means that no thread was started, because one runs already or no alert is due. It passes
// SUCCEEDED, so a caller that needs to know must compare with S_OK.
HRESULT CLowOLBUNotify::Start() {
  if (IsRunning()) return S_FALSE;
  if (!ShouldShowLowOLBUAlert()) return S_FALSE;
  // The base class has to be named here: a plain Start() would call this method again.
  if (!qx::CWorkerThread::Start()) {
    TRACE_ERROR(L"the low-space alert's thread did not start (%lu)", GetLastError());
    return E_FAIL;
  }
  return S_OK;
}

// Every failed code answers FALSE; the wrong-thread case differs only in its trace, which carries
// the already-initialized code in place of hr.
BOOL CLowOLBUNotify::OnThreadStart() {
  HRESULT hr = m_apartment.Initialize();
  if (hr == RPC_E_WRONG_THREAD) {
    TRACE_ERROR(L"the low-space alert's apartment is another thread's (0x%08lX)",
                static_cast<unsigned long>(HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED)));
    return FALSE;
  }
  if (FAILED(hr)) TRACE_ERROR(L"no COM apartment for the low-space alert (0x%08lX)", static_cast<unsigned long>(hr));
  return SUCCEEDED(hr);
}

void CLowOLBUNotify::OnThreadEnd() { m_apartment.Uninitialize(); }

DWORD CLowOLBUNotify::Run() {
  return ostra::RunThreadBody<CLowOLBUNotify, &CLowOLBUNotify::ShowLowSpaceAlert>(this, kAlertFailed);
}

// An early return leaves the alert unshown, since ShowEx is the last step, and the smart pointers
// drop what was built so far.
DWORD CLowOLBUNotify::ShowLowSpaceAlert() {
  if (!m_backup.IsValid() || m_backup.GetState() == kFeatureStateUnavailable) {
    TRACE_ERROR(L"no backup component for the low-space alert (0x%08lX)", static_cast<unsigned long>(E_INVALIDARG));
    return kAlertFailed;
  }
  CVelPtr<IObjectBroker> broker(qx::GetObjectBroker());
  if (!broker) {
    TRACE_ERROR(L"no object broker for the low-space alert");
    return kAlertFailed;
  }
  CVelPtr<IAlert> alert;
  VELRESULT code = broker->CreateObject(CLSID_Alert, IID_IAlert, alert.ReceiveVoid());
  if (VelFailed(code) || !alert) {
    TRACE_ERROR(L"no low-space alert (0x%08X)", code);
    return kAlertFailed;
  }
  std::wstring text;
  // The status is read again here, so the text follows its present value: 2 takes string 1035,
  // anything else 1036.
  if (!LoadStringSafe(text, SpaceDetail(m_backup) == 2 ? 1035 : 1036) || !alert->SetText(text.c_str()))
    return kAlertFailed;
  // Both settings are tried before either result is looked at, because one of them is enough to go
  // on.
  const bool placed = alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
  const bool timed = alert->SetTimeout(kTimeout);
  if (!placed && !timed) return kAlertFailed;
  if (!placed || !timed) TRACE_WARNING(L"the low-space alert took %ls only", placed ? L"its place" : L"its time");
  // A configuration that cannot be read holds the whole alert back, not only its button.
  CFeatureWrapper backup;
  bool showButton = true;
  HRESULT hr = GetFeatureWrapper(GUID_BackupComponent, backup);
  if (SUCCEEDED(hr)) hr = ReadFeatureConfigBool(backup, kButtonAllowedKey, &showButton);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the low-space alert is held back: the backup's configuration is not read (0x%08lX)",
                static_cast<unsigned long>(hr));
    return kAlertFailed;
  }
  // The button needs the configuration's and the product state's consent. An unreadable product
  // state counts as a refusal and costs only the button.
  bool productAllows = false;
  if (showButton) {
    CFeatureClient productState;
    if (FAILED(productState.GetBool(kProductButtonKey, &productAllows))) productAllows = false;
  }
  std::wstring buttonText;
  // A button text that does not load leaves the button out, while a callback that cannot be
  // created below gives up the whole alert.
  if (showButton && productAllows && LoadStringSafe(buttonText, 1037)) {
    IComponentHost* instance = GetQxLibInstance();
    CVelPtr<CLowOLBUActionCallback> callback;
    code = ostra::CreateInternalObject(callback.Receive(), instance, instance);
    if (VelFailed(code) || !callback) {
      TRACE_ERROR(L"no callback for the low-space alert (0x%08X)", code);
      return kAlertFailed;
    }
    if (!alert->SetOption(QX_ALERT_OPTION_ACTION, true) ||
        !alert->AddAction(kAlertActionCode, buttonText.c_str(), callback->GetInterface()))
      TRACE_WARNING(L"the low-space alert refused its button");
  }
  // The exit code tells that the alert was built and handed over; the result of showing it goes to
  // the trace only.
  hr = alert->ShowEx(0, 0);
  TRACE_INFO(L"low-space alert shown (0x%08lX)", static_cast<unsigned long>(hr));
  return kAlertDone;
}

bool CLowOLBUActionCallback::OnAction(uint64_t value, uint32_t code, IAlert* alert) {
  try {
    // Closing comes before the code is examined, so an action with another code closes the alert
    // too and is answered with true.
    if (alert) (void)alert->Close();
    if (code != kAlertActionCode) return true;
    CFeatureWrapper backup;
    HRESULT hr = GetFeatureWrapper(GUID_BackupComponent, backup);
    if (FAILED(hr)) {
      TRACE_ERROR(L"no backup component for the low-space button (0x%08lX)", static_cast<unsigned long>(hr));
      return false;
    }
    // The page receives the alert's own value under key 0 and the fixed page argument under key 4.
    CVelPtr<qx::IKeyValueCollection> arguments;
    if (FAILED(NewKeyValueCollection(arguments.Receive())) || FAILED(SetCollectionU64(arguments.Get(), 0, value)) ||
        FAILED(SetCollectionU32(arguments.Get(), 4, kPageArgument)))
      return false;
    hr = backup.LaunchUi(kBackupPage, arguments.Get());
    LOG_IF_FAILED_MSG(hr, L"the backup's page %u did not open", kBackupPage);
    return SUCCEEDED(hr);
  }
  CATCH_RETURN(false)
}
