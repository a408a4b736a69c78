/*
 * Decides whether the user may go ahead with an action. ValidateUserForAction asks
 * IsProtectedAction first and calls PromptForPassword only for a protected action; a passed prompt
 * is recorded in the caller's state. The password object and the protected-action object both come
 * from the library whose path BuildPwdLibraryPath puts together anew for each call. When that
 * library cannot be used, the action counts as protected and the prompt fails.
 * GetUserValidationState reports the kind of validation instead, and looks at the process token's
 * groups when no password is set.
 */
#include "cvUserValidation.h"

#include <ComponentObject.h>
#include <ModuleLoader.h>
#include <Ostra/Gadget/GadgetRegistryLookup.h>
#include <failure/Failure.h>
#include <qxLib/qxSync.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_VelPtr.h>

#include <atomic>
#include <cwchar>
#include <memory>

OSTRA_TRACE_FILE(0x4b7d20e9, 0x3c51, 0x4a8f, 0x96, 0xe2, 0x1d, 0x73, 0xa0, 0x5c, 0xb8, 0x2f)

namespace {

_VELGUID g_lastValidatedAction = {};
// Null stands for GetTokenInformation; atomic because a reader may be set while another thread
// runs the guest check.
std::atomic<TokenInformationReader> g_tokenReader{nullptr};

// A SID from AllocateAndInitializeSid has to be released with FreeSid, not with delete.
struct CSidFree {
  void operator()(PSID sid) const { FreeSid(sid); }
};

// The library's full path: the install folder, a backslash and the provider's file name, within MAX_PATH. The
// length is checked before anything is copied: the runtime's checked copies end the process when they overflow.
HRESULT BuildPwdLibraryPath(const CPwdFileNameProvider& provider, wchar_t (&path)[MAX_PATH + 1]) {
  DWORD chars = MAX_PATH + 1;
  RETURN_HR_IF_MSG(ostra::failure::AsHResult(VELRESULT_NOTFOUND), !GetInstallFolderPath(path, &chars),
                   L"no install folder");
  const wchar_t* name = provider.GetFileName();
  size_t folder = wcsnlen(path, MAX_PATH + 1);
  bool separator = folder && path[folder - 1] != L'\\';
  // MAX_PATH is 260: a 249-character folder without a trailing backslash, the separator and the 9
  // characters of "cvPwd.dll" make 259 and fit, while a 250-character folder makes 260 and is
  // refused.
  RETURN_HR_IF_MSG(ostra::failure::AsHResult(VELRESULT_UNTRUSTED),
                   !name || folder + (separator ? 1 : 0) + wcslen(name) >= MAX_PATH,
                   L"the password library's path does not fit (%ls)", path);
  // The separator overwrites the folder's terminating NUL; the copy below brings the name's own
  // NUL along.
  if (separator) path[folder++] = L'\\';
  wmemcpy(path + folder, name, wcslen(name) + 1);
  return S_OK;
}

HRESULT CreateProtectedActions(CVelPtr<ICvProtectedActions>& actions) {
  wchar_t path[MAX_PATH + 1] = {};
  RETURN_IF_FAILED(BuildPwdLibraryPath(CPwdFileNameProvider(), path));
  return ostra::failure::AsHResult(CreateObjectFromDll(path, CLSID_cvProtectedActions, IID_ICvProtectedActions,
                                                       GetQxLibInstance(), actions.ReceiveVoid()));
}

}  // namespace

const _VELGUID& GetLastValidatedAction() { return g_lastValidatedAction; }

void ClearLastValidatedAction() { g_lastValidatedAction = VELGUID_NULL; }

void SetTokenInformationReader(TokenInformationReader reader) { g_tokenReader = reader; }

// When the path cannot be built, *out is left untouched, so callers pass a pointer that starts out
// null.
HRESULT CreatePwdObject(const CPwdFileNameProvider& provider, IComponentHost* instance, ICvPassword** out) {
  if (!out) return E_POINTER;
  wchar_t path[MAX_PATH + 1] = {};
  RETURN_IF_FAILED(BuildPwdLibraryPath(provider, path));
  return ostra::failure::AsHResult(
      CreateObjectFromDll(path, CLSID_cvPassword, IID_ICvPassword, instance, reinterpret_cast<void**>(out)));
}

// A password outranks the guest check: a guest on a machine with a password set is reported as
// USER_VALIDATION_PASSWORD, and the token is read only when no password counts.
void GetUserValidationState(uint32_t* state) {
  if (!state) return;
  bool passwordSet = false;
  CVelPtr<ICvPassword> password;
  HRESULT hr = CreatePwdObject(CPwdFileNameProvider(), GetQxLibInstance(), password.Receive());
  if (SUCCEEDED(hr) && password) {
    passwordSet = password->IsPasswordSet();
  } else {
    TRACE_ERROR(L"no password object (0x%08X): no password counted", static_cast<unsigned>(hr));
  }
  if (passwordSet) {
    *state = USER_VALIDATION_PASSWORD;
    return;
  }
  *state = IsCurrentUserGuest() ? USER_VALIDATION_GUEST : USER_VALIDATION_NONE;
}

