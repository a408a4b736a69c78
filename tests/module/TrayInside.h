// The tray thread and window of the module's sources, run in the test process.
#pragma once
#include "TrayTest.h"

#include <BackupNotify.h>
#include <Input.h>
#include <LowOLBUNotify.h>
#include <ModuleLoader.h>
#include <OstraAppThread.h>
#include <OstraTrayModule.h>
#include <PopupAlerting.h>
#include <TrayMenu.h>
#include <TrayWnd.h>

// What the tests reach inside the module's objects.
struct TrayThreadTestAccess {
  static CTrayWnd* Window(COstraAppThread& thread) { return thread.m_trayWnd.Get(); }
  static void SetPopupAlertingCreator(COstraAppThread::PopupAlertingCreator creator) {
    COstraAppThread::s_createPopupAlerting = creator ? creator : &CPopupAlerting::Create;
  }
};

struct TrayWndTestAccess {
  static void SetMessageFilter(CTrayWnd::MessageFilterFn filter) { CTrayWnd::s_messageFilter = filter; }
  static void SetWindowSwitcher(CTrayWnd::WindowSwitcherFn switcher) {
    CTrayWnd::s_windowSwitcher = switcher ? switcher : &CTrayWnd::OpenWindowSwitcher;
  }
  static void SetWorkerReady(CTrayWnd& window, bool ready) {
    qx::CScopedLock lock(window.m_featureLock, INFINITE, 0);
    window.m_workerReady = ready;
  }
  static void PublishHotkeyWatcher(CTrayWnd& window, CVelPtr<CInput> watcher) {
    window.PublishHotkeyWatcher(std::move(watcher));
  }
  // What the worker publishes once it has made the backup alerts.
  static void PublishBackupAlerts(CTrayWnd& window, CVelPtr<CBackupNotifyThread> backup, CVelPtr<CLowOLBUNotify> low) {
    qx::CScopedLock lock(window.m_featureLock, INFINITE, 0);
    window.m_backupAlert = std::move(backup);
    window.m_lowSpaceAlert = std::move(low);
  }
  static size_t PackagesInFlight(CTrayWnd& window) { return window.m_packagesInFlight.Count(); }
  static bool WorkerRunning(CTrayWnd& window) { return window.IsRunning(); }

  // The icon's inputs and seams.
  static void SetDisplayDpi(CTrayWnd::DisplayDpiFn dpi) { CTrayWnd::s_displayDpi = dpi ? dpi : s_defaultDpi; }
  static void SetFexMode(CTrayWnd::FexModeFn mode) { CTrayWnd::s_fexMode = mode ? mode : s_defaultFexMode; }
  static void SetUnreadCount(CTrayWnd& window, uint32_t unread) {
    qx::CScopedLock lock(window.m_inboxLock, INFINITE, 0);
    window.m_unreadCount = unread;
  }
  static uint32_t ShowRetries(CTrayWnd& window) { return window.m_showRetries; }

  // The worker and the launch.
  using WorkerSchedule = CTrayWnd::WorkerSchedule;
  static void SetWorkerSchedule(const WorkerSchedule& schedule) { CTrayWnd::s_workerSchedule = schedule; }
  static uint32_t HealthState(CTrayWnd& window) { return window.m_healthState; }
  static _VELGUID CurrentPolicyId(CTrayWnd& window) {
    qx::CScopedLock lock(window.m_policyLock, INFINITE, 0);
    return window.m_currentPolicy.GetId();
  }
  static HRESULT ConnectCompanion(CTrayWnd& window, const wchar_t* channel) {
    return window.m_companion.Connect(channel);
  }
  // The menu, its documents and the jump list; the window's own calls run on its thread.
  static void SetInboxCounts(CTrayWnd& window, uint32_t unread, uint32_t first, uint32_t second) {
    qx::CScopedLock lock(window.m_inboxLock, INFINITE, 0);
    window.m_unreadCount = unread;
    window.m_inboxCount1 = first;
    window.m_inboxCount2 = second;
  }
  static void SetMenuDocument(UINT id) { CTrayWnd::s_menuDocumentId = id; }
  static void SetShellObjects(CTrayWnd::ShellObjectFactory factory) {
    CTrayWnd::s_shellObjects = factory ? factory : s_defaultShellObjects;
  }
  static void LoadMenuResource(UINT id, std::wstring& text) { CTrayWnd::LoadMenuResource(id, text); }
  static void LoadMenuDocument(CTrayWnd& window) { window.LoadMenuDocument(); }
  static void BuildMenu(CTrayWnd& window, IMenuItemSink& sink) { window.BuildMenu(sink); }
  static void ShowContextMenu(CTrayWnd& window) { window.ShowContextMenu(); }
  static HRESULT UpdateJumpList(CTrayWnd& window) { return window.UpdateJumpList(); }
  // The commands and toggles; the window's own fields are changed on its thread or before it acts.
  static void SetStatusFlag(CTrayWnd& window, bool set) { window.m_statusFlag = set; }
  static void SetProductType1701(CTrayWnd& window, bool set) { window.m_isProductType1701 = set; }
  // Read from the test's thread while the tray thread waits for messages: the count alone, never the entries.
  static size_t PendingChanges(CTrayWnd& window) { return window.m_pendingChanges.size(); }

 private:
  static inline const CTrayWnd::DisplayDpiFn s_defaultDpi = CTrayWnd::s_displayDpi;
  static inline const CTrayWnd::FexModeFn s_defaultFexMode = CTrayWnd::s_fexMode;
  static inline const CTrayWnd::ShellObjectFactory s_defaultShellObjects = CTrayWnd::s_shellObjects;
};

namespace traytest {

// The application module the tray thread registers its loop with, as DllMain initialises it.
inline void InitModule() {
  static const bool ready = SUCCEEDED(_Module.Init(GetModuleHandleW(nullptr)));
  EXPECT_TRUE(ready);
}

// A tray thread object of the module's sources: created as the plug-in creates it, started, its window awaited.
class CTray {
 public:
  CTray() {
    InitModule();
    IComponentHost* instance = GetQxLibInstance();
    EXPECT_EQ(ostra::CreateInternalObject(m_thread.Receive(), instance, instance), VELRESULT_OK);
  }
  CTray(const CTray&) = delete;
  CTray& operator=(const CTray&) = delete;
  ~CTray() { Close(); }

  // Starts the thread and waits until its window is created and its loop runs; null when no window came.
  HWND Start(DWORD milliseconds = 10000) {
    if (!m_thread || !m_thread->Start()) return nullptr;
    if (!WaitFor([] { return TrayWindow() != nullptr; }, milliseconds)) return nullptr;
    // A message sent from this thread is taken only once the tray thread reads its queue: its window's creation,
    // WM_CREATE included, is over then.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(TrayWindow(), WM_NULL, 0, 0, SMTO_BLOCK, milliseconds, &answer)) return nullptr;
    return TrayWindow();
  }
  // Stop and Shutdown as the plug-in calls them, then the last release.
  void Close() {
    if (!m_thread) return;
    EXPECT_EQ(m_thread->UnregisterIpcCommands(), S_OK);
    EXPECT_EQ(m_thread->Shutdown(), S_OK);
    m_thread.Reset();
  }
  COstraAppThread* operator->() { return m_thread.Get(); }
  CTrayWnd& Window() { return *TrayThreadTestAccess::Window(*m_thread.Get()); }

 private:
  CVelPtr<COstraAppThread> m_thread;
};

}  // namespace traytest
