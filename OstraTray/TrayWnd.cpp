/*
 * Runs the tray window and the worker thread behind it. Start loads the menu document and starts
 * the icon keeper and the worker; OnCreate lets the registered messages in and sets the timers
 * that find the taskbar and connect to the main UI. The subscribed components and alert objects
 * are shared between threads under m_featureLock, and their events reach the window as posted
 * packages. Shutdown goes the other way: StopWorker ends the sources of events first, then
 * OnDestroy removes the icon, closes the connection and drains the packages.
 */
#include "TrayWnd.h"

#include "BackupNotify.h"
#include "Input.h"
#include "LowOLBUNotify.h"
#include "OstraTrayModule.h"
#include "ThreadBody.h"
#include "TrayIconThread.h"
#include "TraySnoozeHelper.h"

#include <CVVersion.h>
#include <ModuleLoader.h>
#include <Ostra/MainUiIpc.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <cwchar>
#include <utility>

OSTRA_TRACE_FILE(0x3f8a61d2, 0x57c0, 0x4e19, 0xa4, 0x2b, 0x90, 0x6e, 0x1d, 0xc5, 0x78, 0x0b)

const UINT WM_TASKBAR_CREATED = RegisterWindowMessageW(L"TaskbarCreated");
// Windows gives every program that registers the same string the same id, so the strings are the
// contract with the senders: change one and its messages no longer arrive, without any error. The
// ids are known only at run time and cannot be case labels.
const UINT WM_UPDATE_TRAY_ICON = RegisterWindowMessageW(L"UpdateTrayIcon");
const UINT WM_TRAY_ICON_NOTIFY = RegisterWindowMessageW(L"{14918834-B104-4c50-AFCE-9C73E8E6D8EB}");
const UINT WM_TRAY_OPEN_UPDATER = RegisterWindowMessageW(L"{2578F42A-9499-4169-8029-04B3BD71A5B3}");
const UINT WM_TRAY_COMMAND_RELAY = RegisterWindowMessageW(L"{36D28891-4DDF-4F1F-AAED-199FC1272CA9}");
const UINT WM_TRAY_COMPONENT_REQUEST = RegisterWindowMessageW(L"{ECECF7E4-D888-46BB-AEC8-2328AE9622D4}");
const UINT WM_SNOOZE_RESULT = RegisterWindowMessageW(L"{314B1EFA-400B-496B-BB92-52B50EFE1FC4}");

const std::map<_VELGUID, int32_t, VelGuidLess> g_componentIndex = {
    {GUID_SilentMode, 0},
    {GUID_Firewall, 1},
    {GUID_Vigilor, 2},
};

// While this is null, AllowRegisteredMessages looks the system function up itself; a function set
// here is used instead.
CTrayWnd::MessageFilterFn CTrayWnd::s_messageFilter = nullptr;
CTrayWnd::WindowSwitcherFn CTrayWnd::s_windowSwitcher = &CTrayWnd::OpenWindowSwitcher;

namespace {

// The other windows' messages this source registers without keeping their ids: their users register them again.
struct CUnkeptMessages {
  CUnkeptMessages() {
    for (const wchar_t* name :
         {L"{B681F495-2A1C-4670-86D0-C2D1444995A0}", L"{670C2DE0-17E0-45C4-8DC1-7AB4A6343853}",
          L"{D9372334-A8B7-4993-A0FE-78A5E44D95F2}", L"095211AE-8498-491B-AF85-BDD0BD5D201C",
          L"B70CC0F2-48FF-4EEC-A676-922656EB524B", L"6D5AAC55-1242-434F-929F-4822B07D9110"})
      RegisterWindowMessageW(name);
  }
} g_unkeptMessages;

// The number is the session id, which gives each session an event name of its own: in session 2
// the name ends in "}2".
constexpr wchar_t kStartupReadyFormat[] = L"UI.Startup.Ready.{6D6F7493-66EE-4243-8E63-0BCC8E7E343F}%d";

}  // namespace

CTrayWnd::CTrayWnd() {
  GetSettings().second = 3;
  TRACE_INFO(L"tray window object constructed");
}

