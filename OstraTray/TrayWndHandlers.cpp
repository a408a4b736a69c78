// The tray window's handlers for the main window's launch, the menu, the protection toggles and the policy events.
// The launch, menu and toggle work is not built yet (a left press opens the main window through the launcher): each
// handler answers what its caller expects and leaves everything as it is.
#include "TrayWnd.h"

#include <Ostra/MainUiIpc.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x6d14b8a3, 0xe07f, 0x4c52, 0x91, 0x3d, 0x28, 0xa6, 0x5f, 0x0c, 0xe4, 0x97)

HRESULT CTrayWnd::UpdateJumpList() { return S_FALSE; }

HRESULT CTrayWnd::LaunchMainUi(uint32_t launchCode) {
  TRACE_INFO(L"the main window asked for with launch code %u", launchCode);
  return S_FALSE;
}

namespace {

// A left press opens the main window through the launcher until the tray's own launch with its connection is built.
HRESULT OpenMainWindowOnClick() {
  CVelPtr<qx::IKeyValueCollection> request;
  RETURN_IF_FAILED(NewKeyValueCollection(request.Receive()));
  RETURN_IF_FAILED(SetCollectionU32(request.Get(), 5, 2));
  _VELGUID target = CLSID_MainUI;
  (void)GetMainUIClsid(&target);
  return LOG_IF_FAILED_MSG(ShowMainUI(&target, request.Get()), L"the main window was not launched");
}

}  // namespace

LRESULT CTrayWnd::OnTrayIconNotify(LPARAM mouseMessage) {
  TRACE_VERBOSE(L"icon notification 0x%llX", static_cast<unsigned long long>(mouseMessage));
  if (LOWORD(mouseMessage) != WM_LBUTTONDOWN) return 0;
  bool subscribed = false;
  {
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    subscribed = m_featuresReady;
  }
  // A click before the tray knows the suite's components opens nothing.
  if (subscribed) (void)OpenMainWindowOnClick();
  return 0;
}

LRESULT CTrayWnd::LaunchComponentUi(const _VELGUID&, uint32_t page, qx::IKeyValueCollection*) {
  TRACE_INFO(L"a component page %u asked for", page);
  return S_FALSE;
}

LRESULT CTrayWnd::OnMenuCommand(WORD id) {
  TRACE_INFO(L"menu command %u", id);
  return 0;
}

LRESULT CTrayWnd::OnComponentLaunchRequest(LPARAM) { return 0; }

LRESULT CTrayWnd::OnSnoozeResult(WPARAM, LPARAM) { return 0; }

LRESULT CTrayWnd::OnPolicyChanged(LPARAM lParam) {
  std::unique_ptr<CCallbackPackage> package = TakePackage(WM_TRAY_POLICY_CHANGED, lParam);
  if (package && m_stopping) TRACE_INFO(L"policy change after the stop dropped");
  return 0;
}

void CTrayWnd::LoadMenuDocument() {}
