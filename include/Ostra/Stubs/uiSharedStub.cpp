/*
 * Asks the main-UI process to show a window, works out which component that window is, and reports
 * launches. ShowMainUI keeps a fixed order: foreground permission, the wait on the ready mutex,
 * the channel connection with its retries, then one show request. The longer waits run beside a
 * wait window thread and share one stop event, which StopMainUILaunches sets and
 * AllowMainUILaunches clears. The component choice takes the FEX and UI modes from the feature
 * service, or from the settings store when the feature cannot be read there, and otherwise a
 * registry value or a built-in id.
 */
#include "uiSharedStub.h"

#include <ModuleLoader.h>
#include <Ostra/Gadget/GadgetRegistryLookup.h>
#include <Ostra/GuidText.h>
#include <Ostra/MainUiIpc.h>
#include <failure/Failure.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxLib.h>
#include <qxReport/qxReport.h>
#include <qxSet/qxSettings.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cwchar>
#include <string>

OSTRA_TRACE_FILE(0x7e2c5b09, 0x14d6, 0x4a3f, 0xb2, 0x88, 0x5d, 0x0e, 0x91, 0xc7, 0x36, 0xa4)

uint32_t GetCurrentSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    TRACE_ERROR(L"no session id (%lu)", GetLastError());
    // Session 0 also stands for a failed lookup, so the names built from it are then those of
    // session 0.
    return 0;
  }
  return session;
}

// --- the launch ------------------------------------------------------------------------------------------------

namespace {

constexpr wchar_t kReadyWaitClass[] = L"{C452D5B5-C5CD-4146-BC22-EE6D82E3FFAB}";
constexpr wchar_t kReadyWaitName[] = L"{3B2CB3F8-B8C5-4066-BC42-3EB53797CA9E}";
constexpr wchar_t kConnectWaitClass[] = L"{77D6A09B-4DA2-44a1-8AFF-C4B5C98CF9DE}";
constexpr wchar_t kConnectWaitName[] = L"{B897B678-025F-4104-8342-96F383B425A5}";
constexpr uint32_t kLaunchEvent = 8509;
constexpr unsigned kLaunchReportId = 847;
// Kept when no source gives a mode, and also the one mode in which GetMainUIClsid picks the FEX
// window.
constexpr uint32_t kDefaultMainUiMode = 33;

// Set while the module shuts down: a launch must not hold the shut-down up for its minutes of retries.
INIT_ONCE g_stopOnce = INIT_ONCE_STATIC_INIT;
qx::COwnedHandle g_stop;

BOOL CALLBACK MakeStopEvent(PINIT_ONCE, PVOID, PVOID*) {
  // Manual reset: one SetEvent ends all the waits that hold the event and stays in force for later
  // ones until AllowMainUILaunches resets it.
  g_stop.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_stop) TRACE_ERROR(L"no stop event for the launches (%lu)", GetLastError());
  // TRUE even without an event, so the creation is not tried again; LaunchStop then answers null
  // and the waits run without a stop handle.
  return TRUE;
}

HANDLE LaunchStop() {
  InitOnceExecuteOnce(&g_stopOnce, &MakeStopEvent, nullptr, nullptr);
  return g_stop.Get();
}

// "%d" of the format takes the session id.
std::wstring SessionName(const wchar_t* format) {
  std::wstring name;
  // A formatting failure is thrown as an allocation failure, which ShowMainUI catches along with
  // the others.
  if (!qx::FormatText(name, format, static_cast<int>(GetCurrentSessionId()))) throw std::bad_alloc();
  return name;
}