CTrayWnd::~CTrayWnd() {
  TRACE_INFO(L"tray window object destroyed");
  WaitForEnd(INFINITE);
  // A window that never existed never stopped the worker: its subscriptions end before the members they post to.
  if (!m_stopping) StopWorker();
  // One bound for all helpers, each asked first: a choice the library still puts to the user is closed, and a
  // helper whose library does not let go is left to end by itself.
  for (const auto& helper : m_snoozeHelpers)
    if (helper) helper->RequestStop();
  // The helpers share the time: if the first takes 1500 of the 2000 ms, the second has 500 left.
  // With nothing left a helper is still asked to stop, but hardly waited for.
  qx::CTimeout bound(CTraySnoozeHelper::kStopWait);
  for (auto& helper : m_snoozeHelpers)
    if (helper && !helper->Stop(bound.Remaining())) LeaveSnoozeHelperRunning(std::move(helper));
}

// Only a worker that does not start, or an exception, makes this fail. A missing icon keeper,
// event or report component is traced at most, and the tray runs on without it.
VELRESULT CTrayWnd::Start() {
  try {
    m_statusFlag = qx::CStatusQuery().Query();
    TRACE_INFO(L"status query answered %d", m_statusFlag ? 1 : 0);
    LoadMenuDocument();
    if (!CreateTrayIconThread()) TRACE_INFO(L"no tray-icon keeper yet");
    if (!m_abortServiceWait.Create(false, false))
      TRACE_ERROR(L"no event to cut the service wait short (%lu)", GetLastError());
    wchar_t name[96];
    // The fixed part has 55 characters and an int adds at most 11, so the name fits. The
    // terminator is still written by hand, because _snwprintf adds none when the text fills the
    // buffer.
    _snwprintf(name, 96, kStartupReadyFormat, static_cast<int>(GetCurrentSessionId()));
    name[95] = 0;
    if (!m_startupReadyEvent.Create(true, false, name)) TRACE_ERROR(L"no event %ls (%lu)", name, GetLastError());
    if (!qx::CWorkerThread::Start()) {
      TRACE_ERROR(L"the tray window's worker did not start (%lu)", GetLastError());
      return VELRESULT_THREADSTART;
    }
    // The worker is already running at this point, so its first steps cannot count on m_reporter
    // being set.
    if (!m_reporter) {
      // A failed creation is traced where it fails.
      HRESULT hr = CreateObjectById(CLSID_ReportComponent, IID_IReportComponent, m_reporter.ReceiveVoid());
      if (SUCCEEDED(hr) && !m_reporter) TRACE_ERROR(L"the broker answered no report component");
      if (FAILED(hr)) m_reporter.Reset();
    }
    return VELRESULT_OK;
  }
  CATCH_RETURN(VELRESULT_THREADSTART)
}

// FALSE also comes back when no worker was running. This only waits; it is StopWorker that sets
// m_stopping and ends the subscriptions.
BOOL CTrayWnd::Stop() {
  bool running = IsRunning();
  return running ? WaitForEnd(INFINITE) : FALSE;
}

// --- services the other tray code uses ---------------------------------------------------------------------------

CFeatureWrapper& CTrayWnd::GetFeature(const _VELGUID& componentId) {
  // The lock covers the lookup, not the use of the returned reference. Adding to a std::map leaves
  // its other elements in place, but StopWorker swaps the map out and destroys them, so the
  // reference must not be kept.
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  auto it = m_features.find(componentId);
  if (it != m_features.end()) return it->second;
  TRACE_ERROR(L"no subscribed component %ls", GuidText(componentId).c_str());
  // A placeholder stands in for an unknown component, so callers get a usable reference and test
  // the wrapper itself, as OnSendMainEvent does with IsValid.
  return m_noFeature;
}

bool CTrayWnd::IsSilentModeOn() {
  bool on = false;
  CFeatureWrapper& silentMode = GetFeature(GUID_SilentMode);
  // A state that cannot be read counts as off, whatever the failed call left in the variable.
  if (FAILED(ReadFeatureRuntimeBool(silentMode, 0, &on))) on = false;
  TRACE_INFO(L"Silent Mode %ls", on ? L"On" : L"Off");
  return on;
}

