/*
 * Loads component libraries and creates objects from them. CModuleLoader holds one library with
 * its GetFactory and GetObjectCount exports, and CTrustedModuleLoader judges a path with the
 * verifier it creates from qxVrTrst.dll. The LoadQx helpers build a path in the runtime folder and
 * pass it to the caller's loader. CreateObjectFromDll and CreateRuntimeObject keep no loader: they
 * go through a component host, which for the latter is the shared one that GetQxLibInstance
 * creates on first need.
 */
#include "ModuleLoader.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <shlwapi.h>
#include <trace/OstraTrace.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>

OSTRA_TRACE_FILE(0x63e0b5a2, 0x1d47, 0x4e8c, 0xa6, 0x3b, 0x0f, 0x9d, 0x52, 0x17, 0xe8, 0x4c)

void CModuleLoader::Unload() {
  m_module.Unload();
  // Both pointers lead into the library just let go; once they are null, CreateObject answers
  // VELRESULT_INVALIDARG instead of calling through them.
  m_getFactory = nullptr;
  m_getObjectCount = nullptr;
}

VELRESULT CModuleLoader::VerifyModule(const wchar_t*) { return VELRESULT_OK; }

VELRESULT CModuleLoader::Load(const wchar_t* path) {
  // A loaded loader answers OK without looking at path, so a switch to another library needs
  // Unload first.
  if (IsLoaded()) return VELRESULT_OK;
  if (!path) return VELRESULT_INVALIDARG;
  Unload();
  // The check comes before the load because loading a library can already run its entry code.
  RETURN_IF_VEL_FAILED(VerifyModule(path));
  if (!m_module.Load(path)) {
    TRACE_ERROR(L"cannot load %ls (%lu)", path, GetLastError());
    return VELRESULT_NOTFOUND;
  }
  auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(m_module.GetProc("GetFactory")));
  auto getCount = reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(m_module.GetProc("GetObjectCount")));
  if (!getFactory || !getCount) {
    TRACE_ERROR(L"%ls lacks GetFactory or GetObjectCount", path);
    m_module.Unload();
    return VELRESULT_NOEXPORTS;
  }
  // Stored only when both exports were found, so a library with one of them is never left half
  // usable.
  m_getFactory = getFactory;
  m_getObjectCount = getCount;
  return VELRESULT_OK;
}

VELRESULT CModuleLoader::CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  if (!out || !m_getFactory) return VELRESULT_INVALIDARG;
  *out = nullptr;
  CVelPtr<IComponentFactory> factory;
  VELRESULT r = m_getFactory(objectId, factory.Receive());
  // A success code alone does not prove an object: without a factory, the code of GetFactory is
  // returned and *out stays null. SetUpVerifier therefore tests the pointer as well.
  if (VelSucceeded(r) && factory) r = factory->CreateInstance(iid, out);
  return r;
}

void CTrustedModuleLoader::DropVerifier() {
  // The interfaces go before their library, since releasing them runs code inside it.
  m_verifier.Reset();
  m_verifierObject.Reset();
  m_verifierLoader.Unload();
}

// Loads qxVrTrst.dll and makes its verifier ready; a set-up that fails frees everything it loaded.
bool CTrustedModuleLoader::SetUpVerifier() {
  bool ready = (m_verifierLoader.IsLoaded() || VelSucceeded(LoadQxVrTrstLibrary(m_verifierLoader))) &&
               VelSucceeded(m_verifierLoader.CreateObject(CLSID_qxVerifyTrustObject, CLSID_qxVerifyTrustObject,
                                                          m_verifierObject.ReceiveVoid())) &&
               m_verifierObject &&
               VelSucceeded(m_verifierObject->QueryInterface(IID_qxVerifyTrust, m_verifier.ReceiveVoid())) &&
               m_verifier && m_verifier->Initialize(1) == 1;
  // Nothing half made is kept, so the next VerifyModule tries the whole set-up again.
  if (!ready) {
    DropVerifier();
    return false;
  }
  m_verifierObject->Initialize(1);
  return true;
}

VELRESULT CTrustedModuleLoader::VerifyModule(const wchar_t* path) {
  if (!path) return VELRESULT_INVALIDARG;
  if ((!m_verifier || !m_verifierObject) && !SetUpVerifier())
    TRACE_WARNING(L"no trust verifier for %ls", path);
  // Asked before the missing verifier is, so an absent file is told as VELRESULT_NOTFOUND in
  // either case.
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return VELRESULT_NOTFOUND;
  // Without a verifier nothing can be vouched for, so nothing is accepted.
  if (!m_verifier) return VELRESULT_UNTRUSTED;
  if (m_verifier->VerifyFile(path, 3) == QX_TRUST_VERDICT_UNTRUSTED) {
    TRACE_ERROR(L"untrusted file %ls", path);
    return VELRESULT_UNTRUSTED;
  }
  return VELRESULT_OK;
}