// The main-UI thread's process may bring its window to the front.
void AllowMainUiForeground() {
  // Message-only windows are not among the top-level ones, so the search has to name HWND_MESSAGE
  // as the parent. Failing to find the window is traced and does not hold up the launch.
  HWND host = FindWindowExW(HWND_MESSAGE, nullptr, kMainUiHostWindowClass, nullptr);
  if (!host) {
    TRACE_INFO(L"no main-UI host window to let to the front");
    return;
  }
  DWORD process = 0;
  GetWindowThreadProcessId(host, &process);
  if (!process) {
    TRACE_WARNING(L"no process of the main-UI host window (%lu)", GetLastError());
    return;
  }
  if (!AllowSetForegroundWindow(process)) TRACE_WARNING(L"process %lu may not take the front (%lu)", process, GetLastError());
}

// The launch code in the request is tried first, then the "install" switch of the command line.
// The answer chooses the interval and number of connection retries, nothing else.
bool IsInstallLaunch(qx::IKeyValueCollection* request) {
  uint32_t code = 0;
  if (request && SUCCEEDED(GetCollectionU32(request, kShowKeyLaunch, &code)) && code == kLaunchCodeInstaller)
    return true;
  qx::CCommandLineArgs arguments;
  if (!arguments.Parse(CMainUILaunch::CommandLine())) {
    TRACE_WARNING(L"the command line could not be read (%lu)", GetLastError());
    return false;
  }
  return arguments.HasSwitch(L"install");
}

// A wait thread that did not start: its reason. A start that left no error still fails.
HRESULT WaitThreadStartFailure(const wchar_t* wait) {
  HRESULT hr = ostra::failure::LastErrorAsHResult();
  TRACE_ERROR(L"no thread for the %ls wait (0x%08lX)", wait, static_cast<unsigned long>(hr));
  return hr;
}

// A wait that ended otherwise than as it should: nothing will be sent.
HRESULT EndedWait(const wchar_t* wait, DWORD result, DWORD stopIndex) {
  if (result == WAIT_OBJECT_0)
    TRACE_ERROR(L"the %ls wait's thread ended", wait);
  else if (result == WAIT_OBJECT_0 + stopIndex)
    TRACE_WARNING(L"the %ls wait ends: the launches are stopped", wait);
  else if (result == WAIT_FAILED && GetLastError() == ERROR_CANCELLED)
    TRACE_WARNING(L"the %ls wait ends: the thread is asked to quit", wait);
  else
    TRACE_ERROR(L"the %ls wait failed (0x%lX, %lu)", wait, result, GetLastError());
  // The same code for each cause; the trace above is what tells them apart.
  return E_ABORT;
}

// The waits' handles: a wait thread's first, then those given, then the stop request when there is one.
struct WaitHandles {
  HANDLE handles[3];
  DWORD count = 0;
  DWORD stopIndex = MAXDWORD;

  // The order fixes the wait results. With the ready mutex given, the thread is index 0, the mutex
  // 1 and the stop event 2; with null for it, as in the connection wait, the stop event moves to
  // 1.
  WaitHandles(HANDLE thread, HANDLE other) {
    handles[count++] = thread;
    if (other) handles[count++] = other;
    if (HANDLE stop = LaunchStop()) {
      stopIndex = count;
      handles[count++] = stop;
    }
  }
  DWORD Wait(DWORD scheduled) const {
    return qx::CPumpingWait::Wait(count, handles, CMainUILaunch::WaitTime(scheduled));
  }
};

