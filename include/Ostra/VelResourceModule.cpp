/*
 * Finds resource modules, loads them as data and puts them on ATL's resource-instance list for
 * later lookups. Each finder returns a record whose module belongs to the caller; the Load
 * functions hand that record to Register, which keeps modules, paths and instances in step under
 * ATL's resource lock. The trust check walks the paths registered by then, so it belongs after the
 * loads, and one untrusted file makes it unload them all. FreeResourceModules undoes every
 * registration and points ATL back at the module's own resources.
 */
#include "VelResourceModule.h"

#include <ComponentObject.h>
#include <IniFile.h>
#include <ModuleLoader.h>
#include <atl/atlbase.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <qxMUIResourceLoader.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_VelPtr.h>

#include <algorithm>
#include <cwchar>
#include <vector>

OSTRA_TRACE_FILE(0xc5a3e917, 0x0b6d, 0x4f28, 0x9c, 0x71, 0x3e, 0x58, 0xa4, 0x06, 0xd2, 0x8b)

namespace {

// The file is mapped for its resources alone: none of its code runs and its imports are not
// resolved, so the handle suits resource calls and not GetProcAddress.
constexpr DWORD kResourceLoadFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH |
                                     LOAD_LIBRARY_AS_IMAGE_RESOURCE;  // 0x2A

// Modules loaded here; guarded by the resource lock. The module's own instance is never among them. Made before
// and destroyed after the application module, whose termination frees what it lists.
std::vector<HMODULE> g_loadedModules __attribute__((init_priority(103)));

std::vector<HMODULE>& LoadedModules() { return g_loadedModules; }

// "%INSTALLDIR64%\stdres.dat" (or "%INSTALLDIR%" on a 32-bit system).
bool StdResPath(wchar_t (&path)[MAX_PATH]) {
  const wchar_t* token = qx::IsOs64Bit() ? L"%INSTALLDIR64%" : L"%INSTALLDIR%";
  DWORD chars = MAX_PATH;
  if (!ExpandFolderToken(token, path, &chars)) {
    TRACE_ERROR(L"cannot expand the install folder %ls", token);
    return false;
  }
  if (!qx::AppendPath(path, MAX_PATH, L"stdres.dat")) {
    TRACE_ERROR(L"cannot build the path of stdres.dat under %ls", path);
    return false;
  }
  return true;
}

// The "MODULES" entry of stdres.dat for the token, folder tokens expanded.
bool ReadModulesEntry(const wchar_t* token, std::wstring& modulePath) {
  wchar_t stdres[MAX_PATH];
  if (!StdResPath(stdres)) return false;
  wchar_t value[MAX_PATH];
  DWORD length;
  {
    qx::CScopedState state(0);
    length = GetIniString(L"MODULES", token, nullptr, value, MAX_PATH, stdres);
  }
  if (length == 0) {
    TRACE_ERROR(L"no entry %ls in %ls", token, stdres);
    return false;
  }
  if (!qx::ExpandPathMacros(value, modulePath)) {
    TRACE_ERROR(L"cannot expand %ls", value);
    return false;
  }
  return true;
}

// A folder copied into a path buffer, checked first: the runtime's checked copies end the process when they
// overflow.
bool CopyFolder(wchar_t (&path)[MAX_PATH], const std::wstring& folder) {
  // At most 259 characters fit, since the terminator takes the last of the 260 places.
  if (folder.size() >= MAX_PATH) return false;
  wmemcpy(path, folder.c_str(), folder.size() + 1);
  return true;
}

HMODULE LoadResourceFile(const std::wstring& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, kResourceLoadFlags);
  if (!module) TRACE_ERROR(L"cannot load the resource module %ls (%lu)", path.c_str(), GetLastError());
  return module;
}

