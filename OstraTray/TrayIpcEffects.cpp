// What the tray window does, on its own thread, for the commands other processes send over the tray's IPC channel.
#include "Input.h"
#include "PopupAlerting.h"
#include "TrayWnd.h"

#include <CVVersion.h>
#include <failure/Failure.h>
#include <qxAppId/qxAppId.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <shldisp.h>

#include <cwchar>

OSTRA_TRACE_FILE(0xb86e2f14, 0x3c09, 0x4d75, 0x8e, 0x60, 0x1b, 0xd7, 0x42, 0xa9, 0x5e, 0x23)

namespace {

// {13709620-C279-11CE-A49E-444553540000}
constexpr CLSID kClsidShell = {0x13709620, 0xC279, 0x11CE, {0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {00020400-0000-0000-C000-000000000046}
constexpr IID kIidDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The number the suite gives the application id it is handed here.
constexpr uint32_t kAppIdKind = 6;
constexpr LANGID kUiLanguageEnglishUs = 0x409;

// The tray thread has no COM of its own: a call that creates COM objects gets an apartment for its length.
class CCallApartment {
 public:
  // A failure is only logged and the caller goes on, so the caller still has to check each object
  // it creates.
  CCallApartment() { LOG_IF_FAILED_MSG(m_apartment.Initialize(), L"no COM apartment for the call"); }
  ~CCallApartment() { m_apartment.Uninitialize(); }
  CCallApartment(const CCallApartment&) = delete;
  CCallApartment& operator=(const CCallApartment&) = delete;

 private:
  ostra::CScopedComApartment m_apartment;
};

}  // namespace

// Answers 0 when the id was accepted and 1 when the object, the id or its acceptance failed. The
// result of SetWindow does not count.
LRESULT CTrayWnd::OnAppIdRequest() {
  // Declared before the interface pointer, so it is destroyed after it: the object is released
  // while the apartment still exists.
  CCallApartment apartment;
  CVelPtr<IApplicationIdentity> identity;
  HRESULT hr = CreateObjectById(CLSID_ApplicationIdentity, CLSID_ApplicationIdentity, identity.ReceiveVoid());
  if (FAILED(hr) || !identity) {
    TRACE_ERROR(L"no application-identity object (0x%08lX)", static_cast<unsigned long>(hr));
    return 1;
  }
  std::wstring id;
  hr = GetAppId(id);
  if (FAILED(hr) || id.empty()) {
    TRACE_ERROR(L"no application id (0x%08lX)", static_cast<unsigned long>(hr));
    return 1;
  }
  (void)identity->SetWindow(GetDesktopWindow());
  hr = identity->SetApplicationId(kAppIdKind, id.c_str());
  if (FAILED(hr)) {
    TRACE_ERROR(L"the application id %ls was refused (0x%08lX)", id.c_str(), static_cast<unsigned long>(hr));
    return 1;
  }
  return 0;
}

// The answer is 0 whatever happens, and exceptions end here instead of passing through the window
// procedure. Any lParam other than 0 counts as true.
LRESULT CTrayWnd::OnShowPopupAlert(WPARAM wParam, LPARAM lParam) {
  try {
    CVelPtr<CPopupAlerting> alerting;
    VELRESULT code = CPopupAlerting::Create(alerting.Receive());
    if (VelFailed(code) || !alerting) {
      TRACE_ERROR(L"no popup-alert object (0x%08X)", code);
      return 0;
    }
    LOG_IF_FAILED_MSG(alerting->ShowAlert(static_cast<uint32_t>(wParam), lParam != 0), L"popup alert %u not shown",
                      static_cast<unsigned>(wParam));
  }
  CATCH_LOG()
  return 0;
}

// The watcher's events are auto-reset and set, not pulsed: a request made while its thread is busy waits for it.
LRESULT CTrayWnd::OnShowSearch(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // The local pointer holds a reference, so the watcher outlives this call even if
  // PublishHotkeyWatcher replaces it meanwhile. The launch source is set before the event, because
  // the watcher's thread may wake as soon as the event is set.
  if (CVelPtr<CInput> watcher = GetHotkeyWatcher()) {
    (void)watcher->SetSearchLaunchSource(static_cast<uint32_t>(wParam));
    if (!SetEvent(watcher->GetShowSearchEvent())) TRACE_ERROR(L"the search was not asked for (%lu)", GetLastError());
  }
  return 0;
}

LRESULT CTrayWnd::OnShowPeek(UINT, WPARAM, LPARAM, BOOL&) {
  if (CVelPtr<CInput> watcher = GetHotkeyWatcher()) {
    CVVersion::EnsureInitialized();
    // The event is set only when the UI language is 0x409; under another language the request is
    // dropped without a trace. The error line therefore speaks of a failed SetEvent alone.
    if (CVVersion::UiLanguage.load() == kUiLanguageEnglishUs && !SetEvent(watcher->GetPeekEvent()))
      TRACE_ERROR(L"the peek was not asked for (%lu)", GetLastError());
  }
  return 0;
}

LRESULT CTrayWnd::OnWindowSwitcher() {
  CCallApartment apartment;
  // Called through a static pointer that starts out as OpenWindowSwitcher, so another function can
  // be put in its place. The outcome is traced but not returned to the sender.
  HRESULT hr = s_windowSwitcher();
  TRACE_INFO(L"window switcher answered 0x%08lX", static_cast<unsigned long>(hr));
  return 0;
}

// Asks the shell object for IDispatch first and then for IShellDispatch5, the interface that has
// WindowSwitcher. Both pointers are released on return, before the caller's apartment ends.
HRESULT CTrayWnd::OpenWindowSwitcher() {
  CVelPtr<IDispatch> dispatch;
  HRESULT hr = CoCreateInstance(kClsidShell, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                kIidDispatch, reinterpret_cast<void**>(dispatch.Receive()));
  TRACE_INFO(L"shell object created (0x%08lX)", static_cast<unsigned long>(hr));
  // A success code with a null pointer is turned into a failure, so the caller never reads it as a
  // switch that took place.
  if (FAILED(hr) || !dispatch) return FAILED(hr) ? hr : E_POINTER;
  CVelPtr<IShellDispatch5> shell;
  hr = dispatch->QueryInterface(__uuidof(IShellDispatch5), reinterpret_cast<void**>(shell.Receive()));
  if (FAILED(hr) || !shell) return FAILED(hr) ? hr : E_NOINTERFACE;
  return shell->WindowSwitcher();
}
