// Binds the delayed imports of qxLib.dll before any other initialiser of the module runs, loading the library
// from the isolation silo that "isolate.ini" names, and hands the silo, hive and registry view to the library.
#include "QxLibIsolation.h"

#include <IniFile.h>

#include <shlwapi.h>
#include <qxLib/qxLib.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" IMAGE_DOS_HEADER __ImageBase;
// dlltool names the descriptor after the import library it writes.
extern "C" const ImgDelayDescr __DELAY_IMPORT_DESCRIPTOR_libqxLib_delay_a;
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* slot);

namespace {

constexpr DWORD kSiloChars = 40;
constexpr DWORD kHiveChars = 100;
constexpr DWORD kRootBytes = 520;
constexpr wchar_t kIniName[] = L"isolate.ini";
constexpr wchar_t kSection[] = L"isolation";
constexpr wchar_t kDefaultHive[] = L"Software\\Veltorin\\Isolation";
constexpr char kLibraryBase[] = "qxLib";
constexpr char kLibraryExt[] = ".dll";

wchar_t g_silo[kSiloChars];
wchar_t g_hive[kHiveChars];
DWORD g_viewFlags;
bool g_libraryReady;

HMODULE ThisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

// Searches "isolate.ini" from the module's own folder up to the root.
DWORD FindIsolationIni(HMODULE module, wchar_t (&found)[MAX_PATH]) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0) {
    DWORD e = GetLastError();
    return e ? e : ERROR_FILE_NOT_FOUND;
  }
  // A path that fills the buffer was cut; a cut path would search the wrong folders.
  if (n >= MAX_PATH) return ERROR_FILE_NOT_FOUND;
  for (;;) {
    if (!PathRemoveFileSpecW(path) || PathIsUNCServerW(path)) return ERROR_FILE_NOT_FOUND;
    // Lengths are checked before each copy: the runtime's checked copies end the process when they overflow.
    wchar_t candidate[MAX_PATH + 1];
    size_t length = wcsnlen(path, MAX_PATH);
    if (length >= MAX_PATH) return ERROR_INTERNAL_ERROR;
    wmemcpy(candidate, path, length + 1);
    if (!PathAppendW(candidate, kIniName)) return ERROR_INTERNAL_ERROR;
    if (GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES) {
      length = wcsnlen(candidate, MAX_PATH + 1);
      if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
      wmemcpy(found, candidate, length + 1);
      return ERROR_SUCCESS;
    }
  }
}

bool IsValidSilo(const wchar_t* s) {
  if (wcslen(s) != 38 || s[0] != L'{' || s[37] != L'}') return false;
  for (int i = 1; i <= 36; ++i) {
    bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? s[i] != L'-' : !iswxdigit(s[i])) return false;
  }
  return true;
}

// "1" (a longer value is cut to its first character) selects the native view.
bool ReadNative64(const wchar_t* file) {
  wchar_t value[2];
  return GetIniString(kSection, L"Native64", L"0", value, 2, file) == 1 && value[0] == L'1';
}

}  // namespace

