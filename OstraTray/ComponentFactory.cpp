/*
 * Answers requests for a factory and drives the creation of the objects those factories make.
 * GetFactoryImpl checks the host process, loads the resource modules until that has succeeded
 * once, then walks a table from object id to creation function. The factory it returns later
 * passes a typed wrapper to CreateFactoryObject, which keeps one order of construction, interface
 * query, initialisation and host for all the classes. The module object's constructor registers
 * the release of the resource modules for termination.
 */
#include "ComponentFactory.h"

#include "ContextualFeedback.h"
#include "OstraAppPlugin.h"
#include "OstraTrayModule.h"
#include "Summalo.h"

#include <ModuleLoader.h>
#include <Ostra/UI/HtmlDialogComponent.h>
#include <Ostra/UI/WindowContainer.h>
#include <Ostra/VelResourceModule.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x1e84f7b0, 0x6c29, 0x4a13, 0xb8, 0x5d, 0x27, 0xe9, 0x0a, 0x6f, 0x41, 0xd3)

ATL::CAtlModuleObject<COstraTrayModule> _Module;

std::deque<std::wstring>& LoadedResourcePaths() { return _Module.m_loadedResourcePaths; }

namespace {

void FreeResourceModulesAtTerm(DWORD_PTR) { FreeResourceModules(); }

// The registrations keep no ids: the code that uses a message registers it again.
struct CStaticMessages {
  // The constructor of a global runs while the module loads, so the names are registered before a
  // factory can be asked for. Registering the same name again yields the same message id.
  CStaticMessages() {
    for (const wchar_t* name : {L"{314B1EFA-400B-496B-BB92-52B50EFE1FC4}", L"{B681F495-2A1C-4670-86D0-C2D1444995A0}",
                                L"{670C2DE0-17E0-45C4-8DC1-7AB4A6343853}", L"{D9372334-A8B7-4993-A0FE-78A5E44D95F2}",
                                L"095211AE-8498-491B-AF85-BDD0BD5D201C", L"B70CC0F2-48FF-4EEC-A676-922656EB524B",
                                L"6D5AAC55-1242-434F-929F-4822B07D9110"})
      RegisterWindowMessageW(name);
  }
} g_staticMessages;

// Set only after a complete load, so a failed attempt is repeated at the next request.
bool g_resourcesLoaded = false;

using CreateFactoryFn = IComponentFactory* (*)();

template <class T, class Construct = ostra::DefaultConstruct<T>>
IComponentFactory* NewFactory() {
  return new (std::nothrow) ostra::CComponentFactory<T, Construct>();
}

struct FactoryRow {
  _VELGUID objectId;
  CreateFactoryFn create;
};

// Compared in this order.
const FactoryRow kFactoryRows[] = {
    {IID_IAppPlugin, &NewFactory<COstraAppPlugin>},
    {CLSID_WindowContainer, &NewFactory<CWindowContainer>},
    {CLSID_HtmlDialogComponent, &NewFactory<CHtmlDialogComponent>},
    {CLSID_SummaloJob, &NewFactory<CSummaloJob>},
    {CLSID_ContextualFeedbackLauncher, &NewFactory<CContextualFeedbackLauncher>},
    {CLSID_ContextualFeedback, &NewFactory<CContextualFeedback, CContextualFeedbackConstruct>},
};

// The host process must be one the suite's trust service vouches for.
bool IsCallerTrusted() {
  wchar_t image[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, image, MAX_PATH);
  // A length equal to the buffer size means the path was cut off, and a cut path must not be
  // checked in place of the real one.
  if (n == 0 || n >= MAX_PATH) return false;
  CTrustedModuleLoader verifier;
  VELRESULT r = verifier.VerifyModule(image);
  if (VelFailed(r)) TRACE_ERROR(L"caller %ls refused (0x%08X)", image, r);
  return VelSucceeded(r);
}

bool LoadAndVerifyResourceModules() {
  qx::CPathParts parts;
  parts.SetModule(ostra::ModuleInstance());
  // A resource module that fails to load is only traced; the verifier created at the end alone
  // decides the result.
  if (!LoadOwnLocModule(parts.GetName().c_str()).module) TRACE_ERROR(L"HINSTANCE");
  if (!LoadNamedResourceModule(L"branding.loc").module) TRACE_ERROR(L"token lookup name: branding.loc");
  if (!LoadNamedResourceModule(L"standard.loc").module) TRACE_ERROR(L"token lookup name: standard.loc");
  if (!LoadStandardImageModule().module) TRACE_ERROR(L"token lookup name: standard.dll");
  if (!ATL::_AtlBaseModule.AddResourceInstance(ostra::ModuleInstance()))
    TRACE_ERROR(L"the module's own resources are left out of the resource search");
  VELRESULT r = CreateResourceTrustVerifier();
  if (VelFailed(r)) {
    // The next call loads everything again: what this attempt loaded must not stay behind twice.
    FreeResourceModules();
    return false;
  }
  return true;
}

}  // namespace

COstraTrayModule::COstraTrayModule() {
  LOG_IF_FAILED_MSG(AddTermFunc(FreeResourceModulesAtTerm, 0), L"cannot register the resource release");
}

namespace ostra::detail {

VELRESULT CreateFactoryObject(CNewObject& object, const _VELGUID& iid, void** out, IComponentHost* host) {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  try {
    // Construction has its own try because there is no object to destroy yet when it fails.
    if (!object.Construct()) return VELRESULT_OUTOFMEMORY;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
  bool initialised = false;
  qx::CCaughtException caught;
  try {
    // The query runs before Init, so an interface the object does not have is refused without any
    // initialisation. On success the pointer already stands in the caller's variable, which is why
    // each failure has to clear it before the object is destroyed.
    VELRESULT r = object.QueryInterface(iid, out);
    if (VelSucceeded(r)) r = object.Init();
    if (VelFailed(r)) {
      *out = nullptr;
      object.Destroy();
      return r;
    }
    // Marks that Init succeeded: an exception from SetHost then needs Uninit, whereas one from the
    // query or from Init itself does not.
    initialised = true;
    if (host) object.SetHost(host);
    return r;
  }
  OSTRA_CATCH_ALL(caught)
  // The caller gets nothing; what Init set up goes first.
  *out = nullptr;
  if (initialised) {
    // An exception from Uninit is caught here so that Destroy is still reached.
    try {
      object.Uninit();
    }
    CATCH_LOG()
  }
  object.Destroy();
  return VELRESULT_OUTOFMEMORY;
}

}  // namespace ostra::detail

VELRESULT GetFactoryImpl(const _VELGUID& objectId, IComponentFactory** out) noexcept {
  try {
    if (!IsCallerTrusted()) return VELRESULT_ACCESSDENIED;
    if (!g_resourcesLoaded) {
      if (!LoadAndVerifyResourceModules()) return VELRESULT_ACCESSDENIED;
      g_resourcesLoaded = true;
    }
    for (const FactoryRow& row : kFactoryRows) {
      if (!IsSameVelGuid(row.objectId, objectId)) continue;
      // The output pointer is looked at only once a row matches; for an unknown id the caller's
      // variable stays untouched.
      if (!out) return VELRESULT_INVALIDARG;
      IComponentFactory* factory = row.create();
      if (!factory) return VELRESULT_OUTOFMEMORY;
      *out = factory;
      // This reference belongs to the caller, who has to release it.
      factory->AddRef();
      return VELRESULT_OK;
    }
    return VELRESULT_INVALIDARG;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}
