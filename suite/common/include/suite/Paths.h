// Paths as the file system takes them: their absolute form, and comparisons without regard to case.
#pragma once
#include <windows.h>

#include <string>

namespace suite {

// The absolute form of `path`; `path` itself when it has none.
inline std::wstring FullPath(const std::wstring& path) {
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring buffer(needed, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
  if (n == 0 || n >= needed) return path;
  buffer.resize(n);
  return buffer;
}

// Paths name the same file whatever their case.
inline bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace suite
