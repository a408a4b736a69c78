/*
 * Answers where things are: folder tokens, registry root, runtime folder, localized files and
 * module paths, plus helpers for text buffers, error mode and loading modules. Most lookups try a
 * value set by a test first, then qxLib.ini, then a built-in default. The overrides are guarded by
 * locks or atomics. Functions that take a pointer to the buffer size write the needed size back,
 * so a caller can ask with a null buffer, allocate and call again.
 */
#include "internal.h"

#include <shlobj.h>
#include <shlwapi.h>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <suite/Singleton.h>

namespace {

// Guards both tables below; their keys are upper case without percent signs, as MacroKey produces
// them.
std::mutex g_macroLock;
std::map<std::wstring, std::wstring>& MacroOverrides() {
  return suite::LeakySingleton<std::map<std::wstring, std::wstring>>();
}
// Tokens whose expansion a test made fail.
std::set<std::wstring>& FailingMacros() {
  return suite::LeakySingleton<std::set<std::wstring>>();
}

std::wstring Upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
  return s;
}

std::wstring CommonAppData() {
  // SHGetFolderPathW takes no size and expects a buffer of MAX_PATH characters.
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path))) return L"C:\\ProgramData\\Veltorin";
  std::wstring s = path;
  return s + L"\\Veltorin";
}

// The value of one folder token ("INSTALLDIR", without the percent signs).
bool MacroValue(const std::wstring& token, std::wstring& value) {
  {
    // The lock covers only the table lookup and is released before the ini file is read.
    std::lock_guard<std::mutex> guard(g_macroLock);
    auto it = MacroOverrides().find(token);
    if (it != MacroOverrides().end()) {
      value = it->second;
      return true;
    }
  }
  // Also the fallback for the three other folder tokens: with only INSTALLDIR=D:\App configured,
  // MUIDIR gives D:\App as well. The token must already be in upper case, since the comparisons
  // are exact.
  std::wstring install = qxlib::ConfigValue(L"INSTALLDIR", qxlib::SelfFolder().c_str());
  if (token == L"INSTALLDIR") value = install;
  else if (token == L"INSTALLDIR64") value = qxlib::ConfigValue(L"INSTALLDIR64", install.c_str());
  else if (token == L"MUIDIR") value = qxlib::ConfigValue(L"MUIDIR", install.c_str());
  else if (token == L"BRANDINGDIR") value = qxlib::ConfigValue(L"BRANDINGDIR", install.c_str());
  else if (token == L"APPDATA") value = qxlib::ConfigValue(L"APPDATA", CommonAppData().c_str());
  else if (token == L"APPID") value = qxlib::ConfigValue(L"APPID", L"Veltorin.Ostra");
  else return false;
  return true;
}

// "%MUIDIR%" or "muidir" as the key of the tables above.
std::wstring MacroKey(const wchar_t* token) {
  std::wstring key = token;
  // The size test keeps a lone "%" from being taken as both its own opening and closing sign.
  if (key.size() >= 2 && key.front() == L'%' && key.back() == L'%') key = key.substr(1, key.size() - 2);
  return Upper(key);
}

bool IsFailingMacro(const std::wstring& token) {
  std::lock_guard<std::mutex> guard(g_macroLock);
  return FailingMacros().count(token) != 0;
}

// On entry chars is the capacity, on return the size needed, both in characters with the
// terminator: "abc" needs 4. A buffer that is too small is left untouched.
bool CopyOut(const std::wstring& text, wchar_t* buffer, DWORD* chars) {
  if (!chars) return false;
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *chars < needed) {
    *chars = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  wmemcpy(buffer, text.c_str(), needed);
  *chars = needed;
  return true;
}

}  // namespace

// Scans from left to right and replaces each known %TOKEN%, ignoring case. Inserted values are not
// scanned again, so a percent sign inside one stays as it is. Unknown tokens and unpaired percent
// signs are copied literally.
extern "C" BOOL qxExpandPathMacros(const wchar_t* text, wchar_t* buffer, DWORD* chars) {
  if (!text || !chars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring in = text, out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == L'%') {
      size_t end = in.find(L'%', i + 1);
      if (end != std::wstring::npos) {
        std::wstring token = Upper(in.substr(i + 1, end - i - 1)), value;
        // Tested before the value is looked up, so a token made to fail does so even if it also
        // has an override. The whole expansion stops and chars is left unchanged.
        if (IsFailingMacro(token)) {
          SetLastError(ERROR_ENVVAR_NOT_FOUND);
          return FALSE;
        }
        if (MacroValue(token, value)) {
          out += value;
          i = end + 1;
          continue;
        }
      }
    }
    // Only one character is passed on, so the closing sign of an unknown token can open the next
    // one. In "50%%APPID%" the empty token between the first two signs is unknown; one "%" is
    // copied and APPID is then expanded.
    out += in[i++];
  }
  return CopyOut(out, buffer, chars);
}

