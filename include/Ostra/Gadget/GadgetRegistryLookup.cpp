/*
 * Reads product values from the registry and expands the install folder, turning failures into
 * false or a fallback number. OpenProductSubkey joins the product root and a sub-key in a fixed
 * buffer, and GetLastOverallHealth reads through it. GetMachineId builds its own path in a growing
 * string, so MAX_PATH does not limit it there.
 */
#include "GadgetRegistryLookup.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <cwchar>

OSTRA_TRACE_FILE(0xe3a58b12, 0x7d40, 0x4c6e, 0xa9, 0x1b, 0x52, 0x0f, 0xc8, 0x36, 0x7e, 0x94)

bool OpenProductSubkey(const wchar_t* subkey, qx::CRegistryKey& key) {
  std::wstring root;
  if (!qx::GetRegistryRoot(root) || root.empty()) {
    TRACE_ERROR(L"no product key");
    return false;
  }
  // The length is checked before the copy: the runtime's checked copies end the process when they overflow.
  wchar_t path[MAX_PATH];
  // 259 characters and the NUL just fill the buffer, so 260 is the first length refused.
  if (root.size() >= MAX_PATH) {
    TRACE_ERROR(L"the product key is too long (%lu characters)", static_cast<unsigned long>(root.size()));
    return false;
  }
  wmemcpy(path, root.c_str(), root.size() + 1);
  if (!qx::AppendPath(path, MAX_PATH, subkey)) {
    TRACE_ERROR(L"no room for %ls in the product key's path", subkey);
    return false;
  }
  LSTATUS s = key.Open(path, KEY_READ | qx::GetRegistryViewFlags());
  if (s != ERROR_SUCCESS) {
    TRACE_ERROR(L"cannot open %ls (%ld)", path, static_cast<long>(s));
    return false;
  }
  return true;
}

uint32_t GetLastOverallHealth(const wchar_t* subkey) {
  HWND installer = FindWindowW(L"install_ui_frame", nullptr);
  // Worked out before any registry access, because each failure below returns it.
  const uint32_t fallback = (installer && IsWindow(installer)) ? 0 : 3;
  if (!subkey || !*subkey) subkey = L"Ostra";
  qx::CRegistryKey key;
  if (!OpenProductSubkey(subkey, key)) return fallback;
  DWORD health = 0;
  LSTATUS s = key.QueryDword(L"LastOverallHealth", health);
  if (s != ERROR_SUCCESS) {
    TRACE_ERROR(L"no LastOverallHealth under %ls (%ld)", subkey, static_cast<long>(s));
    return fallback;
  }
  // A stored 4 is passed on; 5 or more is treated like a missing value.
  return health >= 5 ? fallback : health;
}

bool GetMachineId(std::wstring& id) {
  qx::CCaughtException caught;
  try {
    std::wstring root, path;
    if (!qx::GetRegistryRoot(root) || !qx::FormatText(path, L"%ls\\Identifiers", root.c_str())) return false;
    qx::CRegistryKey key;
    LSTATUS s = key.Open(path.c_str(), KEY_READ | qx::GetRegistryViewFlags());
    if (s != ERROR_SUCCESS) {
      TRACE_ERROR(L"cannot open %ls (%lu)", path.c_str(), GetLastError());
      return false;
    }
    s = key.QueryString(L"MID", id);
    if (s != ERROR_SUCCESS) {
      TRACE_ERROR(L"no MID under %ls (%ld)", path.c_str(), static_cast<long>(s));
      return false;
    }
    TRACE_INFO(L"machine id %ls", id.c_str());
    return true;
  }
  // An exception from building the path or reading the value is caught here and becomes false.
  OSTRA_CATCH_COMMON(caught)
  return false;
}

bool GetInstallFolderPath(wchar_t* buffer, DWORD* chars) {
  std::wstring folder;
  if (!qx::ExpandPathMacros(L"%INSTALLDIR%", folder)) return false;
  return qx::CopyToBuffer(folder.c_str(), buffer, chars);
}
