#include "OstraAppPlugin.h"

HRESULT COstraAppPlugin::Start(IAppPluginHost*) { return E_NOTIMPL; }
HRESULT COstraAppPlugin::Stop() { return E_NOTIMPL; }
HRESULT COstraAppPlugin::Shutdown() { return E_NOTIMPL; }
