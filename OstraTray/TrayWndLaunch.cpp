// The main window opened from the tray: the icon's clicks, another process's WM_SHOW_MAIN_UI and the main
// component's request all end in one launch, sent over the tray's own connection to the main-UI channel when it has
// one and through ShowMainUI otherwise.
#include "TrayWnd.h"

#include <BREL_KVFForceLoad.h>
#include <Ostra/MainUiIpc.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

// Opens the main window for an icon click or for a request of the main component, and opens the
// context menu on a right click. The click paths share m_launchPending, which drops input arriving
// while an earlier click is still being served. Both triggers check readiness first, then call
// LaunchMainUi with their own launch code and report the launch afterwards. LaunchMainUi picks one
// of three routes: the FEX page, ShowMainUI, or a request sent over the tray's own connection.
OSTRA_TRACE_FILE(0x302c1be5, 0x83d8, 0x42d1, 0x84, 0xe8, 0xb3, 0x88, 0x84, 0xbe, 0x88, 0xaa)

namespace {

constexpr uint32_t kLaunchClick = 2;
constexpr uint32_t kLaunchMainComponent = 8;
constexpr uint32_t kFexMainUiMode = 33;
constexpr uint32_t kMainUiRequestKey = 9;  // main component, configuration bool: false asks for the main window
constexpr uint32_t kShowKeyOrigin = 4;

bool IsUsable(CFeatureWrapper& wrapper) { return wrapper.IsValid() && wrapper.GetState() != kFeatureStateUnavailable; }

// Clears a flag when the scope ends, also when a pumped wait re-enters the window.
class CPendingScope {
 public:
  // Sets the flag and later clears it without restoring an earlier value. A nested scope would
  // clear the outer one's flag, so callers test the flag before creating one.
  explicit CPendingScope(bool& flag) : m_flag(flag) { m_flag = true; }
  CPendingScope(const CPendingScope&) = delete;
  CPendingScope& operator=(const CPendingScope&) = delete;
  ~CPendingScope() { m_flag = false; }

 private:
  bool& m_flag;
};

}  // namespace

LRESULT CTrayWnd::OnTrayIconNotify(LPARAM lParam) {
  // The shell's old form carries the mouse message alone, the form of version 4 the icon's id above it.
  const UINT mouse = LOWORD(lParam);
  if (mouse == WM_LBUTTONDOWN) {
    // KillTimer succeeds only while the timer of the last launch still exists, which marks a
    // second press. That press also uses the timer up: with 500 ms, a press at 0 launches, one at
    // 300 is dropped, and one at 400 launches again.
    const bool debouncing = KillTimer(IDT_CLICK_DEBOUNCE) != FALSE;
    // The readiness wait keeps the messages flowing: a press that arrives meanwhile launches nothing of its own.
    if (m_launchPending) {
      TRACE_INFO(L"a press while a launch is pending is dropped");
      return 0;
    }
    CPendingScope pending(m_launchPending);
    LOG_IF_FAILED_MSG(RequestForceLoad(), L"no force-load for the click");
    if (!IsReady()) return 0;
    if (debouncing) {
      TRACE_INFO(L"a second press within the double-click time");
      return 0;
    }
    // The window is tested again because messages handled during the wait may have destroyed it.
    if (!::IsWindow(m_hWnd)) return 0;
    if (!SetForegroundWindow(m_hWnd)) TRACE_ERROR(L"not brought to the foreground (%lu)", GetLastError());
    (void)LaunchMainUi(kLaunchClick);
    LOG_IF_FAILED_MSG(ReportUILaunch(kLaunchClick, 0), L"no launch report");
    std::wstring tip;
    // The second report carries the icon group shown at the click; the tip is computed along with
    // it and thrown away.
    LOG_IF_FAILED_MSG(ReportUILaunch(kLaunchClick, ComputeIconId(tip)), L"no launch report of the icon");
    // Started only after a launch was tried, so the double-click time counts from the end of the
    // launch.
    SetTimer(IDT_CLICK_DEBOUNCE, GetDoubleClickTime());
  } else if (mouse == WM_RBUTTONUP) {
    TRACE_INFO(L"right click on the icon");
    if (m_launchPending) {
      TRACE_INFO(L"a right click while a launch is pending is dropped");
      return 0;
    }
    // The flag stays set while the menu is open, because ShowContextMenu returns only after the
    // menu has closed. A press on the icon in the meantime launches nothing.
    CPendingScope pending(m_launchPending);
    LOG_IF_FAILED_MSG(RequestForceLoad(), L"no force-load for the menu");
    if (IsReady() && ::IsWindow(m_hWnd)) ShowContextMenu();
    TRACE_INFO(L"right click handled");
  }
  return 0;
}

