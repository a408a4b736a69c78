// Component libraries as the library instance and the object broker load them.
#pragma once
#include <qxLib/qxComponent.h>
#include <suite/VelObject.h>

#include <mutex>
#include <string>
#include <vector>

namespace qxlib {

// "{XXXXXXXX-...}" into an id; false for anything else.
bool ParseGuid(const std::wstring& text, _VELGUID& out);

// The component libraries one holder loaded, each once per path. Libraries are freed only while none of their
// objects is alive; the others stay loaded for the rest of the process.
class CLibrarySet {
 public:
  CLibrarySet() = default;
  CLibrarySet(const CLibrarySet&) = delete;
  CLibrarySet& operator=(const CLibrarySet&) = delete;

  // Trust mode 3: the trust verifier beside this library checks the file first; 0: no check.
  VELRESULT CreateFromFile(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid, uint32_t trustMode,
                           void** out);
  // Frees every library whose GetObjectCount answers 0.
  void FreeUnused();

 private:
  struct Library {
    std::wstring path;
    HMODULE module = nullptr;
    VelGetFactoryFn getFactory = nullptr;
    VelGetObjectCountFn getObjectCount = nullptr;
  };

  VELRESULT Acquire(const std::wstring& fullPath, Library& out);
  VELRESULT Verify(const std::wstring& fullPath);
  static VELRESULT Create(const Library& library, const _VELGUID& objectId, const _VELGUID& iid, void** out);

  std::mutex m_lock;
  std::vector<Library> m_libraries;
};

}  // namespace qxlib
