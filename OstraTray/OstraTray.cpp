// Module entry and exports.
#include "ComponentFactory.h"
#include "OstraTrayModule.h"
#include "QxLibIsolation.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x2d6f1c83, 0x95a4, 0x4b1e, 0x8f, 0x52, 0x6a, 0x0c, 0x3e, 0x91, 0xd4, 0x7b)

namespace {

// The module's trace provider.
constexpr GUID kTraceProvider = {0x7f3b2c10, 0x5e6d, 0x4a8f, {0xb1, 0x27, 0x3c, 0x9e, 0x40, 0x5d, 0x81, 0xa6}};

HINSTANCE g_instance;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Without the common-client library nothing of the module can work: refuse the load cleanly.
      if (!IsQxLibReady()) return FALSE;
      ostra::trace::Register(kTraceProvider);
      DisableThreadLibraryCalls(instance);
      g_instance = instance;
      if (FAILED(_Module.Init(instance))) TRACE_WARNING(L"application module not initialised");
      break;
    case DLL_PROCESS_DETACH:
      // The termination functions are the module's; none of their exceptions may reach the loader.
      try {
        if (g_instance) _Module.Term();
      }
      CATCH_LOG()
      ostra::trace::Unregister();
      break;
    default:
      break;
  }
  return TRUE;
}

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out) {
  return GetFactoryImpl(objectId, out);
}

extern "C" uint32_t GetObjectCount() noexcept { return ostra::GetLiveObjectCount(); }
