// The tray menu's commands and the protection toggles: pages of the suite's components, the sibling window, backup,
// search and peek, and the switches of real-time protection, firewall and Silent Mode under the policy and the
// suite password, each change carried out by a snooze helper and then written into the policy.
#include "Input.h"
#include "PopupAlerting.h"
#include "TrayMenu.h"
#include "TraySnoozeHelper.h"
#include "TrayWnd.h"

#include <CVVersion.h>
#include <ModuleLoader.h>
#include <Ostra/GuidText.h>
#include <Ostra/SafeStringLoader.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <Ostra/SuiteMessageBox.h>
#include <cvUserValidation.h>
#include <dorvui/dorvui.h>
#include <failure/Failure.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <shlwapi.h>

#include <cwchar>
#include <string>

// OnMenuCommand turns a command number into a page launch, a signal to the hotkey watcher or a
// toggle. A toggle has two halves: ToggleComponent checks locks and user and ApplyComponentChange
// notes the change in m_pendingChanges and starts a helper; later OnSnoozeResult finds the note by
// the index in the answer and has ApplyPolicyChange write the policy. OpenBackup needs no helper
// and goes to ApplyPolicyChange directly. The note has to exist before the helper starts, or its
// answer would match nothing.
OSTRA_TRACE_FILE(0x6d14b8a3, 0xe07f, 0x4c52, 0x91, 0x3d, 0x28, 0xa6, 0x5f, 0x0c, 0xe4, 0x97)

namespace {

constexpr wchar_t kUsagePath[] = L"Ostra\\Support\\Telemetry\\TrayMenuUI";
constexpr wchar_t kFexUsagePath[] = L"Ostra\\Support\\Telemetry\\FEX_TrayMenuUI";

constexpr uint32_t kSiblingReportId = 0xBC008888;

// A component in this state is treated by ToggleComponent like a locked setting.
constexpr uint32_t kStateChangesRefused = 3;
constexpr uint32_t kBrandingIcon = 5020;
constexpr uint32_t kNotAllowedText = 191;
// Second text of two messages: the refusal and the one about unavailable backup.
constexpr uint32_t kNotAllowedSecondText = 190;
constexpr uint32_t kBackupOffText = 1040;
constexpr uint32_t kBackupOffSecondText = 106;
constexpr uint32_t kBackupUnavailableText = 1042;
constexpr uint32_t kInboxPage = 36;
constexpr uint32_t kStateTextKey = 31;

bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }


// A suite message box owned by the tray window; a text that cannot be loaded stays empty, unless the question
// needs its texts: then nothing is shown and the answer is false.
bool ShowTrayMessage(HWND owner, const std::wstring& caption, uint32_t textId, uint32_t secondId, uint32_t flags,
                     int* answer = nullptr, bool needsTexts = false) {
  std::wstring text, second;
  // Both loads run even if the first fails, so each text is known to be there or not before the
  // decision below.
  const bool hasText = LoadStringSafe(text, textId), hasSecond = LoadStringSafe(second, secondId);
  if (!hasText) text.clear();
  if (!hasSecond) second.clear();
  if (needsTexts && !(hasText && hasSecond)) {
    TRACE_ERROR(L"the texts of message %u are not there", textId);
    return false;
  }
  // Has to precede the use of BrandingModule in the call below.
  CVVersion::EnsureInitialized();
  const int shown = ShowSuiteMessageBox(owner, text.c_str(), caption.c_str(), second.c_str(), flags,
                                        CVVersion::BrandingModule.Get(), kBrandingIcon);
  // A box that could not be shown still returns true, with answer 0; false is kept for missing
  // texts. A caller that asks for IDYES thus takes 0 as a refusal.
  if (shown == 0) TRACE_ERROR(L"message %u was not shown", textId);
  if (answer) *answer = shown;
  return true;
}

}  // namespace

// --- commands ------------------------------------------------------------------------------------------------------

