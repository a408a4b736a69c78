#include "ComponentObject.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace ostra {

namespace {
volatile LONG g_liveObjects = 0;
}

HINSTANCE ModuleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

uint32_t GetLiveObjectCount() { return static_cast<uint32_t>(g_liveObjects); }

CComponentObject::CComponentObject() {
  InterlockedExchange64(&m_refCount, 0);
  InterlockedIncrement(&g_liveObjects);
}

// The one place the count goes down, whatever the class: a factory's own destructor does not lower it again.
CComponentObject::~CComponentObject() { InterlockedDecrement(&g_liveObjects); }

}  // namespace ostra
