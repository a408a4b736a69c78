// Password validation against a copy of the password library in a laid-out install folder.
#include <ComponentObject.h>
#include <ModuleLoader.h>

#include "PasswordTest.h"

#include <RuntimeOverflows.h>
#include <TestWindow.h>
#include <failure/Failure.h>
#include <suite/Ref.h>

namespace {

using ostra::test::FakeToken;
using ostra::test::kGuestsSid;
using ostra::test::kUsersSid;
using ostra::test::PwdInstall;
using ostra::test::PwdTest;
using ostra::test::TestWindow;
using ostra::failure::AsHResult;

// {6C3F0A51-2B7E-4D18-9A64-0E5B7C21D9F3}
constexpr _VELGUID kFirewallOff = {0x6C3F0A51, 0x2B7E, 0x4D18, {0x9A, 0x64, 0x0E, 0x5B, 0x7C, 0x21, 0xD9, 0xF3}};
// {D2A47E90-58C3-4F6B-B1E8-7A930C4D5E26}
constexpr _VELGUID kOpenHistory = {0xD2A47E90, 0x58C3, 0x4F6B, {0xB1, 0xE8, 0x7A, 0x93, 0x0C, 0x4D, 0x5E, 0x26}};

// Both fields start at 0xFFFFFFFF, which differs from the 1 that a passed check writes to
// validated, so a test can tell an untouched state from a passed one. Take a new state for each
// case: a 1 left from an earlier call makes later calls succeed, as
// ReusedStateKeepsAnEarlierSuccess shows.
USER_VALIDATION_STATE FreshState() { return {0xFFFFFFFF, 0xFFFFFFFF}; }

// A top-level window of the test, shown or hidden, as a prompt's owner may be.
TestWindow OwnerWindow(bool visible) {
  // Visibility is the only thing that differs between two windows made here, so a different choice
  // of prompt owner can only come from WS_VISIBLE.
  return TestWindow({.className = L"OstraPwdTestWindow",
                     .style = WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0u),
                     .title = L"owner",
                     .x = 10, .y = 10, .width = 200, .height = 100});
}

class Validation : public PwdTest {};

