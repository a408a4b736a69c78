// Loads OstraTray.dll from laid-out folders in a child process per case and checks which qxLib.dll was mapped
// and what the library was handed.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <RegistryKey.h>
#include <TestFiles.h>
#include <suite/Handle.h>

namespace {

using ostra::test::BinFolder;
using ostra::test::DeleteTree;

// Well-formed 38-character silo id that stands in for {SILO}. It also names the registry key Run
// creates, so a case whose ini holds it can find its root folder.
constexpr wchar_t kSilo[] = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// Goes into the farther isolate.ini of BesideAndUp and gets no registry key. Picking up that file
// instead of the near one would change both the silo handed over and the folder loaded from.
constexpr wchar_t kOtherSilo[] = L"{11111111-2222-3333-4444-555555555555}";
constexpr wchar_t kDefaultHive[] = L"Software\\Veltorin\\Isolation";

// Keeps the low byte of each wide character, which is exact for ASCII text. Expected values pass
// through here too, so they compare with the probe's narrow output.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c);
  return s;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would not end.
std::wstring Replace(std::wstring s, const std::wstring& from, const std::wstring& to) {
  for (size_t p = s.find(from); p != std::wstring::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Runs the probe from the given folder on the module beside it and returns its output, stdout and
// stderr together, as key=value pairs. A failed start is reported as "spawn" with the error code,
// and a child that does not exit as "hung".
std::map<std::string, std::string> RunProbe(const std::wstring& folder) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  CreatePipe(&rawRead, &rawWrite, &sa, 0);
  suite::Handle readEnd(rawRead), writeEnd(rawWrite);
  // Both pipe ends were created inheritable. The read end is taken out again so that the child
  // receives just the write end.
  SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd.Get();
  si.hStdError = writeEnd.Get();
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi = {};
  std::wstring cmd = L"\"" + folder + L"\\IsolationProbe.exe\" \"" + folder + L"\\OstraTray.dll\"";
  std::map<std::string, std::string> result;
  // Handle inheritance must be on for the child to use the pipe as its output. CreateProcessW may
  // write into the command line, hence the mutable buffer.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &si, &pi)) {
    result["spawn"] = std::to_string(GetLastError());
    return result;
  }
  suite::Handle process(pi.hProcess), thread(pi.hThread);
  writeEnd.Reset();  // the child's copy is the only writer left, so the reads end with it
  std::string out;
  char buffer[512];
  DWORD n = 0;
  while (ReadFile(readEnd.Get(), buffer, sizeof buffer, &n, nullptr) && n) out.append(buffer, n);
  // The wait comes after the pipe is drained, because a child blocked on a full pipe could not
  // exit. The 20 seconds therefore count from the end of the output.
  if (WaitForSingleObject(process.Get(), 20000) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 1);
    result["hung"] = "1";
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The split is at the first '=', so a value may hold further ones. Lines without '=' are
    // dropped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

// Registry view the root folder is written to; None writes no key at all.
enum class View { None, View32, View64 };
// Places for isolate.ini: Beside is the bin folder with the module, and TwoUp is the case's root,
// since the module sits in root\install\bin.
enum class IniAt { None, Beside, TwoUp, BesideAndUp };
enum class Expect { Silo, Ordinary, NoLoad };

// The tables fill this by position, so the order of the fields is part of their meaning and a new
// field belongs at the end with a default.
struct Case {
  const char* name;
  IniAt at;
  std::wstring ini;  // {SILO} and {HIVE} are replaced
  View view = View::View32;
  DWORD valueType = REG_SZ;
  std::wstring root = L"{SILODIR}";  // QXRootX64
  Expect expect = Expect::Silo;
  std::wstring handedSilo;  // empty: none handed
  // Expects exactly one hive call and one native call when true, and none of either when false.
  bool hiveHanded = false;
  // Compared when a hive is handed: 0 stands for the native view, and KEY_WOW64_32KEY arrives from
  // the probe as "512".
  DWORD handedView = 0;
  bool ordinaryCopy = true;
  bool defaultHive = false;
};

// Folder and hive carry the process id, so test processes running side by side do not share them.
// The cases within one test do share them, which is why Run clears both before it lays out the
// next case.
class IsolationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_root = std::wstring(temp) + L"ostra_iso_" + std::to_wstring(GetCurrentProcessId());
    m_hive = L"Software\\OstraTest\\Iso" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
    DeleteTree(m_root);
    CleanRegistry(m_hive);
  }
  // Clears the key in both registry views, since a case may have written to either. RegDeleteTreeW
  // with no subkey empties the key but leaves it standing, so it is closed and then deleted by
  // name. A key that is not there is skipped.
  static void CleanRegistry(const std::wstring& hive) {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      ostra::test::RegistryKey key;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, hive.c_str(), 0, KEY_ALL_ACCESS | view, key.Out()) == ERROR_SUCCESS) {
        RegDeleteTreeW(key.Get(), nullptr);
        key.Reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, hive.c_str(), view, 0);
      }
    }
  }

  // Lays out folders, ini and registry for one case, runs the probe and compares its report. A
  // failed ASSERT leaves just this function, so the caller's loop goes on with the next case.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    DeleteTree(m_root);
    CleanRegistry(m_hive);
    std::wstring hive = c.defaultHive ? kDefaultHive : m_hive;
    std::wstring install = m_root + L"\\install", bin = install + L"\\bin", siloDir = m_root + L"\\silo";
    for (const auto& d : {m_root, install, bin, siloDir}) CreateDirectoryW(d.c_str(), nullptr);
    std::wstring from = BinFolder();
    ASSERT_TRUE(CopyFileW((from + L"\\OstraTray.dll").c_str(), (bin + L"\\OstraTray.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((from + L"\\IsolationProbe.exe").c_str(), (bin + L"\\IsolationProbe.exe").c_str(), FALSE));
    // The silo and the ordinary copy are the same file, so the mapped path is what tells them
    // apart.
    ASSERT_TRUE(CopyFileW((from + L"\\qxLib.dll").c_str(), (siloDir + L"\\qxLib.dll").c_str(), FALSE));
    if (c.ordinaryCopy) {
      ASSERT_TRUE(CopyFileW((from + L"\\qxLib.dll").c_str(), (bin + L"\\qxLib.dll").c_str(), FALSE));
    }

    std::wstring ini = Replace(Replace(c.ini, L"{SILO}", kSilo), L"{HIVE}", hive);
    switch (c.at) {
      case IniAt::None: break;
      case IniAt::Beside: ostra::test::WriteText(bin + L"\\isolate.ini", Narrow(ini)); break;
      case IniAt::TwoUp: ostra::test::WriteText(m_root + L"\\isolate.ini", Narrow(ini)); break;
      case IniAt::BesideAndUp:
        // Both files name the same hive and differ in the silo alone.
        ostra::test::WriteText(bin + L"\\isolate.ini", Narrow(ini));
        ostra::test::WriteText(m_root + L"\\isolate.ini",
              Narrow(Replace(Replace(c.ini, L"{SILO}", kOtherSilo), L"{HIVE}", hive)));
        break;
    }
    if (c.view != View::None) {
      std::wstring keyPath = hive + L"\\" + kSilo + L"\\Quillon";
      ostra::test::RegistryKey key;
      // The key is created in one view only. Reading the other view then finds nothing, which is
      // how the Native64 cases show which view was used.
      REGSAM access = KEY_ALL_ACCESS | (c.view == View::View32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, access, nullptr, key.Out(), nullptr),
                ERROR_SUCCESS);
      std::wstring root = Replace(c.root, L"{SILODIR}", siloDir);
      if (c.valueType == REG_DWORD) {
        DWORD v = 1;
        RegSetValueExW(key.Get(), L"QXRootX64", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
      } else {
        // The size is in bytes and includes the terminator: a root of 253 characters is stored as
        // 508 bytes.
        RegSetValueExW(key.Get(), L"QXRootX64", 0, c.valueType, reinterpret_cast<const BYTE*>(root.c_str()),
                       static_cast<DWORD>((root.size() + 1) * sizeof(wchar_t)));
      }
    }

    auto r = RunProbe(bin);
    // TearDown cleans the test's own hive only, so the silo key under the default hive goes here,
    // before a failed check can return. The default hive itself stays, as it is not the test's
    // own.
    if (c.defaultHive) CleanRegistry(hive + L"\\" + kSilo);
    EXPECT_EQ(r.count("hung"), 0u);
    if (c.expect == Expect::NoLoad) {
      EXPECT_EQ(r.count("loaded"), 0u);
      // A missing key reads as an empty string, so a probe that did not start fails here instead
      // of passing as a refused load.
      EXPECT_FALSE(r["error"].empty()) << "the host's LoadLibrary answers an error";
      return;
    }
    ASSERT_EQ(r["loaded"], "1") << "error " << r["error"];
    std::string expectedLib = Narrow((c.expect == Expect::Silo ? siloDir : bin) + L"\\qxLib.dll");
    EXPECT_EQ(_stricmp(r["library"].c_str(), expectedLib.c_str()), 0) << r["library"];
    // The silo is handed over even where the ordinary library is expected: with a valid id but no
    // registry key, the call count is still 1.
    EXPECT_EQ(r["siloCalls"], c.handedSilo.empty() ? "0" : "1");
    if (!c.handedSilo.empty()) {
      EXPECT_EQ(r["silo"], Narrow(c.handedSilo));
    }
    EXPECT_EQ(r["hiveCalls"], c.hiveHanded ? "1" : "0");
    EXPECT_EQ(r["nativeCalls"], c.hiveHanded ? "1" : "0");
    if (c.hiveHanded) {
      EXPECT_EQ(r["hive"], Narrow(hive));
      EXPECT_EQ(r["view"], std::to_string(c.handedView));
    }
  }

  std::wstring m_root, m_hive;
};

const std::wstring kValid = L"[isolation]\r\nsilo={SILO}\r\nreghive={HIVE}\r\n";

TEST_F(IsolationLoad, SiloFolderOrOrdinaryLoad) {
  // The malformed ids each break one rule: a hyphen at index 8 with the length still 38, a G as
  // last digit, and 39 characters. The long root has 253 characters, and "\\qxLib.dll" adds 10,
  // giving 263, past MAX_PATH (260). An over-long reghive loses the hive, yet the silo is still
  // handed over.
  const Case cases[] = {
      {"no isolate.ini up to the root", IniAt::None, L"", View::None, REG_SZ, L"", Expect::Ordinary, L""},
      {"beside the module", IniAt::Beside, kValid, View::View32, REG_SZ, L"{SILODIR}", Expect::Silo, kSilo, true,
       KEY_WOW64_32KEY},
      {"two folders above the module", IniAt::TwoUp, kValid, View::View32, REG_SZ, L"{SILODIR}", Expect::Silo, kSilo,
       true, KEY_WOW64_32KEY},
      {"the one beside wins over one further up", IniAt::BesideAndUp, kValid, View::View32, REG_SZ, L"{SILODIR}",
       Expect::Silo, kSilo, true, KEY_WOW64_32KEY},
      {"hyphen moved to position 8", IniAt::Beside,
       L"[isolation]\r\nsilo={0F1E2D3-C4B5A-6978-8796-A5B4C3D2E1F0}\r\nreghive={HIVE}\r\n", View::View32, REG_SZ,
       L"{SILODIR}", Expect::Ordinary, L""},
      {"last digit not hexadecimal", IniAt::Beside,
       L"[isolation]\r\nsilo={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG}\r\nreghive={HIVE}\r\n", View::View32, REG_SZ,
       L"{SILODIR}", Expect::Ordinary, L""},
      {"silo of 39 characters", IniAt::Beside,
       L"[isolation]\r\nsilo={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}0\r\nreghive={HIVE}\r\n", View::View32, REG_SZ,
       L"{SILODIR}", Expect::Ordinary, L""},
      {"Native64=1 reads the native view", IniAt::Beside, kValid + L"Native64=1\r\n", View::View64, REG_SZ,
       L"{SILODIR}", Expect::Silo, kSilo, true, 0},
      {"Native64=10 is read by its first character", IniAt::Beside, kValid + L"Native64=10\r\n", View::View64, REG_SZ,
       L"{SILODIR}", Expect::Silo, kSilo, true, 0},
      {"Native64=yes uses the 32-bit view", IniAt::Beside, kValid + L"Native64=yes\r\n", View::View64, REG_SZ,
       L"{SILODIR}", Expect::Ordinary, kSilo, true, KEY_WOW64_32KEY},
      {"Native64=0 uses the 32-bit view", IniAt::Beside, kValid + L"Native64=0\r\n", View::View32, REG_SZ,
       L"{SILODIR}", Expect::Silo, kSilo, true, KEY_WOW64_32KEY},
      {"hive missing from the registry", IniAt::Beside, kValid, View::None, REG_SZ, L"", Expect::Ordinary, kSilo,
       true, KEY_WOW64_32KEY},
      {"QXRootX64 not REG_SZ", IniAt::Beside, kValid, View::View32, REG_EXPAND_SZ, L"{SILODIR}", Expect::Ordinary,
       kSilo, true, KEY_WOW64_32KEY},
      {"QXRootX64 a number", IniAt::Beside, kValid, View::View32, REG_DWORD, L"", Expect::Ordinary, kSilo, true,
       KEY_WOW64_32KEY},
      {"root folder too long for the library's path", IniAt::Beside, kValid, View::View32, REG_SZ,
       L"C:\\" + std::wstring(250, L'r'), Expect::Ordinary, kSilo, true, KEY_WOW64_32KEY},
      {"root folder without the library", IniAt::Beside, kValid, View::View32, REG_SZ, L"C:\\no\\such\\folder",
       Expect::Ordinary, kSilo, true, KEY_WOW64_32KEY},
      {"over-long reghive", IniAt::Beside, L"[isolation]\r\nsilo={SILO}\r\nreghive=" + std::wstring(120, L'h') + L"\r\n",
       View::None, REG_SZ, L"", Expect::Ordinary, kSilo, false},
      {"malformed isolate.ini", IniAt::Beside, L"\x01\x02garbage[[[\r\n=\r\n[isolation\r\nsilo\r\n", View::View32,
       REG_SZ, L"{SILODIR}", Expect::Ordinary, L""},
      {"no library to be found at all", IniAt::None, L"", View::None, REG_SZ, L"", Expect::NoLoad, L"", false, 0,
       false},
  };
  for (const auto& c : cases) Run(c);
}

TEST_F(IsolationLoad, WithoutReghiveTheDefaultHiveIsUsed) {
  Case c{"no reghive key", IniAt::Beside, L"[isolation]\r\nsilo={SILO}\r\n", View::View32, REG_SZ, L"{SILODIR}",
         Expect::Silo, kSilo, true, KEY_WOW64_32KEY};
  // Makes Run write the key under the default hive and expect that path from the probe, although
  // the ini names none.
  c.defaultHive = true;
  Run(c);
}

}  // namespace