LRESULT CTrayWnd::OnMenuCommand(WORD id) {
  std::wstring text;
  // Only commands with a string resource of their own number are counted; the command itself is
  // carried out either way.
  if (LoadStringSafe(text, id)) {
    wchar_t name[8];
    _snwprintf(name, 8, L"%u", static_cast<unsigned>(id));
    // A WORD has at most five digits, so 65535 fits with its terminator; the last place is set
    // because _snwprintf does not terminate a buffer it fills.
    name[7] = 0;
    m_usage.RecordHit(name);
    // The hits are saved with each command, under the path of the display mode in force at that
    // moment.
    LOG_IF_FAILED_MSG(m_usage.Flush(IsFexDisplayMode() ? kFexUsagePath : kUsagePath), L"use of %u not saved", id);
  }
  switch (id) {
    case 901:
    case 902: {
      qx::CCaughtException caught;
      try {
        CVelPtr<qx::IKeyValueCollection> arguments;
        // Thrown so that a missing collection ends in the same handler as a failed allocation.
        if (FAILED(NewKeyValueCollection(arguments.Receive())) || !arguments) throw std::bad_alloc();
        // Both commands open page 0 and differ in this argument alone: 901 passes 0, 902 passes 1.
        RETURN_IF_FAILED_MSG(SetCollectionU32(arguments.Get(), 3, id == 901 ? 0 : 1), L"no FEX page argument");
        return LaunchComponentUi(GUID_FexMode, 0, arguments.Get());
      }
      OSTRA_CATCH_COMMON(caught)
      TRACE_ERROR(L"the FEX page of command %u was not opened", id);
      return E_OUTOFMEMORY;
    }
    case 903:
      return SendFexItemEvent();
    case 911: {
      // Kept so that the report can follow the launch; the report is made whatever the launch
      // answered.
      LRESULT answer = LaunchComponentUi(GUID_MainComponent, 34, nullptr);
      LOG_IF_FAILED_MSG(ReportUILaunch(2, 0), L"no launch report");
      return answer;
    }
    case 915:
      return LaunchComponentUi(GUID_MainComponent, kInboxPage, nullptr);
    case 921:
    case 922:
      // The pair shares one call: 921 switches on, 922 off. The pairs below work the same way.
      return ToggleComponent(id == 921, GUID_Vigilor, L"Vigilor", 0);
    case 923:
    case 924:
      return ToggleComponent(id == 923, GUID_Firewall, L"Firewall", 0);
    case 925:
      return LaunchComponentUi(GUID_UpdaterComponent, 0, nullptr);
    case 931:
      return OpenBackup();
    case 932:
      return OpenSiblingUi();
    case 941:
      return LaunchComponentUi(GUID_MenuPageComponent, 0, nullptr);
    case 951:
      return LaunchComponentUi(GUID_MainComponent, 2, nullptr);
    case 961:
    case 962:
      // Silent Mode's switch is configuration key 1, where the two above use key 0.
      return ToggleComponent(id == 961, GUID_SilentMode, L"Silent Mode", 1);
    case 971:
      return LaunchComponentUi(GUID_MainComponent, 19, nullptr);
    // Set, not pulsed: a request made while the watcher is busy waits for it.
    case 981:
      // The pointer keeps the watcher for the length of the block. The launch source is set before
      // the event, so that it is in place when the watcher wakes; without a watcher the command
      // does nothing.
      if (CVelPtr<CInput> watcher = GetHotkeyWatcher()) {
        (void)watcher->SetSearchLaunchSource(2);
        if (!SetEvent(watcher->GetShowSearchEvent())) TRACE_ERROR(L"no search asked for (%lu)", GetLastError());
      }
      return S_OK;
    case 982:
      CVVersion::EnsureInitialized();
      // 0x409 is US English: in another interface language the command does nothing. The language
      // is read only after the initialization above.
      if (CVelPtr<CInput> watcher = GetHotkeyWatcher(); watcher && CVVersion::UiLanguage.load() == 0x409) {
        if (!SetEvent(watcher->GetPeekEvent())) TRACE_ERROR(L"no peek asked for (%lu)", GetLastError());
      }
      return S_OK;
    case 991:
      return LaunchComponentUi(GUID_MainComponent, 14, nullptr);
    default:
      TRACE_WARNING(L"menu command %u is not known", id);
      return S_OK;
  }
}

