/*
 * Runs the thread behind the main UI: it waits for the tray and the main component, opens an IPC
 * channel, creates the host window and pumps messages until that window is gone. Show requests go
 * to the host window's queue first and fall back to a separate window thread per target, kept in a
 * map. Handlers, Stop and the thread body meet through three locks: one covers startup, one the
 * IPC server, one the map. Stop asks for the exit, unregisters the requests and closes the window;
 * Uninit then stops the server and waits for the thread.
 */
#include "uiAppThread.h"

#include "OstraAppThread.h"
#include "OstraTrayModule.h"
#include "ThreadBody.h"

#include <ModuleLoader.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <VelHTMLLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_IPCClient.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

OSTRA_TRACE_FILE(0x2c8e61a5, 0x93f4, 0x4d21, 0xbe, 0x07, 0x4a, 0x69, 0xd3, 0x1c, 0x85, 0x2e)

namespace {

// With waits counted in milliseconds, 360 checks 500 apart give the settings manager about three
// minutes to appear.
constexpr int kSettingsChecks = 360;
constexpr DWORD kSettingsCheckInterval = 500;
constexpr unsigned kNoSettingsReport = 307;
constexpr uint32_t kStateStarting = 2;
constexpr uint32_t kKeyShowCommand = 2;
constexpr uint32_t kKeyOwner = 3;
constexpr wchar_t kStartupReadyFormat[] = L"UI.Startup.Ready.{6D6F7493-66EE-4243-8E63-0BCC8E7E343F}%d";
constexpr wchar_t kMainDocument[] = L"res://%MUIDIR%/UIMAIN.LOC/mainui.ui";
constexpr wchar_t kInstallerWindowClass[] = L"install_ui_frame";

// StartIpcServer registers from this table and Stop unregisters from it, so a request added here
// is covered on both sides.
const IpcCommandRow<CUIAppThread> kRequests[] = {
    {IPC_REQ_UI_SHOW, &CUIAppThread::OnShowRequest},
    {IPC_REQ_UI_CLOSE, &CUIAppThread::OnCloseRequest},
    {IPC_REQ_UI_CLOSE_ALL, &CUIAppThread::OnCloseAllRequest},
};

// Gives an empty pointer for a null request as well as for one that is no collection, so a handler
// needs one test for both.
CVelPtr<qx::IKeyValueCollection> RequestValues(IVelUnknown* request) {
  CVelPtr<qx::IKeyValueCollection> values;
  if (!request || VelFailed(request->QueryInterface(qx::IID_IKeyValueCollection, values.ReceiveVoid()))) values.Reset();
  return values;
}

// "%d" of the format takes the session id.
std::wstring SessionName(const wchar_t* format) {
  std::wstring name;
  // A name that cannot be built is thrown rather than returned empty, so no nameless object is
  // created by mistake.
  if (!qx::FormatText(name, format, static_cast<int>(GetCurrentSessionId()))) throw std::bad_alloc();
  return name;
}

bool IsMainWindowTarget(const _VELGUID& target) {
  return IsSameVelGuid(target, CLSID_MainUI) || IsSameVelGuid(target, TARGET_MainUIAlt) ||
         IsSameVelGuid(target, CLSID_FexMainUI);
}

// A call may fail without setting a last error; code 0 converts to S_OK, and the fallback then
// keeps the failure from looking like success. Error 5 gives 0x80070005.
HRESULT LastErrorOr(HRESULT fallback) {
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : fallback;
}

// Reports the launch however the handler leaves.
class CLaunchReport {
 public:
  explicit CLaunchReport(uint32_t code) : m_code(code) {}
  CLaunchReport(const CLaunchReport&) = delete;
  CLaunchReport& operator=(const CLaunchReport&) = delete;
  ~CLaunchReport() {
    // Code 0 means there is nothing to report. Copying is deleted so that one launch is not
    // reported twice.
    if (m_code) LOG_IF_FAILED_MSG(ReportUILaunch(m_code, 0), L"launch %u not reported", m_code);
  }

 private:
  uint32_t m_code;
};

}  // namespace

CUIAppThread::CUIAppThread() {
  GetSettings().first = 3;
  GetSettings().second = 1;
}

// The thread ends before the members it uses are released.
CUIAppThread::~CUIAppThread() { WaitForEnd(INFINITE); }

