// The plug-in object the host drives through Init, Start, Stop and Shutdown: it owns the module's two long-lived
// thread objects, the installer-exit watcher, the remote-task sink and the marker of the user-interface host.
#pragma once
#include "ExitWatcherThread.h"

#include <ComponentObject.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

// The named object that tells the suite a user-interface host has started the module; it lives from Start to the
// plug-in's last release.
inline constexpr wchar_t kHostMarker[] = L"UI.Host.{1AFE47BB-FCF1-4096-9039-1FEBC9A0CCCF}";

class COstraAppThread;
class CUIAppThread;
class CRmtTaskNotification;
struct IRemoteTaskService;

class COstraAppPlugin : public ostra::CInterfaceObject<COstraAppPlugin, IAppPlugin> {
 public:
  // Out of line, where the owned classes are complete.
  COstraAppPlugin();
  ~COstraAppPlugin();

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAppPlugin); }

  [[nodiscard]] VELRESULT Init() override;
  void Uninit() override;
  [[nodiscard]] HRESULT Start(IAppPluginHost* host) override;
  [[nodiscard]] HRESULT Stop() override;
  [[nodiscard]] HRESULT Shutdown() override;

 private:
  void SetAppUserModelId();
  void StartExitWatcher();
  void CreateRemoteTaskSink(IAppPluginHost* host);

  // Destroyed from the last up: the service, the sink and the start host, then the watcher, the two threads and
  // the host marker.
  qx::CNamedObject m_hostMarker;
  CVelPtr<COstraAppThread> m_trayThread;
  CVelPtr<CUIAppThread> m_uiThread;
  CExitWatcherThread m_exitWatcher;
  CVelPtr<IAppPluginHost> m_startHost;
  CVelPtr<CRmtTaskNotification> m_rmtSink;
  CVelPtr<IRemoteTaskService> m_rmtService;
};
