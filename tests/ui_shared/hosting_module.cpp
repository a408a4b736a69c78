// The application module of the hosting tests' executable: window loops register with it as the module's do.
#include <wtl/atlapp.h>

namespace {

class CHostingTestModule : public WTL::CAppModule {
 protected:
  ~CHostingTestModule() override = default;
};

ATL::CAtlModuleObject<CHostingTestModule> g_module;

struct CInitialise {
  CInitialise() { static_cast<void>(g_module.Init(GetModuleHandleW(nullptr))); }
} g_initialise;

}  // namespace