// Until the main-UI thread lets go of its ready mutex, for a while: S_OK to go on (ready, or not known to be
// starting, or not ready in time), E_ABORT when the wait ended early.
HRESULT WaitUntilReady() {
  qx::CNamedMutex ready;
  if (!ready.Open(SessionName(kMainUiReadyMutexFormat).c_str(), SYNCHRONIZE | MUTEX_MODIFY_STATE, false)) {
    TRACE_INFO(L"no ready mutex: the main-UI thread is not starting (%lu)", GetLastError());
    return S_OK;
  }
  {
    // An abandoned mutex is taken too: the thread that held it is gone.
    qx::CScopedLock probe(ready, CMainUILaunch::WaitTime(CMainUILaunch::kReadyProbe), 0);
    if (probe.IsLocked()) return S_OK;
  }
  CWaitWindowThread waiter;
  if (!waiter.Create(kReadyWaitClass, kReadyWaitName)) return WaitThreadStartFailure(L"ready");
  WaitHandles wait(waiter.GetThreadHandle(), ready.GetHandle());
  DWORD r = wait.Wait(CMainUILaunch::kReadyWait);
  // Index 1 is the mutex. Either result makes this thread its owner, so it has to be released, or
  // the next launch would find it held and take the main UI for still starting.
  if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) {
    if (!ready.Release()) TRACE_WARNING(L"the ready mutex was not released (%lu)", GetLastError());
    TRACE_INFO(L"the main-UI thread is ready");
  } else if (r == WAIT_TIMEOUT) {
    TRACE_WARNING(L"the main-UI thread is not ready in time: the launch goes on");
  } else {
    // Returning here skips the Destroy below; the waiter's destructor calls it instead.
    return EndedWait(L"ready", r, wait.stopIndex);
  }
  waiter.Destroy();
  return S_OK;
}

HRESULT OpenClient(IIpcRoot* root, const std::wstring& channel, CVelPtr<IIpcClientEx>& client) {
  HRESULT hr = root->OpenClientEx(channel.c_str(), client.Receive());
  // A success without a client becomes a failure, so callers may use the pointer whenever the
  // result is a success.
  if (SUCCEEDED(hr) && !client) hr = E_POINTER;
  if (FAILED(hr)) client.Reset();
  return hr;
}

// Tries again while the channel is not served, waiting between attempts; the last attempt's answer, or E_ABORT
// when a wait ended early.
HRESULT RetryConnection(IIpcRoot* root, const std::wstring& channel, bool install, HRESULT hr,
                        CVelPtr<IIpcClientEx>& client) {
  CWaitWindowThread waiter;
  if (!waiter.Create(kConnectWaitClass, kConnectWaitName)) return WaitThreadStartFailure(L"connection");
  const DWORD interval = install ? CMainUILaunch::kInstallInterval : CMainUILaunch::kInterval;
  const uint32_t limit = install ? CMainUILaunch::kInstallRetries : CMainUILaunch::kRetries;
  WaitHandles wait(waiter.GetThreadHandle(), nullptr);
  // hr comes in as the failure of ShowMainUI's own attempt, so a limit of 3 would mean up to four
  // attempts in all. Any failure is tried again; QXIPC_E_NO_SERVER merely changes the trace.
  for (uint32_t attempt = 1; attempt <= limit && FAILED(hr); ++attempt) {
    if (hr == QXIPC_E_NO_SERVER)
      TRACE_WARNING(L"the main-UI channel is not served yet: attempt %u of %u in %lu ms", attempt, limit, interval);
    else
      TRACE_WARNING(L"no connection to the main-UI channel (0x%08lX): attempt %u of %u in %lu ms",
                    static_cast<unsigned long>(hr), attempt, limit, interval);
    DWORD r = wait.Wait(interval);
    // The wait serves as an interruptible sleep: a timeout means the interval passed, and any
    // other result ends the launch.
    if (r != WAIT_TIMEOUT) return EndedWait(L"connection", r, wait.stopIndex);
    hr = OpenClient(root, channel, client);
  }
  waiter.Destroy();
  return hr;
}

