// Loading of the suite's component libraries and creation of objects from them, with or without a trust check,
// and the module-wide instance of the common-client library.
#pragma once
#include <qxLib/qxComponent.h>

class CModuleLoader {
 public:
  CModuleLoader() = default;
  CModuleLoader(const CModuleLoader&) = delete;
  CModuleLoader& operator=(const CModuleLoader&) = delete;
  virtual ~CModuleLoader();

  // A loader that already holds a library answers success whatever the path.
  VELRESULT Load(const wchar_t* path);
  VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out);
  virtual VELRESULT VerifyModule(const wchar_t* path);

  HMODULE GetModule() const { return m_module; }
  bool IsLoaded() const { return m_getFactory && m_getObjectCount; }
  void Unload();

 private:
  HMODULE m_module = nullptr;
  VelGetFactoryFn m_getFactory = nullptr;
  VelGetObjectCountFn m_getObjectCount = nullptr;
};

// Has the trust-verification library check a file before it is loaded. Without a usable verifier nothing is
// accepted.
class CTrustedModuleLoader : public CModuleLoader {
 public:
  CTrustedModuleLoader() = default;
  ~CTrustedModuleLoader() override;
  VELRESULT VerifyModule(const wchar_t* path) override;

 private:
  bool SetUpVerifier();
  void DropVerifier();

  CModuleLoader m_verifierLoader;
  IVerifyTrustObject* m_verifierObject = nullptr;
  qxVerifyTrust* m_verifier = nullptr;
};

// Find the library in the common-client folder and load it into the loader.
VELRESULT LoadQxSetLibrary(CModuleLoader& loader);
VELRESULT LoadQxIpcLibrary(CModuleLoader& loader);
VELRESULT LoadQxVrTrstLibrary(CModuleLoader& loader);

// The instance's host interface, created once; the caller gets no reference of its own.
IComponentHost* GetQxLibInstance();
// Releases what `out` holds, then has the instance create the object from the library file, verified first.
VELRESULT CreateObjectFromDll(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                              IComponentHost* instance, void** out);