DWORD ReadIsolationSilo(HMODULE module) {
  wchar_t file[MAX_PATH];
  DWORD e = FindIsolationIni(module, file);
  if (e) return e;
  if (!file[0]) return ERROR_INVALID_PARAMETER;
  g_silo[0] = 0;
  if (GetIniString(kSection, L"silo", L"", g_silo, kSiloChars, file) == kSiloChars - 1) {
    g_silo[0] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (!IsValidSilo(g_silo)) {
    g_silo[0] = 0;
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

DWORD ReadIsolationRegistryRoot() {
  g_hive[0] = 0;
  wchar_t file[MAX_PATH];
  DWORD e = FindIsolationIni(ThisModule(), file);
  if (e) return e;
  if (GetIniString(kSection, L"reghive", kDefaultHive, g_hive, kHiveChars, file) == kHiveChars - 1) {
    g_hive[0] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  REGSAM access = ReadNative64(file) ? KEY_READ : (KEY_READ | KEY_WOW64_32KEY);
  qx::CRegistryKey key;
  LSTATUS s = key.Open(g_hive, access);
  if (s != ERROR_SUCCESS && s != ERROR_ACCESS_DENIED && s != ERROR_FILE_NOT_FOUND) g_hive[0] = 0;
  return g_hive[0] ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool ReadQxRootFolder(wchar_t* out) {
  if (!out) return false;
  if ((g_viewFlags & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY)) ||
      (g_viewFlags & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) == (KEY_WOW64_32KEY | KEY_WOW64_64KEY))
    return false;
  wchar_t keyPath[MAX_PATH];
  int n = _snwprintf(keyPath, MAX_PATH, L"%ls\\%ls\\Quillon", g_hive, g_silo);
  if (n < 0 || n >= MAX_PATH) return false;
  qx::CRegistryKey key;
  if (key.Open(keyPath, g_viewFlags | KEY_READ) != ERROR_SUCCESS) return false;
  wchar_t value[kRootBytes / sizeof(wchar_t)];
  DWORD type = 0, bytes = kRootBytes;
  LSTATUS s = RegQueryValueExW(key.Get(), L"QXRootX64", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  if (s != ERROR_SUCCESS || type != REG_SZ) return false;
  return TakeQxRootFolder(value, bytes, out);
}

HMODULE LoadIsolatedQxLib(unsigned notification, const DelayLoadInfo* info) {
  if (!info || !info->szDll) return nullptr;
  char name[_MAX_FNAME];
  if (_splitpath_s(info->szDll, nullptr, 0, nullptr, 0, name, sizeof name, nullptr, 0) != 0) return nullptr;
  if (_stricmp(name, kLibraryBase) != 0 || notification != dliNotePreLoadLibrary) return nullptr;
  if (ReadIsolationSilo(ThisModule()) != ERROR_SUCCESS || ReadIsolationRegistryRoot() != ERROR_SUCCESS) return nullptr;

  wchar_t file[MAX_PATH];
  if (FindIsolationIni(ThisModule(), file) != ERROR_SUCCESS) return nullptr;
  g_viewFlags = ReadNative64(file) ? 0 : KEY_WOW64_32KEY;

  wchar_t folder[MAX_PATH] = {};
  if (!ReadQxRootFolder(folder)) return nullptr;
  if (wcslen(folder) + 2 + strlen(kLibraryBase) + strlen(kLibraryExt) > MAX_PATH) return nullptr;
  if (!PathAddBackslashW(folder) || wcscat_s(folder, L"qxLib") != 0 || wcscat_s(folder, L".dll") != 0) return nullptr;
  return LoadLibraryExW(folder, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {

FARPROC WINAPI DelayLoadHook(unsigned notification, PDelayLoadInfo info) {
  return reinterpret_cast<FARPROC>(LoadIsolatedQxLib(notification, info));
}

// What every import of a library that could not be bound answers, so that no initialiser that runs before the
// module's load is refused can fault.
INT_PTR WINAPI UnboundImport() { return 0; }

template <class T>
T* FromRva(DWORD rva) {
  return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(&__ImageBase) + rva);
}

// Loads the library the way the delay-load helper would, and checks every ordinal the module imports, so that a
// missing library or export refuses the module's load cleanly instead of raising the helper's exception.
bool CanBindAll(const ImgDelayDescr& d) {
  DelayLoadInfo info = {};
  info.cb = sizeof info;
  info.pidd = &d;
  info.szDll = FromRva<const char>(d.rvaDLLName);
  HMODULE library = LoadIsolatedQxLib(dliNotePreLoadLibrary, &info);
  if (!library) library = LoadLibraryA(info.szDll);
  if (!library) return false;
  bool all = true;
  for (auto* thunk = FromRva<IMAGE_THUNK_DATA>(d.rvaINT); thunk->u1.Ordinal; ++thunk) {
    const char* proc = IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)
                           ? reinterpret_cast<const char*>(IMAGE_ORDINAL(thunk->u1.Ordinal))
                           : reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(FromRva<BYTE>(
                                 static_cast<DWORD>(thunk->u1.AddressOfData)))->Name;
    if (!GetProcAddress(library, proc)) all = false;
  }
  FreeLibrary(library);
  return all;
}

HRESULT LoadAllImports(const char* dllName) {
  const ImgDelayDescr& d = __DELAY_IMPORT_DESCRIPTOR_libqxLib_delay_a;
  if (_stricmp(FromRva<const char>(d.rvaDLLName), dllName) != 0) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  auto* iat = FromRva<FARPROC>(d.rvaIAT);
  if (!CanBindAll(d)) {
    for (FARPROC* slot = iat; *slot; ++slot) *slot = reinterpret_cast<FARPROC>(UnboundImport);
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  for (FARPROC* slot = iat; *slot; ++slot) __delayLoadHelper2(&d, slot);
  return S_OK;
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = DelayLoadHook;
PfnDliHook __pfnDliFailureHook2 = DelayLoadHook;

void InitQxLibIsolation() {
  char dll[MAX_PATH];
  if (strcpy_s(dll, kLibraryBase) != 0 || strcat_s(dll, kLibraryExt) != 0) return;
  if (FAILED(LoadAllImports(dll))) return;
  g_libraryReady = true;
  if (g_silo[0]) qx::SetIsolationSilo(g_silo);
  if (!g_hive[0]) return;
  qx::SetIsolationRegistryRoot(g_hive);
  qx::SetIsolationNative64(g_viewFlags);
}

bool IsQxLibReady() { return g_libraryReady; }

namespace {

struct CQxLibLoader {
  CQxLibLoader() { InitQxLibIsolation(); }
};

// Right after the ATL base module, before every other initialiser of the module.
CQxLibLoader g_qxLibLoader __attribute__((init_priority(102)));

}  // namespace