// Any group that is the built-in Guests group, whatever its attributes (a deny-only Guests group still marks a
// guest's token).
bool IsCurrentUserGuest() {
  qx::CCaughtException caught;
  try {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
      TRACE_ERROR(L"cannot open the process token (%lu)", GetLastError());
      return false;
    }
    qx::COwnedHandle token(rawToken);
    // Loaded once, so that the size query and the read below go through the same function even if
    // the reader is replaced in between.
    TokenInformationReader reader = g_tokenReader.load();
    if (!reader) reader = &GetTokenInformation;
    DWORD needed = 0;
    // Cleared first, so that an ERROR_INSUFFICIENT_BUFFER left by an earlier call is not taken for
    // this query's answer.
    SetLastError(ERROR_SUCCESS);
    // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER; success, another error or
    // a size too small for the structure ends the check as "not a guest".
    if (reader(token.Get(), TokenGroups, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed < sizeof(TOKEN_GROUPS)) {
      TRACE_ERROR(L"token groups size query answered %lu", GetLastError());
      return false;
    }
    std::unique_ptr<BYTE[]> buffer(new BYTE[needed]);
    if (!reader(token.Get(), TokenGroups, buffer.get(), needed, &needed)) {
      TRACE_ERROR(L"cannot read the token groups (%lu)", GetLastError());
      return false;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID rawGuests = nullptr;
    // Two subauthorities, 32 and 546, give S-1-5-32-546, the same SID on all Windows machines
    // whatever the group's localized name.
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS, 0, 0, 0, 0, 0,
                                  0, &rawGuests)) {
      TRACE_ERROR(L"cannot build the Guests SID (%lu)", GetLastError());
      return false;
    }
    std::unique_ptr<void, CSidFree> guests(rawGuests);
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.get());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (groups->Groups[i].Sid && EqualSid(groups->Groups[i].Sid, guests.get())) return true;
    }
    return false;
  }
  OSTRA_CATCH_COMMON(caught)
  return false;
}

bool IsProtectedAction(USER_VALIDATION_STATE*, const _VELGUID& action) {
  // Compared before the library is loaded, so a match answers without it.
  if (IsSameVelGuid(action, g_lastValidatedAction)) return true;
  CVelPtr<ICvProtectedActions> actions;
  HRESULT hr = CreateProtectedActions(actions);
  if (FAILED(hr) || !actions) {
    TRACE_ERROR(L"no protected-action object (0x%08X): the action counts as protected", static_cast<unsigned>(hr));
    return true;
  }
  bool isProtected = false;
  hr = actions->IsActionProtected(&isProtected, action);
  if (FAILED(hr)) {
    TRACE_ERROR(L"IsActionProtected failed (0x%08X): the action counts as protected", static_cast<unsigned>(hr));
    return true;
  }
  return isProtected;
}

HRESULT PromptForPassword(HINSTANCE instance, HWND owner) {
  CVelPtr<ICvPassword> password;
  HRESULT hr = CreatePwdObject(CPwdFileNameProvider(), GetQxLibInstance(), password.Receive());
  // Success without an object is turned into E_FAIL too; otherwise the caller's SUCCEEDED test
  // would take it for a passed prompt.
  RETURN_HR_IF_MSG(E_FAIL, FAILED(hr) || !password, L"no password object (0x%08lX): no prompt",
                   static_cast<unsigned long>(hr));
  // GetForegroundWindow may itself return null, and the prompt then gets no owner.
  if (!owner) owner = GetForegroundWindow();
  return password->Prompt(instance, owner, 1);
}

bool ValidateUserForAction(USER_VALIDATION_STATE* state, HWND window, const _VELGUID& action) {
  // Stands in for a missing state; 0xFFFFFFFF differs from 1, so only a prompt passed in this call
  // can validate it.
  USER_VALIDATION_STATE fresh = {0xFFFFFFFF, 0xFFFFFFFF};
  if (!state) state = &fresh;
  // The state is left as it was here: an unprotected action does not count as a validation for a
  // later protected one.
  if (!IsProtectedAction(state, action)) {
    TRACE_INFO(L"the action is not protected");
    return true;
  }
  // A hidden or vanished window would leave the prompt without a visible owner.
  HWND owner = (window && IsWindow(window) && IsWindowVisible(window)) ? window : nullptr;
  HRESULT hr = PromptForPassword(ostra::ModuleInstance(), owner);
  // Only success writes the state; a refused prompt leaves the earlier value standing.
  if (SUCCEEDED(hr)) {
    state->validated = 1;
  } else {
    TRACE_WARNING(L"the password prompt answered 0x%08X", static_cast<unsigned>(hr));
  }
  return state->validated == 1;
}
