#include "ComponentObject.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x209365ab, 0x6582, 0x45f5, 0x86, 0xe6, 0x2a, 0xb7, 0x7e, 0x1b, 0xb3, 0x3a)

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

namespace detail {

void RunUninit(CComponentObject& object) noexcept {
  try {
    object.Uninit();
  }
  CATCH_LOG()
}

}  // namespace detail

}  // namespace ostra
