// Component, policy and inbox events of the tray window. The services call the three callbacks on their own
// threads; each only posts what it got (the inbox callback also keeps the counts), and the window dispatches on its
// own thread: the icon, the jump list, the alert suppression, the hotkeys, the backup alerts and the main window's
// requests follow the components; a policy change replaces the policy the window holds.
#include "TrayWnd.h"

#include "Input.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

// A service's event reaches the window as a package named by the posted message's lParam; the
// handler takes it back with TakePackage, drops it once m_stopping is set, and otherwise acts by
// the component's id. An event mostly says that something moved: the branches then read the value
// anew from the component. State shared between threads sits behind locks: the inbox counts behind
// m_inboxLock, the held policy behind m_policyLock. One refresh that fails is logged and the next
// ones still run.
OSTRA_TRACE_FILE(0x6dddee55, 0x292d, 0x40e1, 0x95, 0x28, 0x70, 0x17, 0xa3, 0xc5, 0x2b, 0x59)

namespace {

// Stands for each way a notification can lack its policy: no list, no object at the index, or an
// object that is not a policy.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr uint32_t kSilentModeKey = 0;       // Silent Mode, runtime bool
constexpr uint32_t kShowIconKey = 11;        // main component, configuration bool
constexpr uint32_t kInboxModeKey = 0;        // inbox mode, configuration u32
constexpr uint32_t kInboxUnreadKey = 0;      // inbox, runtime
constexpr uint32_t kFexModeKey = 0;          // FEX mode, configuration
constexpr uint32_t kAttentionProductKey = 21;
constexpr uint32_t kSuppressAlertsKey = 204;  // product state, runtime bool
constexpr uint32_t kAlertCountKey = 39;       // product state, runtime u32
constexpr uint32_t kChangedKey = 6;           // of a change event: a third change flag
constexpr wchar_t kVolatile[] = L"VOLATILE_DATA";
// {760A26C9-3FF4-4870-9C7C-8F5C638F5004}: Silent Mode switched, bool key 0.
constexpr _VELGUID EVENT_SetSilentMode = {0x760A26C9, 0x3FF4, 0x4870, {0x9C, 0x7C, 0x8F, 0x5C, 0x63, 0x8F, 0x50, 0x04}};
// {5ACB8ECA-5B5F-4A4C-AE4C-CFB00B323904}: the FEX item's event.
constexpr _VELGUID EVENT_FexItem = {0x5ACB8ECA, 0x5B5F, 0x4A4C, {0xAE, 0x4C, 0xCF, 0xB0, 0x0B, 0x32, 0x39, 0x04}};

// Validity comes first, so an invalid wrapper is not asked for its state; a valid one can still
// belong to an unavailable component.
bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }

// A flag that cannot be read counts as false, so an event without a given key reads as "this kind
// did not change".
bool EventBool(qx::IKeyValueCollection* event, uint32_t key) {
  bool value = false;
  return SUCCEEDED(GetCollectionBool(event, key, &value)) && value;
}

// Item 0 of a policy notification is the new policy, item 1 the one it replaced.
HRESULT GetPolicyChangeItem(IVelUnknown* notification, uint32_t index, IPolicy** item) {
  *item = nullptr;
  // The item was cleared before this check, so the caller finds null on this path as on the later
  // failing ones.
  RETURN_HR_IF(E_POINTER, !notification);
  CVelPtr<qx::IValueList> items;
  // A success code that comes with a null pointer is treated like a failure, here and in the two
  // lookups below.
  if (VelFailed(notification->QueryInterface(qx::IID_IValueList, items.ReceiveVoid())) || !items) return kNotFound;
  CVelPtr<IVelUnknown> object;
  if (!items->GetItemObject(index, object.Receive()) || !object) return kNotFound;
  if (VelFailed(object->QueryInterface(IID_IPolicy, reinterpret_cast<void**>(item))) || !*item) {
    *item = nullptr;
    return kNotFound;
  }
  return S_OK;
}

}  // namespace

// --- on the services' threads ---------------------------------------------------------------------------------------