namespace {

VELRESULT LoadRuntimeLibrary(CModuleLoader& loader, const wchar_t* fileName, size_t firstChars) {
  try {
    size_t nameChars = wcslen(fileName);
    size_t capacity = firstChars;
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[capacity]());
    DWORD bytes = 522;
    if (!qx::GetRuntimeFolder(buffer.get(), &bytes)) {
      if (bytes <= 522) return VELRESULT_NOTFOUND;
      // The size is in bytes and an odd one is rounded up: 600 bytes and a name of 9 characters
      // give 300 + 9 + 1 = 310 places. The separator takes the place of the folder's terminator.
      capacity = (bytes + 1) / 2 + nameChars + 1;
      buffer.reset(new wchar_t[capacity]());
      if (!qx::GetRuntimeFolder(buffer.get(), &bytes)) return VELRESULT_FAIL;
    }
    // PathAddBackslashW assumes a buffer of MAX_PATH; the larger buffer takes the separator by hand.
    size_t length = wcsnlen(buffer.get(), capacity);
    bool separator = length && buffer[length - 1] != L'\\';
    // Equality is refused because the terminator needs a place: with 271 places, a name of 9 and a
    // separator to add, a folder of 260 characters makes 270 and fits, while 261 would not.
    if (length + (separator ? 1 : 0) + nameChars >= capacity) {
      TRACE_ERROR(L"the path of %ls does not fit", fileName);
      return VELRESULT_UNTRUSTED;
    }
    if (separator) buffer[length++] = L'\\';
    wmemcpy(buffer.get() + length, fileName, nameChars + 1);
    return loader.Load(buffer.get());
  }
  CATCH_RETURN_COMMON(VELRESULT_OUTOFMEMORY)
}

// The instance and its lock. At process exit the instance is released before the lock goes.
struct CLibraryInstance {
  qx::CLockObject lock;
  CVelPtr<IComponentHost> owner;                    // set once, under the lock
  std::atomic<IComponentHost*> published{nullptr};  // the same pointer, for readers without the lock
} g_library;

}  // namespace

// The first sizes are the 261 characters of 522 bytes plus the name and its terminator: 261 + 9 +
// 1 = 271, and 261 + 12 + 1 = 274 for the longer name.
VELRESULT LoadQxSetLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxSet.dll", 271); }
VELRESULT LoadQxIpcLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxIPC.dll", 271); }
VELRESULT LoadQxVrTrstLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxVrTrst.dll", 274); }

IComponentHost* GetQxLibInstance() {
  if (IComponentHost* instance = g_library.published.load(std::memory_order_acquire)) return instance;
  qx::CScopedLock lock(g_library.lock, INFINITE, 0);
  // Tested again under the lock, as another thread may have created the instance meanwhile. If
  // creation gives null, nothing is published and the next call tries again. The pointer returned
  // is borrowed: g_library keeps the reference.
  if (!g_library.owner) {
    g_library.owner = CVelPtr<IComponentHost>::Adopt(qx::CreateLibraryInstance());
    g_library.published.store(g_library.owner.Get(), std::memory_order_release);
  }
  return g_library.owner.Get();
}

// *out is read as well as written: it must hold null or a counted pointer, never an uninitialised
// value.
VELRESULT CreateObjectFromDll(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                              IComponentHost* instance, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  // The reference the caller's pointer held goes first.
  CVelPtr<IVelUnknown>::Adopt(static_cast<IVelUnknown*>(std::exchange(*out, nullptr))).Reset();
  if (!path || !instance) return VELRESULT_INVALIDARG;
  return instance->CreateObjectFromFile(path, objectId, iid, 3, out);
}

// The failures found here return before *out is touched; it is replaced only once
// CreateObjectFromDll is reached.
VELRESULT CreateRuntimeObject(const wchar_t* fileName, const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  if (!fileName || !out) return VELRESULT_INVALIDARG;
  wchar_t path[MAX_PATH] = {};
  DWORD bytes = sizeof path;
  if (!qx::GetRuntimeFolder(path, &bytes)) {
    // A folder that does not fit is one whose library path would not either.
    VELRESULT code = bytes > sizeof path ? VELRESULT_UNTRUSTED : VELRESULT_NOTFOUND;
    TRACE_ERROR(L"no runtime folder for %ls (0x%08X)", fileName, code);
    return code;
  }
  size_t length = wcsnlen(path, MAX_PATH);
  // An empty folder must stop here, because the separator test reads path[length - 1].
  if (!length) {
    TRACE_ERROR(L"no runtime folder for %ls (0x%08X)", fileName, VELRESULT_NOTFOUND);
    return VELRESULT_NOTFOUND;
  }
  bool separator = path[length - 1] != L'\\';
  size_t nameChars = wcslen(fileName);
  // With a name of 9 characters and a separator to add, a folder of 249 makes exactly 260 with the
  // terminator and fits; 250 is refused.
  if (length + (separator ? 1 : 0) + nameChars + 1 > MAX_PATH) {
    TRACE_ERROR(L"the path of %ls does not fit (0x%08X)", fileName, VELRESULT_UNTRUSTED);
    return VELRESULT_UNTRUSTED;
  }
  if (separator) path[length++] = L'\\';
  wmemcpy(path + length, fileName, nameChars + 1);
  return CreateObjectFromDll(path, objectId, iid, GetQxLibInstance(), out);
}
