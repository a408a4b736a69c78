// The module that holds the calling code, and its file and folder: each DLL that includes this answers for itself.
#pragma once
#include <windows.h>

#include <algorithm>
#include <string>

// The linker's symbol at the start of each image.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace suite {

inline HMODULE SelfModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

// The module's full path, however long; empty when it cannot be read.
inline std::wstring ModulePath(HMODULE module) {
  constexpr size_t kLongestPath = 32768;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    // A path that fills the buffer was cut: grow the buffer rather than use it.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= kLongestPath) return L"";
    path.resize(std::min(path.size() * 2, kLongestPath));
  }
}

// Without a trailing separator; the folder may be longer than MAX_PATH.
inline std::wstring SelfFolder() {
  std::wstring path = ModulePath(SelfModule());
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"" : path.substr(0, slash);
}

}  // namespace suite