HRESULT CTrayWnd::OnFeatureCallback(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                    const qx::IKeyValueCollection* second) {
  try {
    // Handlers receive the collections read-only; the package holds references of its own to them.
    CVelPtr<qx::IKeyValueCollection> x(const_cast<qx::IKeyValueCollection*>(first));
    CVelPtr<qx::IKeyValueCollection> y(const_cast<qx::IKeyValueCollection*>(second));
    return PostComponentEvent(WM_TRAY_FEATURE_EVENT, eventId, x.Get(), y.Get());
  }
  // Packing and posting can allocate; an exception has to end here as a return code instead of
  // unwinding into the service that called.
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CTrayWnd::OnPolicyCallback(const _VELGUID& id, uint32_t code, IVelUnknown* notification) {
  try {
    TRACE_INFO(L"policy event %ls, code %u", GuidText(id).c_str(), code);
    CVelPtr<IVelUnknown> held(notification);
    return PostPolicyPackage(id, code, held.Get());
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CTrayWnd::PostPolicyPackage(const _VELGUID& id, uint32_t code, IVelUnknown* notification) {
  // Nothing new is put in flight once the stop has begun. A package posted just before it is still
  // possible, which is why the handlers look at m_stopping again.
  if (m_stopping) return E_ABORT;
  // The same set as the components' events: the window takes back only what it put in flight.
  return m_packagesInFlight.Post(m_hWnd, WM_TRAY_POLICY_CHANGED, id, notification, nullptr, code);
}

HRESULT CTrayWnd::OnInboxCallback(const _VELGUID&, const qx::IKeyValueCollection*,
                                  const qx::IKeyValueCollection* second) {
  try {
    auto* counts = const_cast<qx::IKeyValueCollection*>(second);
    RETURN_HR_IF_MSG(E_INVALIDARG, !counts, L"an inbox answer without counts");
    // The counts are gathered here first and reach the members only when all three were read: an
    // answer with keys 0 and 1 but no key 2 leaves the earlier counts whole.
    uint32_t values[3] = {};
    for (uint32_t key = 0; key < 3; ++key)
      RETURN_IF_FAILED_MSG(GetCollectionU32(counts, key, &values[key]), L"an inbox answer without count %u", key);
    {
      // The three counts change together under the lock, so a reader that takes it too cannot mix
      // two answers.
      qx::CScopedLock lock(m_inboxLock, INFINITE, 0);
      m_unreadCount = values[0];
      m_inboxCount1 = values[1];
      m_inboxCount2 = values[2];
    }
    TRACE_INFO(L"inbox: %u unread, %u, %u", values[0], values[1], values[2]);
    // Posted after the lock's scope has ended. The message carries no counts; they stay in the
    // members.
    if (!m_stopping) ::PostMessageW(m_hWnd, WM_TRAY_INBOX_CHANGED, 0, 0);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// --- on the tray thread --------------------------------------------------------------------------------------------

LRESULT CTrayWnd::OnWorkerReady(UINT, WPARAM, LPARAM, BOOL&) {
  TRACE_INFO(L"the tray's worker has its components");
  // A missing product state is only logged: the status, jump list and icon are still brought up
  // for the first time.
  LOG_IF_FAILED_MSG(RefreshProductState(), L"the product state is not there");
  // There is no event at this point, hence null and true; the main component's own events pass
  // themselves and false.
  RefreshMainStatus(nullptr, true);
  LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
  ::PostMessageW(m_hWnd, WM_UPDATE_TRAY_ICON, 0, static_cast<LPARAM>(m_healthState));
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
  return 0;
}

LRESULT CTrayWnd::OnComponentEvent(LPARAM lParam) {
  // The package is owned from here on, before the stop is looked at, so a dropped event releases
  // its package on return instead of leaving it in flight.
  std::unique_ptr<CCallbackPackage> package = TakePackage(WM_TRAY_FEATURE_EVENT, lParam);
  // Answers 1 for an event that was not handled, whether unknown or too late, and 0 for one that
  // went through the dispatch below.
  if (!package) return 1;
  if (m_stopping) {
    TRACE_INFO(L"component event after the stop dropped");
    return 1;
  }
  // Stays null when the package has no collection or the object is something else; the dispatch
  // still runs on the id alone.
  CVelPtr<qx::IKeyValueCollection> event;
  if (package->first &&
      VelFailed(package->first->QueryInterface(qx::IID_IKeyValueCollection, event.ReceiveVoid())))
    event.Reset();
  const _VELGUID id = package->id;
  const bool configuration = EventBool(event.Get(), QX_FEATURE_EVENT_CONFIG_CHANGED);
  const bool runtime = EventBool(event.Get(), QX_FEATURE_EVENT_RUNTIME_CHANGED);
  const bool other = EventBool(event.Get(), kChangedKey);
  // With only the runtime flag set, this is true and the main component's branch redoes the jump
  // list, while Silent Mode's branch, which asks for the configuration flag, does not.
  const bool changed = configuration || runtime || other;
  TRACE_INFO(L"event of %ls: configuration %d, runtime data %d, other %d", GuidText(id).c_str(), configuration,
             runtime, other);
  if (IsSameVelGuid(id, GUID_SilentMode)) {
    OnSilentModeEvent(event.Get());
    if (configuration) LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
  } else if (IsSameVelGuid(id, GUID_MainComponent)) {
    RefreshMainStatus(event.Get(), false);
    OnMainUiRequest(event.Get());
    OnTrayIconSettingChanged(event.Get());
    if (changed) LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
    StartHotkeyWatcher();
    // Asked again after the start, because the hotkeys can only be applied to a watcher that
    // exists.
    if (GetHotkeyWatcher()) {
      ApplySearchHotkey();
      ApplyPeekHotkey();
    }
  } else if (IsSameVelGuid(id, GUID_ProductState)) {
    // The first argument picks the kind of property: false for runtime data, true for
    // configuration. The flag is read again only when this one key moved.
    if (IsFeaturePropertyChanged(false, event.Get(), kAttentionProductKey)) RefreshAttentionFlag();
    if (changed) LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
    LOG_IF_FAILED_MSG(RefreshProductState(), L"the product state is not there");
    OnProductStateTextChanged(event.Get());
  } else if (IsSameVelGuid(id, GUID_BackupComponent)) {
    bool present = false;
    {
      qx::CScopedLock lock(m_featureLock, INFINITE, 0);
      // Looked up in the map itself, so a component without an entry simply counts as absent.
      auto it = m_features.find(GUID_BackupComponent);
      present = it != m_features.end() && it->second.IsValid() &&
                it->second.GetState() != kFeatureStateUnavailable;
      // Stored and traced on a transition only: a backup that stays unavailable over five events
      // is reported gone once.
      if (present != m_backupPresent) {
        TRACE_INFO(L"the backup is %ls now", present ? L"present" : L"gone");
        m_backupPresent = present;
      }
    }
    // From here m_featureLock is no longer held, so the jump list and the two checks do not run
    // under it.
    if (changed) LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
    CheckLowBackupSpace(event.Get());
    CheckBackupAlert(event.Get());
  } else if (IsSameVelGuid(id, GUID_FexMode)) {
    // The menu document is loaded again only for a change of the mode itself; other events of this
    // component leave it alone.
    if (IsFeaturePropertyChanged(true, event.Get(), kFexModeKey)) {
      TRACE_INFO(L"the FEX mode changed: the menu document again");
      LoadMenuDocument();
    } else {
      TRACE_INFO(L"the FEX mode's event leaves the menu as it is");
    }
  } else if (IsSameVelGuid(id, GUID_MessageInbox)) {
    OnInboxChanged(event.Get());
  } else if (IsSameVelGuid(id, GUID_InboxMode)) {
    OnInboxModeChanged(event.Get());
  } else {
    TRACE_INFO(L"nothing to do for an event of %ls", GuidText(id).c_str());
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
  // Read for the trace only. The message below carries the health state, so a failed read does not
  // keep the icon from being updated.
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
  // Without a usable main component the icon stays as it is; no default is applied.
  CFeatureWrapper& main = GetFeature(GUID_MainComponent);
  if (!IsUsable(main)) return;
  // Serves the trace: UpdateTrayIcon gets no argument from here, and it runs even when this read
  // fails.
  bool show = false;
  LOG_IF_FAILED_MSG(ReadFeatureConfigBool(main, kShowIconKey, &show), L"the icon's setting is not read");
  TRACE_INFO(L"the icon's setting changed to %d", show ? 1 : 0);
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
}

void CTrayWnd::OnInboxChanged(qx::IKeyValueCollection* event) {
  if (!IsFeaturePropertyChanged(false, event, kInboxUnreadKey)) {
    TRACE_INFO(L"the inbox's event leaves its counts");
    return;
  }
  // An answer goes to its request once: new counts need a new request.
  LOG_IF_FAILED_MSG(SubscribeInbox(), L"the inbox was not asked again");
  // The request above is answered through OnInboxCallback on another thread, so this update may
  // still work with the earlier counts; the callback posts its own message when the new ones are
  // in.
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
  LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
}

void CTrayWnd::OnInboxModeChanged(qx::IKeyValueCollection* event) {
  if (!IsFeaturePropertyChanged(true, event, kInboxModeKey)) return;
  CFeatureWrapper& inboxMode = GetFeature(GUID_InboxMode);
  if (!IsUsable(inboxMode)) return;
  // Again for the trace only; a failed read shows as mode 0 and the icon is updated all the same.
  uint32_t mode = 0;
  LOG_IF_FAILED_MSG(ReadFeatureConfigU32(inboxMode, kInboxModeKey, &mode), L"the inbox mode is not read");
  TRACE_INFO(L"the inbox mode changed to %u", mode);
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
}

HRESULT CTrayWnd::RefreshProductState() {
  // Comes before the state is judged, because a missing product state is itself a reason to hold
  // the alerts back.
  LOG_IF_FAILED_MSG(UpdateAlertSuppression(), L"the alert suppression was not updated");
  CFeatureWrapper& productState = GetFeature(GUID_ProductState);
  const uint32_t state = productState.IsValid() ? productState.GetState() : kFeatureStateUnavailable;
  // State 2 gives E_PENDING as well, although IsUsable accepts it; the callers here log the code
  // and carry on.
  if (state != kFeatureStateUnavailable && state != 2) return S_OK;
  TRACE_ERROR(L"the product state is not there (state %u)", state);
  return E_PENDING;
}

// The Suppression key works as a flag by its mere existence: no value is written to it. The method
// works out whether alerts are to be held and creates or deletes the key only when the store
// disagrees.
HRESULT CTrayWnd::UpdateAlertSuppression() {
  bool suppress = false;
  uint32_t count = 0;
  CFeatureWrapper& productState = GetFeature(GUID_ProductState);
  if (IsUsable(productState)) {
    // A switch that cannot be read means no suppression, and a count that cannot be read means 0.
    // With the switch on and the count unreadable, alerts are therefore held.
    if (FAILED(ReadFeatureRuntimeBool(productState, kSuppressAlertsKey, &suppress))) suppress = false;
    if (FAILED(ReadFeatureRuntimeU32(productState, kAlertCountKey, &count))) count = 0;
  } else {
    // Without the product state nobody tells the alerts to go on: hold them back.
    TRACE_ERROR(L"no product state for the alert suppression");
    // The count is still 0 on this path, which makes the condition for holding true.
    suppress = true;
  }
  CVelPtr<ISettingsManager> store(GetSettingsStore());
  RETURN_HR_IF_MSG(E_FAIL, !store, L"no settings store for the alert suppression");
  const std::wstring path = std::wstring(kVolatile) + L"\\Suppression";
  // Switch on and count 0 holds the alerts; switch on and count 2 lets them go on, as does a
  // switch that is off.
  const bool hold = suppress && count == 0;
  CVelPtr<ISettingsKey> key;
  const VELRESULT lookup = store->GetKey(path.c_str(), key.Receive());
  if (VelSucceeded(lookup)) {
    // Key there and alerts to be held: nothing to write, so repeated events do not touch the
    // store.
    if (hold) return S_OK;
    TRACE_INFO(L"alerts go on again: %ls removed", path.c_str());
    // The reference is given up first, so that this method does not keep the key open while it is
    // deleted by path.
    key.Reset();
    if (VELRESULT code = store->DeleteKey(path.c_str()); VelFailed(code))
      TRACE_ERROR(L"%ls not deleted (0x%08X)", path.c_str(), code);
    const std::wstring delay = std::wstring(kVolatile) + L"\\Delay";
    CVelPtr<ISettingsKey> clock;
    VELRESULT code = store->CreateKey(delay.c_str(), clock.Receive());
    // Marks the moment the alerts resumed, in milliseconds since the system started. The 32-bit
    // count wraps after about 49.7 days, so only an unsigned difference of two values is
    // meaningful.
    if (VelSucceeded(code) && clock) code = clock->SetDword(L"clock", GetTickCount());
    if (VelSucceeded(code) && clock) code = store->SaveKey(clock.Get());
    if (VelFailed(code)) TRACE_ERROR(L"no \"clock\" under %ls (0x%08X)", delay.c_str(), code);
  } else if (lookup == VELRESULT_ITEMNOTFOUND) {
    if (!hold) return S_OK;
    TRACE_INFO(L"alerts are held back: %ls created", path.c_str());
    // An empty key is enough; it is saved right away, and a failure is traced without changing the
    // result.
    VELRESULT code = store->CreateKey(path.c_str(), key.Receive());
    if (VelSucceeded(code) && key) code = store->SaveKey(key.Get());
    if (VelFailed(code)) TRACE_ERROR(L"%ls not created (0x%08X)", path.c_str(), code);
  } else {
    // Any other lookup failure leaves open whether the key exists, so it is neither created nor
    // deleted.
    TRACE_ERROR(L"%ls not looked up (0x%08X)", path.c_str(), lookup);
  }
  // Also reached after a failed write: only a missing store is passed on as an error.
  return S_OK;
}

LRESULT CTrayWnd::OnPolicyChanged(LPARAM lParam) {
  TRACE_INFO(L"policy change");
  std::unique_ptr<CCallbackPackage> package = TakePackage(WM_TRAY_POLICY_CHANGED, lParam);
  if (!package) return 1;
  if (m_stopping) {
    TRACE_INFO(L"policy change after the stop dropped");
    return 1;
  }
  // Borrowed from the package, which lives to the end of the method.
  IVelUnknown* notification = package->first.Get();
  {
    // The replaced policy is optional and looked at in a scope of its own, so its references are
    // gone before the new policy is attached.
    CVelPtr<IPolicy> previous;
    CPolicyWrapper wrapper;
    if (SUCCEEDED(GetPolicyChangeItem(notification, 1, previous.Receive())) &&
        SUCCEEDED(wrapper.Attach(previous.Get()))) {
      uint32_t state = 0;
      if (SUCCEEDED(GetCollectionU32(wrapper.GetProperties(), 1, &state)) && state == 3 &&
          IsSameVelGuid(wrapper.GetId(), GUID_PolicyForChange)) {
        TRACE_INFO(L"the policy the tray changed was applied: open it again next time");
        // Only leaves a mark; the policy is not opened again here.
        m_reopenPolicy.exchange(1);
      }
    } else {
      TRACE_INFO(L"the policy change names no previous policy");
    }
  }
  CVelPtr<IPolicy> current;
  CPolicyWrapper wrapper;
  HRESULT hr = GetPolicyChangeItem(notification, 0, current.Receive());
  if (SUCCEEDED(hr)) hr = wrapper.Attach(current.Get());
  // All three parts must be there before the held policy is replaced, so an incomplete one never
  // displaces a complete one.
  if (SUCCEEDED(hr) && wrapper.GetPolicy() && wrapper.GetProperties() && wrapper.GetStringObject()) {
    // The new policy was fetched and attached outside the lock, which covers just the move.
    qx::CScopedLock lock(m_policyLock, INFINITE, 0);
    m_currentPolicy = std::move(wrapper);
  } else {
    // The code can be 0x00000000 here: the policy was attached but lacked one of the three parts.
    TRACE_WARNING(L"the policy change carries no usable policy (0x%08lX): the one held stays",
                  static_cast<unsigned long>(hr));
  }
  return 0;
}

// Switches Silent Mode by an event to its component, without writing a policy; ApplyPolicyChange
// takes this way when the policy is locked.
HRESULT CTrayWnd::SetSilentMode(bool on) {
  CFeatureWrapper& silentMode = GetFeature(GUID_SilentMode);
  RETURN_HR_IF_MSG(E_FAIL, !IsUsable(silentMode), L"no %ls to switch", GuidText(GUID_SilentMode).c_str());
  CVelPtr<qx::IKeyValueCollection> event;
  RETURN_IF_FAILED_MSG(NewKeyValueCollection(event.Receive()), L"no Silent Mode event");
  RETURN_HR_IF_MSG(E_FAIL, FAILED(SetCollectionBool(event.Get(), 0, on)), L"no switch in the Silent Mode event");
  // The macro logs and hands the code on, so the caller still learns of a failed send.
  return LOG_IF_FAILED_MSG(silentMode.SendEvent(EVENT_SetSilentMode, event.Get()), L"Silent Mode not switched");
}

HRESULT CTrayWnd::SendFexItemEvent() {
  CFeatureWrapper& item = GetFeature(GUID_FexItem);
  RETURN_HR_IF_MSG(E_FAIL, !IsUsable(item), L"no FEX item for its event");
  // The event's id says it all, so no collection goes with it.
  return LOG_IF_FAILED_MSG(item.SendEvent(EVENT_FexItem, nullptr), L"the FEX item's event was not sent");
}
