// The suite's force-load service qxForceLoad.dll: a component library (GetFactory, GetObjectCount) whose object,
// created through the object broker with CLSID_ForceLoad as object id and IID_IForceLoad as interface id, tells
// whether the suite would be loaded now on request, and takes such a request on behalf of a process through its
// second interface. Positions in the comments count QueryInterface as 0.
#pragma once
#include <windows.h>

#include <qxLib/qxComponent.h>

#include <cstdint>

// {4CC64CC5-0FA0-4816-AE3B-AEB6D2F4D0E4}
constexpr _VELGUID CLSID_ForceLoad = {0x4CC64CC5, 0x0FA0, 0x4816, {0xAE, 0x3B, 0xAE, 0xB6, 0xD2, 0xF4, 0xD0, 0xE4}};
// {926F3303-4954-4909-84AE-03C2F718AFFC}
constexpr _VELGUID IID_IForceLoad = {0x926F3303, 0x4954, 0x4909, {0x84, 0xAE, 0x03, 0xC2, 0xF7, 0x18, 0xAF, 0xFC}};
// {9E05E71D-693A-4CBE-B8DD-AE27A9EE6DB6}: asked of the force-load object.
constexpr _VELGUID IID_IForceLoadRequest = {0x9E05E71D, 0x693A, 0x4CBE, {0xB8, 0xDD, 0xAE, 0x27, 0xA9, 0xEE, 0x6D, 0xB6}};

struct IForceLoad : IVelUnknown {
  virtual HRESULT IsForceLoadOn(bool* on) = 0;  // 3

 protected:
  ~IForceLoad() = default;
};

struct IForceLoadRequest : IVelUnknown {
  virtual HRESULT Reserved3() = 0;  // 3
  virtual HRESULT Reserved4() = 0;  // 4
  virtual HRESULT Reserved5() = 0;  // 5
  // The executable's file name of the process the suite is to be loaded for; null when the caller has none.
  virtual HRESULT RequestLoad(const wchar_t* processName) = 0;  // 6

 protected:
  ~IForceLoadRequest() = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Control surface for tests and the demo host; the module never calls these.
//
// Force-load starts off. A request is logged and then runs the hook a test set (on the caller's thread), which is
// how a test makes the suite's services come up once it was asked to.
// ---------------------------------------------------------------------------------------------------------------

enum : uint32_t {
  QX_FORCELOAD_OP_CREATE = 1,   // GetFactory (its failure is answered as VELRESULT_FAIL)
  QX_FORCELOAD_OP_QUERY = 2,    // IsForceLoadOn
  QX_FORCELOAD_OP_REQUEST = 3,  // RequestLoad
  QX_FORCELOAD_OP_COUNT = 4,
};

struct qxForceLoadLogRecord {
  uint32_t operation;  // QX_FORCELOAD_OP_...
  HRESULT result;
  BOOL hasName;        // RequestLoad: a name was passed
  wchar_t name[260];   // RequestLoad: the name, cut to 259 units
  DWORD threadId;
};

using qxForceLoadRequestHook = void (*)(const wchar_t* processName, void* context);

extern "C" {
// Back to the state at load: force-load off, no failures, no hook, empty log.
void qxForceLoadTestReset(void);
void qxForceLoadTestSetOn(BOOL on);
// The operation answers this code from now on (S_OK: as normal again).
void qxForceLoadTestSetFailure(uint32_t operation, HRESULT hr);
void qxForceLoadTestSetRequestHook(qxForceLoadRequestHook hook, void* context);
DWORD qxForceLoadTestLogCount(void);
BOOL qxForceLoadTestLogGet(DWORD index, qxForceLoadLogRecord* record);
void qxForceLoadTestLogClear(void);
}
