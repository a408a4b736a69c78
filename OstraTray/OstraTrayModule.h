// The module's application module: the ATL DLL module and the WTL application module in one object.
#pragma once
#include <wtl/atlapp.h>

#include <deque>
#include <string>

class COstraTrayModule : public WTL::CAppModule {
 public:
  // Registers the release of every loaded resource module as a termination function.
  COstraTrayModule();

  // Full path of every resource module loaded for this module, in load order; guarded by the resource lock of
  // the ATL base module.
  std::deque<std::wstring> m_loadedResourcePaths;

 protected:
  ~COstraTrayModule() override = default;
};

extern ATL::CAtlModuleObject<COstraTrayModule> _Module;