VELRESULT CUIAppThread::Init() {
  try {
    // The host window object marks a finished or partly finished Init, so a second call is
    // refused.
    if (m_hostWindow) return VELRESULT_INVALIDARG;
    IComponentHost* instance = GetQxLibInstance();
    RETURN_IF_VEL_FAILED(ostra::CreateInternalObject(m_hostWindow.Receive(), instance, instance));
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) throw std::bad_alloc();
    m_broker = CVelPtr<IObjectBroker>(broker);
    VELRESULT code = m_broker->CreateObject(CLSID_ReportComponent, IID_IReportComponent, m_reporter.ReceiveVoid());
    if (VelFailed(code) || !m_reporter) {
      // Reporting is optional: without the component the member stays empty and Init still
      // succeeds.
      TRACE_WARNING(L"no report component for the main-UI thread (0x%08X)", code);
      m_reporter.Reset();
    }
    return VELRESULT_OK;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}

// Nothing here asks the thread to end or closes its window. Stop does both and belongs before this
// call, since the wait below has no time limit. The server is taken out of its member first, so it
// is stopped without m_serverLock held.
void CUIAppThread::Uninit() {
  if (CVelPtr<IIpcServerEx> server = TakeIpcServer())
    LOG_IF_FAILED_MSG(server->Stop(), L"the main-UI server did not stop");
  if (IsRunning()) WaitForEnd(INFINITE);
  qx::CScopedLock lock(m_serverLock);
  m_ipcRoot.Reset();
}

BOOL CUIAppThread::OnThreadStart() {
  // A failed apartment is only logged; the thread starts all the same.
  LOG_IF_FAILED_MSG(m_apartment.Initialize(), L"no COM apartment for the main-UI thread");
  return TRUE;
}

void CUIAppThread::OnThreadEnd() { m_apartment.Uninitialize(); }

// An exception in the body ends the thread with exit code 0.
DWORD CUIAppThread::Run() {
  DWORD code = ostra::RunThreadBody<CUIAppThread, &CUIAppThread::Body>(this, 0);
  // Owned by this thread: it must be let go here, whatever ended the body.
  ReleaseReadyMutex();
  return code;
}

// Body calls this on several paths and Run calls it once more at the end, so the flag makes
// repeats harmless. It is cleared before the release, which means a failed release is logged but
// not tried again.
void CUIAppThread::ReleaseReadyMutex() {
  if (!m_readyHeld) return;
  m_readyHeld = false;
  if (!m_readyMutex.Release()) TRACE_WARNING(L"the ready mutex was not released (%lu)", GetLastError());
}