// The password outranks the guest check: a guest with a password set still gets
// USER_VALIDATION_PASSWORD, and USER_VALIDATION_GUEST appears only when no password is set.
TEST_F(Validation, StateFollowsThePasswordAndTheGuestCheck) {
  struct Case {
    const char* name;
    bool passwordSet;
    bool guest;
    uint32_t expected;
  };
  const Case cases[] = {
      {"password set", true, false, USER_VALIDATION_PASSWORD},
      {"password set, guest", true, true, USER_VALIDATION_PASSWORD},
      {"no password", false, false, USER_VALIDATION_NONE},
      {"no password, guest", false, true, USER_VALIDATION_GUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controls().setPasswordSet(c.passwordSet);
    if (c.guest) {
      FakeToken::Use({{kUsersSid, SE_GROUP_ENABLED}, {kGuestsSid, SE_GROUP_ENABLED}});
    } else {
      FakeToken::Use({{kUsersSid, SE_GROUP_ENABLED}});
    }
    // Set again for each row, so that the answer of the row before cannot satisfy the comparison
    // if the call writes nothing.
    uint32_t state = 0xFFFFFFFF;
    GetUserValidationState(&state);
    EXPECT_EQ(state, c.expected);
  }
  // Without a reader the check works on the process's own token. The last row left a guest token
  // and no password, which gave USER_VALIDATION_GUEST, so the change to USER_VALIDATION_NONE below
  // comes from the token alone.
  SetTokenInformationReader(nullptr);
  controls().setPasswordSet(FALSE);
  uint32_t state = 0xFFFFFFFF;
  GetUserValidationState(&state);
  EXPECT_EQ(state, USER_VALIDATION_NONE) << "Wine's own token is no guest";
}

// The password stays set throughout, yet USER_VALIDATION_PASSWORD is never expected: when the
// library cannot answer, the state is decided by the guest check alone.
TEST_F(Validation, StateWithoutAUsableLibraryCountsNoPassword) {
  controls().setPasswordSet(TRUE);
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so each arrangement works
    // through global test switches and has to be undone by hand at the end of the loop.
    void (*arrange)();
  };
  const Case cases[] = {
      {"library missing", [] { qxTestSetPathMacro(L"INSTALLDIR", PwdInstall::Get().EmptyFolder().c_str()); }},
      {"library untrusted",
       [] { qxVrTrstTestSetPathVerdict(PwdInstall::Get().Library().c_str(), QX_TRUST_VERDICT_UNTRUSTED); }},
      {"object creation failing", [] { controls().failCreation(&CLSID_cvPassword, VELRESULT_OUTOFMEMORY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (bool guest : {false, true}) {
      // The guest group carries attributes 0 here, not SE_GROUP_ENABLED, and the user still has to
      // count as a guest: being listed in the token is enough.
      FakeToken::Use(guest ? std::vector<std::pair<std::wstring, DWORD>>{{kGuestsSid, 0}}
                           : std::vector<std::pair<std::wstring, DWORD>>{{kUsersSid, SE_GROUP_ENABLED}});
      uint32_t state = 0xFFFFFFFF;
      GetUserValidationState(&state);
      EXPECT_EQ(state, guest ? USER_VALIDATION_GUEST : USER_VALIDATION_NONE);
    }
    // All three arrangements are undone whichever row ran. Otherwise the empty folder of the first
    // row would still be in force in the second, and the untrusted verdict would never be what is
    // tested.
    qxTestSetPathMacro(L"INSTALLDIR", PwdInstall::Get().Folder().c_str());
    qxVrTrstTestReset();
    controls().failCreation(&CLSID_cvPassword, VELRESULT_OK);
  }
}

TEST_F(Validation, CreatePwdObjectBuildsThePathInTheInstallFolder) {
  suite::Ref<ICvPassword> password;
  ASSERT_TRUE(SUCCEEDED(CreatePwdObject(CPwdFileNameProvider(), GetQxLibInstance(), password.Out())));
  ASSERT_TRUE(password);
  controls().setPasswordSet(TRUE);
  EXPECT_TRUE(password->IsPasswordSet()) << "the object of the laid-out copy";

  // Emptied so that record 0 below belongs to the creation that uses the folder with its trailing
  // backslash, and not to the one above.
  qxVrTrstTestLogClear();
  std::wstring slash = PwdInstall::Get().Folder() + L"\\";
  qxTestSetPathMacro(L"INSTALLDIR", slash.c_str());
  ASSERT_TRUE(SUCCEEDED(CreatePwdObject(CPwdFileNameProvider(), GetQxLibInstance(), password.Out())));
  // Emptied before the table below, whose rows expect the reference to be null after a failed
  // creation.
  password.Reset();
  qxVrTrstLogRecord record = {};
  ASSERT_TRUE(qxVrTrstTestLogGet(0, &record));
  EXPECT_STREQ(record.path, PwdInstall::Get().Library().c_str()) << "no second backslash; the file is verified";
  EXPECT_EQ(record.mode, 3u);

  // Only the file name changes. The folder in its row is the good one, so VELRESULT_NOTFOUND there
  // shows that the name really comes from the provider.
  struct OtherName : CPwdFileNameProvider {
    const wchar_t* GetFileName() const override { return L"cvPwdOther.dll"; }
  };
  struct Case {
    const char* name;
    std::wstring folder;
    bool otherName;
    HRESULT expected;
  };
  // Two codes separate the ways to fail: a folder that cannot be expanded or a file that is not
  // there gives NOTFOUND, a path that does not fit gives UNTRUSTED. With 247 filler characters the
  // folder has 3 + 247 = 250, and a backslash and the nine of the file name make 260, one too many
  // beside the terminating null. With 246 the path has 259 and is built.
  const Case cases[] = {
      {"folder too long to expand", L"C:\\" + std::wstring(300, L'x'), false, AsHResult(VELRESULT_NOTFOUND)},
      {"folder of 260 characters", L"C:\\" + std::wstring(257, L'f'), false, AsHResult(VELRESULT_UNTRUSTED)},
      {"path of 260 characters", L"C:\\" + std::wstring(247, L'e'), false, AsHResult(VELRESULT_UNTRUSTED)},
      {"path of 260 characters, the folder with its backslash", L"C:\\" + std::wstring(247, L'e') + L"\\", false,
       AsHResult(VELRESULT_UNTRUSTED)},
      {"path of 259 characters: built, not there", L"C:\\" + std::wstring(246, L'e'), false,
       AsHResult(VELRESULT_NOTFOUND)},
      {"no library in the folder", PwdInstall::Get().EmptyFolder(), false, AsHResult(VELRESULT_NOTFOUND)},
      {"the provider's file name", PwdInstall::Get().Folder(), true, AsHResult(VELRESULT_NOTFOUND)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxTestSetPathMacro(L"INSTALLDIR", c.folder.c_str());
    // Cleared for each row, so that the count checked at the end of the loop belongs to this
    // creation only.
    ostra::test::ClearRuntimeOverflows();
    HRESULT hr = c.otherName ? CreatePwdObject(OtherName(), GetQxLibInstance(), password.Out())
                             : CreatePwdObject(CPwdFileNameProvider(), GetQxLibInstance(), password.Out());
    EXPECT_EQ(hr, c.expected);
    EXPECT_FALSE(password);
    EXPECT_EQ(ostra::test::RuntimeOverflowCount(), 0u) << "the length is checked before anything is copied";
  }
}

TEST_F(Validation, UnprotectedActionGoesAheadWithoutAPrompt) {
  controls().setActionProtected(&kFirewallOff, TRUE);
  controls().setPromptAnswer(CVPWD_PROMPT_PASS);
  USER_VALIDATION_STATE state = FreshState();
  EXPECT_FALSE(IsProtectedAction(&state, kOpenHistory));
  EXPECT_TRUE(IsProtectedAction(&state, kFirewallOff));
  // Each IsProtectedAction call asks the library once, and the queries are kept in call order, so
  // entry 0 is the kOpenHistory question. The ASSERT stops the test before an entry is read that
  // may not exist.
  ASSERT_EQ(controls().queryCount(), 2u);
  _VELGUID asked = {};
  controls().queryGet(0, &asked);
  EXPECT_TRUE(IsSameVelGuid(asked, kOpenHistory));

  // The call succeeds while validated stays 0xFFFFFFFF, so a caller has to go by the return value:
  // the field records a passed prompt, not permission.
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, kOpenHistory));
  EXPECT_EQ(controls().promptCount(), 0u);
  EXPECT_EQ(state.validated, 0xFFFFFFFFu) << "nothing validated";
}

TEST_F(Validation, ProtectedActionIsDecidedByThePrompt) {
  controls().setActionProtected(&kFirewallOff, TRUE);
  struct Case {
    uint32_t answer;
    bool allowed;
  };
  const Case cases[] = {{CVPWD_PROMPT_PASS, true},
                        {CVPWD_PROMPT_FAIL, false},
                        {CVPWD_PROMPT_CANCEL, false},
                        {CVPWD_PROMPT_CANNOT_SHOW, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The reset comes first because it empties the prompt list, which must hold exactly one entry
    // per row. Protection and answer are set again after it.
    controls().reset();
    controls().setActionProtected(&kFirewallOff, TRUE);
    controls().setPromptAnswer(c.answer);
    USER_VALIDATION_STATE state = FreshState();
    EXPECT_EQ(ValidateUserForAction(&state, nullptr, kFirewallOff), c.allowed);
    // A refusal leaves the field as it was instead of writing 0, so anything other than 1 has to
    // be read as not validated.
    EXPECT_EQ(state.validated, c.allowed ? 1u : 0xFFFFFFFFu);
    EXPECT_EQ(state.reserved, 0xFFFFFFFFu);
    auto prompts = controls().Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].caller, GetModuleHandleW(nullptr)) << "the module's own instance";
    EXPECT_EQ(prompts[0].flags, 1u);
  }
}

TEST_F(Validation, AllZeroActionCountsAsProtectedWithoutAskingTheLibrary) {
  // Once cleared, the last validated action reads back as VELGUID_NULL, the same value that is
  // passed as the action in the rest of this test.
  ClearLastValidatedAction();
  EXPECT_TRUE(IsSameVelGuid(GetLastValidatedAction(), VELGUID_NULL));
  USER_VALIDATION_STATE state = FreshState();
  EXPECT_TRUE(IsProtectedAction(&state, VELGUID_NULL));
  EXPECT_EQ(controls().queryCount(), 0u);

  controls().setPromptAnswer(CVPWD_PROMPT_CANCEL);
  EXPECT_FALSE(ValidateUserForAction(&state, nullptr, VELGUID_NULL));
  controls().setPromptAnswer(CVPWD_PROMPT_PASS);
  // The state that was just refused is used again and passes, so a cancelled prompt does not spoil
  // it for a later try. The two calls differ only in the prompt's answer.
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, VELGUID_NULL));
  EXPECT_EQ(controls().promptCount(), 2u);
  EXPECT_EQ(controls().queryCount(), 0u);
}

