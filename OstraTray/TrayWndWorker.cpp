// The tray window's worker: it waits for the suite's feature and policy services (asking the force-load service to
// load the suite when they do not come), subscribes the window to its components, tells the window and the session
// that the tray is ready, and starts what depends on the components: the policy subscription, the backup alerts,
// the community-watch setting, the hotkey watcher and the inbox. User actions on the tray thread wait for it here.
#include "TrayWnd.h"

#include "BackupNotify.h"
#include "Input.h"
#include "LowOLBUNotify.h"

#include <BREL_KVFForceLoad.h>
#include <CVVersion.h>
#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_SettingsHelper.h>

#include <utility>

OSTRA_TRACE_FILE(0x7d3b95e2, 0x46a1, 0x4c8f, 0xa0, 0x7e, 0x5b, 0x19, 0xd4, 0x62, 0x0f, 0xc3)

namespace {

struct Subscription {
  _VELGUID component;
  int32_t number;  // not used by the subscription
};

// A component listed twice is subscribed twice; the later row's wrapper replaces the earlier one in the map,
// which ends the earlier subscription.
constexpr Subscription kSubscriptions[] = {
    {GUID_MainComponent, -1},     {GUID_UpdaterComponent, 0}, {GUID_BackupComponent, 0},
    {GUID_SilentMode, 1},         {GUID_ProductState, -1},    {GUID_ProductState, 199},
    {GUID_Vigilor, 0},            {GUID_Firewall, 0},         {GUID_MenuPageComponent, 0},
    {GUID_StateTextComponent, 0}, {GUID_MainComponent, 31},   {GUID_MainComponent, 38},
    {GUID_FexMode, 0},            {GUID_FexItem, 0},          {GUID_MessageInbox, 0},
    {GUID_InboxMode, 0},
};

constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
constexpr HRESULT kServiceNotActive = HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr uint32_t kReportStartFailed = 0xBC005555;
constexpr uint32_t kReportNotReady = 0xBC006666;
constexpr uint32_t kReportReadyFailed = 0xBC009999;
// Main component, configuration u32: the search and peek hotkeys' switches and words.
constexpr uint32_t kSearchHotkeyOn = 39;
constexpr uint32_t kPeekHotkeyOn = 40;
constexpr uint32_t kSearchHotkeyWord = 31;
constexpr uint32_t kPeekHotkeyWord = 38;
constexpr uint32_t kBackupCheckKey = 6;  // of a backup event: whether the alerts look again
constexpr uint32_t kLowSpaceStatusKey = 2;
constexpr uint32_t kCommunityWatchKey = 10;  // main component, configuration bool
constexpr uint32_t kConsentVersionKey = 61;  // main component, configuration u32

bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }

// Product types whose installations go on without the backup alerts.
bool ToleratesStartFailure(uint32_t productType) { return productType == 3 || productType == 5 || productType == 8; }

// Values of a component put into a policy opened for change.
HRESULT SetPolicyValues(CPolicyWrapper& policy, const _VELGUID& component, qx::IKeyValueCollection* values) {
  CVelPtr<IPolicyItem> item;
  RETURN_IF_FAILED_MSG(policy.GetFeatureItem(component, item.Receive()), L"no policy item of %ls",
                       GuidText(component).c_str());
  RETURN_HR_IF_NULL(E_POINTER, item.Get());
  return item->SetValues(values);
}

HRESULT SetPolicyBool(CPolicyWrapper& policy, const _VELGUID& component, uint32_t key, bool value) {
  CVelPtr<qx::IKeyValueCollection> values;
  RETURN_IF_FAILED(NewKeyValueCollection(values.Receive()));
  RETURN_IF_FAILED(SetCollectionBool(values.Get(), key, value));
  return SetPolicyValues(policy, component, values.Get());
}

HRESULT SetPolicyU32(CPolicyWrapper& policy, const _VELGUID& component, uint32_t key, uint32_t value) {
  CVelPtr<qx::IKeyValueCollection> values;
  RETURN_IF_FAILED(NewKeyValueCollection(values.Receive()));
  RETURN_IF_FAILED(SetCollectionU32(values.Get(), key, value));
  return SetPolicyValues(policy, component, values.Get());
}

}  // namespace

