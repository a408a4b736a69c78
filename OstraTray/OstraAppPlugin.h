// The plug-in object the host drives through Init, Start, Stop and Shutdown.
#pragma once
#include "ComponentObject.h"

#include <qxLib/qxAppPlugin.h>

class COstraAppPlugin : public ostra::CInterfaceObject<COstraAppPlugin, IAppPlugin> {
 public:
  COstraAppPlugin() = default;
  ~COstraAppPlugin() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAppPlugin); }

  HRESULT Start(IAppPluginHost* host) override;
  HRESULT Stop() override;
  HRESULT Shutdown() override;
};