// A failure of the library never lets a protected action through unchecked: the password is asked for when the
// prompt can be shown, and the action is refused when it cannot.
TEST_F(Validation, LibraryFailureCountsAsProtected) {
  struct Case {
    const char* name;
    void (*arrange)();
    // False where the library itself cannot be loaded, because the prompt comes from that same
    // library. True where only the protection check fails and the password object can still be
    // created.
    bool promptAvailable;
  };
  // The "path too long" row gives a folder of 3 + 250 = 253 characters. With the backslash and the
  // nine of the file name that makes 263, more than the 260 available.
  const Case cases[] = {
      {"library missing", [] { qxTestSetPathMacro(L"INSTALLDIR", PwdInstall::Get().EmptyFolder().c_str()); }, false},
      {"library untrusted",
       [] { qxVrTrstTestSetPathVerdict(PwdInstall::Get().Library().c_str(), QX_TRUST_VERDICT_UNTRUSTED); }, false},
      {"path too long", [] { qxTestSetPathMacro(L"INSTALLDIR", (L"C:\\" + std::wstring(250, L'p')).c_str()); }, false},
      {"protected-action object not created",
       [] { controls().failCreation(&CLSID_cvProtectedActions, VELRESULT_NOINTERFACE); }, true},
      {"IsActionProtected failing", [] { controls().failActionCheck(E_UNEXPECTED); }, true},
  };
  for (const Case& c : cases) {
    for (uint32_t answer : {CVPWD_PROMPT_PASS, CVPWD_PROMPT_CANNOT_SHOW}) {
      SCOPED_TRACE(std::string(c.name) + (answer == CVPWD_PROMPT_PASS ? ", prompt passes" : ", prompt not shown"));
      // Everything is put back to its working state before c.arrange() runs. The arrangement has
      // to come after these lines, or they would undo the failure it sets up.
      controls().reset();
      qxVrTrstTestReset();
      qxTestSetPathMacro(L"INSTALLDIR", PwdInstall::Get().Folder().c_str());
      c.arrange();
      controls().setPromptAnswer(answer);
      USER_VALIDATION_STATE state = FreshState();
      // Nothing in this test marks kOpenHistory as protected, so the true answer can only come
      // from the failure.
      EXPECT_TRUE(IsProtectedAction(&state, kOpenHistory));
      const bool allowed = c.promptAvailable && answer == CVPWD_PROMPT_PASS;
      EXPECT_EQ(ValidateUserForAction(&state, nullptr, kOpenHistory), allowed);
      EXPECT_EQ(state.validated, allowed ? 1u : 0xFFFFFFFFu);
      // A prompt that answers CVPWD_PROMPT_CANNOT_SHOW is counted as well, so the count depends on
      // whether the library could be reached and not on the answer.
      EXPECT_EQ(controls().promptCount(), c.promptAvailable ? 1u : 0u);
    }
  }
}

