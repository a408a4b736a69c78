/*
 * Checks how paths and texts are built, measured and resolved, and how modules are loaded. Folder
 * tokens get their values either from overrides that last for one test or from an ini file beside
 * a second copy of the library. The buffer calls share a pattern: too small a buffer fails and
 * answers the size needed, terminator included, which the caller can use for a second call.
 * GetRuntimeFolder counts in bytes, the macro and copy calls in characters.
 */
#include <TestFiles.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <shlwapi.h>

#include <fstream>
#include <string>

namespace {

// GetTempPathW ends its result with a backslash, so none is added. A folder that already exists is
// simply used again.
std::wstring TempFolder(const wchar_t* name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring dir = std::wstring(base) + L"ostra_qx_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// Binary mode keeps line ends as given, and the stream closes on return, so the content is on disk
// before the library looks for it.
void WriteFile8(const std::wstring& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary);
  out << text;
}

// Sets a token for the length of a scope; passing null in the destructor drops the override. Only
// the pointer is kept, so the token text must outlive the object, as a literal does.
struct MacroOverride {
  MacroOverride(const wchar_t* token, const wchar_t* value) : token(token) { qxTestSetPathMacro(token, value); }
  ~MacroOverride() { qxTestSetPathMacro(token, nullptr); }
  const wchar_t* token;
};

TEST(PathMacros, EveryFolderTokenExpandsAndOthersStay) {
  // A token may be named with or without its percent signs; both forms set the same one.
  MacroOverride a(L"%INSTALLDIR%", L"C:\\Suite");
  MacroOverride b(L"INSTALLDIR64", L"C:\\Suite64");
  MacroOverride c(L"MUIDIR", L"C:\\Suite\\MUI");
  MacroOverride d(L"BRANDINGDIR", L"C:\\Suite\\Brand");
  MacroOverride e(L"APPDATA", L"C:\\ProgramData\\Veltorin");
  MacroOverride f(L"APPID", L"Veltorin.Ostra");
  // Besides plain expansion, the rows fix that case is ignored, that an unknown token stays as
  // written while a later one still expands, and that a lone percent sign is ordinary text.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%INSTALLDIR%\\OstraTray.dll", L"C:\\Suite\\OstraTray.dll"},
      {L"%INSTALLDIR64%\\x", L"C:\\Suite64\\x"},
      {L"%installdir%", L"C:\\Suite"},
      {L"%MUIDIR%\\cssbase.loc", L"C:\\Suite\\MUI\\cssbase.loc"},
      {L"%BRANDINGDIR%\\Help.pdf", L"C:\\Suite\\Brand\\Help.pdf"},
      {L"%APPDATA%\\Product\\ProdType.dat", L"C:\\ProgramData\\Veltorin\\Product\\ProdType.dat"},
      {L"%APPID%", L"Veltorin.Ostra"},
      {L"%UNKNOWN%\\%INSTALLDIR%", L"%UNKNOWN%\\C:\\Suite"},
      {L"100%", L"100%"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    std::wstring out;
    ASSERT_TRUE(qx::ExpandPathMacros(c.in, out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(PathMacros, ExpansionTooLongForTheBufferAnswersTheSizeNeeded) {
  MacroOverride a(L"INSTALLDIR", L"C:\\Suite");
  wchar_t small[4];
  DWORD chars = 4;
  EXPECT_FALSE(qxExpandPathMacros(L"%INSTALLDIR%", small, &chars));
  // C:\Suite has 8 characters, 9 with the terminator. The answered value then serves as the
  // capacity of the exact buffer.
  EXPECT_EQ(chars, 9u);
  wchar_t exact[9];
  EXPECT_TRUE(qxExpandPathMacros(L"%INSTALLDIR%", exact, &chars));
  EXPECT_STREQ(exact, L"C:\\Suite");
}

TEST(Paths, BufferHelpersReportSizes) {
  wchar_t buffer[8];
  DWORD chars = 8;
  // Seven characters and the terminator just fill the 8; one more needs 9. The size is answered on
  // success too.
  EXPECT_TRUE(qx::CopyToBuffer(L"1234567", buffer, &chars));
  EXPECT_EQ(chars, 8u);
  chars = 8;
  EXPECT_FALSE(qx::CopyToBuffer(L"12345678", buffer, &chars));
  EXPECT_EQ(chars, 9u);

  wchar_t path[16] = L"C:\\a";
  EXPECT_TRUE(qx::AppendPath(path, 16, L"b.dat"));
  EXPECT_STREQ(path, L"C:\\a\\b.dat");
  // The 10 characters present, a separator, 13 more and the terminator would need 25 of the 16
  // available.
  EXPECT_FALSE(qx::AppendPath(path, 16, L"much-too-long"));
  EXPECT_STREQ(path, L"C:\\a\\b.dat") << "a refused append leaves the buffer as it was";

  DWORD bytes = 0;
  // A null buffer with 0 bytes is the size query; the call fails but leaves the needed size for
  // the allocation below.
  EXPECT_FALSE(qx::GetRuntimeFolder(nullptr, &bytes));
  std::wstring folder(bytes / sizeof(wchar_t), L'\0');
  EXPECT_TRUE(qx::GetRuntimeFolder(folder.data(), &bytes));
  EXPECT_EQ(bytes, (wcslen(folder.c_str()) + 1) * sizeof(wchar_t)) << "bytes, with the terminator";
  EXPECT_TRUE(PathFileExistsW((std::wstring(folder.c_str()) + L"\\qxLib.dll").c_str()));
}

TEST(Paths, TextHelpers) {
  std::wstring out;
  const GUID g = {0xB681F495, 0x2A1C, 0x4670, {0x86, 0xD0, 0xC2, 0xD1, 0x44, 0x49, 0x95, 0xA0}};
  ASSERT_TRUE(qx::GuidToText(g, out));
  EXPECT_EQ(out, L"{B681F495-2A1C-4670-86D0-C2D1444995A0}");
  ASSERT_TRUE(qx::FormatText(out, L"%ls\\%ls\\Quillon", L"Hive", L"{silo}"));
  EXPECT_EQ(out, L"Hive\\{silo}\\Quillon");
  // Appends to the text already in out, where FormatText replaces it.
  ASSERT_TRUE(qx::FormatTextAlt(out, L"-%d", 5));
  EXPECT_EQ(out, L"Hive\\{silo}\\Quillon-5");
  // Far longer than a typical fixed buffer: 40000 characters and the exclamation mark must arrive
  // uncut.
  std::wstring big(40000, L'y');
  ASSERT_TRUE(qx::FormatText(out, L"%ls!", big.c_str()));
  EXPECT_EQ(out.size(), 40001u);
  wchar_t small[6];
  EXPECT_FALSE(qx::FormatPath(small, 6, L"%ls", L"toolong"));

  qx::CPathParts parts;
  ASSERT_TRUE(parts.SetPath(L"C:\\Program Files\\Ostra\\OstraTray.dll"));
  EXPECT_EQ(parts.GetName(), L"OstraTray");
  EXPECT_EQ(parts.GetExtension(), L".dll");
  EXPECT_EQ(parts.GetFolder(), L"C:\\Program Files\\Ostra\\");
  // Null stands for the running program, here the test executable.
  ASSERT_TRUE(parts.SetModule(nullptr));
  EXPECT_EQ(parts.GetName(), L"qxLib_tests");
}

TEST(LocalizedFiles, TheLanguageFolderWinsOverTheFolderItself) {
  std::wstring dir = TempFolder(L"loc");
  LANGID lang = 0;
  // Asked while the language folder does not exist yet. That folder is then named after the
  // language id in decimal, such as 1033 for US English.
  ASSERT_TRUE(qx::GetUiLanguage(dir.c_str(), &lang));
  std::wstring langDir = dir + L"\\" + std::to_wstring(lang);
  CreateDirectoryW(langDir.c_str(), nullptr);
  WriteFile8(dir + L"\\both.loc", "x");
  WriteFile8(langDir + L"\\both.loc", "x");
  WriteFile8(dir + L"\\plain.loc", "x");
  std::wstring found;
  LANGID got = 0;
  ASSERT_TRUE(qx::FindLocalizedFile(dir.c_str(), L"both.loc", found, &got));
  EXPECT_EQ(found, langDir + L"\\both.loc");
  EXPECT_EQ(got, lang);
  // There is no such file in the language folder, so the search falls back to the folder itself.
  ASSERT_TRUE(qx::FindLocalizedFile(dir.c_str(), L"plain.loc", found, &got));
  EXPECT_EQ(found, dir + L"\\plain.loc");
  EXPECT_FALSE(qx::FindLocalizedFile(dir.c_str(), L"absent.loc", found, &got));
  EXPECT_FALSE(qx::GetUiLanguage((dir + L"\\no-such-folder").c_str(), &got));
}

// A second copy of the library in a folder of its own reads the configuration beside it.
TEST(Configuration, FolderTokensComeFromTheFileBesideTheLibrary) {
  std::wstring dir = TempFolder(L"config");
  wchar_t self[MAX_PATH];
  DWORD bytes = sizeof self;
  ASSERT_TRUE(qx::GetRuntimeFolder(self, &bytes));
  std::wstring copy = dir + L"\\qxLib.dll";
  ASSERT_TRUE(CopyFileW((std::wstring(self) + L"\\qxLib.dll").c_str(), copy.c_str(), FALSE));
  // Written before the copy is loaded, so it is in place whenever the library reads it.
  WriteFile8(dir + L"\\qxLib.ini",
             "[paths]\r\nINSTALLDIR=D:\\Laid\\Out\r\nMUIDIR=D:\\Laid\\Out\\MUI\r\nAPPID=Test.App\r\n"
             "RegistryRoot=SOFTWARE\\OstraTest\\Root\r\n");
  ostra::test::LoadedCopy second(copy);
  ASSERT_NE(second.Get(), nullptr) << GetLastError();
  ASSERT_NE(second.Get(), GetModuleHandleW(L"qxLib.dll")) << "a second, separate copy";
  // A lookup by ordinal checks no types, so the signatures spelled out here have to match the
  // exports exactly.
  auto expand = second.ByOrdinal<BOOL (*)(const wchar_t*, wchar_t*, DWORD*)>(73);
  auto root = second.ByOrdinal<BOOL (*)(wchar_t*, DWORD*)>(70);
  ASSERT_TRUE(expand && root);
  // INSTALLDIR64 and BRANDINGDIR are not in the file and take the value of INSTALLDIR.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%INSTALLDIR%", L"D:\\Laid\\Out"},
      {L"%INSTALLDIR64%", L"D:\\Laid\\Out"},
      {L"%MUIDIR%", L"D:\\Laid\\Out\\MUI"},
      {L"%BRANDINGDIR%", L"D:\\Laid\\Out"},
      {L"%APPID%", L"Test.App"},
  };
  for (const auto& c : cases) {
    wchar_t out[MAX_PATH];
    // Set anew for each row, because the call overwrites it with a size.
    DWORD chars = MAX_PATH;
    ASSERT_TRUE(expand(c.in, out, &chars));
    EXPECT_STREQ(out, c.out) << c.in;
  }
  wchar_t out[MAX_PATH];
  DWORD chars = MAX_PATH;
  ASSERT_TRUE(root(out, &chars));
  EXPECT_STREQ(out, L"SOFTWARE\\OstraTest\\Root");
}

TEST(LoadedModule, LoadsAsDataOrFromTheSystemFolderAndUnloads) {
  qx::CLoadedModule shell;
  ASSERT_TRUE(shell.LoadSystem(L"Shell32.dll"));
  EXPECT_NE(shell.GetProc("SetCurrentProcessExplicitAppUserModelID"), nullptr);
  EXPECT_FALSE(qx::CLoadedModule().LoadSystem(L"..\\evil.dll")) << "a system library is a bare name";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring copy = TempFolder(L"data") + L"\\copy.exe";  // not mapped yet, so it is loaded as data
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
  qx::CLoadedModule data;
  ASSERT_TRUE(data.Load(copy.c_str(), qx::CLoadedModule::kLoadAsData));
  // Windows marks a data-file handle in its lowest bit, which the aligned base address of a
  // normally loaded module never has set.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(data.Get()) & 1, 1u) << "a data-file handle";
  data.Unload();
  EXPECT_EQ(data.Get(), nullptr);
}

}  // namespace
