/*
 * Loads component libraries from files and creates objects through their GetFactory export. A
 * request is resolved to a full path, verified if asked, looked up or loaded by Acquire, and then
 * handed to Create. The set holds one module reference per path, with its lock covering the list
 * but not the loading or unloading. FreeUnused later drops the libraries that report no living
 * objects.
 */
#include "components.h"
#include "internal.h"

#include <suite/Paths.h>
#include <suite/Ref.h>

#include <objbase.h>

namespace {

// These are the two accepted trust modes; CreateFromFile refuses any other value as an invalid
// argument.
constexpr uint32_t kTrustNone = 0;
constexpr uint32_t kTrustVerify = 3;

bool FullPath(const wchar_t* path, std::wstring& out) {
  // The first call returns the size with terminator, the second the length without it: "C:\a.dll"
  // gives 9, then 8. A second result that is not smaller means the path grew in between, and the
  // call fails.
  DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring buffer(needed, L'\0');
  DWORD n = GetFullPathNameW(path, needed, buffer.data(), nullptr);
  if (n == 0 || n >= needed) return false;
  buffer.resize(n);
  out = std::move(buffer);
  return true;
}

// During process exit every library goes anyway, and FreeLibrary there could run a detach out of order.
bool ProcessIsExiting() {
  using Fn = BOOLEAN(WINAPI*)();
  Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return fn && fn();
}

}  // namespace

namespace qxlib {

bool ParseGuid(const std::wstring& text, _VELGUID& out) {
  // 38 characters are 32 hex digits, 4 hyphens and 2 braces. On failure out is left untouched.
  if (text.size() != 38) return false;
  IID id;
  if (FAILED(IIDFromString(text.c_str(), &id))) return false;
  out = id;
  return true;
}

VELRESULT CLibrarySet::CreateFromFile(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                                      uint32_t trustMode, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  if (!path || !*path || (trustMode != kTrustNone && trustMode != kTrustVerify)) return VELRESULT_INVALIDARG;
  std::wstring full;
  // Resolved once, so that verification, loading and the lookup by path all work on the same
  // absolute name.
  if (!FullPath(path, full)) return VELRESULT_NOTFOUND;
  if (trustMode == kTrustVerify) {
    // Nothing of the file runs before its verdict, and a file that is not there has none.
    if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return VELRESULT_NOTFOUND;
    VELRESULT verdict = Verify(full);
    if (VelFailed(verdict)) return verdict;
  }
  Library library;
  VELRESULT r = Acquire(full, library);
  if (VelFailed(r)) return r;
  return Create(library, objectId, iid, out);
}

// Returns a copy of the entry, so the caller can use it without the lock while the list changes.
VELRESULT CLibrarySet::Acquire(const std::wstring& fullPath, Library& out) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& l : m_libraries) {
      if (suite::SamePath(l.path, fullPath)) {
        out = l;
        return VELRESULT_OK;
      }
    }
  }
  // Loaded outside the lock: the library's initialisers may call back into this library.
  HMODULE module = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return VELRESULT_NOTFOUND;
  Library loaded;
  loaded.path = fullPath;
  loaded.module = module;
  loaded.getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
  loaded.getObjectCount =
      reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
  // Both exports are required: Create calls the first, and FreeUnused calls the second without
  // testing it.
  if (!loaded.getFactory || !loaded.getObjectCount) {
    FreeLibrary(module);
    return VELRESULT_NOEXPORTS;
  }
  // The list has to be searched again, since the lock was free during the load. Each
  // LoadLibraryExW adds a module reference, so freeing the extra one leaves the kept entry loaded.
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& l : m_libraries) {
    if (suite::SamePath(l.path, fullPath)) {  // another thread kept it first: hold one reference per path only
      FreeLibrary(module);
      out = l;
      return VELRESULT_OK;
    }
  }
  m_libraries.push_back(loaded);
  out = loaded;
  return VELRESULT_OK;
}

VELRESULT CLibrarySet::Create(const Library& library, const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  suite::Ref<IComponentFactory> factory;
  VELRESULT r = library.getFactory(objectId, factory.Out());
  if (VelFailed(r)) return r;
  // A library may report success and still hand over no factory; that counts as a failure.
  if (!factory) return VELRESULT_FAIL;
  return factory->CreateInstance(iid, out);
}

// A verifier that cannot be loaded, created or initialised refuses: an unchecked file is never accepted.
VELRESULT CLibrarySet::Verify(const std::wstring& fullPath) {
  std::wstring folder = SelfFolder();
  Library verifierLibrary;
  // Uses Acquire directly, because going through CreateFromFile in verify mode would call Verify
  // again without end. An empty folder is refused before a path is built from it.
  if (folder.empty() || VelFailed(Acquire(folder + L"\\qxVrTrst.dll", verifierLibrary))) return VELRESULT_UNTRUSTED;
  suite::Ref<IVerifyTrustObject> object;
  suite::Ref<qxVerifyTrust> verifier;
  // The order of the conditions matters: each step uses the pointer the one before it produced,
  // and the first failure ends in the refusal below.
  if (VelSucceeded(Create(verifierLibrary, CLSID_qxVerifyTrustObject, CLSID_qxVerifyTrustObject, object.Out())) &&
      object && VelSucceeded(object->QueryInterface(IID_qxVerifyTrust, verifier.Out())) && verifier &&
      verifier->Initialize(1) == 1) {
    object->Initialize(1);
    if (verifier->VerifyFile(fullPath.c_str(), 3) != QX_TRUST_VERDICT_UNTRUSTED) return VELRESULT_OK;
  }
  return VELRESULT_UNTRUSTED;
}

void CLibrarySet::FreeUnused() {
  if (ProcessIsExiting()) return;
  std::vector<HMODULE> unused;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_libraries.begin(); it != m_libraries.end();) {
      // A library with living objects stays in the list, because unloading it would take away the
      // code those objects still run.
      if (it->getObjectCount() == 0) {
        unused.push_back(it->module);
        it = m_libraries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed after the lock is released, as detach code may call back into this set.
  for (HMODULE m : unused) FreeLibrary(m);
}

}  // namespace qxlib