// Each path answers S_FALSE, so the result does not tell a caller whether the page opened; the
// traces do.
LRESULT CTrayWnd::LaunchComponentUi(const _VELGUID& component, uint32_t page, qx::IKeyValueCollection* arguments) {
  if (HRESULT hr = EnsureReady(); FAILED(hr)) {
    TRACE_ERROR(L"not ready to show page %u (0x%08lX)", page, static_cast<unsigned long>(hr));
    return S_FALSE;
  }
  CFeatureWrapper& wrapper = GetFeature(component);
  if (!IsUsable(wrapper)) {
    TRACE_ERROR(L"no component %ls for page %u", GuidText(component).c_str(), page);
    return S_FALSE;
  }
  bool canShow = false;
  if (HRESULT hr = wrapper.CanLaunchUi(page, &canShow); FAILED(hr)) {
    TRACE_ERROR(L"%ls cannot say whether page %u shows (0x%08lX)", GuidText(component).c_str(), page,
                static_cast<unsigned long>(hr));
    // Set again because the failed call may have written to it; a component that cannot answer
    // counts as a refusal.
    canShow = false;
  }
  if (!canShow) {
    TRACE_WARNING(L"page %u of %ls cannot be shown", page, GuidText(component).c_str());
    // The user is told only while m_statusFlag is clear; otherwise the refusal appears in the
    // trace alone.
    if (!m_statusFlag) ShowNotAllowedMessage();
    return S_FALSE;
  }
  // This page gets a collection made here, with value 4 under key 4, in place of the caller's
  // arguments.
  if (page == kInboxPage) {
    CVelPtr<qx::IKeyValueCollection> inbox;
    if (HRESULT hr = NewKeyValueCollection(inbox.Receive()); FAILED(hr)) {
      TRACE_ERROR(L"no arguments for page %u (0x%08lX)", page, static_cast<unsigned long>(hr));
      return S_FALSE;
    }
    if (HRESULT hr = SetCollectionU32(inbox.Get(), 4, 4); FAILED(hr)) {
      TRACE_ERROR(L"no origin for page %u (0x%08lX)", page, static_cast<unsigned long>(hr));
      return S_FALSE;
    }
    (void)wrapper.LaunchUi(page, inbox.Get());
  } else {
    (void)wrapper.LaunchUi(page, arguments);
  }
  return S_FALSE;
}

