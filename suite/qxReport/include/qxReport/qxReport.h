// The suite's report component qxReport.dll: a component library (GetFactory, GetObjectCount) whose one object,
// created with CLSID_ReportComponent as object id and IID_IReportComponent as interface id, takes the usage and
// statistics reports of the suite's modules. Positions in the comments count QueryInterface as 1.
#pragma once
#include <qxLib/qxComponent.h>

// {26394572-A7A7-4B7C-AEE3-D4887A362675}
constexpr _VELGUID CLSID_ReportComponent = {0x26394572, 0xA7A7, 0x4B7C, {0xAE, 0xE3, 0xD4, 0x88, 0x7A, 0x36, 0x26, 0x75}};
// {A2A781FF-689D-484E-A6D6-636D296F86FA}
constexpr _VELGUID IID_IReportComponent = {0xA2A781FF, 0x689D, 0x484E, {0xA6, 0xD6, 0x63, 0x6D, 0x29, 0x6F, 0x86, 0xFA}};

struct IReportComponent : IVelUnknown {
  // One report: an event, a code, two flags and `count` named values (names and texts side by side). A count
  // without both arrays answers E_POINTER, a null name or text E_INVALIDARG; neither is taken.
  virtual HRESULT Report(uint32_t eventId, uint32_t code, bool first, bool second, uint32_t count,
                         const wchar_t* const* names, const wchar_t* const* texts) = 0;  // 4

 protected:
  ~IReportComponent() = default;
};

// Control surface for tests and the demo; the modules never call these.

// One Report call, in call order, whatever it answered.
struct qxReportLogRecord {
  uint32_t eventId;
  uint32_t code;
  BOOL first;
  BOOL second;
  uint32_t count;
  HRESULT result;          // what the caller was answered; only a success was taken
  DWORD threadId;          // the calling thread
  wchar_t values[1024];    // "name=text" entries in the caller's order, each ended by '\n'; cut when longer
};

extern "C" {
// The log keeps the most recent calls: Count answers every call since the last clear, Get counts from there too
// and answers FALSE for a record it no longer keeps.
DWORD qxReportTestLogCount(void);
BOOL qxReportTestLogGet(DWORD index, qxReportLogRecord* record);
void qxReportTestLogClear(void);
// Every later report answers this failure and is not taken (S_OK: taken again).
void qxReportTestSetFailure(HRESULT hr);
// Back to the state at load: an empty log, no failure.
void qxReportTestReset(void);
}
