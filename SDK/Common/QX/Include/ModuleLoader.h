// Loading of the suite's component libraries and creation of objects from them, with or without a trust check,
// and the module-wide instance of the common-client library.
#pragma once
#include <qxLib/qxComponent.h>
#include <qxLib/qxPath.h>
#include <zulLib/ZUL_VelPtr.h>

class CModuleLoader {
 public:
  CModuleLoader() = default;
  CModuleLoader(const CModuleLoader&) = delete;
  CModuleLoader& operator=(const CModuleLoader&) = delete;
  virtual ~CModuleLoader() = default;

  // A loader that already holds a library answers success whatever the path.
  [[nodiscard]] VELRESULT Load(const wchar_t* path);
  [[nodiscard]] VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out);
  [[nodiscard]] virtual VELRESULT VerifyModule(const wchar_t* path);

  HMODULE GetModule() const { return m_module.Get(); }
  bool IsLoaded() const { return m_getFactory && m_getObjectCount; }
  void Unload();

 private:
  qx::CLoadedModule m_module;
  VelGetFactoryFn m_getFactory = nullptr;
  VelGetObjectCountFn m_getObjectCount = nullptr;
};

// Has the trust-verification library check a file before it is loaded. Without a usable verifier nothing is
// accepted.
class CTrustedModuleLoader : public CModuleLoader {
 public:
  CTrustedModuleLoader() = default;
  [[nodiscard]] VELRESULT VerifyModule(const wchar_t* path) override;

 private:
  bool SetUpVerifier();
  void DropVerifier();

  // Destroyed from the last up: the verifier, the verifier object, then the verifier's library.
  CModuleLoader m_verifierLoader;
  CVelPtr<IVerifyTrustObject> m_verifierObject;
  CVelPtr<qxVerifyTrust> m_verifier;
};

// Find the library in the common-client folder and load it into the loader.
[[nodiscard]] VELRESULT LoadQxSetLibrary(CModuleLoader& loader);
[[nodiscard]] VELRESULT LoadQxIpcLibrary(CModuleLoader& loader);
[[nodiscard]] VELRESULT LoadQxVrTrstLibrary(CModuleLoader& loader);

// The instance's host interface, created once; the caller gets no reference of its own.
IComponentHost* GetQxLibInstance();
// Releases what `out` holds, then has the instance create the object from the library file, verified first.
[[nodiscard]] VELRESULT CreateObjectFromDll(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                                            IComponentHost* instance, void** out);
// The same with the module-wide instance, for the library `fileName` of the common-client runtime folder:
// 0x80010300 when the library knows no runtime folder, 0x80010303 when the path would not fit in MAX_PATH
// characters with its terminator.
[[nodiscard]] VELRESULT CreateRuntimeObject(const wchar_t* fileName, const _VELGUID& objectId, const _VELGUID& iid,
                                            void** out);
