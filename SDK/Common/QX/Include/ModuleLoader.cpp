#include "ModuleLoader.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <shlwapi.h>
#include <trace/OstraTrace.h>

#include <cwchar>
#include <memory>
#include <new>

OSTRA_TRACE_FILE(0x63e0b5a2, 0x1d47, 0x4e8c, 0xa6, 0x3b, 0x0f, 0x9d, 0x52, 0x17, 0xe8, 0x4c)

CModuleLoader::~CModuleLoader() { Unload(); }

void CModuleLoader::Unload() {
  if (m_module) FreeLibrary(m_module);
  m_module = nullptr;
  m_getFactory = nullptr;
  m_getObjectCount = nullptr;
}

VELRESULT CModuleLoader::VerifyModule(const wchar_t*) { return VELRESULT_OK; }

VELRESULT CModuleLoader::Load(const wchar_t* path) {
  if (IsLoaded()) return VELRESULT_OK;
  if (!path) return VELRESULT_INVALIDARG;
  Unload();
  VELRESULT r = VerifyModule(path);
  if (VelFailed(r)) return r;
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    TRACE_ERROR(L"cannot load %ls (%lu)", path, GetLastError());
    return VELRESULT_NOTFOUND;
  }
  auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
  auto getCount =
      reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
  if (!getFactory || !getCount) {
    TRACE_ERROR(L"%ls lacks GetFactory or GetObjectCount", path);
    FreeLibrary(module);
    return VELRESULT_NOEXPORTS;
  }
  m_module = module;
  m_getFactory = getFactory;
  m_getObjectCount = getCount;
  return VELRESULT_OK;
}

VELRESULT CModuleLoader::CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  if (!out || !m_getFactory) return VELRESULT_INVALIDARG;
  *out = nullptr;
  IComponentFactory* factory = nullptr;
  VELRESULT r = m_getFactory(objectId, &factory);
  if (VelSucceeded(r) && factory) r = factory->CreateInstance(iid, out);
  if (factory) factory->Release();
  return r;
}

CTrustedModuleLoader::~CTrustedModuleLoader() {
  DropVerifier();
  Unload();
}

void CTrustedModuleLoader::DropVerifier() {
  if (m_verifier) m_verifier->Release();
  m_verifier = nullptr;
  if (m_verifierObject) m_verifierObject->Release();
  m_verifierObject = nullptr;
  m_verifierLoader.Unload();
}

// Loads qxVrTrst.dll and makes its verifier ready; a set-up that fails frees everything it loaded.
bool CTrustedModuleLoader::SetUpVerifier() {
  if (!m_verifierLoader.IsLoaded() && VelFailed(LoadQxVrTrstLibrary(m_verifierLoader))) {
    DropVerifier();
    return false;
  }
  void* object = nullptr;
  if (VelFailed(m_verifierLoader.CreateObject(CLSID_qxVerifyTrustObject, CLSID_qxVerifyTrustObject, &object)) ||
      !object) {
    DropVerifier();
    return false;
  }
  m_verifierObject = static_cast<IVerifyTrustObject*>(object);
  void* verifier = nullptr;
  if (m_verifier) m_verifier->Release();
  m_verifier = nullptr;
  if (VelSucceeded(m_verifierObject->QueryInterface(IID_qxVerifyTrust, &verifier)) && verifier)
    m_verifier = static_cast<qxVerifyTrust*>(verifier);
  if (!m_verifier || m_verifier->Initialize(1) != 1) {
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
      capacity = (bytes + 1) / 2 + nameChars + 1;
      buffer.reset(new wchar_t[capacity]());
      if (!qx::GetRuntimeFolder(buffer.get(), &bytes)) return VELRESULT_FAIL;
    }
    // PathAddBackslashW assumes a buffer of MAX_PATH; the larger buffer takes the separator by hand.
    size_t length = wcslen(buffer.get());
    if (length && buffer[length - 1] != L'\\') {
      if (length + 1 >= capacity) return VELRESULT_UNTRUSTED;
      buffer[length++] = L'\\';
      buffer[length] = 0;
    }
    if (wcscat_s(buffer.get(), capacity, fileName) != 0) return VELRESULT_UNTRUSTED;
    return loader.Load(buffer.get());
  } catch (const std::bad_alloc&) {
    return VELRESULT_OUTOFMEMORY;
  }
}

IComponentHost* volatile g_instance = nullptr;
qx::CLockObject g_instanceLock;

// Released at process exit, before the lock above goes.
struct CInstanceRelease {
  ~CInstanceRelease() {
    IComponentHost* instance =
        static_cast<IComponentHost*>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_instance), nullptr));
    if (instance) instance->Release();
  }
} g_instanceRelease;

}  // namespace

VELRESULT LoadQxSetLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxSet.dll", 271); }
VELRESULT LoadQxIpcLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxIPC.dll", 271); }
VELRESULT LoadQxVrTrstLibrary(CModuleLoader& loader) { return LoadRuntimeLibrary(loader, L"qxVrTrst.dll", 274); }

IComponentHost* GetQxLibInstance() {
  if (IComponentHost* instance = g_instance) return instance;
  qx::CScopedLock lock(g_instanceLock, INFINITE, 0);
  if (!g_instance) {
    IComponentHost* created = qx::CreateLibraryInstance();
    IComponentHost* old =
        static_cast<IComponentHost*>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_instance), created));
    if (old && old != created) old->Release();
  }
  return g_instance;
}

VELRESULT CreateObjectFromDll(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                              IComponentHost* instance, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  if (*out) {
    static_cast<IVelUnknown*>(*out)->Release();
    *out = nullptr;
  }
  if (!path || !instance) return VELRESULT_INVALIDARG;
  return instance->CreateObjectFromFile(path, objectId, iid, 3, out);
}
