// Files and folders for tests that lay out installations.
#pragma once
#include <windows.h>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>

namespace ostra::test {

inline std::wstring BinFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s = path;
  return s.substr(0, s.find_last_of(L'\\'));
}

inline void WriteText(const std::wstring& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out << text;
}

inline void DeleteTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring full = dir + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        DeleteTree(full);
      } else {
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

// Copies a built fixture (bin\fixtures) into a folder.
inline bool CopyFixture(const wchar_t* name, const std::wstring& folder) {
  return CopyFileW((BinFolder() + L"\\fixtures\\" + name).c_str(), (folder + L"\\" + name).c_str(), FALSE) != FALSE;
}

// A loaded module, freed with its owner.
struct ModuleFree {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

// A copy of a library loaded from a laid-out folder: a module of its own, with its own state.
class LoadedCopy {
 public:
  explicit LoadedCopy(const std::wstring& path)
      : m_module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  HMODULE Get() const { return m_module.get(); }
  template <class Fn>
  Fn ByOrdinal(WORD ordinal) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Get(), MAKEINTRESOURCEA(ordinal))));
  }
  template <class Fn>
  Fn ByName(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Get(), name)));
  }

 private:
  UniqueModule m_module;
};

// A temporary folder of this process, removed with everything in it.
class TempTree {
 public:
  explicit TempTree(const wchar_t* tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_root = std::wstring(temp) + L"ostra_" + tag + L"_" + std::to_wstring(GetCurrentProcessId());
    DeleteTree(m_root);
    CreateDirectoryW(m_root.c_str(), nullptr);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() { DeleteTree(m_root); }
  std::wstring Make(const std::wstring& relative) {
    std::wstring path = m_root + L"\\" + relative;
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
  }
  const std::wstring& Root() const { return m_root; }

 private:
  std::wstring m_root;
};

}  // namespace ostra::test