HRESULT CTrayWnd::LaunchMainUi(uint32_t launchCode) {
  CVelPtr<qx::IKeyValueCollection> request;
  RETURN_IF_FAILED_MSG(NewKeyValueCollection(request.Receive()), L"no show request");
  RETURN_IF_FAILED(SetCollectionU32(request.Get(), kShowKeyLaunch, launchCode));
  // In this mode the FEX page replaces the main window, and a failure ends the launch without
  // trying the other routes.
  if (IsFexDisplayMode() && GetMainUIMode() == kFexMainUiMode) {
    if (FAILED(static_cast<HRESULT>(LaunchComponentUi(GUID_FexMode, 0, request.Get())))) {
      TRACE_ERROR(L"the FEX page did not open");
      return E_FAIL;
    }
    return S_OK;
  }
  LOG_IF_FAILED_MSG(GetMainUIClsid(&m_mainUiClsid), L"no main window's id");
  // Without a connection the target travels as an argument of ShowMainUI; with one it has to be
  // written into the request itself.
  if (!m_companion.HasClient()) {
    _VELGUID target = m_mainUiClsid;
    return LOG_IF_FAILED_MSG(ShowMainUI(&target, request.Get()), L"the main window was not asked for (%u)",
                             launchCode);
  }
  // Written first as the general value; the two targets recognised below set the same key to a
  // guid instead.
  RETURN_IF_FAILED(SetCollectionU32(request.Get(), kShowKeySubTarget, 1));
  _VELGUID target = m_mainUiClsid;
  // The alias is sent as the real target with the alias as sub-target. TARGET_MainUIAltAlias thus
  // becomes target TARGET_MainUIAlt and sub-target TARGET_MainUIAltAlias.
  if (IsSameVelGuid(target, TARGET_MainUIAltAlias)) target = TARGET_MainUIAlt;
  RETURN_IF_FAILED(SetCollectionGuid(request.Get(), kShowKeyTarget, target));
  if (IsSameVelGuid(target, CLSID_MainUI))
    RETURN_IF_FAILED(SetCollectionGuid(request.Get(), kShowKeySubTarget, SUBTARGET_MainUI));
  else if (IsSameVelGuid(target, TARGET_MainUIAlt))
    RETURN_IF_FAILED(SetCollectionGuid(request.Get(), kShowKeySubTarget, TARGET_MainUIAltAlias));
  if (launchCode == kLaunchMainComponent) RETURN_IF_FAILED(SetCollectionU32(request.Get(), kShowKeyOrigin, 3));
  CVelPtr<IIpcClient> client;
  // The connection may close after HasClient answered, so this can still fail. The reference held
  // here keeps the client alive for the send.
  RETURN_IF_FAILED_MSG(m_companion.GetClient(client.Receive()), L"the main-UI connection went away");
  return LOG_IF_FAILED_MSG(client->Send(IPC_REQ_UI_SHOW, request.Get(), nullptr),
                           L"the show request was not sent (%u)", launchCode);
}

void CTrayWnd::OnMainUiRequest(qx::IKeyValueCollection* event) {
  // The first argument is true for this configuration key; RefreshMainStatus passes false for its
  // runtime key.
  if (!IsFeaturePropertyChanged(true, event, kMainUiRequestKey)) {
    TRACE_VERBOSE(L"the main component asks for no window");
    return;
  }
  CFeatureWrapper& main = GetFeature(GUID_MainComponent);
  if (!IsUsable(main)) {
    TRACE_ERROR(L"the main component is not there for its request");
    return;
  }
  // The value is inverted: true keeps the window closed and false asks for it. It starts as true,
  // so no window opens without a value that was really read.
  bool keepClosed = true;
  if (HRESULT hr = ReadFeatureConfigBool(main, kMainUiRequestKey, &keepClosed); FAILED(hr)) {
    TRACE_ERROR(L"the main component's request is not read (0x%08lX)", static_cast<unsigned long>(hr));
    return;
  }
  if (keepClosed) return;
  (void)EnsureReady();
  // The result of EnsureReady is dropped, and this test alone decides whether the launch goes on.
  if (!IsReady()) return;
  // Found by its window class with any title; while that window exists the request is dropped and
  // not kept for later.
  HWND installer = FindWindowW(L"install_ui_frame", nullptr);
  if (installer && ::IsWindow(installer)) {
    TRACE_INFO(L"the installer's window is up: no main window");
    return;
  }
  if (!SetForegroundWindow(m_hWnd)) TRACE_ERROR(L"not brought to the foreground (%lu)", GetLastError());
  (void)LaunchMainUi(kLaunchMainComponent);
  LOG_IF_FAILED_MSG(ReportUILaunch(kLaunchMainComponent, 0), L"no launch report");
}
