// The tray window: the hidden top-level window "Ostra.Tray" of the tray thread and the object that owns what the
// notification area shows, its worker thread, and the handlers of the messages other threads and processes send it.
#pragma once
#include "TrayIconThread.h"
#include "TrayIpcCompanion.h"

#include <ComponentObject.h>
#include <Ostra/TrayIpc.h>
#include <Ostra/uiTelemetryHelper.h>
#include <atl/atlwin.h>
#include <com/ScopedComApartment.h>
#include <json/value.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>
#include <qxReport/qxReport.h>
#include <qxSet/qxSettings.h>
#include <wtl/atlapp.h>
#include <wtl/atlcrack.h>
#include <wtl/atlframe.h>
#include <zulLib/ZUL_CallbackUtils.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_PolicyManager.h>
#include <zulLib/ZUL_VelPtr.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class CBackupNotifyThread;
class CInput;
class CLowOLBUNotify;
class CTraySnoozeHelper;
struct IMenuItemSink;

// Private messages of the tray window.
inline constexpr UINT WM_TRAY_APPID_REQUEST = WM_APP + 1;
inline constexpr UINT WM_TRAY_SHOW_POPUP_ALERT = WM_APP + 2;
inline constexpr UINT WM_TRAY_SHOW_SEARCH = WM_APP + 3;
inline constexpr UINT WM_TRAY_SHOW_PEEK = WM_APP + 4;
inline constexpr UINT WM_TRAY_WINDOW_SWITCHER = WM_APP + 5;
// The worker has the components' wrappers: read the status and decide on the icon afresh.
inline constexpr UINT WM_TRAY_WORKER_READY = WM_APP + 6;
// Rebuild the taskbar's jump list: its COM objects are made on the tray thread only.
inline constexpr UINT WM_TRAY_UPDATE_JUMP_LIST = WM_APP + 16;
inline constexpr UINT WM_TRAY_FEATURE_EVENT = WM_USER + 333;
inline constexpr UINT WM_TRAY_POLICY_CHANGED = WM_USER + 343;
inline constexpr UINT WM_TRAY_INBOX_CHANGED = WM_USER + 353;

// The registered messages, looked up once at load.
extern const UINT WM_TASKBAR_CREATED;          // "TaskbarCreated"
extern const UINT WM_UPDATE_TRAY_ICON;         // "UpdateTrayIcon"
extern const UINT WM_TRAY_ICON_NOTIFY;         // "{14918834-B104-4c50-AFCE-9C73E8E6D8EB}"
extern const UINT WM_TRAY_OPEN_UPDATER;        // "{2578F42A-9499-4169-8029-04B3BD71A5B3}"
extern const UINT WM_TRAY_COMMAND_RELAY;       // "{36D28891-4DDF-4F1F-AAED-199FC1272CA9}"
extern const UINT WM_TRAY_COMPONENT_REQUEST;   // "{ECECF7E4-D888-46BB-AEC8-2328AE9622D4}"
extern const UINT WM_SNOOZE_RESULT;            // "{314B1EFA-400B-496B-BB92-52B50EFE1FC4}"

// Timers of the tray window.
enum : UINT_PTR {
  IDT_CLICK_DEBOUNCE = 1,
  IDT_TASKBAR_WAIT = 2,
  IDT_UI_CHANNEL_CONNECT = 4,
  IDT_ICON_REFRESH = 8,
};

