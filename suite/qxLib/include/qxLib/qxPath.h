// Registry root and view, folders, folder tokens, path and text helpers, loaded modules, isolation.
#pragma once
#include <qxLib/qxApi.h>
#include <cstdarg>
#include <string>
#include <utility>

namespace qx {

namespace detail {
// Calls fill(buffer, &chars) with a growing buffer until it fits.
template <class Fill>
bool FillString(std::wstring& out, Fill fill) {
  DWORD chars = 260;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::wstring buffer(chars, L'\0');
    DWORD size = chars;
    if (fill(buffer.data(), &size)) {
      buffer.resize(wcsnlen(buffer.c_str(), chars));
      out = std::move(buffer);
      return true;
    }
    if (size <= chars) return false;
    chars = size;
  }
  return false;
}
}  // namespace detail

// The product key under HKEY_LOCAL_MACHINE.
inline bool GetRegistryRoot(std::wstring& out) {
  return detail::FillString(out, [](wchar_t* b, DWORD* n) { return qxGetRegistryRoot(b, n) != FALSE; });
}
// 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY: the view every product-key access uses.
inline DWORD GetRegistryViewFlags() { return qxGetRegistryViewFlags(); }

// The library's own folder. `bytes` counts the terminator; on failure it holds the size needed.
inline bool GetRuntimeFolder(wchar_t* buffer, DWORD* bytes) { return qxGetRuntimeFolder(buffer, bytes) != FALSE; }

// Expands "%INSTALLDIR%", "%INSTALLDIR64%", "%MUIDIR%", "%BRANDINGDIR%", "%APPDATA%" and "%APPID%".
inline bool ExpandPathMacros(const wchar_t* text, std::wstring& out) {
  return detail::FillString(out, [text](wchar_t* b, DWORD* n) { return qxExpandPathMacros(text, b, n) != FALSE; });
}
// Writes text into the buffer; too small answers false with `chars` set to the size needed.
inline bool CopyToBuffer(const wchar_t* text, wchar_t* buffer, DWORD* chars) {
  return qxCopyToBuffer(text, buffer, chars) != FALSE;
}
inline bool AppendPath(wchar_t* buffer, DWORD chars, const wchar_t* more) {
  return qxAppendPath(buffer, chars, more) != FALSE;
}
inline bool GetModuleFolder(HMODULE module, wchar_t* buffer, DWORD chars) {
  return qxGetModuleFolder(module, buffer, chars) != FALSE;
}
// The copy of a file for the user-interface language, and that language.
inline bool FindLocalizedFile(const wchar_t* folder, const wchar_t* fileName, std::wstring& found, LANGID* language) {
  wchar_t buffer[MAX_PATH];
  if (!qxFindLocalizedFile(folder, fileName, buffer, MAX_PATH, language)) return false;
  found = buffer;
  return true;
}
inline bool GetUiLanguage(const wchar_t* folder, LANGID* language) { return qxGetUiLanguage(folder, language) != FALSE; }

