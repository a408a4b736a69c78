/*
 * Keeps the list of modules whose resources may be searched and the functions to run at
 * termination. Lookups walk GetHInstanceAt from index 0 until a module has the resource or a null
 * handle ends the walk, so added modules take precedence over the current resource instance. One
 * critical section guards the module list and another the termination list.
 */
#include "atlbase.h"

#include <algorithm>
#include <new>

// The linker places this symbol at the image's load address, so its address serves as the module
// handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace ATL {

// Constructed before every other initialiser of the image, as ATL's own base module is.
CAtlBaseModule _AtlBaseModule __attribute__((init_priority(101)));

CAtlBaseModule::CAtlBaseModule()
    : m_hInst(reinterpret_cast<HINSTANCE>(&__ImageBase)), m_hInstResource(reinterpret_cast<HINSTANCE>(&__ImageBase)) {}

// Swaps the handle atomically and returns the previous one, so a caller can restore it later.
HINSTANCE CAtlBaseModule::SetResourceInstance(HINSTANCE instance) {
  return static_cast<HINSTANCE>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&m_hInstResource),
                                                           instance));
}

bool CAtlBaseModule::AddResourceInstance(HINSTANCE instance) {
  CComCritSecLock lock(m_csResource);
  try {
    // Duplicates are kept; a module added twice must be removed twice, as removal takes out only
    // the first match.
    m_rgResourceInstance.push_back(instance);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CAtlBaseModule::RemoveResourceInstance(HINSTANCE instance) {
  CComCritSecLock lock(m_csResource);
  auto it = std::find(m_rgResourceInstance.begin(), m_rgResourceInstance.end(), instance);
  if (it == m_rgResourceInstance.end()) return false;
  m_rgResourceInstance.erase(it);
  return true;
}

HINSTANCE CAtlBaseModule::GetHInstanceAt(int index) {
  CComCritSecLock lock(m_csResource);
  int count = static_cast<int>(m_rgResourceInstance.size());
  if (index < 0 || index > count) return nullptr;
  if (index == count) return m_hInstResource;
  return m_rgResourceInstance[index];
}

int CAtlBaseModule::GetResourceInstanceCount() {
  CComCritSecLock lock(m_csResource);
  return static_cast<int>(m_rgResourceInstance.size());
}

HRESULT CAtlModule::AddTermFunc(_ATL_TERMFUNC function, DWORD_PTR data) {
  CComCritSecLock lock(m_csTerm);
  try {
    m_termFuncs.push_back({function, data});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CAtlModule::Term() {
  std::vector<TermFunc> funcs;
  {
    CComCritSecLock lock(m_csTerm);
    // Taking the list out under the lock lets the functions run without it. A second Term finds
    // nothing left to run.
    funcs.swap(m_termFuncs);
  }
  for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) it->function(it->data);
}

HINSTANCE AtlFindResourceInstance(LPCWSTR name, LPCWSTR type, WORD language) {
  // Held for the whole walk so that indexes do not shift between steps. GetHInstanceAt enters it
  // again, which a critical section allows on the same thread.
  CComCritSecLock lock(_AtlBaseModule.m_csResource);
  for (int i = 0;; ++i) {
    HINSTANCE instance = _AtlBaseModule.GetHInstanceAt(i);
    if (!instance) return nullptr;
    // The two calls take type and name in opposite order.
    HRSRC found = language ? FindResourceExW(instance, type, name, language) : FindResourceW(instance, name, type);
    if (found) return instance;
  }
}

HINSTANCE AtlFindStringResourceInstance(UINT id, WORD language) {
  // Strings live in blocks of sixteen.
  return AtlFindResourceInstance(MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING, language);
}

int AtlLoadString(UINT id, LPWSTR buffer, int bufferChars) {
  if (!buffer || bufferChars <= 0) return 0;
  // Leaves an empty string if no module has the id.
  buffer[0] = 0;
  CComCritSecLock lock(_AtlBaseModule.m_csResource);
  for (int i = 0;; ++i) {
    HINSTANCE instance = _AtlBaseModule.GetHInstanceAt(i);
    if (!instance) return 0;
    int n = LoadStringW(instance, id, buffer, bufferChars);
    if (n > 0) return n;
  }
}

}  // namespace ATL
