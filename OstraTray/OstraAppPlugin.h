// The plug-in object the host drives through Init, Start, Stop and Shutdown: it owns the module's two long-lived
// thread objects, the installer-exit watcher, the remote-task sink and the marker of the user-interface host.
#pragma once
#include "ExitWatcherThread.h"

#include <ComponentObject.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxSync.h>

class COstraAppThread;
class CUIAppThread;
class CRmtTaskNotification;
struct IRemoteTaskService;

class COstraAppPlugin : public ostra::CInterfaceObject<COstraAppPlugin, IAppPlugin> {
 public:
  COstraAppPlugin() = default;
  ~COstraAppPlugin();

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAppPlugin); }

  VELRESULT Init() override;
  void Uninit() override;
  HRESULT Start(IAppPluginHost* host) override;
  HRESULT Stop() override;
  HRESULT Shutdown() override;

 private:
  void SetAppUserModelId();
  void StartExitWatcher();
  void CreateRemoteTaskSink(IAppPluginHost* host);

  qx::CNamedObject m_hostMarker;
  COstraAppThread* m_trayThread = nullptr;
  CUIAppThread* m_uiThread = nullptr;
  CExitWatcherThread m_exitWatcher;
  IAppPluginHost* m_startHost = nullptr;
  CRmtTaskNotification* m_rmtSink = nullptr;
  IRemoteTaskService* m_rmtService = nullptr;
};
