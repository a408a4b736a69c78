// The operating-system version tests and the command-line arguments of the common-client library.
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The forced version is shared by the whole process, so it would reach later tests if a test left
// it set. Undoing it in the fixture covers a test that ends early too, because TearDown still runs
// after a failed assertion.
class OsVersion : public ::testing::Test {
 protected:
  void TearDown() override { qxTestSetOsVersion(0, 0); }
};

// What the system itself reports, asked the way no manifest can change.
OSVERSIONINFOW ReportedVersion() {
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll.dll is loaded in every Windows process, so asking for its module handle is enough and
  // there is nothing to free. The step through void* lets the generic procedure pointer become one
  // with this signature without a warning about mismatched function types.
  auto get = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info = {};
  // The size must be filled in before the call, because it tells the system which form of the
  // structure it was given.
  info.dwOSVersionInfoSize = sizeof info;
  // A missing export fails the expectation without being called, since && stops at the null
  // pointer. The version then stays 0.0.
  EXPECT_TRUE(get && get(&info) == 0);
  return info;
}

TEST_F(OsVersion, EachTestComparesTheRunningVersionWithItsOwn) {
  struct Case {
    DWORD major, minor;
    bool a, b, c;  // "this version or later" of each test
  } cases[] = {
      {6, 0, false, false, false},  // Vista
      {6, 1, true, false, false},   // 7
      {6, 2, true, false, false},   // 8
      {6, 3, true, true, false},    // 8.1
      {10, 0, true, true, true},    // 10 and 11
      {11, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_wstring(c.major) + L"." + std::to_wstring(c.minor));
    qxTestSetOsVersion(c.major, c.minor);
    EXPECT_EQ(qx::IsOsVersionA(qx::kOsVersionOrLater), c.a);
    EXPECT_EQ(qx::IsOsVersionB(qx::kOsVersionOrLater), c.b);
    EXPECT_EQ(qx::IsOsVersionC(qx::kOsVersionOrLater), c.c);
    // Earlier must be the exact opposite of "or later" in every row. For 6.2, the first test says
    // yes to "or later" and no to both earlier and exactly.
    EXPECT_EQ(qx::IsOsVersionA(qx::kOsVersionEarlier), !c.a);
    EXPECT_EQ(qx::IsOsVersionB(qx::kOsVersionEarlier), !c.b);
    EXPECT_EQ(qx::IsOsVersionC(qx::kOsVersionEarlier), !c.c);
    // Exactly compares both numbers. The 11.0 row shows the difference for the last test: it is
    // "10.0 or later" but not exactly 10.0.
    EXPECT_EQ(qx::IsOsVersionA(qx::kOsVersionExactly), c.major == 6 && c.minor == 1);
    EXPECT_EQ(qx::IsOsVersionB(qx::kOsVersionExactly), c.major == 6 && c.minor == 3);
    EXPECT_EQ(qx::IsOsVersionC(qx::kOsVersionExactly), c.major == 10 && c.minor == 0);
  }
}

TEST_F(OsVersion, AnswersForTheVersionTheSystemReports) {
  OSVERSIONINFOW reported = ReportedVersion();
  // The minor number counts only when the major numbers are equal. 10.0 is at least 6.3 although 0
  // is less than 3, because 10 > 6 has already decided it.
  auto atLeast = [&](DWORD major, DWORD minor) {
    return reported.dwMajorVersion > major || (reported.dwMajorVersion == major && reported.dwMinorVersion >= minor);
  };
  EXPECT_EQ(qx::IsOsVersionA(qx::kOsVersionOrLater), atLeast(6, 1));
  EXPECT_EQ(qx::IsOsVersionB(qx::kOsVersionOrLater), atLeast(6, 3));
  EXPECT_EQ(qx::IsOsVersionC(qx::kOsVersionOrLater), atLeast(10, 0));
  // A forced version holds only until the control gives the real one back.
  qxTestSetOsVersion(6, 0);
  EXPECT_FALSE(qx::IsOsVersionA(qx::kOsVersionOrLater));
  qxTestSetOsVersion(0, 0);
  EXPECT_EQ(qx::IsOsVersionA(qx::kOsVersionOrLater), atLeast(6, 1));
}