// The show keys, written into the request: the target (an alias becomes its main target, in the caller's copy
// too) and the sub-target of the two targets that have one.
HRESULT WriteShowKeys(qx::IKeyValueCollection* request, _VELGUID& target) {
  // target is a reference to the caller's GUID, so the replacement is visible after ShowMainUI
  // returns. The checks below have to see the replaced value for the alias to go out as the
  // sub-target.
  if (IsSameVelGuid(target, TARGET_MainUIAltAlias)) target = TARGET_MainUIAlt;
  RETURN_IF_FAILED(SetCollectionGuid(request, kShowKeyTarget, target));
  // Other targets get no sub-target here, and a key 2 that the caller put into the request stays
  // as it was.
  if (IsSameVelGuid(target, CLSID_MainUI))
    RETURN_IF_FAILED(SetCollectionGuid(request, kShowKeySubTarget, SUBTARGET_MainUI));
  else if (IsSameVelGuid(target, TARGET_MainUIAlt))
    RETURN_IF_FAILED(SetCollectionGuid(request, kShowKeySubTarget, TARGET_MainUIAltAlias));
  return S_OK;
}

HRESULT SendShowRequest(IIpcClientEx* client, qx::IKeyValueCollection* given, _VELGUID& target) {
  // A request given by the caller is filled in place, so it comes back with the show keys set;
  // without one, a fresh collection is used.
  CVelPtr<qx::IKeyValueCollection> request(given);
  if (!request) {
    request = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
    if (!request) throw std::bad_alloc();
  }
  HRESULT sent = WriteShowKeys(request.Get(), target);
  if (SUCCEEDED(sent)) {
    CVelPtr<IVelUnknown> reply;
    sent = client->Send(IPC_REQ_UI_SHOW, request.Get(), reply.Receive());
    if (FAILED(sent)) TRACE_ERROR(L"the show request was refused (0x%08lX)", static_cast<unsigned long>(sent));
  }
  // Reached after a failed send as well, so the connection is closed in both cases.
  HRESULT closed = client->Close();
  if (FAILED(closed)) TRACE_ERROR(L"the main-UI connection did not close (0x%08lX)", static_cast<unsigned long>(closed));
  // A request that did not go out is the launch's failure, whatever the closing answers.
  return FAILED(sent) ? sent : closed;
}

}  // namespace