DWORD CUIAppThread::Body() {
  qx::CSecurityAttrs attributes;
  if (!attributes.Build()) TRACE_WARNING(L"no security attributes for the named objects (%lu)", GetLastError());
  // Held until the server and the window have been tried. The thread also goes on without the
  // mutex; the flag then keeps ReleaseReadyMutex from touching it.
  m_readyHeld = m_readyMutex.Create(SessionName(kMainUiReadyMutexFormat).c_str(), true, attributes.Get());
  if (!m_readyHeld) TRACE_WARNING(L"no ready mutex (%lu)", GetLastError());

  qx::CWaitEvent startup;
  if (!startup.Create(false, false, SessionName(kStartupReadyFormat).c_str(), attributes.Get())) {
    TRACE_ERROR(L"no startup event of the tray (%lu)", GetLastError());
  } else {
    // Only an exit request ends the thread here. A timeout or a failed wait is noted, and startup
    // continues without word from the tray.
    HRESULT hr = WaitForHandle(GetExitRequestHandle(), startup.GetHandle(), s_startupWait);
    if (hr == E_ABORT) {
      TRACE_INFO(L"the main-UI thread was asked to end while waiting for the tray");
      return kExitWhileWaiting;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
      TRACE_WARNING(L"the tray did not say it was ready: the main-UI side goes on");
    } else if (FAILED(hr)) {
      LOG_IF_FAILED_MSG(hr, L"the wait for the tray failed");
      OSTRA_REPORT_ERROR(nullptr, 0, hr);
    }
  }
  // Even an aborted wait is just logged here; the exit request behind it is checked again in
  // StartIpcServer and before the window is created.
  LOG_IF_FAILED_MSG(WaitForMainComponentReady(GetExitRequestHandle()), L"the main component is not known to be ready");

  HWND window = nullptr;
  {
    // Held from before the channel opens until window creation has been tried. Requests can arrive
    // as soon as the server starts, and OnShowRequest waits on this lock before it queues
    // anything.
    qx::CScopedLock startupLock(m_startupLock);
    HRESULT hr = StartIpcServer();
    if (FAILED(hr)) {
      LOG_IF_FAILED_MSG(hr, L"the main-UI channel is not served");
      // A stop asked for meanwhile is no failure to report.
      if (!IsExitRequested()) OSTRA_REPORT_ERROR(nullptr, 0, hr);
      ReleaseReadyMutex();
      // The exit code keeps the low 16 bits of the result: E_FAIL, 0x80004005, ends the thread
      // with 0x4005.
      return static_cast<DWORD>(hr) & 0xFFFF;
    }
    LoadFramework();
    // Telling the installer is a courtesy: its result is dropped and the window is made either
    // way.
    if (FindWindowW(kInstallerWindowClass, nullptr)) (void)NotifyInstallerUi();
    if (s_beforeHostWindow) s_beforeHostWindow();
    if (m_hostWindow && !IsExitRequested()) {
      CVelPtr<CUIHostWindow> host = m_hostWindow;
      window = host->CreateHostWindow();
      if (!window) TRACE_ERROR(L"no main-UI host window (%lu)", GetLastError());
      // A Stop that came while the window was being made sent its WM_CLOSE to no window.
      if (window && IsExitRequested()) {
        ::DestroyWindow(window);
        window = nullptr;
      }
    }
    // Let go before the message loop, which runs as long as the window lives, and also when no
    // window could be made.
    ReleaseReadyMutex();
  }
  // Without a window nothing would end the loop, so the thread leaves with 0; a loop that ran
  // gives 1.
  if (!window || !::IsWindow(window)) {
    TRACE_INFO(L"the main-UI thread ends without a host window");
    return 0;
  }
  WTL::CMessageLoop loop;
  // WTL files the loop under the current thread's id, so it has to be added and removed on this
  // thread, and removed before the local object goes.
  bool registered = _Module.AddMessageLoop(&loop) != FALSE;
  loop.Run();
  if (registered) _Module.RemoveMessageLoop();
  return 1;
}

// Nothing here is reported to the caller: without the framework or the preloaded document, Body
// still goes on to create the window.
void CUIAppThread::LoadFramework() {
  VELRESULT code = LoadVelHTMLApplication(GetQxLibInstance(), m_framework.Receive());
  if (VelFailed(code) || !m_framework) {
    TRACE_ERROR(L"no HTML framework for the main-UI thread (0x%08X)", code);
    m_framework.Reset();
    return;
  }
  (void)m_framework->Start(GetExitRequestHandle(), INFINITE);
  _VELGUID document = {};
  // The value read is not used further; being able to read it is what turns preloading on. The
  // document loaded is the fixed kMainDocument.
  if (ReadProductRegistryGuid(&document, L"MainUIDoc") != S_OK) return;
  CVelPtr<IHtmlDocumentPreloader> preloader;
  if (VelFailed(m_framework->QueryInterface(IID_IHtmlDocumentPreloader, preloader.ReceiveVoid())) || !preloader) {
    TRACE_WARNING(L"the HTML framework preloads no documents");
    return;
  }
  LOG_IF_FAILED_MSG(preloader->PreloadDocument(kMainDocument), L"the main document was not preloaded");
}