TEST_F(Validation, NoPasswordObjectRefusesAProtectedAction) {
  controls().setActionProtected(&kFirewallOff, TRUE);
  controls().setPromptAnswer(CVPWD_PROMPT_PASS);
  controls().failCreation(&CLSID_cvPassword, VELRESULT_FAIL);
  // The failed creation comes back as E_FAIL before the prompt is reached. The waiting
  // CVPWD_PROMPT_PASS is therefore never used, which the prompt count of 0 confirms.
  EXPECT_EQ(PromptForPassword(GetModuleHandleW(nullptr), nullptr), E_FAIL);
  USER_VALIDATION_STATE state = FreshState();
  EXPECT_FALSE(ValidateUserForAction(&state, nullptr, kFirewallOff));
  EXPECT_EQ(controls().promptCount(), 0u);
  // Only the creation of CLSID_cvPassword fails. The object that answers for protected actions
  // still works, so this action is known to be unprotected and needs no prompt.
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, kOpenHistory)) << "unprotected actions still go ahead";
}

TEST_F(Validation, PromptOwnerIsAVisibleWindowOrElseTheForegroundWindow) {
  controls().setActionProtected(&kFirewallOff, TRUE);
  controls().setPromptAnswer(CVPWD_PROMPT_PASS);
  TestWindow foreground = OwnerWindow(true);
  TestWindow hidden = OwnerWindow(false);
  TestWindow shown = OwnerWindow(true);
  TestWindow gone = OwnerWindow(true);
  ASSERT_TRUE(foreground && hidden && shown && gone);
  // Copied before Destroy, so that the table has a handle that once named a real window and no
  // longer does.
  HWND vanished = gone.Get();
  gone.Destroy();

  struct Case {
    const char* name;
    HWND given;
    bool usedAsIs;
  };
  const Case cases[] = {
      {"visible window", shown.Get(), true},
      {"hidden window", hidden.Get(), false},
      {"destroyed window", vanished, false},
      {"no window", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controls().reset();
    controls().setActionProtected(&kFirewallOff, TRUE);
    controls().setPromptAnswer(CVPWD_PROMPT_PASS);
    SetForegroundWindow(foreground.Get());
    HWND expected = c.usedAsIs ? c.given : GetForegroundWindow();
    if (!c.usedAsIs) {
      // Windows may refuse SetForegroundWindow. Without this check the row would compare the owner
      // with whatever window happens to be in front, or with null.
      ASSERT_EQ(expected, foreground.Get());
    }
    USER_VALIDATION_STATE state = FreshState();
    EXPECT_TRUE(ValidateUserForAction(&state, c.given, kFirewallOff));
    auto prompts = controls().Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].owner, expected);
  }
}

