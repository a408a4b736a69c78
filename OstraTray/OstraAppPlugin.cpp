/*
 * Brings the tray module up and down for its host. Init creates the two thread objects and the
 * remote-task service but starts nothing; Start takes the host marker, starts the exit watcher and
 * the threads, then connects the remote-task sink to the service and the host. Stop undoes those
 * registrations, Shutdown closes windows and ends the tray thread, and Uninit drops the objects
 * and the marker. The remote-task service is optional: without it Init and Start still succeed,
 * and m_rmtService stays null as the sign for the later steps.
 */
#include "OstraAppPlugin.h"

#include "OstraAppThread.h"
#include "RmtTaskNotification.h"
#include "uiAppThread.h"

#include <ModuleLoader.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

OSTRA_TRACE_FILE(0x5f2e91c7, 0x3b84, 0x4e60, 0x9d, 0x1a, 0x6c, 0x02, 0xb7, 0x48, 0xe5, 0x33)

namespace {

// One of the two thread objects, hosted by the library instance; a second Init finds it there already.
template <class Thread>
VELRESULT CreateThreadObject(CVelPtr<Thread>& field) {
  // The refusal makes a second Init return before it reaches the service, so the objects of the
  // first one stay in place.
  if (field) return VELRESULT_INVALIDARG;
  IComponentHost* instance = GetQxLibInstance();
  return ostra::CreateInternalObject(field.Receive(), instance, instance);
}

// The last error of a thread start that failed, as a failure code.
HRESULT StartFailure() {
  // A last error of 0 would turn into S_OK and report the failed start as a success, hence
  // E_UNEXPECTED. Error 8, for example, becomes 0x80070008 and is passed on. Call this straight
  // after the failed start, before another call can change the last error.
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : E_UNEXPECTED;
}

}  // namespace

COstraAppPlugin::COstraAppPlugin() = default;

COstraAppPlugin::~COstraAppPlugin() = default;

// A caught exception answers the code of an allocation failure, as every interface operation here does.
VELRESULT COstraAppPlugin::Init() {
  try {
    RETURN_IF_VEL_FAILED(CreateThreadObject(m_uiThread));
    RETURN_IF_VEL_FAILED(CreateThreadObject(m_trayThread));
    // From here on a failure is traced and Init still answers success; only the thread objects are
    // required.
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) {
      TRACE_ERROR(L"no object broker for the remote-task service");
      return VELRESULT_OK;
    }
    VELRESULT r = broker->CreateObject(CLSID_RemoteTaskService, IID_IRemoteTaskService, m_rmtService.ReceiveVoid());
    if (VelFailed(r)) {
      TRACE_ERROR(L"no remote-task service (0x%08X)", r);
      // Makes sure that the null tests in CreateRemoteTaskSink, Stop and Shutdown see no service
      // after a failed creation.
      m_rmtService.Reset();
    } else if (!m_rmtService) {
      TRACE_ERROR(L"the remote-task service answered no object");
    }
    return VELRESULT_OK;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}

// The marker is closed outside the try block, so it goes even when one of the releases throws.
void COstraAppPlugin::Uninit() {
  try {
    m_uiThread.Reset();
    m_trayThread.Reset();
    m_rmtService.Reset();
  }
  CATCH_LOG()
  m_hostMarker.Close();
}

// The id is a convenience: a failure is traced and reported, and Start goes on without it.
void COstraAppPlugin::SetAppUserModelId() {
  std::wstring id;
  HRESULT hr = GetAppId(id);
  if (SUCCEEDED(hr)) {
    qx::CLoadedModule shell;
    // The function is looked up at run time. If Shell32 lacks it, hr keeps its success from
    // GetAppId and nothing is reported.
    if (!shell.LoadSystem(L"Shell32.dll")) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (auto proc = shell.GetProc("SetCurrentProcessExplicitAppUserModelID")) {
      using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
      TRACE_INFO(L"application user model id %ls", id.c_str());
      hr = LOG_IF_FAILED_MSG(reinterpret_cast<SetIdFn>(reinterpret_cast<void*>(proc))(id.c_str()),
                             L"the application user model id was refused");
    }
  }
  if (FAILED(hr)) {
    LOG_IF_FAILED_MSG(hr, L"no application user model id");
    OSTRA_REPORT_ERROR(nullptr, 0xBC0062AD, hr);
  }
}

void COstraAppPlugin::StartExitWatcher() {
  bool started = false;
  if (!m_exitWatcher.IsRunning()) {
    qx::COwnedHandle exitEvent;
    HRESULT hr = RequestInstallerExitEvent(exitEvent);
    if (SUCCEEDED(hr)) {
      // The watcher gets ownership of the event before its thread starts, so the thread finds it
      // in place.
      m_exitWatcher.ExitEvent() = std::move(exitEvent);
      started = m_exitWatcher.Start() != FALSE;
    } else {
      OSTRA_REPORT_ERROR(L"diDisappearingAct", 0, hr);
      LOG_IF_FAILED_MSG(hr, L"no installer exit event");
    }
  }
  if (!started) TRACE_ERROR(L"the installer-exit watcher was not started");
}