HRESULT ShowMainUI(_VELGUID* target, qx::IKeyValueCollection* request) {
  try {
    RETURN_HR_IF_NULL(E_POINTER, target);
    AllowMainUiForeground();
    const bool install = IsInstallLaunch(request);
    // Key 5 may hold a launch code or a bool. If it does not read as a bool, the separate flag
    // keeps that attempt from touching wait, which stays true.
    bool wait = true, flag = true;
    if (request && SUCCEEDED(GetCollectionBool(request, kShowKeyLaunch, &flag))) wait = flag;
    RETURN_IF_FAILED(WaitUntilReady());

    CVelPtr<IIpcRoot> root;
    VELRESULT code = CreateRuntimeObject(L"qxIPC.dll", IID_IIpcRoot, IID_IIpcRoot, root.ReceiveVoid());
    // A success that leaves no object is turned into a failure, since root is used below without
    // another check.
    if (VelSucceeded(code) && !root) code = VELRESULT_FAIL;
    if (VelFailed(code)) {
      TRACE_ERROR(L"no IPC library for the launch (0x%08X)", code);
      return MapResultToHResult(code);
    }
    const std::wstring channel = SessionName(kMainUiChannelFormat);
    CVelPtr<IIpcClientEx> client;
    // The first attempt needs no wait thread; one is made for the retries alone.
    HRESULT hr = OpenClient(root.Get(), channel, client);
    if (FAILED(hr)) {
      // A launch that may not wait gives up after one attempt at the channel. The wait for the
      // ready mutex above is not affected by the flag.
      RETURN_HR_IF_MSG(hr, !wait, L"no connection to %ls, and the launch may not wait", channel.c_str());
      hr = RetryConnection(root.Get(), channel, install, hr, client);
      RETURN_IF_FAILED_MSG(hr, L"no connection to %ls", channel.c_str());
    }
    return SendShowRequest(client.Get(), request, *target);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

void StopMainUILaunches() {
  // The event is looked at only inside the longer waits, so a launch that finds the mutex free and
  // the channel served still goes through.
  if (HANDLE stop = LaunchStop()) SetEvent(stop);
}

void AllowMainUILaunches() {
  if (HANDLE stop = LaunchStop()) ResetEvent(stop);
}

// --- the wait window thread ------------------------------------------------------------------------------------

CWaitWindowThread::~CWaitWindowThread() { Destroy(); }

void CWaitWindowThread::OnWindowCreating() { TRACE_VERBOSE(L"wait window being created"); }

BOOL CWaitWindowThread::OnWindowCreated(HWND) {
  TRACE_VERBOSE(L"wait window created");
  return TRUE;
}

void CWaitWindowThread::OnWindowDestroyed() { TRACE_VERBOSE(L"wait window destroyed"); }

// --- which component is the main window ------------------------------------------------------------------------

namespace {

// A DWORD of the settings store, from the service's manager in the common-client folder.
bool ReadStoreDword(const wchar_t* path, const wchar_t* name, uint32_t& value) {
  CVelPtr<ISettingsManager> store;
  VELRESULT code = CreateRuntimeObject(L"qxSet.dll", CLSID_SettingsManager, IID_ISettingsManager, store.ReceiveVoid());
  // Each step runs only if the one before succeeded, so a single check at the end covers them all.
  if (VelSucceeded(code) && !store) code = VELRESULT_FAIL;
  CVelPtr<ISettingsKey> key;
  if (VelSucceeded(code)) code = store->GetKey(path, key.Receive());
  if (VelSucceeded(code) && !key) code = VELRESULT_FAIL;
  uint32_t read = 0;
  if (VelSucceeded(code)) code = key->GetDword(name, &read);
  if (VelFailed(code)) {
    TRACE_WARNING(L"no %ls under %ls in the settings store (0x%08X)", name, path, code);
    return false;
  }
  // Written on success alone, so a caller's preset default survives a failed read.
  value = read;
  return true;
}

}  // namespace

HRESULT GetMainUIClsid(_VELGUID* clsid) {
  RETURN_HR_IF_NULL(E_POINTER, clsid);
  // The mode is read only when FEX mode is on. With FEX on and a mode other than 33, the choice
  // falls through to the registry.
  if (IsFEXModeEnabled() && GetMainUIMode() == kDefaultMainUiMode) {
    *clsid = CLSID_FexMainUI;
    return S_OK;
  }
  HRESULT hr = ReadProductRegistryGuid(clsid, L"MainUI");
  // S_FALSE means that the registry gave no usable id, and it leaves clsid unwritten for the
  // built-in one. S_OK and real failures go straight to the caller.
  if (hr != S_FALSE) return hr;
  TRACE_WARNING(L"no main window in the registry: the built-in one");
  *clsid = CLSID_MainUI;
  return S_FALSE;
}

bool IsFEXModeEnabled() {
  try {
    CFeatureWrapper fexMode;
    bool enabled = false;
    HRESULT hr = GetFeatureWrapper(GUID_FexMode, fexMode);
    if (SUCCEEDED(hr)) hr = ReadFeatureConfigBool(fexMode, 0, &enabled);
    // An answer from the feature service is final, even false; the settings store is asked only
    // when the service fails.
    if (SUCCEEDED(hr)) return enabled;
    TRACE_INFO(L"FEX mode not known to the feature service (0x%08lX): the settings store", static_cast<unsigned long>(hr));
    uint32_t value = 0;
    return ReadStoreDword(L"Dynamic\\FEXMode\\Settings", L"Enabled", value) && value != 0;
  }
  CATCH_RETURN(false)
}

uint32_t GetMainUIMode() {
  uint32_t mode = kDefaultMainUiMode;
  try {
    CFeatureWrapper mainComponent;
    // Once the feature is found, the settings store is not asked: without a value under 63 the
    // answer stays 33.
    if (SUCCEEDED(GetFeatureWrapper(GUID_MainComponent, mainComponent))) {
      uint32_t value = 0;
      if (SUCCEEDED(ReadFeatureConfigU32(mainComponent, 63, &value)))
        mode = value;
      else
        TRACE_WARNING(L"the main component has no main-UI mode: %u", mode);
      return mode;
    }
    uint32_t value = 0;
    if (ReadStoreDword(L"Ostra\\Settings\\MainUI", L"MainuiMode", value)) mode = value;
  }
  // An exception is logged and the function still returns a mode, the default if none was read.
  CATCH_LOG()
  return mode;
}

HRESULT ReadProductRegistryGuid(_VELGUID* id, const wchar_t* valueName) {
  try {
    RETURN_HR_IF(E_POINTER, !id || !valueName);
    qx::CRegistryKey key;
    // A missing key, a missing value and text that is no GUID all give S_FALSE, with id untouched,
    // so the caller can tell "not configured" from an error.
    if (!OpenProductSubkey(L"Ostra", key)) return S_FALSE;
    std::wstring text;
    LSTATUS s = key.QueryString(valueName, text);
    if (s != ERROR_SUCCESS) {
      TRACE_WARNING(L"no %ls in the product key (%ld)", valueName, static_cast<long>(s));
      return S_FALSE;
    }
    if (!ParseGuidText(text.c_str(), id)) {
      TRACE_WARNING(L"%ls is no GUID: \"%ls\"", valueName, text.c_str());
      return S_FALSE;
    }
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// --- the launch report -----------------------------------------------------------------------------------------

HRESULT ReportUILaunch(uint32_t launchCode, uint32_t number) {
  try {
    // The number is sent as signed text but traced as unsigned: 4294967295 goes out as "-1".
    const std::wstring text = std::to_wstring(static_cast<int>(number));
    const wchar_t* names[] = {L"A"};
    // Holds a pointer into text, which therefore has to live until the event is sent.
    const wchar_t* values[] = {text.c_str()};
    HRESULT hr = SendUILaunchEvent(launchCode, 1, names, values);
    if (FAILED(hr)) return hr;
    // The switch selects the trace and nothing else; an unlisted code has been sent by now like
    // the listed ones.
    switch (launchCode) {
      case 1: TRACE_INFO(L"launch 1 reported (%u)", number); break;
      case 2: TRACE_INFO(L"launch 2 reported (%u)", number); break;
      case 8: TRACE_INFO(L"launch 8 reported (%u)", number); break;
      case 16: TRACE_INFO(L"launch 16 reported (%u)", number); break;
      case 512: TRACE_INFO(L"launch 512 reported (%u)", number); break;
      default: TRACE_WARNING(L"launch of an unlisted code %u reported (%u)", launchCode, number); break;
    }
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// names and values are parallel arrays, and both need at least count entries.
HRESULT SendUILaunchEvent(uint32_t launchCode, uint32_t count, const wchar_t* const* names,
                          const wchar_t* const* values) {
  try {
    IObjectBroker* broker = qx::GetObjectBroker();
    RETURN_HR_IF_MSG(E_FAIL, !broker, L"no object broker for the launch report");
    CVelPtr<IObjectBroker> brokerRef(broker);
    CVelPtr<IReportComponent> reporter;
    VELRESULT code = brokerRef->CreateObject(CLSID_ReportComponent, IID_IReportComponent, reporter.ReceiveVoid());
    RETURN_HR_IF_MSG(E_FAIL, VelFailed(code) || !reporter, L"no report component for the launch report (0x%08X)", code);
    HRESULT hr = reporter->Report(kLaunchEvent, launchCode, true, true, count, names, values);
    // A refusal is also reported as an error of its own, and the caller still gets the original
    // result.
    if (FAILED(hr)) {
      TRACE_ERROR(L"the launch report of code %u was refused (0x%08lX)", launchCode, static_cast<unsigned long>(hr));
      OSTRA_REPORT_ERROR(nullptr, kLaunchReportId, hr);
    }
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
