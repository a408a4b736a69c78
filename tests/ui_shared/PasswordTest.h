// An install folder with its own copy of the password library, that copy's control surface, and token groups a
// test chooses for the guest check.
#pragma once
#include <TestFiles.h>
#include <cvPwd/cvPwd.h>
#include <cvUserValidation.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ostra::test {

// The control exports of the copy the module loads: a copy is a module of its own, with its own state.
struct PwdControls {
  decltype(&cvPwdTestSetPasswordSet) setPasswordSet = nullptr;
  decltype(&cvPwdTestSetActionProtected) setActionProtected = nullptr;
  decltype(&cvPwdTestSetPromptAnswer) setPromptAnswer = nullptr;
  decltype(&cvPwdTestFailCreation) failCreation = nullptr;
  decltype(&cvPwdTestFailActionCheck) failActionCheck = nullptr;
  decltype(&cvPwdTestPromptCount) promptCount = nullptr;
  decltype(&cvPwdTestPromptGet) promptGet = nullptr;
  decltype(&cvPwdTestActionQueryCount) queryCount = nullptr;
  decltype(&cvPwdTestActionQueryGet) queryGet = nullptr;
  decltype(&cvPwdTestReset) reset = nullptr;
  VelGetObjectCountFn objectCount = nullptr;

  bool Bind(HMODULE module) {
    return BindOne(module, "cvPwdTestSetPasswordSet", setPasswordSet) &&
           BindOne(module, "cvPwdTestSetActionProtected", setActionProtected) &&
           BindOne(module, "cvPwdTestSetPromptAnswer", setPromptAnswer) &&
           BindOne(module, "cvPwdTestFailCreation", failCreation) &&
           BindOne(module, "cvPwdTestFailActionCheck", failActionCheck) &&
           BindOne(module, "cvPwdTestPromptCount", promptCount) && BindOne(module, "cvPwdTestPromptGet", promptGet) &&
           BindOne(module, "cvPwdTestActionQueryCount", queryCount) &&
           BindOne(module, "cvPwdTestActionQueryGet", queryGet) && BindOne(module, "cvPwdTestReset", reset) &&
           BindOne(module, "GetObjectCount", objectCount);
  }
  std::vector<cvPwdPromptRecord> Prompts() const {
    std::vector<cvPwdPromptRecord> records(promptCount());
    for (DWORD i = 0; i < records.size(); ++i) promptGet(i, &records[i]);
    return records;
  }

 private:
  template <class Fn>
  static bool BindOne(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
  }
};

// Laid out once per process: the broker's library instance keeps the copy loaded until the process ends, and the
// copy's reset control gives each test a fresh state.
class PwdInstall {
 public:
  static PwdInstall& Get() {
    static PwdInstall install;
    return install;
  }
  const std::wstring& Folder() const { return m_folder; }
  const std::wstring& EmptyFolder() const { return m_empty; }
  std::wstring Library() const { return m_folder + L"\\cvPwd.dll"; }
  PwdControls& Controls() { return m_controls; }
  bool Ready() const { return m_ready; }

 private:
  PwdInstall() : m_tree((SweepEarlierRuns(), L"pwd")) {
    m_folder = m_tree.Make(L"install");
    m_empty = m_tree.Make(L"empty");
    m_ready = CopyFileW((BinFolder() + L"\\cvPwd.dll").c_str(), Library().c_str(), FALSE) &&
              m_controls.Bind(LoadLibraryW(Library().c_str()));
  }

  // A run's copy is still loaded when its folder is removed at exit, so each run removes what earlier ones left.
  static void SweepEarlierRuns() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((std::wstring(temp) + L"ostra_pwd_*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) DeleteTree(std::wstring(temp) + fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }

  TempTree m_tree;
  std::wstring m_folder;
  std::wstring m_empty;
  PwdControls m_controls;
  bool m_ready = false;
};

// The groups a substituted token reader answers with, and how its two calls behave.
struct FakeToken {
  enum class Mode { Groups, SizeQuerySucceeds, SizeQueryDenied, ReadFails };
  static Mode& CurrentMode() {
    static Mode mode = Mode::Groups;
    return mode;
  }
  static std::vector<std::pair<std::wstring, DWORD>>& Groups() {
    static std::vector<std::pair<std::wstring, DWORD>> groups;
    return groups;
  }
  static void Use(std::vector<std::pair<std::wstring, DWORD>> groups, Mode mode = Mode::Groups) {
    Groups() = std::move(groups);
    CurrentMode() = mode;
    SetTokenInformationReader(&Read);
  }

  // TOKEN_GROUPS laid out as GetTokenInformation lays it out: the array, then the SIDs it points at.
  static BOOL WINAPI Read(HANDLE, TOKEN_INFORMATION_CLASS type, void* buffer, DWORD size, DWORD* needed) {
    if (type != TokenGroups) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    switch (CurrentMode()) {
      case Mode::SizeQuerySucceeds:
        *needed = 0;
        return TRUE;
      case Mode::SizeQueryDenied:
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      case Mode::ReadFails:
        if (buffer) {
          SetLastError(ERROR_BAD_LENGTH);
          return FALSE;
        }
        break;
      case Mode::Groups:
        break;
    }
    std::vector<PSID> sids;
    DWORD sidBytes = 0;
    for (const auto& [text, attributes] : Groups()) {
      PSID sid = nullptr;
      ConvertStringSidToSidW(text.c_str(), &sid);
      sids.push_back(sid);
      sidBytes += GetLengthSid(sid);
    }
    const DWORD header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * (sids.empty() ? 1 : sids.size());
    const DWORD total = header + sidBytes;
    *needed = total;
    BOOL answer = FALSE;
    if (!buffer || size < total) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {
      auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
      groups->GroupCount = static_cast<DWORD>(sids.size());
      BYTE* next = static_cast<BYTE*>(buffer) + header;
      for (size_t i = 0; i < sids.size(); ++i) {
        DWORD length = GetLengthSid(sids[i]);
        CopySid(length, next, sids[i]);
        groups->Groups[i].Sid = next;
        groups->Groups[i].Attributes = Groups()[i].second;
        next += length;
      }
      answer = TRUE;
    }
    for (PSID sid : sids) LocalFree(sid);
    return answer;
  }
};

constexpr wchar_t kGuestsSid[] = L"S-1-5-32-546";
constexpr wchar_t kUsersSid[] = L"S-1-5-32-545";
constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// Every test starts with the copy's fresh state, the install folder pointing at it and the real token reader.
class PwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PwdInstall::Get().Ready());
    controls().reset();
    qxVrTrstTestReset();
    qxTestSetPathMacro(L"INSTALLDIR", PwdInstall::Get().Folder().c_str());
    SetTokenInformationReader(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(controls().objectCount(), 0u) << "every object of the library is released";
    SetTokenInformationReader(nullptr);
    qxTestSetPathMacro(L"INSTALLDIR", nullptr);
    qxVrTrstTestReset();
  }
  static PwdControls& controls() { return PwdInstall::Get().Controls(); }
};

}  // namespace ostra::test
