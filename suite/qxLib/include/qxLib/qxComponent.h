// The suite's component model: 16-byte ids, result codes, and the interfaces that cross module boundaries.
// Every interface is a struct of pure virtual operations in its fixed slot order, without a virtual destructor.
#pragma once
#include <windows.h>

#include <cstdint>

using _VELGUID = GUID;
using VELRESULT = uint32_t;

// Component-model result codes: the high bit marks a failure.
enum : VELRESULT {
  VELRESULT_OK = 0x00010000,
  VELRESULT_FALSE = 0x00010001,
  VELRESULT_NOINTERFACE = 0x80010200,
  VELRESULT_OUTOFMEMORY = 0x80010201,
  VELRESULT_NOTIMPL = 0x80010202,
  VELRESULT_INVALIDARG = 0x80010203,
  VELRESULT_ACCESSDENIED = 0x80010204,
  VELRESULT_NOTFOUND = 0x80010300,
  VELRESULT_NOEXPORTS = 0x80010302,
  VELRESULT_UNTRUSTED = 0x80010303,
  VELRESULT_THREADSTART = 0x80010304,
  VELRESULT_FAIL = 0x8001FFFF,
  VELRESULT_ITEMNOTFOUND = 0x80000100,
};

inline bool VelSucceeded(VELRESULT r) { return (r & 0x80000000u) == 0; }
inline bool VelFailed(VELRESULT r) { return (r & 0x80000000u) != 0; }

inline bool IsSameVelGuid(const _VELGUID& a, const _VELGUID& b) {
  const auto* x = reinterpret_cast<const uint64_t*>(&a);
  const auto* y = reinterpret_cast<const uint64_t*>(&b);
  return x[0] == y[0] && x[1] == y[1];
}

constexpr _VELGUID VELGUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// QueryInterface, AddRef and Release open every interface table.
struct IVelUnknown {
  virtual VELRESULT QueryInterface(const _VELGUID& iid, void** out) = 0;
  virtual uint64_t AddRef() = 0;
  virtual uint64_t Release() = 0;

 protected:
  ~IVelUnknown() = default;
};

struct IObjectBroker;

// The host of component objects. Positions count QueryInterface as the first.
struct IComponentHost : IVelUnknown {
  virtual VELRESULT GetObjectBroker(IObjectBroker** out) = 0;                                    // 4
  virtual VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) = 0;  // 5
  // Loads the component library at `path` (trust mode 3: verified first; 0: not) and creates an object of it.
  virtual VELRESULT CreateObjectFromFile(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                                         uint32_t trustMode, void** out) = 0;                     // 6
  virtual VELRESULT Reserved7() = 0;                                                              // 7
  virtual VELRESULT GetModuleRefCount(HMODULE module, uint32_t* count) = 0;                      // 8
  virtual VELRESULT Reserved9() = 0;                                                              // 9
  virtual VELRESULT ReleaseModuleRef(HMODULE module) = 0;                                         // 10
  virtual VELRESULT AddModuleRef(HMODULE module) = 0;                                             // 11

 protected:
  ~IComponentHost() = default;
};

// Creates an object for the broker; answers a component-model code.
using VelObjectCreator = VELRESULT (*)(const _VELGUID& iid, void** out, void* context);

// The object broker: creates suite objects by object id. Positions count QueryInterface as the first.
struct IObjectBroker : IVelUnknown {
  virtual VELRESULT RegisterCreator(const _VELGUID& objectId, VelObjectCreator creator, void* context) = 0;  // 4
  virtual VELRESULT UnregisterCreator(const _VELGUID& objectId) = 0;                                        // 5
  // Objects of this id come from the component library at `path` (folder tokens allowed).
  virtual VELRESULT RegisterLibrary(const _VELGUID& objectId, const wchar_t* path) = 0;                     // 6
  virtual VELRESULT UnregisterLibrary(const _VELGUID& objectId) = 0;                                        // 7
  virtual VELRESULT IsRegistered(const _VELGUID& objectId) = 0;  // 8: VELRESULT_OK or VELRESULT_FALSE
  virtual VELRESULT GetCreationCount(const _VELGUID& objectId, uint32_t* count) = 0;                       // 9
  virtual VELRESULT Reserved10() = 0;                                                                       // 10
  virtual VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) = 0;           // 11

 protected:
  ~IObjectBroker() = default;
};

// {AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}
constexpr _VELGUID IID_IComponentFactory = {0xAE9A53F3, 0xAF14, 0x4C9D, {0xA2, 0x6E, 0x77, 0xB5, 0xD2, 0x87, 0xA9, 0xCF}};
// {00000001-0000-0000-0000-000000000000}: the factory's generic id.
constexpr _VELGUID IID_IComponentFactoryGeneric = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

struct IComponentFactory : IVelUnknown {
  virtual VELRESULT CreateInstance(const _VELGUID& iid, void** out) = 0;
  virtual VELRESULT CreateInstanceWithHost(const _VELGUID& iid, void** out, IComponentHost* host) = 0;

 protected:
  ~IComponentFactory() = default;
};