struct VelGuidLess {
  bool operator()(const _VELGUID& a, const _VELGUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

// The components whose protection the tray switches, by index: Silent Mode 0, firewall 1, real-time protection 2.
extern const std::map<_VELGUID, int32_t, VelGuidLess> g_componentIndex;

// The lock flag of the policy opened for change: protection settings other than Silent Mode may not be switched.
// An unreadable flag counts as not set.
bool IsPolicyLockFlagSet(const CPolicyWrapper& change);

// The DPI scale in percent of a screen with these pixels per logical inch: 100 when either is 96.
uint32_t DisplayScalePercent(int dpiX, int dpiY);

// The hidden frame beside the tray window; it handles no message of its own.
class CMessageWindow : public WTL::CFrameWindowImpl<CMessageWindow> {
 public:
  DECLARE_FRAME_WND_CLASS_EX(L"qev.message.window", 0, 0, COLOR_WINDOW)
  BEGIN_MSG_MAP(CMessageWindow)
    CHAIN_MSG_MAP(WTL::CFrameWindowImpl<CMessageWindow>)
  END_MSG_MAP()
};

class CTrayWnd : public ostra::CSingleTableObjectT<CTrayWnd>,
                 public ATL::CWindowImpl<CTrayWnd, ATL::CWindow, ATL::CNullTraits>,
                 public WTL::CMessageFilter,
                 public qx::CWorkerThread {
 public:
  DECLARE_WND_CLASS(kTrayWindowClass)

  CTrayWnd();
  ~CTrayWnd() override;

  // The object's Init and Uninit operations.
  [[nodiscard]] VELRESULT Init() override { return Start(); }
  void Uninit() override { (void)Stop(); }
  // Menu document, icon keeper, events, the worker and the report component; 0x80010304 when the worker does not
  // start.
  [[nodiscard]] VELRESULT Start();
  // Waits for the worker without time-out; the wait's answer.
  [[nodiscard]] BOOL Stop();

  BEGIN_MSG_MAP_EX(CTrayWnd)
    MSG_WM_TIMER(OnTimer)
    MSG_WM_CREATE(OnCreate)
    MSG_WM_DESTROY(OnDestroy)
    MSG_WM_SYSCOMMAND(OnSysCommand)
    MESSAGE_HANDLER(WM_UPDATE_TRAY_ICON, OnUpdateTrayIconMessage)
    MESSAGE_HANDLER(WM_TASKBAR_CREATED, OnTaskbarCreated)
    MESSAGE_HANDLER(WM_SHOW_MAIN_UI, OnShowMainUiMessage)
    MESSAGE_HANDLER(WM_TRAY_ICON_NOTIFY, OnTrayIconNotifyMessage)
    MESSAGE_HANDLER(WM_TRAY_OPEN_UPDATER, OnOpenUpdaterMessage)
    MESSAGE_HANDLER(WM_TRAY_COMMAND_RELAY, OnCommandRelayMessage)
    MESSAGE_HANDLER(WM_TRAY_COMPONENT_REQUEST, OnComponentRequestMessage)
    MESSAGE_HANDLER(WM_SNOOZE_RESULT, OnSnoozeResultMessage)
    MESSAGE_HANDLER(WM_TRAY_APPID_REQUEST, OnAppIdRequestMessage)
    MSG_WM_DISPLAYCHANGE(OnDisplayChange)
    MESSAGE_HANDLER(WM_TRAY_SHOW_POPUP_ALERT, OnShowPopupAlertMessage)
    MESSAGE_HANDLER(WM_TRAY_SHOW_SEARCH, OnShowSearch)
    MESSAGE_HANDLER(WM_TRAY_SHOW_PEEK, OnShowPeek)
    MESSAGE_HANDLER(WM_TRAY_WINDOW_SWITCHER, OnWindowSwitcherMessage)
    COMMAND_RANGE_HANDLER(900, 999, OnMenuCommandMessage)
    MESSAGE_HANDLER(WM_TRAY_SEND_MAIN_EVENT, OnSendMainEvent)
    MESSAGE_HANDLER(WM_TRAY_FEATURE_EVENT, OnComponentEventMessage)
    MESSAGE_HANDLER(WM_TRAY_POLICY_CHANGED, OnPolicyChangedMessage)
    MESSAGE_HANDLER(WM_TRAY_INBOX_CHANGED, OnInboxCountsMessage)
    MESSAGE_HANDLER(WM_TRAY_WORKER_READY, OnWorkerReady)
    MESSAGE_HANDLER(WM_TRAY_UPDATE_JUMP_LIST, OnUpdateJumpListMessage)
  END_MSG_MAP()

  // Keyboard and mouse messages of the window's children go to the dialog manager.
  BOOL PreTranslateMessage(MSG* msg) override;

  // The worker thread: body, start and end hooks.
  DWORD Run() override;
  BOOL OnThreadStart() override { return OnWorkerStart(); }
  void OnThreadEnd() override { OnWorkerEnd(); }

  // Lets the window's messages through the privilege filter, in order, stopping at the first refusal.
  [[nodiscard]] HRESULT AllowRegisteredMessages();

  // The wrapper of a subscribed component; the empty wrapper for any other. Use the reference at once.
  CFeatureWrapper& GetFeature(const _VELGUID& componentId);
  bool IsSilentModeOn();
  // The settings store of the suite's runtime folder, created on first use; null when it cannot be had. Callers
  // take their own reference.
  ISettingsManager* GetSettingsStore();
  // Whether the worker finished its start-up; read under the feature lock.
  bool IsWorkerReady();

  // Readiness for a user action, on the tray thread (its messages keep flowing): waits until the worker has
  // subscribed its components, cutting its first service wait short so that it asks for force-load at once.
  [[nodiscard]] HRESULT WaitReady();
  // WaitReady's answer as a bool; a failure other than a stop is reported.
  bool IsReady();
  // Asks for force-load first unless the worker is ready.
  [[nodiscard]] HRESULT EnsureReady();

  // Requests to components outside the menu's commands.
  [[nodiscard]] HRESULT SetSilentMode(bool on);
  [[nodiscard]] HRESULT SendFexItemEvent();

  // Component, policy and inbox events from the services' threads: each package is posted to this window and taken
  // back only by its handler here.
  [[nodiscard]] HRESULT PostComponentEvent(UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y);

  // The display report: once per installation, on a new DPI scale, and on every change of resolution.
  void SendDisplayTelemetry();
  void OnDisplayChange(UINT bitsPerPixel, SIZE resolution);
  // True once the report component took the report.
  [[nodiscard]] bool SendDisplayReport(const std::vector<std::wstring>& names, const std::vector<std::wstring>& texts);

  // Effects of the tray's IPC commands.
  LRESULT OnAppIdRequest();
  LRESULT OnShowPopupAlert(WPARAM wParam, LPARAM lParam);
  LRESULT OnWindowSwitcher();

 private:
  friend struct TrayWndTestAccess;

  using MessageFilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT);
  using WindowSwitcherFn = HRESULT (*)();
  using DisplayDpiFn = void (*)(UINT& x, UINT& y);
  using FexModeFn = bool (*)();
  // CoCreateInstance of the jump list's shell objects, in process or out.
  using ShellObjectFactory = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);