TEST_F(Validation, ReusedStateKeepsAnEarlierSuccess) {
  controls().setActionProtected(&kFirewallOff, TRUE);
  controls().setPromptAnswer(CVPWD_PROMPT_PASS);
  USER_VALIDATION_STATE state = FreshState();
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, kFirewallOff));

  controls().setPromptAnswer(CVPWD_PROMPT_CANCEL);
  // The decision is read from the state, where validated is still 1 from the first call, and not
  // from this prompt's answer. One state therefore carries a success over to later calls.
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, kFirewallOff)) << "the earlier success stands";
  EXPECT_EQ(controls().promptCount(), 2u) << "the prompt is still shown";
  EXPECT_EQ(state.validated, 1u);

  // The same cancelled answer with an unused state is refused, which shows that the success above
  // came from the reused state.
  USER_VALIDATION_STATE fresh = FreshState();
  EXPECT_FALSE(ValidateUserForAction(&fresh, nullptr, kFirewallOff));
}

TEST_F(Validation, LibraryStateSeededFromItsIniFile) {
  std::wstring ini = PwdInstall::Get().Folder() + L"\\cvPwd.ini";
  // The file is written before reset(), since the reset is what makes the library take its values.
  // The braced text is kFirewallOff; kOpenHistory is not listed and so stays unprotected.
  ostra::test::WriteText(ini,
                         "[settings]\r\npasswordSet=1\r\nprompt=pass\r\n"
                         "[protected]\r\n{6C3F0A51-2B7E-4D18-9A64-0E5B7C21D9F3}=1\r\n");
  controls().reset();
  uint32_t value = 0;
  GetUserValidationState(&value);
  EXPECT_EQ(value, USER_VALIDATION_PASSWORD);
  USER_VALIDATION_STATE state = FreshState();
  EXPECT_TRUE(IsProtectedAction(&state, kFirewallOff));
  EXPECT_FALSE(IsProtectedAction(&state, kOpenHistory));
  EXPECT_TRUE(ValidateUserForAction(&state, nullptr, kFirewallOff));
  EXPECT_EQ(controls().promptCount(), 1u);
  // Deleted before the last reset, which would otherwise load the same password and protection
  // again for the tests that follow.
  DeleteFileW(ini.c_str());
  controls().reset();
}

}  // namespace
