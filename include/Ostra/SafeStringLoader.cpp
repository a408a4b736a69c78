/*
 * Searches the module's resource instances in order under ATL's resource lock, copies the first
 * match and traces failures once the lock is released.
 */
#include "SafeStringLoader.h"

#include <atl/atlbase.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x5b1e7c39, 0x2a84, 0x4d60, 0x93, 0xf1, 0x0c, 0x6e, 0x28, 0xb5, 0x47, 0xd2)

bool LoadStringSafe(std::wstring& out, uint32_t id) {
  if (id == 0xFFFFFFFF) return false;
  qx::CCaughtException caught;
  bool found = false;
  {
    // The text is copied under the lock: it lives in a module that another thread may remove and free.
    ATL::CComCritSecLock lock(ATL::_AtlBaseModule.m_csResource);
    for (int i = 0; !found; ++i) {
      HINSTANCE instance = ATL::_AtlBaseModule.GetHInstanceAt(i);
      if (!instance) break;
      const wchar_t* text = nullptr;
      // With a buffer size of 0 the call stores a pointer to the resource itself, which need not
      // end in a NUL, so the returned length bounds the copy.
      int chars = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
      if (chars <= 0 || !text) continue;
      // Set before the copy, so an exception there ends the search and is not mistaken for a
      // missing string.
      found = true;
      try {
        out.assign(text, static_cast<size_t>(chars));
      }
      OSTRA_CATCH_COMMON(caught)
    }
  }
  if (!found) {
    TRACE_ERROR(L"no string %u in the resource modules", id);
    return false;
  }
  if (caught.IsSet()) {
    TRACE_ERROR(L"string %u was not loaded: %ls", id, caught.GetSummary());
    return false;
  }
  return true;
}
