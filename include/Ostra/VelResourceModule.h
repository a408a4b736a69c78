// The suite's localized resource modules: located through "stdres.dat" and "LANGVER.MAP", loaded as
// resource-only data, searched by every resource lookup before the module's own resources, and checked by the
// trust-verification library.
#pragma once
#include <qxLib/qxComponent.h>
#include <qxMUIResourceLoader.h>  // ExpandFolderToken

#include <deque>
#include <string>

struct ResourceModuleRecord {
  std::wstring path;
  HMODULE module = nullptr;  // null: not loaded
};

// The application module's loaded-resource paths, in load order, guarded by the resource lock of the ATL base
// module. The module these sources are linked into defines it.
std::deque<std::wstring>& LoadedResourcePaths();

// The caller owns the module of the record.
[[nodiscard]] ResourceModuleRecord FindModuleByToken(const wchar_t* token);
[[nodiscard]] ResourceModuleRecord FindStandardImageModule();
[[nodiscard]] ResourceModuleRecord FindOwnLocModule(const wchar_t* name);

// The same, and the loaded module registered with the resource-instance list.
ResourceModuleRecord LoadNamedResourceModule(const wchar_t* token);
ResourceModuleRecord LoadStandardImageModule();
ResourceModuleRecord LoadOwnLocModule(const wchar_t* name);

[[nodiscard]] VELRESULT CreateResourceTrustVerifier();
[[nodiscard]] VELRESULT VerifyLoadedResourceModules(qxVerifyTrust* verifier);
// Unloads every resource module loaded here and empties the resource-instance list.
void FreeResourceModules();