// Nothing is returned because no failure here stops Start. The sink is complete before the service
// hears of it, and the host's handler is registered only once the service has accepted the sink.
void COstraAppPlugin::CreateRemoteTaskSink(IAppPluginHost* host) {
  if (!m_rmtService) {
    TRACE_WARNING(L"no remote-task service: no sink");
    return;
  }
  if (m_rmtSink) {
    TRACE_ERROR(L"the remote-task sink exists already (0x%08X)", VELRESULT_INVALIDARG);
    return;
  }
  IComponentHost* instance = GetQxLibInstance();
  CVelPtr<CRmtTaskNotification> sink;
  VELRESULT code = ostra::CreateInternalObject(sink.Receive(), instance, instance);
  if (VelFailed(code) || !sink) {
    TRACE_ERROR(L"no remote-task sink (0x%08X)", code);
    return;
  }
  m_rmtSink = std::move(sink);
  // The owner-alert switch is set before the sink is registered, so the first event already meets
  // the right setting.
  bool on = qx::CStatusQuery().Query();
  m_rmtSink->SetOwnerAlertsOn(on);
  TRACE_INFO(L"status query %d, owner alerts %d", on ? 1 : 0, m_rmtSink->OwnerAlertsOn() ? 1 : 0);
  if (FAILED(LOG_IF_FAILED_MSG(m_rmtService->RegisterSink(m_rmtSink->EventSink()),
                               L"the remote-task service refused the sink"))) {
    m_rmtSink.Reset();
    // The service is given up along with the refused sink, which makes Stop and Shutdown skip
    // their calls to it.
    m_rmtService.Reset();
    return;
  }
  HRESULT hr = ostra::failure::AsHResult(host->RegisterRequestHandler(m_rmtSink->RequestHandler()));
  TRACE_INFO(L"request handler registered with the host (0x%08lX)", static_cast<unsigned long>(hr));
  // The host is remembered only after it took the handler, so Stop unregisters only what was
  // registered.
  if (SUCCEEDED(hr) && host != m_startHost.Get()) m_startHost = CVelPtr<IAppPluginHost>(host);
}

HRESULT COstraAppPlugin::Start(IAppPluginHost* host) {
  try {
    // Create answers a Win32 error, 0 for success. The marker comes first, so a Start that fails
    // further down still leaves it in place until Uninit.
    if (DWORD error = m_hostMarker.Create(kHostMarker, 0)) {
      TRACE_WARNING(L"no host marker (%lu)", error);
      return E_FAIL;
    }
    SetAppUserModelId();
    if (!host) {
      TRACE_WARNING(L"Start without a host");
      return E_POINTER;
    }
    StartExitWatcher();
    // Launches are allowed before the main-UI thread runs; StopMainUILaunches is the counterpart
    // at the head of Shutdown.
    AllowMainUILaunches();
    // The main-UI thread is required and its failure ends Start, while a tray thread that does not
    // start costs only a warning.
    if (!m_uiThread || !m_uiThread->Start()) {
      HRESULT hr = StartFailure();
      LOG_IF_FAILED_MSG(hr, L"the main-UI thread did not start");
      OSTRA_REPORT_ERROR(nullptr, 0xBC0062AE, hr);
      return hr;
    }
    if (!m_trayThread || !m_trayThread->Start()) TRACE_WARNING(L"the tray thread did not start");
    CreateRemoteTaskSink(host);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT COstraAppPlugin::Stop() {
  try {
    HRESULT result = m_uiThread ? m_uiThread->Stop() : S_OK;
    // The tray's commands are unregistered only if the main-UI thread stopped well, and the first
    // failure is what Stop returns. The remote-task cleanup below runs in either case and is only
    // traced.
    if (SUCCEEDED(result) && m_trayThread) result = m_trayThread->UnregisterIpcCommands();
    // The handler is obtained from the sink, so it has to be unregistered before the sink is
    // released.
    if (m_startHost && m_rmtSink) {
      HRESULT hr = ostra::failure::AsHResult(m_startHost->UnregisterRequestHandler(m_rmtSink->RequestHandler()));
      TRACE_INFO(L"request handler unregistered from the host (0x%08lX)", static_cast<unsigned long>(hr));
    }
    m_rmtSink.Reset();
    m_startHost.Reset();
    if (m_rmtService) {
      HRESULT hr = m_rmtService->UnregisterSink();
      TRACE_INFO(L"remote-task sink unregistered (0x%08lX)", static_cast<unsigned long>(hr));
    }
    return result;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT COstraAppPlugin::Shutdown() {
  try {
    // A launch waiting on one of the threads below would hold their ends up for minutes.
    StopMainUILaunches();
    if (m_uiThread) {
      if (CVelPtr<IIpcServerEx> server = m_uiThread->TakeIpcServer())
        LOG_IF_FAILED_MSG(server->Stop(), L"the main-UI server did not stop");
      m_uiThread->CloseAllWindows();
    }
    HRESULT result = m_trayThread ? m_trayThread->Shutdown() : S_OK;
    // The watcher gets a second at most; whether it ended in that time is not examined.
    m_exitWatcher.WaitForEnd(1000);
    if (m_rmtService) {
      HRESULT hr = m_rmtService->Shutdown();
      TRACE_INFO(L"remote-task service shut down (0x%08lX)", static_cast<unsigned long>(hr));
    }
    return result;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
