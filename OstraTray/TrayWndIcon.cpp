// The tray window's notification icon: which group and tip the protection status asks for, the size the DPI asks
// for, whether the icon is shown at all, and the hand-over to the icon keeper.
#include "TrayWnd.h"

#include "TrayIconState.h"
#include "TrayIconThread.h"

#include <ModuleLoader.h>
#include <Ostra/Gadget/GadgetRegistryLookup.h>
#include <failure/Failure.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <Ostra/WindowDpi.h>
#include <qxLib/qxSystem.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_SettingsHelper.h>


// Builds the icon from the stored health state, two attention flags and the unread count, and
// passes picture and tip to the object in m_iconKeeper. RefreshMainStatus and RefreshAttentionFlag
// store fresh values before they post WM_UPDATE_TRAY_ICON, so a redraw reads the new state; a
// quiet refresh posts nothing. UpdateTrayIcon decides on showing, creates or drops the keeper and
// remembers the decision in m_showState. OnUpdateTrayIcon swaps the picture only while that state
// is 1, so UpdateTrayIcon must have shown the icon first. Both draw through LoadTrayIcon, which
// takes group and tip from ComputeIconId.
OSTRA_TRACE_FILE(0x2a6f81d4, 0xc93e, 0x4f07, 0xb5, 0x62, 0x1e, 0x9d, 0x03, 0x7a, 0xc8, 0x45)

namespace {

// An ordinary answer of GetInboxIcon, not a fault: ComputeIconId then keeps the status icon and
// the product name as tip.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr uint32_t kInboxModeKey = 0;
constexpr uint32_t kShowIconKey = 11;       // main component, configuration bool
constexpr uint32_t kAttentionMainKey = 18;  // main component, runtime bool
constexpr uint32_t kAttentionProductKey = 21;
constexpr uint32_t kChangedKey = 6;         // of a change event: a third change flag
constexpr uint32_t kHighestStatus = 4;
// Decisions of the icon's visibility asked again while the main component tells no status, 2000 ms apart.
constexpr uint32_t kShowRetries = 60;
// Sixty waits of 2000 ms leave the main component about two minutes before ShouldShowTrayIcon
// settles on showing the icon.
constexpr DWORD kShowRetryMilliseconds = 2000;

// The effective DPI of the desktop window's monitor.
void ReadDesktopDpi(UINT& x, UINT& y) {
  WindowDpi dpi = GetWindowDpi(GetDesktopWindow());
  x = dpi.x;
  y = dpi.y;
}

bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }

}  // namespace

CTrayWnd::DisplayDpiFn CTrayWnd::s_displayDpi = &ReadDesktopDpi;
CTrayWnd::FexModeFn CTrayWnd::s_fexMode = &IsFEXModeEnabled;

// The old keeper is let go before a new one is received. The answer depends on the pointer, not on
// the code, which is only logged.
bool CTrayWnd::CreateTrayIconThread() {
  m_iconKeeper.Reset();
  VELRESULT code = ostra::CreateInternalObject(m_iconKeeper.Receive(), nullptr, GetQxLibInstance());
  if (VelFailed(code)) TRACE_ERROR(L"no icon keeper (0x%08X)", code);
  return static_cast<bool>(m_iconKeeper);
}

uint32_t CTrayWnd::ComputeIconId(std::wstring& tip) {
  TrayIconInputs inputs;
  inputs.fexSecondSet = qx::IsOsVersionC(qx::kOsVersionOrLater);
  inputs.fexMode = IsFexDisplayMode();
  CFeatureWrapper& productState = GetFeature(GUID_ProductState);
  const uint32_t productStateState = productState.IsValid() ? productState.GetState() : kFeatureStateUnavailable;
  // State 2 counts as not available here, just as kFeatureStateUnavailable does, and silent mode
  // is then not asked for.
  inputs.productStateAvailable = productStateState != kFeatureStateUnavailable && productStateState != 2;
  if (inputs.productStateAvailable) inputs.silentMode = IsSilentModeOn();
  inputs.health = m_healthState;
  inputs.attentionMain = m_attentionMain.load() != 0;
  inputs.attentionProduct = m_attentionProduct.load() != 0;
  uint32_t id = SelectTrayIconId(inputs);
  // Separate locals, because GetInboxIcon can fill the id and still fail on the tip. The status id
  // is replaced only when both are there.
  uint32_t inboxId = 0;
  std::wstring inboxTip;
  if (SUCCEEDED(GetInboxIcon(inboxId, inboxTip))) {
    id = inboxId;
    tip = std::move(inboxTip);
  } else {
    tip = m_productName;
  }
  return id;
}