// Every module that lookups can reach has its path among those the verifier checks: the path is recorded first,
// and a registration that cannot complete unloads the module and answers it as not loaded.
ResourceModuleRecord Register(ResourceModuleRecord record) {
  if (!record.module) {
    TRACE_ERROR(L"resource module not loaded: %ls", record.path.c_str());
    return record;
  }
  ATL::CComCritSecLock lock(ATL::_AtlBaseModule.m_csResource);
  auto& modules = LoadedModules();
  auto& paths = LoadedResourcePaths();
  bool registered = false;
  qx::CCaughtException caught;
  try {
    // Growing the list can throw, so it comes before anything is recorded. If adding the path then
    // throws, neither list has changed; once the path is in, the module's entry cannot fail, and
    // only a refusal by ATL has to be rolled back.
    modules.reserve(modules.size() + 1);
    paths.push_back(record.path);
    modules.push_back(record.module);  // within the reserved capacity
    if (ATL::_AtlBaseModule.AddResourceInstance(record.module)) {
      ATL::_AtlBaseModule.SetResourceInstance(record.module);
      registered = true;
    } else {
      modules.pop_back();
      paths.pop_back();
    }
  }
  OSTRA_CATCH_ALL(caught)
  if (!registered) {
    TRACE_ERROR(L"resource module not registered: %ls", record.path.c_str());
    FreeLibrary(record.module);
    record.module = nullptr;
  }
  return record;
}

}  // namespace

// Maps the token to a path through stdres.dat and, for a .loc entry, lets a localized copy replace
// it: D:\res\a.loc is searched for as a.loc under D:\res. The entry's own path stays when the
// search finds nothing or the same path. With no entry both fields stay empty; when only the load
// fails, the path is still set for the trace in Register.
ResourceModuleRecord FindModuleByToken(const wchar_t* token) {
  ResourceModuleRecord record;
  std::wstring path;
  if (!ReadModulesEntry(token, path)) return record;
  qx::CPathParts parts;
  parts.SetPath(path.c_str());
  if (_wcsicmp(parts.GetExtension().c_str(), L".loc") == 0) {
    std::wstring located;
    LANGID language = 0;
    std::wstring folder = parts.GetFolder();
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    std::wstring fileName = parts.GetName() + parts.GetExtension();
    if (qx::FindLocalizedFile(folder.c_str(), fileName.c_str(), located, &language) &&
        _wcsicmp(located.c_str(), path.c_str()) != 0)
      path = located;
  }
  record.path = path;
  record.module = LoadResourceFile(path);
  return record;
}

ResourceModuleRecord FindStandardImageModule() {
  ResourceModuleRecord record;
  std::wstring standard;
  if (!ReadModulesEntry(L"standard.dll", standard)) return record;
  qx::CPathParts parts;
  parts.SetPath(standard.c_str());
  std::wstring folder = parts.GetFolder();
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  wchar_t map[MAX_PATH];
  if (!CopyFolder(map, folder) || !qx::AppendPath(map, MAX_PATH, L"LANGVER.MAP")) {
    TRACE_ERROR(L"cannot build the path of LANGVER.MAP (%lu)", GetLastError());
    return record;
  }
  wchar_t images[MAX_PATH];
  if (GetIniString(L"language", L"IMAGES", nullptr, images, MAX_PATH, map) == 0) {
    TRACE_ERROR(L"no IMAGES language in %ls (%lu)", map, GetLastError());
    return record;
  }
  wchar_t relative[MAX_PATH], image[MAX_PATH];
  if (!qx::FormatPath(relative, MAX_PATH, L"%ls\\IMAGES\\%ls%ls", images, parts.GetName().c_str(),
                      parts.GetExtension().c_str()) ||
      !CopyFolder(image, folder) || !qx::AppendPath(image, MAX_PATH, relative)) {
    TRACE_ERROR(L"cannot build the image module path under %ls", folder.c_str());
    return record;
  }
  record.path = image;
  record.module = LoadResourceFile(record.path);
  return record;
}

ResourceModuleRecord FindOwnLocModule(const wchar_t* name) {
  ResourceModuleRecord record;
  if (!name) return record;
  std::wstring file = name;
  size_t dot = file.find_last_of(L'.');
  size_t slash = file.find_last_of(L"\\/");
  // Only a dot after the last slash starts an extension: tool.exe becomes tool.LOC, while
  // v1.2\tool has its dot in the folder name and becomes v1.2\tool.LOC.
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) file.erase(dot);
  file += L".LOC";

  std::wstring candidate;
  {
    // The probe supplies just a path; the module is loaded again below, so the record holds a
    // handle of its own. The lock belongs to the probe and is declared after it, so it is released
    // first.
    CMUIResourceLoader probe(file.c_str());
    qx::CScopedLock lock(probe.GetLock(), INFINITE, 0);
    if (!probe.GetFoundPath().empty() || probe.Load()) candidate = probe.GetFoundPath();
  }
  if (candidate.empty()) {
    wchar_t path[MAX_PATH];
    if (!qx::GetModuleFolder(ostra::ModuleInstance(), path, MAX_PATH) ||
        !qx::AppendPath(path, MAX_PATH, file.c_str()))
      return record;
    candidate = path;
  }
  record.path = candidate;
  record.module = LoadResourceFile(candidate);
  return record;
}