CTrayWnd::WorkerSchedule CTrayWnd::s_workerSchedule;

DWORD CTrayWnd::WorkerRun() {
  HRESULT hr = InitializeWorker();
  if (SUCCEEDED(hr)) {
    TRACE_VERBOSE(L"the tray's worker started (0x%08lX)", static_cast<unsigned long>(hr));
  } else if (hr == E_ABORT || hr == kTimeout) {
    TRACE_WARNING(L"the tray's worker did not start (0x%08lX)", static_cast<unsigned long>(hr));
  } else {
    TRACE_ERROR(L"the tray's worker failed to start (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR_VALUES(nullptr, kReportStartFailed, hr, {2, 0, 1, 1});
  }
  // A stopping tray needs neither: the window that would use them is going.
  if (IsExitRequested()) return 0;
  StartHotkeyWatcher();
  if (HRESULT inbox = SubscribeInbox(); FAILED(inbox))
    TRACE_WARNING(L"no inbox subscription (0x%08lX)", static_cast<unsigned long>(inbox));
  return 0;
}

HRESULT CTrayWnd::InitializeWorker() {
  const WorkerSchedule schedule = s_workerSchedule;
  HRESULT hr = WaitForService(schedule.serviceWait, schedule.servicePoll, true);
  if (FAILED(hr)) {
    if (QueryForceLoad()) {
      if (IsExitRequested()) {
        TRACE_INFO(L"the tray stops before it asks for force-load");
        return E_ABORT;
      }
      TRACE_INFO(L"the services are not up (0x%08lX): force-load, then up to %lu ms", static_cast<unsigned long>(hr),
                 schedule.forceLoadWait);
      hr = RequestForceLoad();
      if (SUCCEEDED(hr)) hr = WaitForService(schedule.forceLoadWait, schedule.forceLoadPoll, false);
    }
    if (FAILED(hr)) {
      TRACE_ERROR(L"the tray's worker has no services (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
  }

  bool checkAlerts = false;
  {
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    if (!m_features.empty()) {
      TRACE_INFO(L"the tray's worker has its %zu components already", m_features.size());
      return S_OK;
    }
    if (FAILED(hr = m_featureManager.IsAvailable())) {
      TRACE_ERROR(L"no feature service for the tray's worker (0x%08lX)", static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR_VALUES(nullptr, 0, hr, {1, 0, 1, 1});
      return hr;
    }
    if (FAILED(hr = m_policyManager.Initialize())) {
      TRACE_ERROR(L"no policy service for the tray's worker (0x%08lX)", static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR_VALUES(nullptr, 0, hr, {1, 0, 1, 1});
      return hr;
    }
    for (const Subscription& row : kSubscriptions) {
      CFeatureWrapper wrapper;
      HRESULT row_hr = m_featureManager.GetFeature(row.component, wrapper);
      if (FAILED(row_hr)) {
        TRACE_ERROR(L"component %ls (%ls) not fetched (0x%08lX)", GuidText(row.component).c_str(),
                    wrapper.GetName().c_str(), static_cast<unsigned long>(row_hr));
        continue;
      }
      row_hr = wrapper.Subscribe([this](const _VELGUID& id, const qx::IKeyValueCollection* first,
                                        const qx::IKeyValueCollection* second) {
        return OnFeatureCallback(id, first, second);
      });
      if (FAILED(row_hr))
        TRACE_ERROR(L"no subscription to %ls (0x%08lX)", wrapper.GetName().c_str(), static_cast<unsigned long>(row_hr));
      if (IsSameVelGuid(row.component, GUID_BackupComponent) && wrapper.IsValid()) {
        const uint32_t state = wrapper.GetState();
        if (state != kFeatureStateUnavailable) m_backupPresent = state != 2;
      }
      const _VELGUID id = wrapper.GetId();
      m_features[id] = std::move(wrapper);
    }
    m_readySignal.Set(true);
    if (m_startupReadyEvent.IsValid() && !m_startupReadyEvent.Set())
      TRACE_ERROR(L"the session's ready event not set (%lu)", GetLastError());
    TRACE_INFO(L"the tray's worker is ready with %zu components", m_features.size());
    // The product state, the status, the jump list and the icon are the window's: it reads them on its own thread,
    // and a window that does not exist yet reads them as it is created.
    {
      qx::CScopedLock windowLock(m_windowLock, INFINITE, 0);
      m_featuresReady = true;
      if (m_windowCreated) ::PostMessageW(m_hWnd, WM_TRAY_WORKER_READY, 0, 0);
    }
    if (IsExitRequested()) return S_OK;

    hr = m_policyManager.Subscribe([this](const _VELGUID& id, uint32_t code, IVelUnknown* notification) {
      return OnPolicyCallback(id, code, notification);
    });
    if (FAILED(hr)) TRACE_ERROR(L"no policy subscription (0x%08lX)", static_cast<unsigned long>(hr));

    if (IsUsable(GetFeature(GUID_BackupComponent))) {
      CVelPtr<CLowOLBUNotify> lowSpace;
      CVelPtr<CBackupNotifyThread> backup;
      if (!CreateLowSpaceAlert(lowSpace, GetHost()) || !CreateBackupAlert(backup, GetHost())) {
        TRACE_ERROR(L"no backup alerts");
        return E_OUTOFMEMORY;
      }
      hr = m_featureManager.GetFeature(GUID_BackupComponent, lowSpace->Backup());
      if (FAILED(hr)) {
        TRACE_ERROR(L"no backup component for the low-space alert (0x%08lX)", static_cast<unsigned long>(hr));
        lowSpace.Reset();
      }
      if (HRESULT init = backup->Init(m_featureManager); FAILED(init)) {
        TRACE_ERROR(L"the backup alert did not initialise (0x%08lX)", static_cast<unsigned long>(init));
        hr = init;
        backup.Reset();
      }
      // Published once initialised: the tray thread reads them for the backup's events.
      m_lowSpaceAlert = std::move(lowSpace);
      m_backupAlert = std::move(backup);
      checkAlerts = true;
    }
    (void)RefreshCommunityWatch();
    if (FAILED(hr) && ToleratesStartFailure(CVVersion::ProductType.load())) hr = S_OK;
    m_workerReady = true;
    TRACE_INFO(L"the tray's worker finished its start (0x%08lX)", static_cast<unsigned long>(hr));
  }
  // The alerts are called outside the lock.
  if (checkAlerts) {
    CheckBackupAlert(nullptr);
    CheckLowBackupSpace(nullptr);
  }
  return hr;
}

HRESULT CTrayWnd::WaitForService(DWORD timeout, DWORD poll, bool abortable) {
  TRACE_INFO(L"waiting up to %lu ms for the services, every %lu ms", timeout, poll);
  HANDLE stops[2];
  DWORD count = 0;
  // Only the first wait may be cut short: a later cut would leave the tray without components for the session.
  if (abortable && m_abortServiceWait.IsValid()) stops[count++] = m_abortServiceWait.GetHandle();
  if (HANDLE exit = GetExitRequestHandle()) stops[count++] = exit;
  HRESULT hr = WaitUntil(timeout, stops, count, poll, [this](bool& retry) { return IsServiceReady(retry); });
  TRACE_INFO(L"the services' wait ended (0x%08lX)", static_cast<unsigned long>(hr));
  return hr;
}

HRESULT CTrayWnd::IsServiceReady(bool& retry) {
  retry = true;
  {
    CFeatureManager manager;
    CFeatureWrapper probe;
    if (HRESULT hr = manager.GetFeature(GUID_ServiceProbe, probe); FAILED(hr)) {
      TRACE_INFO(L"the feature service is not up (0x%08lX)", static_cast<unsigned long>(hr));
      return kServiceNotActive;
    }
  }
  if (!IsPolicyServiceReady()) return kServiceNotActive;
  retry = false;
  return S_OK;
}

HRESULT CTrayWnd::WaitReady() {
  qx::CTimeout timer;
  if (m_abortServiceWait.IsValid()) m_abortServiceWait.Set();
  HANDLE handles[3];
  DWORD count = 0;
  HANDLE exit = GetExitRequestHandle();
  if (exit) handles[count++] = exit;
  const DWORD readyIndex = count;
  handles[count++] = m_readySignal.GetHandle();
  // A worker that has ended without readiness will never be ready: the wait ends with it.
  const DWORD threadIndex = count;
  if (HANDLE thread = GetThreadHandle()) handles[count++] = thread;
  HRESULT hr = S_OK;
  const DWORD r = qx::CPumpingWait::Wait(count, handles, s_workerSchedule.readyWait);
  if (r == WAIT_TIMEOUT) {
    hr = kTimeout;
  } else if (r == WAIT_FAILED) {
    hr = GetLastError() == ERROR_CANCELLED ? E_ABORT : HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
  } else if (exit && r == WAIT_OBJECT_0) {
    hr = E_ABORT;
  } else if (r == WAIT_OBJECT_0 + readyIndex || m_readySignal.IsSignalled()) {
    hr = S_OK;
  } else if (count > threadIndex && r == WAIT_OBJECT_0 + threadIndex) {
    hr = kServiceNotActive;
  } else {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    TRACE_ERROR(L"the tray's worker is not ready after %llu ms (0x%08lX)", timer.Elapsed(),
                static_cast<unsigned long>(hr));
    return hr;
  }
  TRACE_INFO(L"the tray's worker was ready after %llu ms", timer.Elapsed());
  return S_OK;
}

bool CTrayWnd::IsReady() {
  HRESULT hr = WaitReady();
  if (SUCCEEDED(hr)) return true;
  TRACE_ERROR(L"a user action found the tray not ready (0x%08lX)", static_cast<unsigned long>(hr));
  if (hr != E_ABORT) OSTRA_REPORT_ERROR_VALUES(nullptr, kReportNotReady, hr, {1, 0, 1, 1});
  return false;
}

HRESULT CTrayWnd::EnsureReady() {
  if (m_readySignal.GetValue()) return S_OK;
  LOG_IF_FAILED_MSG(RequestForceLoad(), L"no force-load for the tray's readiness");
  HRESULT hr = WaitReady();
  if (FAILED(hr)) {
    TRACE_ERROR(L"the tray did not become ready (0x%08lX)", static_cast<unsigned long>(hr));
    if (hr != E_ABORT) OSTRA_REPORT_ERROR_VALUES(nullptr, kReportReadyFailed, hr, {1, 0, 1, 1});
    return hr;
  }
  if (IsExitRequested()) {
    TRACE_INFO(L"the tray stops while it becomes ready");
    return E_ABORT;
  }
  if (m_readySignal.GetValue()) return S_OK;
  const DWORD error = GetLastError();
  OSTRA_REPORT_ERROR(nullptr, 0, S_OK);
  SetLastError(error);
  return S_OK;
}

HRESULT CTrayWnd::SubscribeInbox() {
  CFeatureWrapper& inbox = GetFeature(GUID_MessageInbox);
  RETURN_HR_IF_MSG(kNotFound, !IsUsable(inbox), L"no inbox to subscribe to");
  CVelPtr<qx::IKeyValueCollection> request;
  CVelPtr<qx::IValueList> folders;
  RETURN_IF_FAILED_MSG(NewKeyValueCollection(request.Receive()), L"no inbox request");
  RETURN_IF_FAILED_MSG(NewObjectList(folders.Receive()), L"no inbox folder list");
  for (const wchar_t* name : {L"INBOX", L"INBOX_ALERT"}) {
    CVelPtr<qx::ITextItem> item;
    RETURN_IF_FAILED_MSG(NewStringItem(item.Receive(), name), L"no inbox folder %ls", name);
    RETURN_HR_IF_MSG(E_FAIL, !folders->AppendObject(item.Get()), L"inbox folder %ls not listed", name);
  }
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !request->SetObjectValue(0, folders.Get()), L"no folders in the inbox request");
  RETURN_IF_FAILED_MSG(inbox.SendEventWithCallback(request.Get(),
                                                   [this](const _VELGUID& id, const qx::IKeyValueCollection* first,
                                                          const qx::IKeyValueCollection* second) {
                                                     return OnInboxCallback(id, first, second);
                                                   }),
                       L"the inbox request was not sent");
  return S_OK;
}

namespace {

// What the holder held goes; a failed Init leaves it empty.
template <class T>
bool CreateInto(CVelPtr<T>& holder, IComponentHost* host, const wchar_t* what) {
  holder.Reset();
  VELRESULT code = ostra::CreateInternalObject(holder.Receive(), nullptr, host);
  if (VelFailed(code)) TRACE_ERROR(L"no %ls (0x%08X)", what, code);
  return static_cast<bool>(holder);
}

}  // namespace

bool CTrayWnd::CreateHotkeyWatcher(CVelPtr<CInput>& holder, IComponentHost* host) {
  return CreateInto(holder, host, L"hotkey watcher");
}

bool CTrayWnd::CreateLowSpaceAlert(CVelPtr<CLowOLBUNotify>& holder, IComponentHost* host) {
  return CreateInto(holder, host, L"low-space alert");
}

bool CTrayWnd::CreateBackupAlert(CVelPtr<CBackupNotifyThread>& holder, IComponentHost* host) {
  return CreateInto(holder, host, L"backup alert");
}

void CTrayWnd::StartHotkeyWatcher() {
  uint32_t search = 0, peek = 0;
  if (HRESULT hr = GetFeatureConfigU32(GUID_MainComponent, kSearchHotkeyOn, &search); FAILED(hr)) {
    TRACE_WARNING(L"the search hotkey's switch is not read (0x%08lX)", static_cast<unsigned long>(hr));
    search = 0;
  } else if (HRESULT peekRead = GetFeatureConfigU32(GUID_MainComponent, kPeekHotkeyOn, &peek); FAILED(peekRead)) {
    TRACE_WARNING(L"the peek hotkey's switch is not read (0x%08lX)", static_cast<unsigned long>(peekRead));
    peek = 0;
  }
  if (search == 0 && peek == 0) {
    PublishHotkeyWatcher(CVelPtr<CInput>());
    return;
  }
  CVelPtr<CInput> watcher = GetHotkeyWatcher();
  if (!watcher) {
    CVelPtr<CInput> created;
    if (CreateHotkeyWatcher(created, GetHost())) {
      LOG_IF_FAILED_MSG(created->Start(GetModuleHandleW(nullptr), m_hWnd), L"the hotkey watcher did not start");
      // The worker and the tray thread may both get here: the first one published is kept.
      {
        qx::CScopedLock lock(m_featureLock, INFINITE, 0);
        if (!m_hotkeyWatcher) m_hotkeyWatcher = created;
        watcher = m_hotkeyWatcher;
      }
    }
  }
  if (!watcher) return;
  if (search == 0) watcher->ApplySearchHotkeyConfig(0);
  if (peek == 0) watcher->ApplyPeekHotkeyConfig(0);
}

void CTrayWnd::ApplySearchHotkey() {
  uint32_t on = 0, word = 0;
  if (FAILED(GetFeatureConfigU32(GUID_MainComponent, kSearchHotkeyOn, &on))) {
    TRACE_WARNING(L"the search hotkey's switch is not read");
    on = 0;
  }
  if (on != 0 && FAILED(GetFeatureConfigU32(GUID_MainComponent, kSearchHotkeyWord, &word))) {
    TRACE_WARNING(L"the search hotkey's word is not read");
    word = 0;
  }
  if (CVelPtr<CInput> watcher = GetHotkeyWatcher()) watcher->ApplySearchHotkeyConfig(word);
}

void CTrayWnd::ApplyPeekHotkey() {
  uint32_t on = 0, word = 0;
  if (FAILED(GetFeatureConfigU32(GUID_MainComponent, kPeekHotkeyOn, &on))) {
    TRACE_WARNING(L"the peek hotkey's switch is not read");
    on = 0;
  }
  if (on != 0 && FAILED(GetFeatureConfigU32(GUID_MainComponent, kPeekHotkeyWord, &word))) {
    TRACE_WARNING(L"the peek hotkey's word is not read");
    word = 0;
  }
  if (CVelPtr<CInput> watcher = GetHotkeyWatcher()) watcher->ApplyPeekHotkeyConfig(word);
}

namespace {

// A backup event asks the alerts to look again unless it says otherwise; no event always does.
bool BackupAlertsLook(qx::IKeyValueCollection* event) {
  bool look = true;
  if (!event || FAILED(GetCollectionBool(event, kBackupCheckKey, &look))) look = true;
  return look;
}

}  // namespace

void CTrayWnd::CheckBackupAlert(qx::IKeyValueCollection* event) {
  if (!BackupAlertsLook(event)) return;
  uint32_t status = 2;
  if (FAILED(GetFeature(GUID_BackupComponent).GetStatus(&status))) status = 2;
  TRACE_INFO(L"backup status %u", status);
  if (CVelPtr<CBackupNotifyThread> alert = GetBackupAlert())
    LOG_IF_FAILED_MSG(alert->Start(), L"the backup alert did not start");
}

void CTrayWnd::CheckLowBackupSpace(qx::IKeyValueCollection* event) {
  if (!BackupAlertsLook(event)) return;
  CFeatureWrapper& backup = GetFeature(GUID_BackupComponent);
  if (!IsUsable(backup)) {
    TRACE_INFO(L"no backup component for the space check");
    return;
  }
  uint32_t space = 3;
  if (FAILED(backup.GetStatusValue(kLowSpaceStatusKey, &space))) space = 3;
  TRACE_INFO(L"online-backup space status %u", space);
  if (CVelPtr<CLowOLBUNotify> alert = GetLowSpaceAlert())
    LOG_IF_FAILED_MSG(alert->Start(), L"the low-space alert did not start");
}

HRESULT CTrayWnd::RefreshCommunityWatch() {
  constexpr wchar_t kPath[] = L"Dynamic\\Corvenna\\InstallOptions";
  CSettingsHelper settings;
  RETURN_IF_FAILED_MSG(settings.Open(kPath, false), L"no %ls", kPath);
  bool refresh = false;
  RETURN_IF_FAILED_MSG(settings.GetBool(L"RefreshRPV", &refresh), L"no \"RefreshRPV\" under %ls", kPath);
  if (!refresh) {
    TRACE_INFO(L"no community-watch refresh asked for");
    LOG_IF_FAILED_MSG(settings.DeleteRefreshRPV(), L"\"RefreshRPV\" not deleted");
    return S_OK;
  }
  CPolicyWrapper policy;
  RETURN_IF_FAILED_MSG(m_policyManager.OpenPolicyForChange(policy), L"no policy for the community-watch refresh");
  bool enabled = false;
  uint32_t version = 0;
  const HRESULT readEnabled = settings.GetBool(L"RPVSubmissionsEnabled", &enabled);
  const HRESULT readVersion = settings.GetDword(L"RPVConsentVersion", &version);
  RETURN_HR_IF_MSG(readEnabled, FAILED(readEnabled) && FAILED(readVersion), L"no community-watch values to refresh");
  // Half a refresh is none: "RefreshRPV" stays until every value read is in the applied policy.
  if (SUCCEEDED(readEnabled))
    RETURN_IF_FAILED_MSG(SetPolicyBool(policy, GUID_MainComponent, kCommunityWatchKey, enabled),
                         L"community watch not set in the policy");
  if (SUCCEEDED(readVersion))
    RETURN_IF_FAILED_MSG(SetPolicyU32(policy, GUID_MainComponent, kConsentVersionKey, version),
                         L"consent version not set in the policy");
  RETURN_IF_FAILED_MSG(m_policyManager.ApplyPolicy(policy, &VELGUID_NULL), L"the community-watch policy not applied");
  LOG_IF_FAILED_MSG(settings.DeleteRefreshRPV(), L"\"RefreshRPV\" not deleted");
  return S_OK;
}