// Answers only at health 0, so a warning status is never covered by the unread-message icon.
// Unread messages and a nonzero inbox mode are needed as well.
HRESULT CTrayWnd::GetInboxIcon(uint32_t& id, std::wstring& tip) {
  if (m_healthState != 0) return kNotFound;
  uint32_t unread = 0;
  {
    // The count is copied and the lock dropped before the feature reads below, which need not hold
    // up other users of the inbox counters.
    qx::CScopedLock lock(m_inboxLock, INFINITE, 0);
    unread = m_unreadCount;
  }
  if (unread == 0) return kNotFound;
  uint32_t mode = 0;
  RETURN_IF_FAILED_MSG(ReadFeatureConfigU32(GetFeature(GUID_InboxMode), kInboxModeKey, &mode),
                       L"no inbox mode for the unread-message icon");
  if (mode == 0) return kNotFound;
  RETURN_IF_FAILED(ComputeInboxIconId(unread, mode, IsSilentModeOn(), &id));
  RETURN_IF_FAILED_MSG(FormatUnreadTip(unread, tip), L"no tip for %u unread messages", unread);
  return S_OK;
}

// The tip is filled even when no icon comes back, because ComputeIconId runs first. The resource
// modules are searched in ATL's order until the index runs out, and the first one holding the
// group supplies the picture.
CSharedIcon CTrayWnd::LoadTrayIcon(std::wstring& tip) {
  const uint32_t id = ComputeIconId(tip);
  HINSTANCE holder = nullptr;
  for (int i = 0; HINSTANCE instance = ATL::_AtlBaseModule.GetHInstanceAt(i); ++i) {
    if (FindResourceExW(instance, RT_GROUP_ICON, MAKEINTRESOURCEW(id), LANG_NEUTRAL)) {
      holder = instance;
      break;
    }
  }
  if (!holder) {
    TRACE_ERROR(L"no resource module holds icon group %u", id);
    return nullptr;
  }
  UINT dpiX = 96, dpiY = 96;
  s_displayDpi(dpiX, dpiY);
  const int size = TrayIconPixels(dpiX, dpiY, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  // Not shared: a shared icon comes at the size first asked for, whatever is asked later.
  CSharedIcon icon = OwnIcon(static_cast<HICON>(LoadImageW(holder, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0)));
  if (!icon)
    TRACE_ERROR(L"icon group %u not loaded at %d px (%lu)", id, size, GetLastError());
  else
    TRACE_INFO(L"icon group %u at %d px", id, size);
  return icon;
}

LRESULT CTrayWnd::OnUpdateTrayIcon(LPARAM) {
  // The message's parameter is ignored: the picture comes from the members as they are now, so
  // several queued messages end in the same icon.
  if (m_showState != 1) return 0;
  std::wstring tip;
  CSharedIcon icon = LoadTrayIcon(tip);
  if (icon && m_iconKeeper && !m_iconKeeper->ModifyIcon(std::move(icon), tip.c_str()))
    TRACE_INFO(L"the icon keeper holds no icon to change yet");
  return 0;
}

HRESULT CTrayWnd::UpdateTrayIcon() {
  const bool fex = IsFexDisplayMode();
  // Health 3 stands for a status not yet told, so the last stored one fills in. This has to
  // precede ShouldShowTrayIcon, which asks again later only while the health is still 3.
  if (m_healthState == 3) m_healthState = GetLastOverallHealth(fex ? L"FEX" : L"Ostra");
  const uint32_t show = fex ? 1 : ShouldShowTrayIcon();
  TRACE_INFO(L"icon update: show state %u, decision %u", m_showState, show);
  if (show == 0) {
    TRACE_INFO(L"the icon is hidden");
    // The keeper is dropped even if the removal failed; a later decision to show the icon creates
    // a new one.
    if (m_iconKeeper) {
      LOG_IF_FAILED_MSG(m_iconKeeper->RemoveIcon(), L"the icon was not removed");
      m_iconKeeper.Reset();
    }
    m_showState = 0;
    return S_OK;
  }
  if (!m_iconKeeper && !CreateTrayIconThread()) {
    TRACE_WARNING(L"no icon keeper for the icon");
    return E_OUTOFMEMORY;
  }
  if (show == 1) {
    std::wstring tip;
    CSharedIcon icon = LoadTrayIcon(tip);
    m_iconKeeper->SetIcon(&m_hWnd, std::move(icon), TrayIconGuid(m_productType), tip.c_str());
    TRACE_INFO(L"icon shown for status %u", m_healthState);
  }
  // "Ask again later" keeps what is shown: taking it as a state would stop every later refresh.
  if (show != 2) m_showState = show;
  return S_OK;
}

// Returns 0 for hide, 1 for show and 2 for ask again later. The main component's configuration
// wins whenever it can be read. Otherwise the first call reads the stored setting, and with health
// 3 it answers 1 and starts the timer; the following calls answer 2 until the counter reaches 60,
// and then 1.
uint32_t CTrayWnd::ShouldShowTrayIcon() {
  {
    CFeatureWrapper main;
    bool on = false;
    HRESULT hr = m_featureManager.GetFeature(GUID_MainComponent, main);
    if (SUCCEEDED(hr)) hr = ReadFeatureConfigBool(main, kShowIconKey, &on);
    if (SUCCEEDED(hr)) return on ? 1 : 0;
    TRACE_ERROR(L"the main component tells not whether to show the icon (0x%08lX)", static_cast<unsigned long>(hr));
  }
  if (m_showRetries == kShowRetries) {
    TRACE_INFO(L"the icon is shown for good after %u decisions", m_showRetries);
    return 1;
  }
  uint32_t answer = 2;
  if (m_showRetries == 0) {
    // Preset to a nonzero value so that a missing setting means shown; only a stored 0 hides the
    // icon.
    uint32_t value = 0xFFFFFFFF;
    CSettingsHelper settings;
    HRESULT hr = settings.Open(L"Ostra\\Install\\Options", false);
    if (SUCCEEDED(hr)) hr = settings.GetDword(L"ShowTrayIcon", &value);
    if (FAILED(hr)) TRACE_WARNING(L"no \"ShowTrayIcon\" in the settings (0x%08lX)", static_cast<unsigned long>(hr));
    answer = value != 0 ? 1 : 0;
    if (value == 0 || m_healthState != 3) return answer;
  }
  // Shown, but the main component has not yet told its status: ask again.
  ++m_showRetries;
  SetTimer(IDT_TASKBAR_WAIT, kShowRetryMilliseconds);
  return answer;
}

void CTrayWnd::RefreshMainStatus(qx::IKeyValueCollection* event, bool quiet) {
  if (!quiet) {
    bool changed = true;
    // An event whose change flag cannot be read counts as changed. Only an explicit false,
    // together with an unchanged attention key, skips the refresh.
    if (FAILED(GetCollectionBool(event, kChangedKey, &changed))) changed = true;
    if (!changed && !IsFeaturePropertyChanged(false, event, kAttentionMainKey)) {
      TRACE_INFO(L"the main component's event changes no status");
      return;
    }
  }
  CFeatureWrapper& main = GetFeature(GUID_MainComponent);
  if (!IsUsable(main)) {
    TRACE_ERROR(L"the main component is not there to tell its status");
    return;
  }
  // A failed read goes on as status 2 and replaces the former health state; it is set again below
  // in case the failed call wrote something else.
  uint32_t status = 2;
  if (FAILED(main.GetStatus(&status))) {
    TRACE_ERROR(L"the main component's status is not read");
    status = 2;
  }
  // A status the icon has no picture for changes nothing.
  if (status > kHighestStatus) {
    TRACE_ERROR(L"the main component tells status %u, which is none", status);
    return;
  }
  bool attention = false;
  if (FAILED(ReadFeatureRuntimeBool(main, kAttentionMainKey, &attention))) attention = false;
  // Flag and health are both stored before the message is posted, so the handler never draws from
  // the old pair.
  m_attentionMain.exchange(attention ? 1 : 0);
  m_healthState = status;
  TRACE_INFO(L"main component status %u, attention %d", status, attention ? 1 : 0);
  if (!quiet) ::PostMessageW(m_hWnd, WM_UPDATE_TRAY_ICON, 0, static_cast<LPARAM>(status));
}

// Unlike RefreshMainStatus, a failed read here keeps the former flag and posts nothing. A
// successful read posts even when the flag is the same as before.
void CTrayWnd::RefreshAttentionFlag() {
  CFeatureWrapper& productState = GetFeature(GUID_ProductState);
  const uint32_t state = productState.IsValid() ? productState.GetState() : kFeatureStateUnavailable;
  if (state == kFeatureStateUnavailable || state == 2) {
    TRACE_ERROR(L"the product state is not there to tell its attention flag");
    return;
  }
  bool attention = false;
  HRESULT hr = ReadFeatureRuntimeBool(productState, kAttentionProductKey, &attention);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the product state's attention flag is not read (0x%08lX)", static_cast<unsigned long>(hr));
    return;
  }
  m_attentionProduct.exchange(attention ? 1 : 0);
  ::PostMessageW(m_hWnd, WM_UPDATE_TRAY_ICON, 0, static_cast<LPARAM>(m_healthState));
}