// The two exports of every component library.
using VelGetFactoryFn = VELRESULT (*)(const _VELGUID& objectId, IComponentFactory** out);
using VelGetObjectCountFn = uint32_t (*)();

// {3C0D8F52-6B1E-4A57-9D21-7E44A5C0B913}
constexpr _VELGUID IID_IComponentHost = {0x3C0D8F52, 0x6B1E, 0x4A57, {0x9D, 0x21, 0x7E, 0x44, 0xA5, 0xC0, 0xB9, 0x13}};
// {8E2B6A41-0F73-4C9A-B5D8-12A6E93F7C40}
constexpr _VELGUID IID_IObjectBroker = {0x8E2B6A41, 0x0F73, 0x4C9A, {0xB5, 0xD8, 0x12, 0xA6, 0xE9, 0x3F, 0x7C, 0x40}};

// The trust-verification library qxVrTrst.dll. Positions count QueryInterface as the first.
// {D8F30E00-8F44-44FE-986F-F9BCBDF19F6B}
constexpr _VELGUID IID_qxVerifyTrust = {0xD8F30E00, 0x8F44, 0x44FE, {0x98, 0x6F, 0xF9, 0xBC, 0xBD, 0xF1, 0x9F, 0x6B}};
// The verifier object a loader creates, and the managed verifier the resource check creates: each is created with
// its own id as object id and interface id.
// {17C9B88B-8B72-4F4E-AC70-DE0BDF8AC9FB}
constexpr _VELGUID CLSID_qxVerifyTrustObject = {0x17C9B88B, 0x8B72, 0x4F4E, {0xAC, 0x70, 0xDE, 0x0B, 0xDF, 0x8A, 0xC9, 0xFB}};
// {5B9E112F-80C3-42A0-A3ED-41DA9EE55FDE}
constexpr _VELGUID CLSID_qxVerifyTrustMgd = {0x5B9E112F, 0x80C3, 0x42A0, {0xA3, 0xED, 0x41, 0xDA, 0x9E, 0xE5, 0x5F, 0xDE}};

enum : uint32_t {
  QX_TRUST_VERDICT_TRUSTED = 0,
  QX_TRUST_VERDICT_UNSIGNED = 1,
  QX_TRUST_VERDICT_UNKNOWN = 2,
  QX_TRUST_VERDICT_UNTRUSTED = 3,  // the only verdict callers refuse
};

struct qxVerifyTrust : IVelUnknown {
  virtual uint32_t Initialize(uint32_t flags) = 0;                      // 4: 1 when usable
  virtual uint32_t VerifyModule(HMODULE module, uint32_t mode) = 0;     // 5: a verdict
  virtual uint32_t VerifyFile(const wchar_t* path, uint32_t mode) = 0;  // 6: a verdict

 protected:
  ~qxVerifyTrust() = default;
};

// The own interface of the two verifier objects (their object id is also this interface id).
struct IVerifyTrustObject : IVelUnknown {
  virtual uint32_t Initialize(uint32_t flags) = 0;  // 4

 protected:
  ~IVerifyTrustObject() = default;
};

extern "C" {
// The library instance: one reference for the caller, null on failure.
IComponentHost* qxCreateLibraryInstance(void);
// The process-wide broker; no reference is added for the caller.
IObjectBroker* qxGetObjectBroker(void);
}

namespace qx {
inline IComponentHost* CreateLibraryInstance() { return qxCreateLibraryInstance(); }
inline IObjectBroker* GetObjectBroker() { return qxGetObjectBroker(); }

// One AddModuleRef or ReleaseModuleRef call that a library instance received; for tests.
enum : uint32_t { kModuleRefAdd = 1, kModuleRefRelease = 2 };
struct ModuleRefRecord {
  IComponentHost* instance;  // the instance's host interface
  HMODULE module;
  uint32_t operation;  // kModuleRefAdd or kModuleRefRelease
  uint32_t count;      // the instance's count for the module after the call
  VELRESULT result;    // VELRESULT_FALSE: a release with nothing left to release
};
}  // namespace qx

// Control surface for tests and the demo host; the module never calls these.
extern "C" {
// The calls of every library instance, in order, until cleared: the most recent ones are kept, Count answers every
// call since the last clear, and Get counts from there too.
DWORD qxTestModuleRefLogCount(void);
BOOL qxTestModuleRefLogGet(DWORD index, qx::ModuleRefRecord* record);
void qxTestModuleRefLogClear(void);
// A live instance's count for the module; a null instance sums every live instance.
DWORD qxTestModuleRefCount(IComponentHost* instance, HMODULE module);
DWORD qxTestLibraryInstanceCount(void);
// A mapping as if read from the library's configuration file; a null path removes it.
BOOL qxTestBrokerSetMapping(const _VELGUID* objectId, const wchar_t* path);
// Every CreateObject the broker received for the id, whatever it answered.
DWORD qxTestBrokerRequestCount(const _VELGUID* objectId);
// Forgets creators, registrations, mappings and counts; the configuration file is read again at next use.
void qxTestBrokerReset(void);
}
