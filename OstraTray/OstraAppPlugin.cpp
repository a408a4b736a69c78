#include "OstraAppPlugin.h"

#include "OstraAppThread.h"
#include "RmtTaskNotification.h"
#include "uiAppThread.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x5f2e91c7, 0x3b84, 0x4e60, 0x9d, 0x1a, 0x6c, 0x02, 0xb7, 0x48, 0xe5, 0x33)

namespace {

constexpr wchar_t kHostMarker[] = L"UI.Host.{1AFE47BB-FCF1-4096-9039-1FEBC9A0CCCF}";

template <class T>
void ReleaseField(T*& field) {
  if (T* p = field) {
    field = nullptr;
    p->Release();
  }
}

void Report(const wchar_t* label, unsigned reportId, HRESULT hr) {
  qx::CErrorReport report;
  report.Create(label, __builtin_return_address(0), reportId, hr, 1, 0, 1, 1);
}

}  // namespace

COstraAppPlugin::~COstraAppPlugin() {
  ReleaseField(m_rmtService);
  ReleaseField(m_rmtSink);
  ReleaseField(m_startHost);
  ReleaseField(m_uiThread);
  ReleaseField(m_trayThread);
}

VELRESULT COstraAppPlugin::Init() {
  qx::CCaughtException caught;
  VELRESULT code = VELRESULT_OK;
  try {
    IComponentHost* instance = GetQxLibInstance();
    code = m_uiThread ? VELRESULT_INVALIDARG : ostra::CreateInternalObject(&m_uiThread, instance, instance);
    if (VelFailed(code)) {
      TRACE_ERROR(L"no main-UI thread object (0x%08X)", code);
      return code;
    }
    instance = GetQxLibInstance();
    code = m_trayThread ? VELRESULT_INVALIDARG : ostra::CreateInternalObject(&m_trayThread, instance, instance);
    if (VelFailed(code)) {
      TRACE_ERROR(L"no tray thread object (0x%08X)", code);
      return code;
    }
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) {
      TRACE_ERROR(L"no object broker for the remote-task service");
    } else {
      void* service = nullptr;
      VELRESULT r = broker->CreateObject(CLSID_RemoteTaskService, IID_IRemoteTaskService, &service);
      if (VelFailed(r))
        TRACE_ERROR(L"no remote-task service (0x%08X)", r);
      else if (!service)
        TRACE_ERROR(L"the remote-task service answered no object");
      else
        m_rmtService = static_cast<IRemoteTaskService*>(service);
    }
  }
  OSTRA_CATCH_COMMON(caught)
  return caught.IsSet() ? VELRESULT_OUTOFMEMORY : code;
}

void COstraAppPlugin::Uninit() {
  ReleaseField(m_uiThread);
  ReleaseField(m_trayThread);
  ReleaseField(m_rmtService);
  m_hostMarker.Close();
}

void COstraAppPlugin::SetAppUserModelId() {
  std::wstring id;
  HRESULT hr = GetAppId(id);
  if (SUCCEEDED(hr)) {
    qx::CLoadedModule shell;
    if (!shell.LoadSystem(L"Shell32.dll")) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (auto proc = shell.GetProc("SetCurrentProcessExplicitAppUserModelID")) {
      using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
      TRACE_INFO(L"application user model id %ls", id.c_str());
      hr = reinterpret_cast<SetIdFn>(reinterpret_cast<void*>(proc))(id.c_str());
      if (FAILED(hr)) TRACE_ERROR(L"the application user model id was refused (0x%08lX)", static_cast<unsigned long>(hr));
    }
  }
  if (FAILED(hr)) {
    TRACE_ERROR(L"no application user model id (0x%08lX)", static_cast<unsigned long>(hr));
    Report(nullptr, 0xBC0062AD, hr);
  }
}

