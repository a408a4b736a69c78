#include "device.h"

#include <suite/Handle.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace qxset {

namespace {

// Wine opens "\\.\NAME" as the entry "name" (in lower case) of the prefix's dosdevices folder, and a plain file
// there serves, for every process of the prefix; DefineDosDeviceW names are not seen by other processes. The
// folder is where Wine keeps the system drive's link: "<prefix>/dosdevices/c:/" for "C:\".
bool DeviceEntryPath(const std::wstring& silo, std::wstring& path) {
  using UnixNameFn = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  wchar_t windows[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (n < 3 || n >= MAX_PATH || windows[1] != L':') return false;
  wchar_t drive[4] = {windows[0], L':', L'\\', 0};
  char* unixDrive = unixName(drive);
  if (!unixDrive) return false;
  std::string folder = unixDrive;
  HeapFree(GetProcessHeap(), 0, unixDrive);
  char link[8];
  snprintf(link, sizeof link, "/%c:/", static_cast<char>(towlower(windows[0])));
  const std::string tail = std::string("/dosdevices") + link;
  if (folder.size() <= tail.size() || folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0) return false;
  folder.resize(folder.size() - strlen(link) + 1);  // keeps ".../dosdevices/"
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, nullptr, 0);
  if (chars <= 0) return false;
  std::wstring wide(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, wide.data(), chars);
  wide.resize(static_cast<size_t>(chars) - 1);
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  path = L"\\\\?\\unix" + wide + L"qxset_";
  for (wchar_t c : silo) path += static_cast<wchar_t>(towlower(c));
  return true;
}

}  // namespace

bool IsValidSilo(const wchar_t* silo) {
  if (!silo) return false;
  size_t n = wcsnlen(silo, 65);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = silo[i];
    bool ok = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'{' ||
              c == L'}' || c == L'-' || c == L'_' || c == L'.';
    if (!ok) return false;
  }
  return true;
}

VELRESULT PublishDevice(const std::wstring& silo, const std::wstring& storeFile) {
  std::wstring path;
  if (!DeviceEntryPath(silo, path)) return VELRESULT_NOTIMPL;
  suite::Handle entry(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!entry) return GetLastError() == ERROR_ACCESS_DENIED ? VELRESULT_ACCESSDENIED : VELRESULT_FAIL;
  // What the entry says is only for a reader: that it exists is the message.
  char text[1200];
  int n = snprintf(text, sizeof text, "qxSet service\r\nprocess=%lu\r\nstore=%ls\r\n", GetCurrentProcessId(),
                   storeFile.c_str());
  DWORD written = 0;
  if (n > 0) WriteFile(entry.Get(), text, static_cast<DWORD>(std::min<int>(n, sizeof text - 1)), &written, nullptr);
  return VELRESULT_OK;
}

VELRESULT WithdrawDevice(const std::wstring& silo) {
  std::wstring path;
  if (!DeviceEntryPath(silo, path)) return VELRESULT_NOTIMPL;
  if (DeleteFileW(path.c_str())) return VELRESULT_OK;
  DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? VELRESULT_FALSE : VELRESULT_FAIL;
}

}  // namespace qxset
