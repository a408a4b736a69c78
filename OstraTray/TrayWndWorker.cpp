// The tray window's worker and the component events it brings: the worker fetches and subscribes the suite's
// components, and their change events reach the window, which keeps the icon in step. The worker's other start-up
// work (the service wait, readiness, policy, alerts, hotkeys, the inbox) is not built yet: having its wrappers, the
// worker waits for its end.
#include "TrayWnd.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x7d3b95e2, 0x46a1, 0x4c8f, 0xa0, 0x7e, 0x5b, 0x19, 0xd4, 0x62, 0x0f, 0xc3)

namespace {

struct Subscription {
  _VELGUID component;
  int32_t number;  // not used by the subscription
};

// A component listed twice is subscribed twice; the later row's wrapper replaces the earlier one in the map,
// which ends the earlier subscription.
constexpr Subscription kSubscriptions[] = {
    {GUID_MainComponent, -1},
    {GUID_UpdaterComponent, 0},
    {GUID_BackupComponent, 0},
    {GUID_SilentMode, 1},
    {GUID_ProductState, -1},
    {GUID_ProductState, 199},
    {GUID_Vigilor, 0},
    {GUID_Firewall, 0},
    {{0xA56E85B7, 0x93E4, 0x4A9C, {0x86, 0x8C, 0xD3, 0xF0, 0x86, 0x7B, 0x68, 0x6C}}, 0},
    {{0x37483C6B, 0x9F17, 0x422A, {0xBA, 0x03, 0x2E, 0x5D, 0x96, 0xE9, 0x73, 0xC5}}, 0},
    {GUID_MainComponent, 31},
    {GUID_MainComponent, 38},
    {GUID_FexMode, 0},
    {GUID_FexItem, 0},
    {GUID_MessageInbox, 0},
    {GUID_InboxMode, 0},
};

constexpr uint32_t kSilentModeKey = 0;  // Silent Mode, runtime bool
constexpr uint32_t kShowIconKey = 11;   // main component, configuration bool
constexpr uint32_t kInboxModeKey = 0;   // inbox mode, configuration u32
constexpr uint32_t kAttentionProductKey = 21;

bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }

bool EventBool(qx::IKeyValueCollection* event, uint32_t key) {
  bool value = false;
  return SUCCEEDED(GetCollectionBool(event, key, &value)) && value;
}

}  // namespace

DWORD CTrayWnd::WorkerRun() {
  LOG_IF_FAILED_MSG(SubscribeComponents(), L"the tray's worker has no components");
  WaitForExitRequest(INFINITE);
  return 0;
}

HRESULT CTrayWnd::SubscribeComponents() {
  HWND window = nullptr;
  {
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    if (!m_features.empty()) {
      TRACE_INFO(L"the tray's worker has its %zu components already", m_features.size());
      return S_OK;
    }
    RETURN_IF_FAILED_MSG(m_featureManager.IsAvailable(), L"no feature service for the tray's worker");
    for (const Subscription& row : kSubscriptions) {
      if (IsExitRequested()) return E_ABORT;
      CFeatureWrapper wrapper;
      HRESULT hr = m_featureManager.GetFeature(row.component, wrapper);
      if (FAILED(hr)) {
        TRACE_ERROR(L"component %ls not fetched (0x%08lX)", GuidText(row.component).c_str(),
                    static_cast<unsigned long>(hr));
        continue;
      }
      hr = wrapper.Subscribe([this](const _VELGUID& id, const qx::IKeyValueCollection* first,
                                    const qx::IKeyValueCollection* second) {
        return OnFeatureCallback(id, first, second);
      });
      if (FAILED(hr))
        TRACE_ERROR(L"no subscription to %ls (0x%08lX)", wrapper.GetName().c_str(), static_cast<unsigned long>(hr));
      const _VELGUID id = wrapper.GetId();
      m_features[id] = std::move(wrapper);
    }
    m_featuresReady = true;
    if (m_windowCreated) window = m_hWnd;
  }
  TRACE_INFO(L"the tray's worker subscribed its components");
  // The main-UI side waits for this before it serves its channel.
  if (!m_startupReadyEvent.Set()) TRACE_ERROR(L"the startup event was not set (%lu)", GetLastError());
  // The window does the rest on its own thread; one that does not exist yet reads afresh as it is created.
  if (window) ::PostMessageW(window, WM_TRAY_WORKER_READY, 0, 0);
  return S_OK;
}