inline bool FormatPath(wchar_t* buffer, DWORD chars, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  DWORD size = chars;
  bool ok = qxFormatTextV(buffer, &size, format, args) != FALSE;
  va_end(args);
  return ok;
}
inline bool FormatTextV(std::wstring& out, const wchar_t* format, va_list args) {
  return detail::FillString(out, [&](wchar_t* b, DWORD* n) {
    va_list copy;
    va_copy(copy, args);
    bool ok = qxFormatTextV(b, n, format, copy) != FALSE;
    va_end(copy);
    return ok;
  });
}
inline bool FormatText(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatTextV(out, format, args);
  va_end(args);
  return ok;
}
// Appends to what `out` holds.
inline bool FormatTextAlt(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring more;
  bool ok = FormatTextV(more, format, args);
  va_end(args);
  if (ok) out += more;
  return ok;
}
inline bool AssignText(std::wstring& out, const wchar_t* text) {
  out = text ? text : L"";
  return true;
}
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
inline bool GuidToText(const GUID& g, std::wstring& out) {
  return FormatText(out, L"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                    g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Folder, name and extension of a module's file.
class CPathParts {
 public:
  bool SetModule(HMODULE module) {
    wchar_t path[MAX_PATH];
    if (!qxGetModulePath(module, path, MAX_PATH)) return false;
    return SetPath(path);
  }
  bool SetPath(const wchar_t* path) {
    m_path = path ? path : L"";
    size_t slash = m_path.find_last_of(L"\\/");
    size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    size_t dot = m_path.find_last_of(L'.');
    if (dot == std::wstring::npos || dot < nameStart) dot = m_path.size();
    m_folder = m_path.substr(0, nameStart);
    m_name = m_path.substr(nameStart, dot - nameStart);
    m_extension = m_path.substr(dot);
    return !m_path.empty();
  }
  const std::wstring& GetPath() const { return m_path; }
  const std::wstring& GetFolder() const { return m_folder; }  // with its trailing separator
  const std::wstring& GetName() const { return m_name; }      // without extension
  const std::wstring& GetExtension() const { return m_extension; }

 private:
  std::wstring m_path, m_folder, m_name, m_extension;
};

// Library state set around a stretch of work and put back when the scope ends.
class CScopedState {
 public:
  explicit CScopedState(DWORD state) : m_previous(qxScopedStateEnter(state)) {}
  CScopedState(const CScopedState&) = delete;
  CScopedState& operator=(const CScopedState&) = delete;
  ~CScopedState() { qxScopedStateLeave(m_previous); }

 private:
  DWORD m_previous;
};

// A module loaded by the library; unloaded when destroyed.
class CLoadedModule {
 public:
  enum : DWORD { kLoadNormal = 0, kLoadAsData = 2 };
  CLoadedModule() = default;
  CLoadedModule(const CLoadedModule&) = delete;
  CLoadedModule& operator=(const CLoadedModule&) = delete;
  ~CLoadedModule() { Unload(); }
  bool Load(const wchar_t* path, DWORD flags = kLoadNormal) {
    Unload();
    m_module = qxModuleLoad(path, flags);
    return m_module != nullptr;
  }
  bool LoadSystem(const wchar_t* name) {
    Unload();
    m_module = qxModuleLoadSystem(name);
    return m_module != nullptr;
  }
  FARPROC GetProc(const char* name) const { return m_module ? GetProcAddress(m_module, name) : nullptr; }
  HMODULE Get() const { return m_module; }
  HMODULE Detach() { return std::exchange(m_module, nullptr); }
  void Unload() {
    if (m_module) FreeLibrary(std::exchange(m_module, nullptr));
  }

 private:
  HMODULE m_module = nullptr;
};

// HKEY_LOCAL_MACHINE keys.
class CRegistryKey {
 public:
  CRegistryKey() = default;
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;
  ~CRegistryKey() { Close(); }
  LSTATUS Open(const wchar_t* path, REGSAM access) {
    Close();
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &m_key);
  }
  LSTATUS QueryString(const wchar_t* name, std::wstring& out) const {
    DWORD type = 0, bytes = 0;
    LSTATUS s = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &bytes);
    if (s != ERROR_SUCCESS) return s;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    s = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (s != ERROR_SUCCESS) return s;
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    out = std::move(buffer);
    return ERROR_SUCCESS;
  }
  LSTATUS QueryDword(const wchar_t* name, DWORD& out) const {
    DWORD type = 0, value = 0, bytes = sizeof(value);
    LSTATUS s = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    if (s != ERROR_SUCCESS) return s;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    out = value;
    return ERROR_SUCCESS;
  }
  void Close() {
    if (m_key) RegCloseKey(std::exchange(m_key, nullptr));
  }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

inline void SetIsolationSilo(const wchar_t* silo) { qxSetIsolationSilo(silo); }
inline void SetIsolationRegistryRoot(const wchar_t* hive) { qxSetIsolationRegistryRoot(hive); }
inline void SetIsolationNative64(DWORD viewFlags) { qxSetIsolationNative64(viewFlags); }
inline bool GetIsolationSilo(wchar_t* buffer, DWORD chars) { return qxGetIsolationSilo(buffer, chars) != FALSE; }

inline bool IsOs64Bit() { return qxIsOs64Bit() != FALSE; }

// The common-client status query: construct, Query, destroy.
class CStatusQuery {
 public:
  bool Query() const { return qxStatusQuery() != FALSE; }
};

// What the library received from the isolation setters; for tests.
struct IsolationRecord {
  wchar_t silo[64];
  wchar_t hive[128];
  DWORD viewFlags;
  DWORD siloCalls;
  DWORD hiveCalls;
  DWORD native64Calls;
  wchar_t libraryPath[MAX_PATH];
};

}  // namespace qx