ResourceModuleRecord LoadNamedResourceModule(const wchar_t* token) { return Register(FindModuleByToken(token)); }
ResourceModuleRecord LoadStandardImageModule() { return Register(FindStandardImageModule()); }
ResourceModuleRecord LoadOwnLocModule(const wchar_t* name) { return Register(FindOwnLocModule(name)); }

// The first step to fail decides the code: the runtime folder, the library's path, the component
// host, then the object itself. Nothing is unloaded before the final call, which only borrows the
// verifier.
VELRESULT CreateResourceTrustVerifier() {
  IComponentHost* instance = GetQxLibInstance();
  wchar_t path[MAX_PATH + 1] = {};
  // The size is in bytes: 261 wide characters of 2 bytes make 522.
  DWORD bytes = 522;
  VELRESULT r = VELRESULT_OK;
  if (!qx::GetRuntimeFolder(path, &bytes))
    r = VELRESULT_NOTFOUND;
  else if (!qx::AppendPath(path, MAX_PATH, L"qxVrTrst.dll"))
    r = VELRESULT_UNTRUSTED;
  else if (!instance)
    r = VELRESULT_INVALIDARG;
  CVelPtr<IVelUnknown> object;
  if (VelSucceeded(r)) r = instance->CreateObjectFromFile(path, CLSID_qxVerifyTrustMgd, CLSID_qxVerifyTrustMgd, 0,
                                                          object.ReceiveVoid());
  if (VelFailed(r) || !object) {
    TRACE_ERROR(L"Failure qxVerifyTrust::qxVerifyTrustMgd_IVerifyTrust::CreateObject!");
    return VelFailed(r) ? r : VELRESULT_FAIL;
  }
  CVelPtr<qxVerifyTrust> trust;
  if (VelFailed(object->QueryInterface(IID_qxVerifyTrust, trust.ReceiveVoid()))) trust.Reset();
  if (!trust || trust->Initialize(1) != 1) {
    TRACE_ERROR(L"Failure creating qxVerifyTrust instance!");
    return VELRESULT_ACCESSDENIED;
  }
  return VerifyLoadedResourceModules(trust.Get());
}

// VELRESULT_OK means that no exception was caught, not that every file passed: after an untrusted
// file the result is the same, but no module loaded here remains.
VELRESULT VerifyLoadedResourceModules(qxVerifyTrust* verifier) {
  qx::CCaughtException caught;
  try {
    ATL::CComCritSecLock lock(ATL::_AtlBaseModule.m_csResource);
    for (const std::wstring& path : LoadedResourcePaths()) {
      if (verifier->VerifyFile(path.c_str(), 3) == QX_TRUST_VERDICT_UNTRUSTED) {
        TRACE_ERROR(L"untrusted resource module %ls", path.c_str());
        // This takes the same lock again, which a critical section allows its owner, and clears
        // the path list being walked, so the loop has to end here.
        FreeResourceModules();
        break;
      }
    }
  }
  OSTRA_CATCH_COMMON(caught)
  return caught.IsSet() ? VELRESULT_OUTOFMEMORY : VELRESULT_OK;
}

void FreeResourceModules() {
  ATL::CComCritSecLock lock(ATL::_AtlBaseModule.m_csResource);
  auto& loaded = LoadedModules();
  // Backwards, because each removal shifts the later entries down and a forward walk would skip
  // some.
  for (int i = ATL::_AtlBaseModule.GetResourceInstanceCount() - 1; i >= 0; --i) {
    HINSTANCE instance = ATL::_AtlBaseModule.GetHInstanceAt(i);
    auto it = std::find(loaded.begin(), loaded.end(), instance);
    if (it != loaded.end()) {
      if (!FreeLibrary(instance)) TRACE_ERROR(L"cannot free a resource module (%lu)", GetLastError());
      loaded.erase(it);
    }
    ATL::_AtlBaseModule.RemoveResourceInstance(instance);
  }
  // Every module loaded here was in the list. The paths go with the modules, so a later load starts afresh.
  loaded.clear();
  LoadedResourcePaths().clear();
  // Register may have left this pointing at a module that has just been freed.
  ATL::_AtlBaseModule.SetResourceInstance(ostra::ModuleInstance());
}
