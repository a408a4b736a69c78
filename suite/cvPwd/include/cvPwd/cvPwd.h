// The password library cvPwd.dll: a component library (GetFactory, GetObjectCount) with the password object and
// the protected-action object, and its control surface.
//
// What the objects answer comes from state that tests and the demo set: whether a password is set, which actions
// are protected, what the prompt answers and which failures to inject. The same state may be seeded from
// "cvPwd.ini" beside the library, read at first use and again after a reset:
//   [settings]   passwordSet=1   prompt=pass|fail|cancel|cannotshow
//   [protected]  {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}=1
#pragma once
#include <qxLib/qxComponent.h>

// {B3B08EED-DBBD-44E7-8162-368B84E03900}: object id and interface id of the password object.
constexpr _VELGUID CLSID_cvPassword = {0xB3B08EED, 0xDBBD, 0x44E7, {0x81, 0x62, 0x36, 0x8B, 0x84, 0xE0, 0x39, 0x00}};
constexpr _VELGUID IID_ICvPassword = CLSID_cvPassword;
// {10F6D99B-71C1-46D6-9325-63E413FAE5DD}
constexpr _VELGUID CLSID_cvProtectedActions = {0x10F6D99B, 0x71C1, 0x46D6, {0x93, 0x25, 0x63, 0xE4, 0x13, 0xFA, 0xE5, 0xDD}};
// {86B345BA-1D8C-47EC-809D-8AB05F01D596}
constexpr _VELGUID IID_ICvProtectedActions = {0x86B345BA, 0x1D8C, 0x47EC, {0x80, 0x9D, 0x8A, 0xB0, 0x5F, 0x01, 0xD5, 0x96}};

// Positions count QueryInterface as the first.
struct ICvPassword : IVelUnknown {
  // Modal prompt for the suite's password; success when the user passed.
  virtual HRESULT Prompt(HINSTANCE caller, HWND owner, uint32_t flags) = 0;  // 4
  virtual bool IsPasswordSet() = 0;                                          // 5

 protected:
  ~ICvPassword() = default;
};

struct ICvProtectedActions : IVelUnknown {
  // 4 to 13: operations the module never calls; they answer E_NOTIMPL.
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT IsActionProtected(bool* isProtected, const _VELGUID& action) = 0;  // 14

 protected:
  ~ICvProtectedActions() = default;
};

// What the prompt answers, and the HRESULT Prompt returns for it.
enum : uint32_t {
  CVPWD_PROMPT_PASS = 0,        // S_OK
  CVPWD_PROMPT_FAIL = 1,        // CVPWD_E_WRONG_PASSWORD
  CVPWD_PROMPT_CANCEL = 2,      // CVPWD_E_CANCELLED
  CVPWD_PROMPT_CANNOT_SHOW = 3  // CVPWD_E_CANNOT_SHOW
};
constexpr HRESULT CVPWD_E_WRONG_PASSWORD = static_cast<HRESULT>(0x80070056);  // ERROR_INVALID_PASSWORD
constexpr HRESULT CVPWD_E_CANCELLED = static_cast<HRESULT>(0x800704C7);       // ERROR_CANCELLED
constexpr HRESULT CVPWD_E_CANNOT_SHOW = static_cast<HRESULT>(0x80070578);     // ERROR_INVALID_WINDOW_HANDLE

// One Prompt call, in call order.
struct cvPwdPromptRecord {
  HINSTANCE caller;
  HWND owner;
  uint32_t flags;
  HRESULT answer;
};

// Control surface for tests and the demo host; the module never calls these. The state starts with no password,
// no protected action, the prompt answering CVPWD_PROMPT_CANCEL and no failure.
extern "C" {
void cvPwdTestSetPasswordSet(BOOL set);
void cvPwdTestSetActionProtected(const _VELGUID* action, BOOL isProtected);
void cvPwdTestSetPromptAnswer(uint32_t answer);
// GetFactory of that object id answers `code` (VELRESULT_OK: creation works again).
void cvPwdTestFailCreation(const _VELGUID* objectId, VELRESULT code);
// IsActionProtected answers `hr` and leaves its answer alone (S_OK: it answers again).
void cvPwdTestFailActionCheck(HRESULT hr);
// While held, each prompt stays open, its caller's thread taking messages as under a modal prompt, until released
// (FALSE); it then answers as it would have unheld.
void cvPwdTestHoldPrompts(BOOL hold);
DWORD cvPwdTestPromptsWaiting(void);
// Each log keeps the most recent calls: Count answers every call since the last clear (or reset), Get counts from
// there too and answers FALSE for a call it no longer keeps.
DWORD cvPwdTestPromptCount(void);
BOOL cvPwdTestPromptGet(DWORD index, cvPwdPromptRecord* record);
void cvPwdTestPromptClear(void);
// The actions IsActionProtected was asked about, in call order.
DWORD cvPwdTestActionQueryCount(void);
BOOL cvPwdTestActionQueryGet(DWORD index, _VELGUID* action);
void cvPwdTestActionQueryClear(void);
// Back to the state at load (seeded again from the ini file), with empty logs.
void cvPwdTestReset(void);
}
