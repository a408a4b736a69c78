// The trust-verification library qxVrTrst.dll: a component library (GetFactory, GetObjectCount) with the verifier
// objects CLSID_qxVerifyTrustObject and CLSID_qxVerifyTrustMgd of qxLib/qxComponent.h, and its control surface.
//
// Verdicts come from state that tests and the demo set: a verdict per full path (compared without regard to case)
// and a default verdict for every other path (initially trusted). The same state may be seeded from "qxVrTrst.ini"
// beside the library, read at first use and again after a reset:
//   [verdicts]    C:\full\path\file.dll=3      (a relative path is taken from the library's folder)
//   [settings]    default=0
//   [initialize]  {17C9B88B-8B72-4F4E-AC70-DE0BDF8AC9FB}=0   (the Initialize answer of that verifier object)
#pragma once
#include <qxLib/qxComponent.h>

enum : uint32_t {
  QX_VRTRST_VERIFY_FILE = 0,
  QX_VRTRST_VERIFY_MODULE = 1,
  QX_VRTRST_NO_VERDICT = 0xFFFFFFFF,  // forgets a path's own verdict
};

// One VerifyFile or VerifyModule call, in call order.
struct qxVrTrstLogRecord {
  uint32_t kind;      // QX_VRTRST_VERIFY_FILE or QX_VRTRST_VERIFY_MODULE
  _VELGUID objectId;  // the verifier object that was asked
  uint32_t mode;
  uint32_t verdict;
  wchar_t path[1024];  // as passed; for VerifyModule the module's file (empty when it has none)
};

// Control surface for tests and the demo host; the module never calls these.
extern "C" {
void qxVrTrstTestSetPathVerdict(const wchar_t* path, uint32_t verdict);
void qxVrTrstTestSetDefaultVerdict(uint32_t verdict);
// What Initialize answers on both interfaces of the objects of this id; 1 (usable) until set.
void qxVrTrstTestSetInitializeResult(const _VELGUID* objectId, uint32_t answer);
// Initialize calls received by the objects of this id, through qxVerifyTrust and through IVerifyTrustObject.
void qxVrTrstTestGetInitializeCalls(const _VELGUID* objectId, DWORD* verifierCalls, DWORD* objectCalls);
// The log keeps the most recent calls: Count answers every call since the last clear, Get counts from there too
// and answers FALSE for a call it no longer keeps.
DWORD qxVrTrstTestLogCount(void);
BOOL qxVrTrstTestLogGet(DWORD index, qxVrTrstLogRecord* record);
void qxVrTrstTestLogClear(void);
// Back to the state at load: every path's verdict, the default, the Initialize answers, counts and log.
void qxVrTrstTestReset(void);
}