HRESULT CUIAppThread::WaitForMainComponentReady(HANDLE stop) {
  try {
    CFeatureWrapper mainComponent;
    RETURN_IF_FAILED_MSG(GetFeatureWrapper(GUID_MainComponent, mainComponent), L"no main component to wait for");
    // Any state other than starting counts as an end to the wait, so this does not promise that
    // the component came up well.
    if (mainComponent.GetState() != kStateStarting) return S_OK;
    qx::CWaitEvent ready;
    if (!ready.Create(true, false)) return LastErrorOr(E_UNEXPECTED);
    CFeatureWrapper* wrapper = &mainComponent;
    RETURN_IF_FAILED_MSG(mainComponent.Subscribe([wrapper, &ready](const _VELGUID&, const qx::IKeyValueCollection*,
                                                                    const qx::IKeyValueCollection*) -> HRESULT {
                           if (wrapper->GetState() == kStateStarting) return S_OK;
                           return ready.Set() ? S_OK : LastErrorOr(E_UNEXPECTED);
                         }),
                         L"no subscription to the main component's state");
    // The state is read again after subscribing, because a change between the first look and the
    // subscription would bring no callback and the wait would run its full time.
    uint32_t state = mainComponent.GetState();
    if (state != kStateStarting) {
      TRACE_INFO(L"the main component is ready (state %u)", state);
      return S_OK;
    }
    HRESULT hr = WaitForHandle(stop, ready.GetHandle(), s_startupWait);
    if (hr == E_ABORT) return E_ABORT;
    // The subscription ends with the wrapper, before the event it sets goes.
    if (FAILED(hr)) return LastErrorOr(E_UNEXPECTED);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CUIAppThread::StartIpcServer() {
  try {
    // The wait for the settings manager comes before m_serverLock is taken, so a Stop is not held
    // up by it. The pause between checks is itself a wait for the exit request, which ends it
    // early with E_ABORT.
    if (!IsSettingsManagerRunning()) {
      bool up = false;
      for (int check = 1; check <= kSettingsChecks && !up; ++check) {
        // An ordinary stop ends the wait quietly.
        if (WaitForExitRequest(kSettingsCheckInterval)) return E_ABORT;
        up = IsSettingsManagerRunning();
      }
      if (!up) {
        OSTRA_REPORT_ERROR(nullptr, kNoSettingsReport, S_OK);
        return E_FAIL;
      }
    }
    qx::CScopedLock lock(m_serverLock);
    // Stop unregisters under this lock: a server made after it would serve for ever.
    if (IsExitRequested()) return S_OK;
    // The IPC library object stays in its member until Uninit, so a later call would reuse it.
    if (!m_ipcRoot) {
      VELRESULT code = CreateRuntimeObject(L"qxIPC.dll", IID_IIpcRoot, IID_IIpcRoot, m_ipcRoot.ReceiveVoid());
      if (VelFailed(code) || !m_ipcRoot) {
        TRACE_ERROR(L"no IPC library for the main-UI channel (0x%08X, %lu)", code, GetLastError());
        m_ipcRoot.Reset();
        return E_FAIL;
      }
    }
    const std::wstring channel = SessionName(kMainUiChannelFormat);
    m_ipcServer.Reset();
    HRESULT hr = m_ipcRoot->OpenServerEx(channel.c_str(), m_ipcServer.Receive());
    // Success without an object is turned into a failure, so the code below can use the server
    // without another test.
    if (SUCCEEDED(hr) && !m_ipcServer) hr = E_POINTER;
    if (FAILED(hr)) {
      m_ipcServer.Reset();
      RETURN_IF_FAILED_MSG(hr, L"no server of %ls", channel.c_str());
    }
    // Handlers are registered before Start so that the first request already finds its handler.
    // One that fails to register is logged, and the others are still served.
    for (const auto& row : kRequests) {
      CVelPtr<CIpcCommandHandler<CUIAppThread>> handler(new CIpcCommandHandler<CUIAppThread>(row.method, this));
      LOG_IF_FAILED_MSG(m_ipcServer->RegisterHandler(row.command, handler.Get()), L"request %ls not registered",
                        GuidText(row.command).c_str());
    }
    // A server that failed to start stays in m_ipcServer, where Uninit picks it up and stops it.
    hr = LOG_IF_FAILED_MSG(m_ipcServer->Start(), L"the main-UI server did not start");
    if (SUCCEEDED(hr)) TRACE_INFO(L"serving the main-UI channel %ls", channel.c_str());
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// Uses a library object and client of its own, so it does not depend on m_ipcRoot or its lock. A
// missing server gets its own warning and is still returned as a failure.
HRESULT CUIAppThread::NotifyInstallerUi() {
  try {
    CVelPtr<IIpcRoot> root;
    VELRESULT code = CreateRuntimeObject(L"qxIPC.dll", IID_IIpcRoot, IID_IIpcRoot, root.ReceiveVoid());
    RETURN_HR_IF_MSG(E_POINTER, VelFailed(code) || !root, L"no IPC library to tell the installer (0x%08X)", code);
    CVelPtr<IIpcClient> client;
    HRESULT hr = root->OpenClient(kInstallerUiChannel, client.Receive());
    if (hr == QXIPC_E_NO_SERVER) TRACE_WARNING(L"the installer serves no channel");
    RETURN_IF_FAILED_MSG(hr, L"no connection to the installer");
    RETURN_HR_IF(E_POINTER, !client);
    hr = LOG_IF_FAILED_MSG(client->Send(IPC_REQ_INSTALLER_UI_NOTIFY, nullptr, nullptr), L"the installer was not told");
    (void)client->Close();
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// ---- the requests ------------------------------------------------------------------------------------------------

HRESULT CUIAppThread::OnShowRequest(const wchar_t*, IVelUnknown* request, IVelUnknown*) {
  CVelPtr<qx::IKeyValueCollection> values = RequestValues(request);
  _VELGUID target = {};
  RETURN_HR_IF_MSG(E_INVALIDARG, !values, L"a show request without its collection");
  RETURN_HR_IF_MSG(E_INVALIDARG, !values->GetGuid(kShowKeyTarget, &target), L"a show request without its target");
  uint32_t launchCode = 0;
  // Only the main-window targets carry a launch code; for others it stays 0 and the report below
  // does nothing.
  if (IsMainWindowTarget(target) && !values->GetUInt32(kShowKeyLaunch, &launchCode)) launchCode = 0;
  // Made outside the try block, so it also reports when an exception is caught below.
  CLaunchReport report(launchCode);
  try {
    if (CVelPtr<CUIHostWindow> host = m_hostWindow) {
      {
        // A request that comes while the window is being made waits for it rather than missing it.
        qx::CScopedLock startup(m_startupLock);
      }
      // Enqueue fails over to a window thread: any failure it returns, for instance, leads to
      // ShowOnWindowThread with the same collection.
      HRESULT hr = host->Enqueue(values.Get());
      if (SUCCEEDED(hr)) return hr;
      TRACE_INFO(L"the host window did not take %ls (0x%08lX): a window thread", GuidText(target).c_str(),
                 static_cast<unsigned long>(hr));
    }
    return ShowOnWindowThread(target, values.Get());
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CUIAppThread::ShowOnWindowThread(const _VELGUID& target, qx::IKeyValueCollection* request) {
  uint32_t showCommand = 1;
  if (!request->GetUInt32(kKeyShowCommand, &showCommand)) showCommand = 1;
  int32_t owner32 = 0;
  if (!request->GetInt32(kKeyOwner, &owner32)) owner32 = 0;
  // Widened with its sign: 0x80001234 becomes 0xFFFFFFFF80001234, the form in which Windows
  // extends 32-bit handle values.
  const int64_t owner = owner32;

  CVelPtr<CUIWindowThread> thread;
  {
    // The lock covers the lookup only. The local pointer is used after it, so forwarding or
    // restarting does not block other requests on the map.
    qx::CScopedLock lock(m_mapLock);
    auto it = m_windowThreads.find(target);
    if (it != m_windowThreads.end()) thread = it->second;
  }
  if (thread) {
    if (thread->IsRunning()) {
      HRESULT hr = thread->ForwardRequest(showCommand, request);
      if (hr == S_OK) return S_OK;
      LOG_IF_FAILED_MSG(hr, L"the window thread of %ls did not take the request", GuidText(target).c_str());
      // The request was not taken, yet no second thread is made for a target whose thread is
      // running; S_FALSE tells this apart from success.
      return S_FALSE;
    }
    // An object whose thread has ended is used again. The request is set before the start so that
    // the new thread finds it.
    thread->SetRequest(target, showCommand, owner, request);
    if (thread->StartThread()) return S_OK;
    TRACE_ERROR(L"the window thread of %ls did not start again (%lu)", GuidText(target).c_str(), GetLastError());
  }
  qx::CScopedLock lock(m_mapLock);
  if (m_windowThreads.count(target)) {
    TRACE_INFO(L"a window thread of %ls exists", GuidText(target).c_str());
    return S_OK;
  }
  IComponentHost* instance = GetQxLibInstance();
  CVelPtr<CUIWindowThread> created;
  VELRESULT code = ostra::CreateInternalObject(created.Receive(), instance, instance);
  if (VelFailed(code) || !created) return MapResultToHResult(VelFailed(code) ? code : VELRESULT_OUTOFMEMORY);
  created->SetRequest(target, showCommand, owner, request);
  // Stored before the start, and left in the map if the start fails: the next request for this
  // target finds it not running and tries to start it again.
  m_windowThreads[target] = created;
  if (created->StartThread()) return S_OK;
  HRESULT hr = LastErrorOr(E_FAIL);
  TRACE_ERROR(L"no window thread for %ls (0x%08lX)", GuidText(target).c_str(), static_cast<unsigned long>(hr));
  return E_FAIL;
}

HRESULT CUIAppThread::OnCloseRequest(const wchar_t*, IVelUnknown* request, IVelUnknown*) {
  try {
    CVelPtr<qx::IKeyValueCollection> values = RequestValues(request);
    _VELGUID target = {};
    RETURN_HR_IF_MSG(E_INVALIDARG, !values || !values->GetGuid(kShowKeyTarget, &target),
                     L"a close request without its target");
    WindowThreadMap taken;
    {
      qx::CScopedLock lock(m_mapLock);
      auto it = m_windowThreads.find(target);
      if (it != m_windowThreads.end()) {
        // The entry is moved out under the lock and stopped after it, because stopping may take as
        // long as kFinalWait. A target without an entry leaves the map empty, and the request
        // still succeeds.
        taken.emplace(target, std::move(it->second));
        m_windowThreads.erase(it);
      }
    }
    StopWindowThreads(std::move(taken));
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CUIAppThread::OnCloseAllRequest(const wchar_t*, IVelUnknown*, IVelUnknown*) {
  CloseAllWindows();
  return S_OK;
}

void CUIAppThread::CloseAllWindows() {
  try {
    WindowThreadMap taken;
    {
      qx::CScopedLock lock(m_mapLock);
      // The swap leaves an empty map behind, so a show request that arrives during the stopping
      // gets a new thread of its own.
      taken.swap(m_windowThreads);
    }
    StopWindowThreads(std::move(taken));
  }
  CATCH_LOG()
}

// Takes the map by value, so the remaining references are released when this returns. Empty
// entries and threads that have already ended are skipped.
void CUIAppThread::StopWindowThreads(WindowThreadMap threads) {
  for (auto& entry : threads) {
    CVelPtr<CUIWindowThread>& thread = entry.second;
    if (!thread || !thread->IsRunning()) continue;
    if (!thread->Stop(CUIWindowThread::kFinalWait)) {
      // Released, its object would wait for its thread for ever: it is left to end by itself, and the module
      // stays loaded while it lives.
      TRACE_ERROR(L"the window thread of %ls is left running", GuidText(entry.first).c_str());
      (void)thread.Detach();
    }
  }
}

// ---- stop ----------------------------------------------------------------------------------------------------

void CUIAppThread::CloseHostWindow() {
  CVelPtr<CUIHostWindow> host = m_hostWindow;
  HWND window = host ? host->m_hWnd : nullptr;
  // Sent, not posted: the window is gone when the call returns.
  if (window && ::IsWindow(window)) ::SendMessageW(window, WM_CLOSE, 0, 0);
}

HRESULT CUIAppThread::Stop() {
  try {
    // Set before m_serverLock is taken: StartIpcServer checks it under that lock, so either it
    // makes no server or the handlers it registered are removed below.
    RequestExit();
    {
      qx::CScopedLock lock(m_serverLock);
      if (m_ipcServer)
        for (const auto& row : kRequests)
          LOG_IF_FAILED_MSG(m_ipcServer->UnregisterHandler(row.command), L"request %ls not unregistered",
                            GuidText(row.command).c_str());
    }
    CloseHostWindow();
    // The thread ends its loop only with its window: one made while the exit was asked for is closed as well.
    while (IsRunning() && !TryWaitForEnd(100)) CloseHostWindow();
    return S_OK;
  }
  CATCH_RETURN(S_OK)
}

CVelPtr<IIpcServerEx> CUIAppThread::TakeIpcServer() {
  qx::CScopedLock lock(m_serverLock);
  // The exchange empties the member under the lock, so one caller gets the server and a later one
  // gets an empty pointer.
  return std::exchange(m_ipcServer, CVelPtr<IIpcServerEx>());
}
