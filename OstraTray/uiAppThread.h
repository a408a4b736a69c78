// The main-UI application thread: serves the main-UI channel and owns the host window of the suite's windows.
#pragma once
#include <ComponentObject.h>

#include "uiWindowThread.h"

#include <Ostra/UI/uiHostWindow.h>
#include <VelHTML/VelHTML.h>
#include <com/ScopedComApartment.h>
#include <installer/InstallerSupport.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>
#include <qxReport/qxReport.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstring>
#include <map>

class CUIAppThread : public ostra::CSingleTableObjectT<CUIAppThread>, public qx::CWorkerThread {
 public:
  // The start-up waits: for the tray's startup event, then for the main component to be ready.
  static constexpr DWORD kStartupWait = 300000;
  // The exit code of a thread asked to end while it waited for the tray.
  static constexpr DWORD kExitWhileWaiting = 0x4004;

  CUIAppThread();
  ~CUIAppThread() override;

  // The host window object, the broker and the report component; 0x80010203 when called twice.
  [[nodiscard]] VELRESULT Init() override;
  void Uninit() override;

  DWORD Run() override;
  // A single-threaded apartment for the thread's life.
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  // Ends the thread: the requests unregistered, the host window closed, then a wait without time-out. S_OK.
  [[nodiscard]] HRESULT Stop();
  // Stops every UI window thread and forgets them.
  void CloseAllWindows();
  // Hands over the server of the main-UI channel, if the thread holds one.
  [[nodiscard]] CVelPtr<IIpcServerEx> TakeIpcServer();

  [[nodiscard]] HRESULT StartIpcServer();
  [[nodiscard]] HRESULT WaitForMainComponentReady(HANDLE stop);
  [[nodiscard]] HRESULT NotifyInstallerUi();

  // The three requests of the main-UI channel, on the IPC library's threads.
  HRESULT OnShowRequest(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply);
  HRESULT OnCloseRequest(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply);
  HRESULT OnCloseAllRequest(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply);

 private:
  friend struct TestUiAppThreadAccess;
  struct GuidOrder {
    bool operator()(const _VELGUID& a, const _VELGUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
  };
  using WindowThreadMap = std::map<_VELGUID, CVelPtr<CUIWindowThread>, GuidOrder>;

  DWORD Body();
  HRESULT ShowOnWindowThread(const _VELGUID& target, qx::IKeyValueCollection* request);
  void LoadFramework();
  // Ends each thread outside the map lock, so that other requests go on meanwhile.
  void StopWindowThreads(WindowThreadMap threads);
  void ReleaseReadyMutex();
  void CloseHostWindow();

  // Between the server's start and the host window's creation; only tests set it.
  static inline void (*s_beforeHostWindow)() = nullptr;
  static inline DWORD s_startupWait = kStartupWait;

  qx::CLockObject m_startupLock;  // held from the server's start until the host window exists
  qx::CLockObject m_mapLock;
  qx::CLockObject m_serverLock;   // the server and its root
  qx::CNamedMutex m_readyMutex;
  bool m_readyHeld = false;       // the application thread's only
  CVelPtr<IIpcRoot> m_ipcRoot;
  CVelPtr<IIpcServerEx> m_ipcServer;
  WindowThreadMap m_windowThreads;
  CVelPtr<CUIHostWindow> m_hostWindow;
  CVelPtr<IObjectBroker> m_broker;
  CVelPtr<IReportComponent> m_reporter;
  CVelPtr<IHtmlApplication> m_framework;
  ostra::CScopedComApartment m_apartment;
};
