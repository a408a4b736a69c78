// The suite in miniature around the host: the stand-ins' services brought up before the module loads, what the
// module does printed as it happens, and the control channel through which another process drives the stand-ins.
#pragma once
#include <windows.h>

#include "MenuRecord.h"

#include <qxIPC/qxIPC.h>
#include <qxLib/qxCollection.h>
#include <suite/Ref.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsuite {

// Prints one line "host: ...".
void Step(const wchar_t* format, ...);

// Ends the window containers that the control "container" opened and waits for their threads: before the plug-in
// stops, so that no object of the module outlives it.
void CloseContainers();

// A stand-in library of the installation, loaded by its full path: the same module the broker hands the plug-in
// its objects from. Its control functions are looked up by name.
class CStandIn {
 public:
  CStandIn() = default;
  CStandIn(const CStandIn&) = delete;
  CStandIn& operator=(const CStandIn&) = delete;
  ~CStandIn();
  bool Load(const std::wstring& path);
  template <class Fn>
  Fn Get(const char* name) const {
    return m_module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, name))) : nullptr;
  }
  bool IsLoaded() const { return m_module != nullptr; }

 private:
  HMODULE m_module = nullptr;
};

// The stand-ins the host drives, from the installation folder.
struct CStandIns {
  CStandIn ipc, settings, feature, report, appId, msgBox, alert, remoteTask, policy, mainUi, dataProtection, sibling;
};

// Brings the suite's services up before the module loads and takes them down after it: the installation's isolation
// silo (the silo of "isolate.ini" beside the host, with its "QXRootX64" in the registry), the settings service
// published under that silo, and the feature service seeded with the components the tray waits for.
class CSuiteServices {
 public:
  explicit CSuiteServices(std::wstring installFolder);
  CSuiteServices(const CSuiteServices&) = delete;
  CSuiteServices& operator=(const CSuiteServices&) = delete;
  ~CSuiteServices();

  [[nodiscard]] bool BringUp();
  // The settings service withdrawn, as a stopped suite leaves it.
  void TakeDown();
  // The suite takes its alerts down when its user-interface host stops: what they hold of the module goes.
  void CloseAlerts();
  // Publishes or withdraws the settings service; its code.
  VELRESULT SetSettingsService(bool on);
  bool IsSettingsServiceRunning() const;
  // A value of a component by its control name, its version moved and its subscribers told; E_INVALIDARG for a
  // name the host does not know.
  HRESULT ChangeFeature(const std::wstring& component, DWORD section, DWORD key, bool isBool, DWORD value);
  HRESULT ChangeStatus(const std::wstring& component, DWORD status);

  CStandIns& StandIns() { return m_standIns; }
  const std::wstring& Silo() const { return m_silo; }

 private:
  bool SetUpIsolation();
  bool SeedFeatureService();
  bool SeedSettings();

  std::wstring m_folder;
  std::wstring m_silo;
  CStandIns m_standIns;
  bool m_settingsPublished = false;
};

// What the module does, printed as it happens: the tray window and its channel coming and going, the icon it shows,
// reports filed, application ids handed over, message boxes and main windows shown. Poll it from the host's main thread.
class CWatcher {
 public:
  explicit CWatcher(CStandIns& standIns);
  CWatcher(const CWatcher&) = delete;
  CWatcher& operator=(const CWatcher&) = delete;
  ~CWatcher();
  void Poll();

  // What the last poll saw.
  HWND TrayWindow() const { return m_window.load(); }
  bool ChannelServed() const { return m_served.load(); }
  // The recorder of the tray thread's menus; null while there is no tray window.
  std::shared_ptr<suite::host::CMenuRecorder> Menus();

 private:
  void PollWindow();
  void PollTakenMessages();
  void PollIcon();
  void PollMenus();
  void Unhook();
  void PollChannel();
  // Prints the records before `total`.
  void PollReports(DWORD total);
  void PollAppIds(DWORD total);
  void PollMessageBoxes(DWORD total);
  void PollAlerts(DWORD total);
  void PollRemoteTasks(DWORD total);
  // The suite puts an applied policy's feature values into the components' configuration.
  void PollPolicies(DWORD total);
  void PollPages(DWORD total);
  void PollMainWindows(DWORD total);
  void PollFrameworkPages();
  // The protection changes the data-protection library was asked for, and the sibling library's windows.
  void PollProtectionChanges();

  CStandIns& m_standIns;
  suite::Ref<IIpcRoot> m_root;
  std::wstring m_trayChannel;
  std::atomic<HWND> m_window{nullptr};
  HHOOK m_hooks[2] = {};  // see the messages posted and sent to the tray window
  std::mutex m_menusLock;
  std::shared_ptr<suite::host::CMenuRecorder> m_menus;
  size_t m_menusClosed = 0;
  std::atomic<bool> m_served{false};
  bool m_seenChannel = false;
  DWORD m_reportsSeen = 0;
  DWORD m_appIdsSeen = 0;
  DWORD m_boxesSeen = 0;
  DWORD m_alertsSeen = 0;
  DWORD m_remoteTasksSeen = 0;
  DWORD m_policiesSeen = 0;
  DWORD m_featureCallsSeen = 0;
  DWORD m_protectionChangesSeen = 0;
  DWORD m_siblingShowsSeen = 0;
  std::map<std::pair<size_t, uint32_t>, bool> m_appliedValues;  // (component row, key): the value put in force
  DWORD m_mainWindowsSeen = 0;
  std::map<uint32_t, std::wstring> m_frameworkPages;  // the framework's pages open at the last poll, by id
};

// Hands a request of the suite's services (its id as text, its collection) to the request handlers registered
// with the host; what they answered, a line each, in `answer`.
using RequestDelivery = std::function<HRESULT(const wchar_t* request, qx::IKeyValueCollection* collection,
                                              std::wstring& answer)>;

// The host's control channel: one command whose request names a control and its arguments (HostControl.h). The
// controls run on the IPC library's threads.
class CControlChannel {
 public:
  CControlChannel(CSuiteServices& services, CWatcher& watcher, RequestDelivery deliverRequest);
  CControlChannel(const CControlChannel&) = delete;
  CControlChannel& operator=(const CControlChannel&) = delete;
  ~CControlChannel();
  [[nodiscard]] bool Start();
  void Stop();

  // One control: its name and arguments in, its answer text out.
  HRESULT Run(const std::vector<std::wstring>& words, std::wstring& answer);

 private:
  class CHandler;

  CSuiteServices& m_services;
  CWatcher& m_watcher;
  RequestDelivery m_deliverRequest;
  suite::Ref<IIpcServer> m_server;
  std::unique_ptr<CHandler> m_handler;
};

}  // namespace hostsuite