extern "C" BOOL qxTestSetPathMacro(const wchar_t* token, const wchar_t* value) {
  if (!token || !*token) return FALSE;
  std::wstring key = MacroKey(token);
  std::lock_guard<std::mutex> guard(g_macroLock);
  // Null removes the override, while an empty string stays as an override that expands to nothing.
  if (value)
    MacroOverrides()[key] = value;
  else
    MacroOverrides().erase(key);
  return TRUE;
}

extern "C" BOOL qxTestFailPathMacro(const wchar_t* token, BOOL fail) {
  if (!token || !*token) return FALSE;
  std::wstring key = MacroKey(token);
  std::lock_guard<std::mutex> guard(g_macroLock);
  if (fail)
    FailingMacros().insert(key);
  else
    FailingMacros().erase(key);
  return TRUE;
}

namespace {
std::mutex g_registryRootLock;
std::wstring& RegistryRootOverride() {
  // The local tag type gives this string a singleton of its own; without tags, it and the runtime
  // folder override would be the same object.
  struct RegistryRootTag;
  return suite::LeakySingleton<std::wstring, RegistryRootTag>();
}
}  // namespace

extern "C" void qxTestSetRegistryRoot(const wchar_t* root) {
  std::lock_guard<std::mutex> guard(g_registryRootLock);
  // Null and the empty string both switch the override off.
  RegistryRootOverride() = root ? root : L"";
}

extern "C" BOOL qxGetRegistryRoot(wchar_t* buffer, DWORD* chars) {
  {
    std::lock_guard<std::mutex> guard(g_registryRootLock);
    // The copy is made under the lock because the function returns a reference to the shared
    // string.
    if (!RegistryRootOverride().empty()) return CopyOut(RegistryRootOverride(), buffer, chars);
  }
  // The configured value holds only if no silo applies. With hive "H" and silo "S" the result is
  // "H\S\Ostra"; both must be set.
  std::wstring root = qxlib::ConfigValue(L"RegistryRoot", L"SOFTWARE\\Veltorin\\Ostra");
  std::wstring hive, silo;
  // An isolated installation keeps its product key inside its silo.
  if (qxlib::IsolationHive(hive, silo) && !silo.empty()) root = hive + L"\\" + silo + L"\\Ostra";
  return CopyOut(root, buffer, chars);
}

namespace {
std::mutex g_runtimeFolderLock;
std::wstring& RuntimeFolderOverride() {
  struct RuntimeFolderTag;
  return suite::LeakySingleton<std::wstring, RuntimeFolderTag>();
}
}  // namespace

extern "C" void qxTestSetRuntimeFolder(const wchar_t* folder) {
  std::lock_guard<std::mutex> guard(g_runtimeFolderLock);
  RuntimeFolderOverride() = folder ? folder : L"";
}