HRESULT CTrayWnd::OnFeatureCallback(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                    const qx::IKeyValueCollection* second) {
  try {
    // Handlers receive the collections read-only; the package holds references of its own to them.
    CVelPtr<qx::IKeyValueCollection> x(const_cast<qx::IKeyValueCollection*>(first));
    CVelPtr<qx::IKeyValueCollection> y(const_cast<qx::IKeyValueCollection*>(second));
    return PostComponentEvent(WM_TRAY_FEATURE_EVENT, eventId, x.Get(), y.Get());
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

LRESULT CTrayWnd::OnWorkerReady(UINT, WPARAM, LPARAM, BOOL&) {
  TRACE_INFO(L"the tray's worker has its components");
  RefreshMainStatus(nullptr, true);
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
  return 0;
}

LRESULT CTrayWnd::OnComponentEvent(LPARAM lParam) {
  std::unique_ptr<CCallbackPackage> package = TakePackage(WM_TRAY_FEATURE_EVENT, lParam);
  if (!package) return 1;
  if (m_stopping) {
    TRACE_INFO(L"component event after the stop dropped");
    return 1;
  }
  CVelPtr<qx::IKeyValueCollection> event;
  if (package->first &&
      VelFailed(package->first->QueryInterface(qx::IID_IKeyValueCollection, event.ReceiveVoid())))
    event.Reset();
  const _VELGUID& id = package->id;
  TRACE_INFO(L"event of %ls: configuration %d, runtime data %d, other %d", GuidText(id).c_str(),
             EventBool(event.Get(), QX_FEATURE_EVENT_CONFIG_CHANGED),
             EventBool(event.Get(), QX_FEATURE_EVENT_RUNTIME_CHANGED), EventBool(event.Get(), 6));
  if (IsSameVelGuid(id, GUID_SilentMode)) {
    OnSilentModeEvent(event.Get());
  } else if (IsSameVelGuid(id, GUID_MainComponent)) {
    RefreshMainStatus(event.Get(), false);
    OnTrayIconSettingChanged(event.Get());
  } else if (IsSameVelGuid(id, GUID_ProductState)) {
    if (IsFeaturePropertyChanged(false, event.Get(), kAttentionProductKey)) RefreshAttentionFlag();
  } else if (IsSameVelGuid(id, GUID_InboxMode)) {
    OnInboxModeChanged(event.Get());
  }
  return 0;
}

void CTrayWnd::OnSilentModeEvent(qx::IKeyValueCollection* event) {
  CFeatureWrapper& silentMode = GetFeature(GUID_SilentMode);
  if (!IsUsable(silentMode)) {
    TRACE_ERROR(L"Silent Mode is not there for its event");
    return;
  }
  if (!IsFeaturePropertyChanged(false, event, kSilentModeKey)) {
    TRACE_INFO(L"Silent Mode's event leaves it as it was");
    return;
  }
  bool on = false;
  LOG_IF_FAILED_MSG(ReadFeatureRuntimeBool(silentMode, kSilentModeKey, &on), L"Silent Mode is not read");
  TRACE_INFO(L"Silent Mode changed to %d", on ? 1 : 0);
  ::PostMessageW(m_hWnd, WM_UPDATE_TRAY_ICON, 0, static_cast<LPARAM>(m_healthState));
}

void CTrayWnd::OnTrayIconSettingChanged(qx::IKeyValueCollection* event) {
  if (!IsFeaturePropertyChanged(true, event, kShowIconKey)) {
    TRACE_VERBOSE(L"the icon's setting is as it was");
    return;
  }
  CFeatureWrapper& main = GetFeature(GUID_MainComponent);
  if (!IsUsable(main)) return;
  bool show = false;
  LOG_IF_FAILED_MSG(ReadFeatureConfigBool(main, kShowIconKey, &show), L"the icon's setting is not read");
  TRACE_INFO(L"the icon's setting changed to %d", show ? 1 : 0);
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
}

void CTrayWnd::OnInboxModeChanged(qx::IKeyValueCollection* event) {
  if (!IsFeaturePropertyChanged(true, event, kInboxModeKey)) return;
  CFeatureWrapper& inboxMode = GetFeature(GUID_InboxMode);
  if (!IsUsable(inboxMode)) return;
  uint32_t mode = 0;
  LOG_IF_FAILED_MSG(ReadFeatureConfigU32(inboxMode, kInboxModeKey, &mode), L"the inbox mode is not read");
  TRACE_INFO(L"the inbox mode changed to %u", mode);
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
}