void COstraAppPlugin::StartExitWatcher() {
  bool started = false;
  if (!m_exitWatcher.IsRunning()) {
    HANDLE exitEvent = nullptr;
    HRESULT hr = RequestInstallerExitEvent(&exitEvent);
    if (SUCCEEDED(hr)) {
      m_exitWatcher.ExitEvent().Attach(exitEvent);
      started = m_exitWatcher.Start() != FALSE;
    } else {
      Report(L"diDisappearingAct", 0, hr);
      TRACE_ERROR(L"no installer exit event (0x%08lX)", static_cast<unsigned long>(hr));
    }
  }
  if (!started) TRACE_ERROR(L"the installer-exit watcher was not started");
}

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
  CRmtTaskNotification* sink = nullptr;
  VELRESULT code = ostra::CreateInternalObject(&sink, instance, instance);
  if (VelFailed(code) || !sink) {
    TRACE_ERROR(L"no remote-task sink (0x%08X)", code);
    return;
  }
  m_rmtSink = sink;
  bool on = qx::CStatusQuery().Query();
  m_rmtSink->SetOwnerAlertsOn(on);
  TRACE_INFO(L"status query %d, owner alerts %d", on ? 1 : 0, m_rmtSink->OwnerAlertsOn() ? 1 : 0);
  HRESULT hr = m_rmtService->RegisterSink(m_rmtSink->EventSink());
  if (FAILED(hr)) {
    TRACE_ERROR(L"the remote-task service refused the sink (0x%08lX)", static_cast<unsigned long>(hr));
    ReleaseField(m_rmtSink);
    ReleaseField(m_rmtService);
    return;
  }
  hr = host->RegisterRequestHandler(m_rmtSink->RequestHandler());
  TRACE_INFO(L"request handler registered with the host (0x%08lX)", static_cast<unsigned long>(hr));
  if (SUCCEEDED(hr) && host != m_startHost) {
    host->AddRef();
    ReleaseField(m_startHost);
    m_startHost = host;
  }
}

HRESULT COstraAppPlugin::Start(IAppPluginHost* host) {
  qx::CCaughtException caught;
  HRESULT result = S_OK;
  try {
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
    if (!m_uiThread || !m_uiThread->Start()) {
      result = HRESULT_FROM_WIN32(GetLastError());
      if (!FAILED(result)) result = E_UNEXPECTED;
      TRACE_ERROR(L"the main-UI thread did not start (0x%08lX)", static_cast<unsigned long>(result));
      Report(nullptr, 0xBC0062AE, result);
      return result;
    }
    if (!m_trayThread || !m_trayThread->Start()) TRACE_WARNING(L"the tray thread did not start");
    CreateRemoteTaskSink(host);
  }
  OSTRA_CATCH_COMMON(caught)
  return caught.IsSet() ? E_OUTOFMEMORY : result;
}

HRESULT COstraAppPlugin::Stop() {
  HRESULT result = m_uiThread ? m_uiThread->Stop() : S_OK;
  if (SUCCEEDED(result) && m_trayThread) result = m_trayThread->UnregisterIpcCommands();
  if (m_startHost && m_rmtSink) {
    HRESULT hr = m_startHost->UnregisterRequestHandler(m_rmtSink->RequestHandler());
    TRACE_INFO(L"request handler unregistered from the host (0x%08lX)", static_cast<unsigned long>(hr));
  }
  ReleaseField(m_rmtSink);
  ReleaseField(m_startHost);
  if (m_rmtService) {
    HRESULT hr = m_rmtService->UnregisterSink();
    TRACE_INFO(L"remote-task sink unregistered (0x%08lX)", static_cast<unsigned long>(hr));
  }
  return result;
}

HRESULT COstraAppPlugin::Shutdown() {
  if (m_uiThread) {
    if (IIpcServerEx* server = m_uiThread->TakeIpcServer()) {
      HRESULT hr = server->Stop();
      if (FAILED(hr)) TRACE_ERROR(L"the main-UI server did not stop (0x%08lX)", static_cast<unsigned long>(hr));
      server->Release();
    }
    m_uiThread->CloseAllWindows();
  }
  HRESULT result = m_trayThread ? m_trayThread->Shutdown() : S_OK;
  m_exitWatcher.WaitForEnd(1000);
  if (m_rmtService) {
    HRESULT hr = m_rmtService->Shutdown();
    TRACE_INFO(L"remote-task service shut down (0x%08lX)", static_cast<unsigned long>(hr));
  }
  return result;
}
