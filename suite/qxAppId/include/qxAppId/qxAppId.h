// The suite's application-identity object qxAppId.dll: a component library (GetFactory, GetObjectCount) whose one
// object, created with CLSID_ApplicationIdentity as object id and interface id, is told the window and the
// application id under which the suite's windows appear in the taskbar. Positions count QueryInterface as 1.
#pragma once
#include <qxLib/qxComponent.h>

// {C5E662D7-503F-4286-AC9B-E28E9FBA5C06}: object id and interface id.
constexpr _VELGUID CLSID_ApplicationIdentity = {0xC5E662D7, 0x503F, 0x4286, {0xAC, 0x9B, 0xE2, 0x8E, 0x9F, 0xBA, 0x5C, 0x06}};

struct IApplicationIdentity : IVelUnknown {
  // Null is taken: the caller has no window of its own.
  virtual HRESULT SetWindow(HWND window) = 0;  // 4
  // A null or empty id answers E_INVALIDARG and is not taken.
  virtual HRESULT SetApplicationId(uint32_t kind, const wchar_t* id) = 0;  // 5

 protected:
  ~IApplicationIdentity() = default;
};

// Control surface for tests and the demo; the modules never call these.
enum : uint32_t {
  QX_APPID_OP_SET_WINDOW = 1,
  QX_APPID_OP_SET_APPLICATION_ID = 2,
};

// The COM apartment of a calling thread, as CoGetApartmentType answers it; QX_APPID_NO_APARTMENT without COM.
constexpr int QX_APPID_NO_APARTMENT = -1;

// One call, in call order, whatever it answered.
struct qxAppIdLogRecord {
  uint32_t operation;  // QX_APPID_OP_*
  HWND window;         // SetWindow
  uint32_t kind;       // SetApplicationId
  wchar_t id[260];     // SetApplicationId, cut when longer
  HRESULT result;
  DWORD threadId;
  int apartment;       // APTTYPE of the calling thread, or QX_APPID_NO_APARTMENT
};

extern "C" {
// The log keeps the most recent calls: Count answers every call since the last clear, Get counts from there too
// and answers FALSE for a record it no longer keeps.
DWORD qxAppIdTestLogCount(void);
BOOL qxAppIdTestLogGet(DWORD index, qxAppIdLogRecord* record);
void qxAppIdTestLogClear(void);
// Every later call of the operation answers this failure (S_OK: as normal again).
void qxAppIdTestSetFailure(uint32_t operation, HRESULT hr);
// The last application id taken, with its terminator; FALSE (and `chars` set to the size needed) when it does not
// fit, or when none was taken.
BOOL qxAppIdTestGetApplicationId(wchar_t* buffer, DWORD* chars);
// Back to the state at load: an empty log, no failures, no id taken.
void qxAppIdTestReset(void);
}