// The store is created at the first call, with the lock held throughout, so two threads cannot
// create two. The pointer comes without a reference of its own, since the member keeps the object.
// A failure is not remembered: the next call tries again.
ISettingsManager* CTrayWnd::GetSettingsStore() {
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  if (m_settingsStore) return m_settingsStore.Get();
  TRACE_INFO(L"creating the tray's settings store");
  wchar_t path[MAX_PATH + 1] = {};
  DWORD bytes = sizeof path;
  if (!qx::GetRuntimeFolder(path, &bytes)) {
    TRACE_ERROR(L"no runtime folder for the settings store (0x%08X)", VELRESULT_NOTFOUND);
    return nullptr;
  }
  size_t length = wcsnlen(path, MAX_PATH);
  const wchar_t kFile[] = L"\\qxSet.dll";
  // The file part has 10 characters and the limit is 259, so a folder of 249 characters still
  // passes and one of 250 is refused. The copy below relies on this check.
  if (length + wcslen(kFile) > MAX_PATH - 1) {
    TRACE_ERROR(L"the settings store's path is too long (0x%08X)", VELRESULT_UNTRUSTED);
    return nullptr;
  }
  wcscpy(path + length, kFile);
  VELRESULT code = CreateObjectFromDll(path, CLSID_SettingsManager, IID_ISettingsManager, GetQxLibInstance(),
                                       m_settingsStore.ReceiveVoid());
  if (VelFailed(code) || !m_settingsStore) {
    TRACE_ERROR(L"no settings store from %ls (0x%08X)", path, code);
    m_settingsStore.Reset();
    return nullptr;
  }
  return m_settingsStore.Get();
}

bool CTrayWnd::IsWorkerReady() {
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  return m_workerReady;
}

// --- the window ----------------------------------------------------------------------------------------------------

int CTrayWnd::OnCreate(LPCREATESTRUCTW) {
  try {
    HWND frame = m_messageWindow.CreateEx(nullptr, nullptr, WS_POPUP, 0);
    if (!frame || !::IsWindow(frame)) {
      TRACE_ERROR(L"no %ls window (%lu)", CMessageWindow::GetWndClassInfo().GetName(), GetLastError());
      // Answering -1 makes the window's creation fail. This is the only step treated that way;
      // later failures, exceptions included, leave the window in place.
      return -1;
    }
    CVVersion::EnsureInitialized();
    if (HMODULE branding = CVVersion::BrandingModule.Get()) {
      // An icon from LoadIconW is shared and belongs to the system, so it is not destroyed here.
      if (HICON icon = LoadIconW(branding, MAKEINTRESOURCEW(5020))) {
        SetIcon(icon, TRUE);
        SetIcon(icon, FALSE);
      }
    }
    (void)AllowRegisteredMessages();
    if (WTL::CMessageLoop* loop = _Module.GetMessageLoop()) loop->AddMessageFilter(this);
    m_productName = CVVersion::ProductName.Get();
    m_productType = CVVersion::ProductType.load();
    // The first search for the taskbar is left to the message loop, 10 ms later, instead of
    // holding up the creation.
    SetTimer(IDT_TASKBAR_WAIT, 10);
    m_isProductType1701 = m_productType >= 1701 && m_productType <= 1703;
    SetTimer(IDT_UI_CHANNEL_CONNECT, 30000);
    SendDisplayTelemetry();
    // Events of a worker that got its wrappers before the window existed had no window to go to: read afresh.
    bool featuresReady = false;
    {
      // One flag is set and the other read under a single hold of the lock, so a worker that uses
      // the same lock cannot slip in between and leave its readiness unnoticed.
      qx::CScopedLock lock(m_windowLock, INFINITE, 0);
      m_windowCreated = true;
      featuresReady = m_featuresReady;
    }
    if (featuresReady) ::PostMessageW(m_hWnd, WM_TRAY_WORKER_READY, 0, 0);
  }
  CATCH_LOG()
  return 0;
}

