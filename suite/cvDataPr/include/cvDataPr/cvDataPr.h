// Contract of the suite's data-protection library (cvDataPr.dll in the install folder), which carries out a change
// of a protection setting for the tray, and the control surface of its stand-in.
#pragma once
#include <qxLib/qxComponent.h>
#include <windows.h>

#include <cstdint>

// The object id and the interface id are the same.
inline constexpr _VELGUID CLSID_DataProtection = {0x4BD40D2C, 0x27CB, 0x40CC,
                                                    {0x9A, 0xE3, 0x0A, 0x48, 0xBD, 0x81, 0x0F, 0xCC}};

// What to change: the component's id followed by its 64-bit configuration key.
#pragma pack(push, 4)
struct DataProtectionRequest {
  _VELGUID component;
  uint64_t configurationKey;
};
#pragma pack(pop)
static_assert(sizeof(DataProtectionRequest) == 24);

struct IDataProtection : IVelUnknown {
  // S_OK: changed; another success: the user chose not to change it now; a failure: not changed.
  virtual HRESULT Apply(HWND owner, const DataProtectionRequest* request, uint32_t flags) = 0;  // 4

 protected:
  ~IDataProtection() = default;
};

struct cvDataPrCallRecord {
  HWND owner;
  _VELGUID component;
  uint64_t configurationKey;
  uint32_t flags;
  HRESULT answer;
  DWORD threadId;
};

// Control surface for tests and the demo host; the module never calls these. Apply answers the queued answers in
// order, then S_OK; while held, every call waits until released. With the choice window on (also "window=1" under
// [settings] of "cvDataPr.ini" beside the library), each call shows a real window asking for how long.
extern "C" {
void cvDataPrTestQueueAnswer(HRESULT answer);
void cvDataPrTestHold(BOOL hold);
// Lets every waiting call go on; each answers as it would have unheld.
void cvDataPrTestRelease(void);
DWORD cvDataPrTestWaitingCount(void);
// GetFactory answers `code` (VELRESULT_OK: creation works again).
void cvDataPrTestFailCreation(VELRESULT code);
void cvDataPrTestShowWindow(BOOL show);
DWORD cvDataPrTestCallCount(void);
BOOL cvDataPrTestCallGet(DWORD index, cvDataPrCallRecord* record);
void cvDataPrTestCallClear(void);
void cvDataPrTestReset(void);
}