  // The worker's waits; tests shorten them.
  struct WorkerSchedule {
    DWORD serviceWait = 600000;
    DWORD servicePoll = 10000;
    DWORD forceLoadWait = 300000;
    DWORD forceLoadPoll = 1000;
    DWORD readyWait = 600000;
  };

  struct PendingChange {
    _VELGUID component;
    uint64_t configurationKey;
  };

  // Cracked and plain message handlers.
  void OnTimer(UINT_PTR id);
  int OnCreate(LPCREATESTRUCTW create);
  void OnDestroy();
  void OnSysCommand(UINT command, POINT cursor);
  LRESULT OnUpdateTrayIconMessage(UINT, WPARAM, LPARAM lParam, BOOL&) { return OnUpdateTrayIcon(lParam); }
  LRESULT OnTaskbarCreated(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnShowMainUiMessage(UINT, WPARAM, LPARAM lParam, BOOL&);
  LRESULT OnTrayIconNotifyMessage(UINT, WPARAM, LPARAM lParam, BOOL&) { return OnTrayIconNotify(lParam); }
  LRESULT OnOpenUpdaterMessage(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommandRelayMessage(UINT, WPARAM wParam, LPARAM, BOOL&);
  LRESULT OnComponentRequestMessage(UINT, WPARAM, LPARAM lParam, BOOL&) { return OnComponentLaunchRequest(lParam); }
  LRESULT OnSnoozeResultMessage(UINT, WPARAM wParam, LPARAM lParam, BOOL&) { return OnSnoozeResult(wParam, lParam); }
  LRESULT OnAppIdRequestMessage(UINT, WPARAM, LPARAM, BOOL&) { return OnAppIdRequest(); }
  LRESULT OnShowPopupAlertMessage(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
    return OnShowPopupAlert(wParam, lParam);
  }
  LRESULT OnShowSearch(UINT, WPARAM wParam, LPARAM, BOOL&);
  LRESULT OnShowPeek(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnWindowSwitcherMessage(UINT, WPARAM, LPARAM, BOOL&) { return OnWindowSwitcher(); }
  LRESULT OnMenuCommandMessage(WORD, WORD id, HWND, BOOL&) { return OnMenuCommand(id); }
  LRESULT OnSendMainEvent(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnComponentEventMessage(UINT, WPARAM, LPARAM lParam, BOOL&) { return OnComponentEvent(lParam); }
  LRESULT OnPolicyChangedMessage(UINT, WPARAM, LPARAM lParam, BOOL&) { return OnPolicyChanged(lParam); }
  LRESULT OnInboxCountsMessage(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnWorkerReady(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnUpdateJumpListMessage(UINT, WPARAM, LPARAM, BOOL&);

  // The notification icon, on the tray thread. The keeper is created, fed and released here only.
  // Refreshes picture and tip of a shown icon from the status the window holds; lParam, which any process may
  // set, is not read.
  LRESULT OnUpdateTrayIcon(LPARAM lParam);
  // Decides whether the icon is shown and adds it afresh, or removes it and releases the keeper.
  [[nodiscard]] HRESULT UpdateTrayIcon();
  // 0 hide, 1 show, 2 ask again later (timer 2 asks).
  [[nodiscard]] uint32_t ShouldShowTrayIcon();
  // The group for the current inputs; the tip becomes the unread-message text or the product name.
  [[nodiscard]] uint32_t ComputeIconId(std::wstring& tip);
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when no unread-message icon applies.
  [[nodiscard]] HRESULT GetInboxIcon(uint32_t& id, std::wstring& tip);
  // The group at the DPI's size, owned; null when no module holds it or it does not load.
  [[nodiscard]] CSharedIcon LoadTrayIcon(std::wstring& tip);
  // The main component's status and attention flag; unless quiet, only for an event that may have changed them,
  // and followed by an icon refresh.
  void RefreshMainStatus(qx::IKeyValueCollection* event, bool quiet);
  void RefreshAttentionFlag();
  bool IsFexDisplayMode() { return s_fexMode(); }

  // Component events for the icon.
  void OnSilentModeEvent(qx::IKeyValueCollection* event);
  void OnTrayIconSettingChanged(qx::IKeyValueCollection* event);
  void OnInboxModeChanged(qx::IKeyValueCollection* event);
  void OnInboxChanged(qx::IKeyValueCollection* event);
  void OnProductStateTextChanged(qx::IKeyValueCollection* event);
  void OnMainUiRequest(qx::IKeyValueCollection* event);
  [[nodiscard]] HRESULT RefreshProductState();
  [[nodiscard]] HRESULT UpdateAlertSuppression();

  // On a service's thread: each posts what it got to the window, or (the inbox) keeps the counts and tells it.
  HRESULT OnFeatureCallback(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                            const qx::IKeyValueCollection* second);
  HRESULT OnPolicyCallback(const _VELGUID& id, uint32_t code, IVelUnknown* notification);
  HRESULT OnInboxCallback(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                          const qx::IKeyValueCollection* second);
  [[nodiscard]] HRESULT PostPolicyPackage(const _VELGUID& id, uint32_t code, IVelUnknown* notification);

  // The worker's start-up: the services' wait (with the force-load path), the subscriptions, readiness, the policy
  // subscription, the backup alerts and the community-watch refresh.
  [[nodiscard]] HRESULT InitializeWorker();
  // `abortable`: WaitReady may cut the wait short (only the first wait listens).
  [[nodiscard]] HRESULT WaitForService(DWORD timeout, DWORD poll, bool abortable);
  [[nodiscard]] HRESULT IsServiceReady(bool& retry);
  [[nodiscard]] HRESULT SubscribeInbox();
  void StartHotkeyWatcher();
  void ApplySearchHotkey();
  void ApplyPeekHotkey();
  void CheckBackupAlert(qx::IKeyValueCollection* event);
  void CheckLowBackupSpace(qx::IKeyValueCollection* event);
  HRESULT RefreshCommunityWatch();
  static bool CreateHotkeyWatcher(CVelPtr<CInput>& holder, IComponentHost* host);
  static bool CreateLowSpaceAlert(CVelPtr<CLowOLBUNotify>& holder, IComponentHost* host);
  static bool CreateBackupAlert(CVelPtr<CBackupNotifyThread>& holder, IComponentHost* host);
  // The alerts as the worker published them, each with a reference of the caller's own.
  CVelPtr<CLowOLBUNotify> GetLowSpaceAlert();
  CVelPtr<CBackupNotifyThread> GetBackupAlert();

  // The launch, menu, toggle and event handlers, and the worker's start-up.
  [[nodiscard]] HRESULT UpdateJumpList();
  [[nodiscard]] HRESULT LaunchMainUi(uint32_t launchCode);
  LRESULT OnTrayIconNotify(LPARAM mouseMessage);
  LRESULT LaunchComponentUi(const _VELGUID& component, uint32_t page, qx::IKeyValueCollection* arguments);
  LRESULT OnMenuCommand(WORD id);
  LRESULT OnComponentLaunchRequest(LPARAM lParam);
  LRESULT OnSnoozeResult(WPARAM wParam, LPARAM lParam);
  [[nodiscard]] HRESULT OpenSiblingUi();
  [[nodiscard]] HRESULT OpenBackup();
  // The protection switches: the policy's lock flag and the setting's own lock, the status flag for turning off,
  // the password, then one snooze helper per component; the policy is written once the helper reports back.
  [[nodiscard]] HRESULT ToggleComponent(bool enable, const _VELGUID& component, const wchar_t* name, uint32_t key);
  bool ValidateUser(HWND owner, const _VELGUID& action);
  bool ApplyComponentChange(const _VELGUID& component, uint32_t key, bool enable);
  [[nodiscard]] HRESULT ApplyPolicyChange(CFeatureWrapper& wrapper, uint32_t key, bool enable);
  void ShowNotAllowedMessage();
  LRESULT OnComponentEvent(LPARAM lParam);
  LRESULT OnPolicyChanged(LPARAM lParam);
  // The tray menu's document, its items and the menu itself; on the tray thread.
  void LoadMenuDocument();
  // The text of an RCDATA resource of the module's own instance; nothing is written when there is none.
  static void LoadMenuResource(UINT id, std::wstring& text);
  void ShowContextMenu();
  // Appends the current document's items to the sink, each as its component's state, configuration, runtime data
  // and the policy have it.
  void BuildMenu(IMenuItemSink& sink);
  bool IsBackupLaunchable();
  [[nodiscard]] HRESULT EnsurePolicy();
  // Copies of the policy opened for change and of the policy in force.
  [[nodiscard]] HRESULT GetPolicies(CPolicyWrapper& change, CPolicyWrapper& current);
  // The jump list's build, on the tray thread in an apartment of the call's own.
  [[nodiscard]] HRESULT BuildJumpList();
  [[nodiscard]] bool CreateTrayIconThread();
  DWORD WorkerRun();
  BOOL OnWorkerStart();
  void OnWorkerEnd();
  void StopWorker();
  // The package a message of the window carries, when the window put it in flight; null for any other lParam.
  std::unique_ptr<CCallbackPackage> TakePackage(UINT message, LPARAM lParam);

  // The hotkey watcher as published by the worker, with a reference of the caller's own.
  CVelPtr<CInput> GetHotkeyWatcher();
  // Publishes an initialised watcher (null releases the one held).
  void PublishHotkeyWatcher(CVelPtr<CInput> watcher);

  static HRESULT OpenWindowSwitcher();

  static MessageFilterFn s_messageFilter;      // null: ChangeWindowMessageFilterEx of user32
  static WindowSwitcherFn s_windowSwitcher;    // OpenWindowSwitcher unless replaced
  static DisplayDpiFn s_displayDpi;            // the effective DPI of the desktop window's monitor
  static FexModeFn s_fexMode;                  // whether the FEX display mode is on
  static WorkerSchedule s_workerSchedule;
  static ShellObjectFactory s_shellObjects;    // the jump list's shell objects
  static UINT s_menuDocumentId;                // 0: the document the mode and product type choose

  qx::CResultSignal m_readySignal;
  uint32_t m_healthState = 3;
  CMessageWindow m_messageWindow;
  uint32_t m_unreadCount = 0;
  uint32_t m_inboxCount1 = 0;
  uint32_t m_inboxCount2 = 0;
  CFeatureManager m_featureManager;
  CPolicyManager m_policyManager;
  CPolicyWrapper m_currentPolicy;
  CPolicyWrapper m_changePolicy;
  std::atomic<uint32_t> m_reopenPolicy{1};
  qx::CLockObject m_policyLock;
  std::wstring m_productName;
  uint32_t m_productType = 0;
  std::map<_VELGUID, CFeatureWrapper, VelGuidLess> m_features;
  CFeatureWrapper m_noFeature;
  std::map<int32_t, PendingChange> m_pendingChanges;
  uint32_t m_showRetries = 0;
  uint32_t m_showState = 2;
  std::atomic<uint32_t> m_promptActive{0};
  bool m_isProductType1701 = false;
  bool m_statusFlag = false;
  CVelPtr<ISettingsManager> m_settingsStore;
  std::atomic<bool> m_stopping{false};
  CVelPtr<CLowOLBUNotify> m_lowSpaceAlert;
  CVelPtr<CBackupNotifyThread> m_backupAlert;
  qx::CLockObject m_featureLock;
  qx::CLockObject m_inboxLock;
  CUITelemetryHelper m_usage;
  CVelPtr<CTrayIconThread> m_iconKeeper;
  Json::Value m_menuDocument;
  uint32_t m_refreshBudget = 10;
  CVelPtr<CInput> m_hotkeyWatcher;
  ostra::CScopedComApartment m_workerApartment;
  std::atomic<bool> m_comReady{false};
  bool m_workerReady = false;
  // The hand-over of the worker's readiness to a window that may not exist yet, under its own lock: the feature
  // lock is the worker's for its whole start, which window creation must not wait for.
  qx::CLockObject m_windowLock;
  bool m_featuresReady = false;  // under m_windowLock: the worker's wrappers exist
  bool m_windowCreated = false;  // under m_windowLock: WM_CREATE has run
  bool m_backupPresent = false;
  bool m_menuRightToLeft = false;
  bool m_launchPending = false;  // tray thread: a click is waiting for readiness or launching
  _VELGUID m_mainUiClsid = VELGUID_NULL;
  CVelPtr<IReportComponent> m_reporter;
  CTrayIpcCompanion m_companion;
  std::atomic<uint32_t> m_attentionMain{0};
  std::atomic<uint32_t> m_attentionProduct{0};
  std::vector<CVelPtr<CTraySnoozeHelper>> m_snoozeHelpers;
  qx::CWaitEvent m_abortServiceWait;
  qx::CWaitEvent m_startupReadyEvent;
  std::wstring m_snoozeText;
  CCallbackPackageSet m_packagesInFlight;
};
