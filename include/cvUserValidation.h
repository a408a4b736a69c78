// Password validation through the suite's password library (cvPwd.dll in the install folder): what kind of user
// validation applies, whether an action is protected, and whether the user passes the prompt for it.
#pragma once
#include <cvPwd/cvPwd.h>
#include <windows.h>

#include <cstdint>

// User validation states.
enum : uint32_t {
  USER_VALIDATION_GUEST = 0,
  USER_VALIDATION_NONE = 1,
  USER_VALIDATION_PASSWORD = 2,
};

// Owned by the caller, who sets `validated` to a value other than 1 before the first validation; a state that is
// reused keeps an earlier success.
struct USER_VALIDATION_STATE {
  uint32_t reserved;
  uint32_t validated;
};

// Names the password library's file.
class CPwdFileNameProvider {
 public:
  virtual ~CPwdFileNameProvider() = default;
  virtual const wchar_t* GetFileName() const { return L"cvPwd.dll"; }
};

// The action id validated last; all zero at load. Callers clear it before they validate, so that the password is
// asked again; nothing stores another value, so an all-zero action id always counts as protected.
const _VELGUID& GetLastValidatedAction();
void ClearLastValidatedAction();

[[nodiscard]] HRESULT CreatePwdObject(const CPwdFileNameProvider& provider, IComponentHost* instance, ICvPassword** out);
void GetUserValidationState(uint32_t* state);
[[nodiscard]] bool IsCurrentUserGuest();
// A failure of the password library counts as protected: an unchecked action is never let through.
[[nodiscard]] bool IsProtectedAction(USER_VALIDATION_STATE* state, const _VELGUID& action);
[[nodiscard]] HRESULT PromptForPassword(HINSTANCE instance, HWND owner);
// True when the action may go ahead: it is not protected, or the user passed the prompt (now or earlier with the
// same state). A prompt that cannot be shown refuses.
[[nodiscard]] bool ValidateUserForAction(USER_VALIDATION_STATE* state, HWND window, const _VELGUID& action);

// How the guest check reads the process token's groups (GetTokenInformation's form). Wine's process token never
// lists the Guests group, so tests substitute the reader; null restores GetTokenInformation.
using TokenInformationReader = BOOL(WINAPI*)(HANDLE token, TOKEN_INFORMATION_CLASS type, void* buffer, DWORD size,
                                             DWORD* needed);
void SetTokenInformationReader(TokenInformationReader reader);
