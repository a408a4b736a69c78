// The tray window's handlers for the menu commands and the protection toggles. That work is not built yet: each
// handler answers what its caller expects and leaves everything as it is.
#include "TrayWnd.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x6d14b8a3, 0xe07f, 0x4c52, 0x91, 0x3d, 0x28, 0xa6, 0x5f, 0x0c, 0xe4, 0x97)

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

void CTrayWnd::OnProductStateTextChanged(qx::IKeyValueCollection*) {}