TEST_F(OsVersion, AnUnknownComparisonIsRefused) {
  // Clearing the last error first proves that the code read below was set by the refused call and
  // is not left over from earlier.
  SetLastError(0);
  EXPECT_FALSE(qx::IsOsVersionA(3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(qx::IsOsVersionC(0xFFFFFFFF));
}

std::vector<std::wstring> Arguments(const qx::CCommandLineArgs& args) {
  std::vector<std::wstring> all;
  // The index stays below the count because GetArgument answers null at the count itself, and a
  // string cannot be built from null.
  for (DWORD i = 0; i < args.GetCount(); ++i) all.push_back(args.GetArgument(i));
  return all;
}

TEST(CommandLineArgs, SplitsAsTheCRuntimeDoes) {
  // The literals carry C++ escapes on top of the command-line ones. The row with a\\\\\"b c\" is
  // really a\\"b c": the two backslashes give one, and the quote then opens a group that keeps the
  // space, so the argument is a\b c.
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> arguments;
  } cases[] = {
      {L"host.exe", {L"host.exe"}},
      {L"host.exe  a\tb  ", {L"host.exe", L"a", L"b"}},
      {L"\"C:\\Program Files\\Ostra\\host.exe\" /install", {L"C:\\Program Files\\Ostra\\host.exe", L"/install"}},
      {L"C:\\dir\\\"quoted\" x", {L"C:\\dir\\quoted", L"x"}},  // the program keeps its backslashes
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\"b c\"d", {L"p", L"ab cd"}},
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p a\\\\b", {L"p", L"a\\\\b"}},            // backslashes not before a quote stay
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},      // 2n backslashes and a quote: n, and the quote groups
      {L"p a\\\"b", {L"p", L"a\"b"}},              // 2n+1: n and a literal quote
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},          // "" inside quotes
      {L"p \"unclosed arg", {L"p", L"unclosed arg"}},
      {L"p /path:\"C:\\Program Files\\x\"", {L"p", L"/path:C:\\Program Files\\x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qx::CCommandLineArgs args;
    ASSERT_TRUE(args.Parse(c.line));
    EXPECT_EQ(Arguments(args), c.arguments);
    EXPECT_EQ(args.GetArgument(args.GetCount()), nullptr);
  }
}

TEST(CommandLineArgs, FindsSwitchesByWholeNameWithOrWithoutValue) {
  qx::CCommandLineArgs args;
  // The line mixes the three switch signs, both value separators, a switch with an empty value and
  // a plain word. "instal" is a beginning of both "-Install" and "/installer", so a prefix match
  // would wrongly find it.
  ASSERT_TRUE(args.Parse(L"/install.exe -Install --mode=fast /level:3 /empty: plain /installer"));
  // Null and empty text differ here: empty means the switch is present without a value.
  struct Case {
    const wchar_t* name;
    const wchar_t* value;  // null: no such switch
  } cases[] = {
      {L"install", L""},     // "-Install": the program "/install.exe" is never a switch
      {L"INSTALL", L""},
      {L"mode", L"fast"},
      {L"level", L"3"},
      {L"empty", L""},
      {L"plain", nullptr},   // no switch sign
      {L"instal", nullptr},  // names match whole
      {L"install.exe", nullptr},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wchar_t* value = args.GetSwitchValue(c.name);
    if (!c.value) {
      EXPECT_EQ(value, nullptr);
      EXPECT_FALSE(args.HasSwitch(c.name));
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
      EXPECT_TRUE(args.HasSwitch(c.name));
    }
  }
  EXPECT_FALSE(args.HasSwitch(nullptr));
}

TEST(CommandLineArgs, ParsesTheProcessCommandLineByDefault) {
  qx::CCommandLineArgs args;
  ASSERT_TRUE(args.Parse());
  int count = 0;
  // The system's own splitter serves as an independent reference for the same command line.
  wchar_t** expected = CommandLineToArgvW(GetCommandLineW(), &count);
  ASSERT_NE(expected, nullptr);
  ASSERT_EQ(args.GetCount(), static_cast<DWORD>(count));
  for (int i = 0; i < count; ++i) EXPECT_STREQ(args.GetArgument(i), expected[i]) << i;
  // One call frees the array and its strings, since they share a single block.
  LocalFree(expected);
  EXPECT_FALSE(args.HasSwitch(L"install")) << "the test runs without it";
}

TEST(CommandLineArgs, ALineLongerThanAProcessCanBeGivenIsRefused) {
  qx::CCommandLineArgs args;
  ASSERT_TRUE(args.Parse(L"host.exe /install"));
  // The prefix has 18 characters, so this line has 32785, well above the longest accepted length
  // of 32767.
  std::wstring line = L"host.exe /install " + std::wstring(32767, L'x');
  SetLastError(0);
  EXPECT_FALSE(args.Parse(line.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(args.GetCount(), 0u) << "the earlier arguments are gone";
  EXPECT_FALSE(args.HasSwitch(L"install")) << "an unparsed line has no switches";
  // Cutting the line to 32767 removes only x characters from its end. The program, the switch and
  // one long argument remain, hence the count of 3 below.
  line.resize(32767);
  EXPECT_TRUE(args.Parse(line.c_str())) << "the longest line a process can be given";
  EXPECT_EQ(args.GetCount(), 3u);
}

}  // namespace