// Unlike the other functions here, this one counts in bytes: a folder of 4 characters needs (4 +
// 1) * 2 = 10.
extern "C" BOOL qxGetRuntimeFolder(wchar_t* buffer, DWORD* bytes) {
  if (!bytes) return FALSE;
  std::wstring folder;
  {
    std::lock_guard<std::mutex> guard(g_runtimeFolderLock);
    folder = RuntimeFolderOverride();
  }
  if (folder.empty()) folder = qxlib::SelfFolder();
  if (folder.empty()) return FALSE;
  DWORD needed = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
  if (!buffer || *bytes < needed) {
    *bytes = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  *bytes = needed;
  return TRUE;
}

namespace {
// 0 means that no test language is set.
std::atomic<LANGID> g_testUiLanguage{0};
}

extern "C" void qxTestSetUiLanguage(LANGID language) { g_testUiLanguage = language; }

extern "C" BOOL qxGetUiLanguage(const wchar_t* folder, LANGID* language) {
  if (!folder || !language) return FALSE;
  DWORD attrs = GetFileAttributesW(folder);
  // The folder must exist although it has no influence on which language is chosen.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return FALSE;
  if (LANGID chosen = g_testUiLanguage.load()) {
    *language = chosen;
    return TRUE;
  }
  std::wstring configured = qxlib::ConfigValue(L"UILanguage", L"");
  if (!configured.empty()) {
    // Base 0 accepts decimal and hexadecimal, so "1033" and "0x409" give the same language.
    unsigned long id = wcstoul(configured.c_str(), nullptr, 0);
    // Text that is no number gives 0, and larger values do not fit a LANGID. A bad setting fails
    // the call instead of falling through to the user's language.
    if (id == 0 || id > 0xFFFF) return FALSE;
    *language = static_cast<LANGID>(id);
    return TRUE;
  }
  *language = GetUserDefaultUILanguage();
  return TRUE;
}

extern "C" BOOL qxFindLocalizedFile(const wchar_t* folder, const wchar_t* fileName, wchar_t* found, DWORD foundChars,
                                    LANGID* language) {
  if (!folder || !fileName || !found || !foundChars) return FALSE;
  LANGID lang = 0;
  if (!qxGetUiLanguage(folder, &lang)) return FALSE;
  std::wstring base = folder;
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  // The language's own folder first ("1033\name"), then the folder itself.
  std::wstring candidates[2] = {base + std::to_wstring(lang) + L"\\" + fileName, base + fileName};
  for (const auto& c : candidates) {
    DWORD attrs = GetFileAttributesW(c.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    DWORD n = foundChars;
    // A file that exists but does not fit ends the search, so the caller gets an error and not the
    // less specific file. The needed size is not reported, as foundChars is passed by value.
    if (!CopyOut(c, found, &n)) return FALSE;
    if (language) *language = lang;
    return TRUE;
  }
  return FALSE;
}

extern "C" BOOL qxCopyToBuffer(const wchar_t* text, wchar_t* buffer, DWORD* chars) {
  return CopyOut(text ? text : L"", buffer, chars);
}

// Here chars is the capacity of the whole buffer, not the space left in it.
extern "C" BOOL qxAppendPath(wchar_t* buffer, DWORD chars, const wchar_t* more) {
  if (!buffer || !more || chars == 0) return FALSE;
  std::wstring path = buffer;
  // No separator goes in front of the first part, so an empty buffer plus "b" gives "b", while
  // "C:\a" plus "b" gives "C:\a\b".
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/' && *more != L'\\') path += L'\\';
  path += more;
  // The joined path is built in a separate string, so a failure leaves the buffer as it was.
  if (path.size() + 1 > chars) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wmemcpy(buffer, path.c_str(), path.size() + 1);
  return TRUE;
}

extern "C" BOOL qxGetModulePath(HMODULE module, wchar_t* buffer, DWORD chars) {
  if (!buffer || chars == 0) return FALSE;
  DWORD n = GetModuleFileNameW(module, buffer, chars);
  // A path that fills the buffer was cut: treat it as not found rather than use a wrong path.
  if (n == 0 || n >= chars) {
    buffer[0] = 0;
    if (n >= chars) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL qxGetModuleFolder(HMODULE module, wchar_t* buffer, DWORD chars) {
  if (!qxGetModulePath(module, buffer, chars)) return FALSE;
  // Cuts at the last backslash, in place: "C:\a\b.dll" becomes "C:\a". The buffer must therefore
  // have room for the full module path, not only for the folder.
  wchar_t* slash = wcsrchr(buffer, L'\\');
  if (!slash) return FALSE;
  *slash = 0;
  return TRUE;
}

extern "C" BOOL qxFormatTextV(wchar_t* buffer, DWORD* chars, const wchar_t* format, va_list args) {
  if (!chars || !format) return FALSE;
  va_list copy;
  // Formatting uses up a va_list, so each measuring pass works on a copy and args stays fresh for
  // the final write.
  va_copy(copy, args);
  int needed = vswprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) {
    // mingw's vswprintf cannot measure: format into a large scratch buffer instead.
    std::wstring scratch(32768, L'\0');
    va_copy(copy, args);
    needed = vswprintf(scratch.data(), scratch.size(), format, copy);
    va_end(copy);
    // Text that does not fit the scratch buffer fails here too, as does an invalid format.
    if (needed < 0) return FALSE;
  }
  if (!buffer || *chars < static_cast<DWORD>(needed) + 1) {
    *chars = static_cast<DWORD>(needed) + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  vswprintf(buffer, *chars, format, args);
  *chars = static_cast<DWORD>(needed) + 1;
  return TRUE;
}

namespace {
thread_local DWORD t_state = 0;
}

// The state is the thread's error mode: no critical-error boxes while the caller probes files.
extern "C" DWORD qxScopedStateEnter(DWORD state) {
  DWORD previous = 0;
  // The mode belongs to the calling thread. The caller has to keep the returned value and pass it
  // to qxScopedStateLeave on the same thread; nested scopes must be left in reverse order.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  t_state = state;
  return previous;
}

extern "C" void qxScopedStateLeave(DWORD previous) {
  SetThreadErrorMode(previous, nullptr);
  t_state = 0;
}

extern "C" HMODULE qxModuleLoad(const wchar_t* path, DWORD flags) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A data file is mapped without running its code. The altered search path makes Windows look for
  // the dependencies in the folder of the loaded library.
  DWORD loadFlags = (flags & qx::CLoadedModule::kLoadAsData) ? LOAD_LIBRARY_AS_DATAFILE : LOAD_WITH_ALTERED_SEARCH_PATH;
  return LoadLibraryExW(path, nullptr, loadFlags);
}

extern "C" HMODULE qxModuleLoadSystem(const wchar_t* name) {
  // Only a bare file name is accepted, because it is appended to the system directory.
  if (!name || !*name || wcschr(name, L'\\') || wcschr(name, L'/')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wchar_t path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  // PathAppendW relies on the buffer holding MAX_PATH characters and fails if the joined path
  // would be longer.
  if (!PathAppendW(path, name)) return nullptr;
  return LoadLibraryExW(path, nullptr, 0);
}

extern "C" BOOL qxIsOs64Bit(void) { return TRUE; }  // this library only exists as a 64-bit image