HRESULT CTrayWnd::OpenSiblingUi() {
  CVelPtr<ISiblingUi> sibling;
  HRESULT hr = CreateInstallFolderObject(L"dorvui.dll", CLSID_SiblingUi, IID_SiblingUi, sibling.ReceiveVoid());
  // A success code without an object is refused too, since Show is called on it next.
  if (FAILED(hr) || !sibling) {
    TRACE_ERROR(L"no sibling window (0x%08lX)", static_cast<unsigned long>(hr));
    return S_OK;
  }
  if (hr = sibling->Show(m_hWnd, true, 0); FAILED(hr)) {
    TRACE_ERROR(L"the sibling window was not shown (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, kSiblingReportId, hr);
  }
  // Failures end in the trace and the report: the caller gets S_OK in each case.
  return S_OK;
}

// Works through two questions: whether backup is switched on (configuration key 0), with an offer
// to do so, and whether it is available (runtime key 1). Page 3 opens after that.
HRESULT CTrayWnd::OpenBackup() {
  CFeatureWrapper& backup = GetFeature(GUID_BackupComponent);
  if (!IsUsable(backup)) {
    TRACE_ERROR(L"no backup component");
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  bool on = false;
  HRESULT hr = ReadFeatureConfigBool(backup, 0, &on);
  if (FAILED(hr)) TRACE_ERROR(L"backup's switch is not read (0x%08lX)", static_cast<unsigned long>(hr));
  // A switch that could not be read raises no question; the availability below decides then.
  if (SUCCEEDED(hr) && !on) {
    int answer = 0;
    // Needs its texts: without them no question is shown, backup stays off and the method goes on
    // to the availability.
    if (ShowTrayMessage(m_hWnd, m_productName, kBackupOffText, kBackupOffSecondText, MB_YESNO | MB_ICONWARNING,
                        &answer, true)) {
      if (answer != IDYES) return S_OK;
      // Copied before the prompt, because ValidateUser clears the remembered action before it uses
      // the one it was given.
      const _VELGUID remembered = GetLastValidatedAction();
      if (!ValidateUser(m_hWnd, remembered)) return S_OK;
      // A failed write does not end the method: what counts for the page is the availability read
      // next.
      LOG_IF_FAILED_MSG(ApplyPolicyChange(backup, 0, true), L"backup was not switched on");
    }
  }
  bool available = false;
  RETURN_IF_FAILED_MSG(ReadFeatureRuntimeBool(backup, 1, &available), L"backup's availability is not read");
  if (!available) {
    ClearLastValidatedAction();
    // Starts as "none", so if the call leaves it untouched the message is shown.
    uint32_t state = USER_VALIDATION_NONE;
    GetUserValidationState(&state);
    // With the password state the message is skipped and the page is launched although backup is
    // not available.
    if (state != USER_VALIDATION_PASSWORD) {
      (void)ShowTrayMessage(m_hWnd, m_productName, kBackupUnavailableText, kNotAllowedSecondText, MB_ICONWARNING,
                            nullptr, true);
      return S_OK;
    }
  }
  return static_cast<HRESULT>(LaunchComponentUi(GUID_BackupComponent, 3, nullptr));
}

LRESULT CTrayWnd::OnComponentLaunchRequest(LPARAM lParam) {
  auto fail = [](HRESULT hr, const wchar_t* what) {
    TRACE_ERROR(L"%ls (0x%08lX)", what, static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(L"8510", 124, hr, {{L"text", L"{2A5B4136-6E50-422d-A914-DB9787F21F10}"}});
  };
  // A manager of its own, not the window's components. It is declared before the wrapper, so the
  // wrapper is destroyed first.
  CFeatureManager manager;
  CFeatureWrapper target;
  if (HRESULT hr = manager.GetFeature(GUID_TrayLaunchTarget, target); FAILED(hr)) {
    fail(hr, L"no launch target");
    return 0;
  }
  // Posted, so the launch does not wait for the installer's window to close.
  if (HWND installer = FindWindowW(L"install_ui_frame", nullptr)) ::PostMessageW(installer, WM_CLOSE, 8502, 0);
  // Values below 4 launch with mode 9, others with 1: 3 gives 9, 4 gives 1.
  const HRESULT hr = LaunchFeatureUiWithMode(target, lParam < 4 ? 9 : 1);
  if (FAILED(hr) && hr != E_PENDING) fail(hr, L"the launch target's page was not opened");
  // A launch that is still pending counts as accepted: it is not reported as an error and answers
  // 1.
  return SUCCEEDED(hr) || hr == E_PENDING ? 1 : 0;
}

// --- protection toggles --------------------------------------------------------------------------------------------

HRESULT CTrayWnd::ToggleComponent(bool enable, const _VELGUID& component, const wchar_t* name, uint32_t key) {
  CPolicyWrapper change, current;
  RETURN_IF_FAILED_MSG(GetPolicies(change, current), L"no policies to switch %ls", name);
  const bool silentMode = IsSameVelGuid(component, GUID_SilentMode);
  // Silent Mode passes a locked policy because ApplyPolicyChange can switch it by an event
  // instead.
  if (IsPolicyLockFlagSet(change) && !silentMode) {
    TRACE_WARNING(L"the policy locks %ls", name);
    return E_ACCESSDENIED;
  }
  // A relayed command or a jump-list task reaches here without the menu that grays a locked setting.
  CFeatureWrapper& wrapper = GetFeature(component);
  // These two locks hold for Silent Mode as well. An invalid wrapper has no state to ask and is
  // not taken as locked.
  if (current.IsLocked(component, key) || (wrapper.IsValid() && wrapper.GetState() == kStateChangesRefused)) {
    TRACE_WARNING(L"%ls is locked", name);
    return E_ACCESSDENIED;
  }
  // Only switching off is held up: with m_statusFlag clear, turning the firewall off shows the
  // message, turning it on goes ahead.
  if (!enable && !m_statusFlag && !silentMode) {
    ShowNotAllowedMessage();
    return S_OK;
  }
  if (!ValidateUser(m_hWnd, component)) {
    TRACE_WARNING(L"%ls %ls refused: the user was not validated", enable ? L"Enable" : L"Disable", name);
    return S_OK;
  }
  // True means that the change is under way; the outcome arrives later in OnSnoozeResult.
  if (!ApplyComponentChange(component, key, enable)) TRACE_ERROR(L"%ls was not switched", name);
  return S_OK;
}

bool CTrayWnd::ValidateUser(HWND owner, const _VELGUID& action) {
  if (m_isProductType1701) return true;
  // The exchange tests and takes the flag in one step. Whoever finds 0 owns the prompt and gives
  // the flag back; a second request is refused and leaves it alone.
  if (m_promptActive.exchange(1) == 1) {
    TRACE_WARNING(L"a password prompt is already open");
    return false;
  }
  ClearLastValidatedAction();
  USER_VALIDATION_STATE state = {0xFFFFFFFF, 0xFFFFFFFF};
  const bool validated = ValidateUserForAction(&state, owner, action);
  m_promptActive.exchange(0);
  TRACE_INFO(L"the user was %ls", validated ? L"validated" : L"invalid");
  return validated;
}

bool CTrayWnd::ApplyComponentChange(const _VELGUID& component, uint32_t key, bool enable) {
  // Here the answer is true with no helper started and no pending entry, so no policy write
  // follows.
  if (m_isProductType1701) return true;
  try {
    // The index found here is both the key of m_pendingChanges and what the helper's answer is
    // matched by; a component without one cannot be switched.
    auto index = g_componentIndex.find(component);
    if (index == g_componentIndex.end()) {
      TRACE_ERROR(L"%ls cannot be switched", GuidText(component).c_str());
      return false;
    }
    // One change per component at a time: a second would overwrite the entry that the first answer
    // still needs.
    if (m_pendingChanges.count(index->second)) {
      TRACE_WARNING(L"a change of %ls is pending", GuidText(component).c_str());
      return false;
    }
    // Helpers that have reported back are done with.
    std::erase_if(m_snoozeHelpers, [](const CVelPtr<CTraySnoozeHelper>& helper) {
      return !helper || !helper->IsRunning();
    });
    CVelPtr<CTraySnoozeHelper> helper;
    if (!CreateSnoozeHelper(helper, GetQxLibInstance())) return false;
    helper->SetRequest(m_hWnd, component, key, index->second, enable);
    // Noted before the start, because the answer is looked up here; a failed start takes the entry
    // out again, or the component would stay pending for good.
    m_pendingChanges[index->second] = {component, key};
    // The list's reference keeps the helper after this method returns, until a later sweep finds
    // it no longer running.
    m_snoozeHelpers.push_back(helper);
    if (HRESULT hr = helper->Start(); FAILED(hr)) {
      TRACE_ERROR(L"the change of %ls did not start (0x%08lX)", GuidText(component).c_str(),
                  static_cast<unsigned long>(hr));
      m_pendingChanges.erase(index->second);
      return false;
    }
    return true;
  }
  CATCH_RETURN(false)
}

LRESULT CTrayWnd::OnSnoozeResult(WPARAM wParam, LPARAM lParam) {
  auto entry = m_pendingChanges.find(static_cast<int32_t>(wParam));
  if (entry == m_pendingChanges.end()) {
    TRACE_WARNING(L"no change of index %d is pending", static_cast<int>(wParam));
    return 0;
  }
  // Copied because erasing destroys the entry. It goes before the answer is judged, so a failed
  // change can be tried again.
  const PendingChange change = entry->second;
  m_pendingChanges.erase(entry);
  // Only an applied change is written: any other answer, a failure included, leaves the policy as it is.
  if (lParam == kSnoozeOff || lParam == kSnoozeOn) {
    // kSnoozeOn writes true and kSnoozeOff writes false under the key noted at the start.
    HRESULT hr = ApplyPolicyChange(GetFeature(change.component), static_cast<uint32_t>(change.configurationKey),
                                   lParam == kSnoozeOn);
    LOG_IF_FAILED_MSG(hr, L"the change of %ls was not written", GuidText(change.component).c_str());
  } else {
    TRACE_INFO(L"the change of %ls answered %ld: nothing written", GuidText(change.component).c_str(),
               static_cast<long>(lParam));
  }
  return 0;
}

HRESULT CTrayWnd::ApplyPolicyChange(CFeatureWrapper& wrapper, uint32_t key, bool enable) {
  { qx::CScopedLock lock(m_policyLock, INFINITE, 0); }
  // m_changePolicy is used from here on and must have been opened first.
  RETURN_IF_FAILED(EnsurePolicy());
  const _VELGUID component = wrapper.GetId();
  // Asked again although ToggleComponent has done so: the policy may have been locked while the
  // helper ran, and OpenBackup comes here without that check.
  if (IsPolicyLockFlagSet(m_changePolicy)) {
    if (IsSameVelGuid(component, GUID_SilentMode)) return SetSilentMode(enable);
    TRACE_WARNING(L"the policy locks %ls", GuidText(component).c_str());
    return E_ACCESSDENIED;
  }
  // Changes only the policy held for editing; the change takes effect with ApplyPolicy below,
  // which a failure here skips.
  RETURN_IF_FAILED_MSG(SetFeatureValue(m_changePolicy, component, key, enable), L"%ls not set in the policy",
                       GuidText(component).c_str());
  const _VELGUID zero = VELGUID_NULL;
  return LOG_IF_FAILED_MSG(m_policyManager.ApplyPolicy(m_changePolicy, &zero), L"the policy was not applied");
}

void CTrayWnd::ShowNotAllowedMessage() {
  try {
    (void)ShowTrayMessage(m_hWnd, m_productName, kNotAllowedText, kNotAllowedSecondText, MB_ICONWARNING);
  }
  // Loading the texts can throw; the message is a courtesy, so a failure is logged and the caller
  // goes on.
  CATCH_LOG()
}

// Compares the product state's text with the one remembered in m_snoozeText and, when a text that
// was there changes or goes away, resets the state-text component's switch 1 in the policy.
void CTrayWnd::OnProductStateTextChanged(qx::IKeyValueCollection*) {
  CFeatureWrapper& product = GetFeature(GUID_ProductState);
  if (!IsUsable(product)) {
    TRACE_ERROR(L"no product state for its text");
    return;
  }
  CVelPtr<qx::IStringObject> object;
  HRESULT hr = ReadFeatureRuntimeObject(product, kStateTextKey, object.Receive());
  bool changed = false;
  if (SUCCEEDED(hr)) {
    // A missing object or text is taken as an empty text.
    const wchar_t* text = object ? object->GetText() : nullptr;
    std::wstring now = text ? text : L"";
    if (now == m_snoozeText) return;
    // A first text does not count as a change: from empty to "A" is only remembered, from "A" to
    // "B" or to empty goes on to the reset.
    changed = !m_snoozeText.empty();
    m_snoozeText = std::move(now);
  } else if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    changed = !m_snoozeText.empty();
    m_snoozeText.clear();
  } else {
    // Another failure says nothing about the text, so the remembered one stays for the next event.
    return;
  }
  if (!changed) return;
  CFeatureWrapper& stateText = GetFeature(GUID_StateTextComponent);
  if (!IsUsable(stateText)) {
    TRACE_ERROR(L"no component to reset after the product state's text");
    return;
  }
  bool first = false, zero = false;
  if (FAILED(ReadFeatureConfigBool(stateText, 1, &first)) || FAILED(ReadFeatureConfigBool(stateText, 0, &zero))) {
    TRACE_ERROR(L"the state-text component's switches are not read");
    return;
  }
  // There is something to reset only while switch 1 is on and switch 0 is off.
  if (zero || !first) return;
  // A manager and a policy of its own, so the edit held in m_changePolicy is not mixed into this
  // one.
  CPolicyManager manager;
  CPolicyWrapper policy;
  const _VELGUID none = VELGUID_NULL;
  // The steps are chained: the first failure stops the rest, so a policy whose value was not set
  // is not applied.
  if (FAILED(LOG_IF_FAILED(manager.Initialize())) || FAILED(LOG_IF_FAILED(manager.OpenPolicyForChange(policy))) ||
      FAILED(LOG_IF_FAILED(SetFeatureValue(policy, GUID_StateTextComponent, 1, false))) ||
      FAILED(LOG_IF_FAILED(manager.ApplyPolicy(policy, &none))))
    TRACE_ERROR(L"the state-text component's switch was not reset");
  // Runs whether or not the chain above got through.
  LOG_IF_FAILED(manager.Uninitialize());
}