HRESULT CTrayWnd::AllowRegisteredMessages() {
  MessageFilterFn allow = s_messageFilter;
  if (!allow) {
    HMODULE user32 = GetModuleHandleW(L"USER32.DLL");
    if (!user32) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      TRACE_ERROR(L"no USER32.DLL for the message filter (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
    allow = reinterpret_cast<MessageFilterFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilterEx")));
    if (!allow) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      TRACE_ERROR(L"no ChangeWindowMessageFilterEx (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
  }
  // Windows blocks such messages when they come from a process of lower integrity, so each one
  // expected from outside is listed. WM_SNOOZE_RESULT needs no entry, because the helper posts it
  // from a thread of this process.
  const UINT messages[] = {WM_SHOW_MAIN_UI,       WM_TASKBAR_CREATED,     WM_UPDATE_TRAY_ICON,
                           WM_TRAY_ICON_NOTIFY,   WM_TRAY_OPEN_UPDATER,   WM_TRAY_COMMAND_RELAY,
                           WM_TRAY_COMPONENT_REQUEST, WM_TRAY_SEND_MAIN_EVENT};
  // The first refusal ends the loop, and the messages after it stay blocked. OnCreate carries on
  // regardless.
  for (UINT message : messages) {
    if (!allow(m_hWnd, message, MSGFLT_ALLOW, nullptr)) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      TRACE_ERROR(L"message 0x%04X not let through the privilege filter (0x%08lX)", message,
                  static_cast<unsigned long>(hr));
      return hr;
    }
  }
  return S_OK;
}

// Each timer handled here is killed as it fires and works as a single shot; a case that needs
// another round sets it again.
void CTrayWnd::OnTimer(UINT_PTR id) {
  switch (id) {
    case IDT_CLICK_DEBOUNCE:
      KillTimer(IDT_CLICK_DEBOUNCE);
      break;
    case IDT_TASKBAR_WAIT: {
      KillTimer(IDT_TASKBAR_WAIT);
      TRACE_INFO(L"looking for the taskbar");
      HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
      if (taskbar && ::IsWindow(taskbar)) {
        LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
      } else {
        TRACE_INFO(L"no taskbar yet (show state %u)", m_showState);
        SetTimer(IDT_TASKBAR_WAIT, 2000);
      }
      break;
    }
    case IDT_UI_CHANNEL_CONNECT: {
      KillTimer(IDT_UI_CHANNEL_CONNECT);
      // An existing connection ends the attempts, as the timer is not set again. Otherwise the
      // first try comes 30 seconds after creation and further ones every 5 seconds until one
      // succeeds.
      if (m_companion.HasClient()) break;
      wchar_t channel[96] = {};
      // The result is negative when the name does not fit. A name of exactly 96 characters counts
      // as success but has no terminator, which is why the last element is cleared below.
      if (_snwprintf(channel, 96, kMainUiChannelFormat, static_cast<int>(GetCurrentSessionId())) < 0) {
        TRACE_ERROR(L"no main-UI channel name");
        channel[0] = 0;
      }
      channel[95] = 0;
      if (FAILED(LOG_IF_FAILED_MSG(m_companion.Connect(channel), L"no connection to %ls", channel)))
        SetTimer(IDT_UI_CHANNEL_CONNECT, 5000);
      break;
    }
    case IDT_ICON_REFRESH:
      KillTimer(IDT_ICON_REFRESH);
      // The budget limits how many refreshes may follow: at 3, three firings update the icon, and
      // later ones do nothing.
      if (m_refreshBudget > 0) {
        --m_refreshBudget;
        LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
      }
      break;
    default:
      break;
  }
}

// SC_CLOSE stays here: the tray window closes only with the module. The low four bits are the system's own.
void CTrayWnd::OnSysCommand(UINT command, POINT) { SetMsgHandled((command & 0xFFF0) == SC_CLOSE); }

LRESULT CTrayWnd::OnTaskbarCreated(UINT, WPARAM, LPARAM, BOOL&) {
  TRACE_INFO(L"the taskbar was created again");
  // A new taskbar starts without the old one's icons. Setting a timer that is already running
  // restarts it, so repeated broadcasts lead to one search, 2 seconds after the last.
  SetTimer(IDT_TASKBAR_WAIT, 2000);
  return 0;
}

// The answer 1 says that the message was handled, not that the main UI came up.
LRESULT CTrayWnd::OnShowMainUiMessage(UINT, WPARAM, LPARAM lParam, BOOL&) {
  (void)LaunchMainUi(lParam != 0 ? 4 : 1);
  return 1;
}

LRESULT CTrayWnd::OnOpenUpdaterMessage(UINT, WPARAM, LPARAM, BOOL&) {
  return LaunchComponentUi(GUID_UpdaterComponent, 0, nullptr);
}

LRESULT CTrayWnd::OnCommandRelayMessage(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // Done before the command runs, so that a window it opens can come to the front. A refusal is
  // only warned about, and the command still runs.
  if (!SetForegroundWindow(m_hWnd)) TRACE_WARNING(L"not brought to the foreground (%lu)", GetLastError());
  // Only the low 16 bits are the command: 0x00010384 gives 0x384, which is 900.
  return OnMenuCommand(LOWORD(wParam));
}

LRESULT CTrayWnd::OnSendMainEvent(UINT, WPARAM, LPARAM, BOOL&) {
  CFeatureWrapper& main = GetFeature(GUID_MainComponent);
  if (!main.IsValid() || main.GetState() == kFeatureStateUnavailable) return 0;
  CVelPtr<qx::IKeyValueCollection> event;
  HRESULT hr = NewKeyValueCollection(event.Receive());
  // Each step runs only if the one before succeeded, so the code logged at the end is that of the
  // first failure.
  if (SUCCEEDED(hr)) hr = SetCollectionBool(event.Get(), 0, false);
  if (SUCCEEDED(hr)) hr = main.SendEvent(GUID_MainComponent, event.Get());
  LOG_IF_FAILED_MSG(hr, L"the main component's event was not sent");
  return 0;
}

LRESULT CTrayWnd::OnInboxCountsMessage(UINT, WPARAM, LPARAM, BOOL&) {
  TRACE_INFO(L"the inbox changed");
  // The two updates are independent: an icon that fails does not keep the jump list from being
  // renewed.
  LOG_IF_FAILED_MSG(UpdateTrayIcon(), L"the icon was not updated");
  LOG_IF_FAILED_MSG(UpdateJumpList(), L"the jump list was not updated");
  return 0;
}

BOOL CTrayWnd::PreTranslateMessage(MSG* msg) {
  bool keyboard = msg->message >= WM_KEYFIRST && msg->message <= 0x109;
  bool mouse = msg->message >= 0x200 && msg->message <= 0x20E;
  // Only keyboard and mouse input for child windows gets dialog handling, such as moving the focus
  // with Tab. A true answer means the message is used up and must not be dispatched again.
  if ((keyboard || mouse) && IsChild(msg->hwnd)) return IsDialogMessageW(m_hWnd, msg);
  return FALSE;
}

void CTrayWnd::OnDestroy() {
  // The worker and its subscriptions go first, while the window they post to and the package list
  // still exist.
  StopWorker();
  WTL::CMessageLoop* loop = _Module.GetMessageLoop();
  if (m_messageWindow.m_hWnd) m_messageWindow.DestroyWindow();
  if (loop) loop->RemoveMessageFilter(this);
  if (m_iconKeeper) {
    LOG_IF_FAILED_MSG(m_iconKeeper->RemoveIcon(), L"the icon was not removed");
    // The keeper's end removes the icon and waits for that: none is left once the tray thread has ended.
    m_iconKeeper.Reset();
  }
  (void)m_companion.Disconnect();
  // Nothing takes a package after this; their references go with them.
  m_packagesInFlight.Drain();
  PostQuitMessage(1);
}

// --- packages in flight --------------------------------------------------------------------------------------------

HRESULT CTrayWnd::PostComponentEvent(UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y) {
  // From the moment StopWorker sets the flag, new events are refused with E_ABORT and not queued
  // for a window that is about to go.
  if (m_stopping) return E_ABORT;
  return m_packagesInFlight.Post(m_hWnd, message, id, x, y);
}

std::unique_ptr<CCallbackPackage> CTrayWnd::TakePackage(UINT message, LPARAM lParam) {
  // The lParam is looked up among the window's own packages and not simply cast to a pointer, so a
  // foreign value gives null. Callers must test for that; otherwise they own the package.
  std::unique_ptr<CCallbackPackage> package = m_packagesInFlight.Take(lParam);
  if (!package) TRACE_WARNING(L"message 0x%04X carries no package of this window (0x%llX)", message,
                              static_cast<unsigned long long>(lParam));
  return package;
}

// --- the worker ----------------------------------------------------------------------------------------------------

// An exception in the body ends the worker as a finished body does.
DWORD CTrayWnd::Run() { return ostra::RunThreadBody<CTrayWnd, &CTrayWnd::WorkerRun>(this, 0); }

BOOL CTrayWnd::OnWorkerStart() {
  HRESULT hr = m_workerApartment.Initialize();
  if (SUCCEEDED(hr))
    m_comReady = true;
  else
    TRACE_ERROR(L"no COM apartment for the tray's worker (0x%08lX)", static_cast<unsigned long>(hr));
  // The worker runs even without COM; m_comReady tells its code whether the apartment is there.
  return TRUE;
}

void CTrayWnd::OnWorkerEnd() {
  // Cleared before the apartment goes, so the flag does not promise COM that is already gone.
  m_comReady = false;
  m_workerApartment.Uninitialize();
}

void CTrayWnd::StopWorker() {
  TRACE_INFO(L"stopping the tray's worker");
  // Set before the wait, so that events arriving during it are already refused.
  m_stopping = true;
  WaitForEnd(INFINITE);
  std::map<_VELGUID, CFeatureWrapper, VelGuidLess> features;
  CVelPtr<CLowOLBUNotify> lowSpaceAlert;
  CVelPtr<CBackupNotifyThread> backupAlert;
  {
    // The objects are taken out under the lock but shut down after it is released; a callback that
    // calls GetFeature meanwhile is not held up and gets the placeholder. The worker has ended by
    // now and cannot fill the map again.
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    features.swap(m_features);
    lowSpaceAlert = std::move(m_lowSpaceAlert);
    backupAlert = std::move(m_backupAlert);
  }
  for (auto& [id, wrapper] : features) wrapper.Uninitialize();
  features.clear();
  // Its subscription ends here too: no policy change is posted after the stop.
  LOG_IF_FAILED_MSG(m_policyManager.Uninitialize(), L"the policy subscription did not end");
  if (backupAlert) LOG_IF_FAILED_MSG(backupAlert->Stop(), L"the backup alert did not stop");
  if (lowSpaceAlert) {
    lowSpaceAlert->Backup().Uninitialize();
    lowSpaceAlert->WaitForEnd(INFINITE);
  }
  TRACE_INFO(L"the tray's worker stopped");
}

// This getter and the two below return a counted pointer copied under the lock. The object stays
// alive for the caller even if the member is emptied right after; null means there is none.
CVelPtr<CLowOLBUNotify> CTrayWnd::GetLowSpaceAlert() {
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  return m_lowSpaceAlert;
}

CVelPtr<CBackupNotifyThread> CTrayWnd::GetBackupAlert() {
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  return m_backupAlert;
}

CVelPtr<CInput> CTrayWnd::GetHotkeyWatcher() {
  qx::CScopedLock lock(m_featureLock, INFINITE, 0);
  return m_hotkeyWatcher;
}

void CTrayWnd::PublishHotkeyWatcher(CVelPtr<CInput> watcher) {
  CVelPtr<CInput> old;
  {
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    // The previous watcher is released when the function returns, outside the lock, so whatever
    // its destruction does cannot block the other users of m_featureLock. Passing an empty pointer
    // withdraws the watcher.
    old = std::exchange(m_hotkeyWatcher, std::move(watcher));
  }
}
