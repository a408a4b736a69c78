/*
 * Checks GetIniString against small files written for the purpose. A test has WriteIni build a
 * file in the temporary folder, looks something up, compares both the text and the returned count,
 * and deletes the file. The IniLookup tests run once per encoding and expect the same answers from
 * UTF-16 and single-byte files. The IniFile tests cover files that yield only the default, very
 * long lines and the helper that trims blanks.
 */
#include "IniFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

enum class Encoding { Utf16, Bytes };

// Only builds the path. GetTempPathW ends its answer with a backslash, so the name can follow
// directly. The process id keeps test processes running at once apart; within one process the
// names must differ by themselves.
std::wstring TempFile(const std::wstring& name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  return std::wstring(base) + L"ostra_ini_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

// Writes text (ASCII-only in these tests) as UTF-16 LE with its mark, or as single bytes.
std::wstring WriteIni(const std::wstring& name, const std::string& text, Encoding enc) {
  // Binary mode matters: text mode would turn each LF into CR LF, and the cases with a lone LF
  // would then test something else.
  std::wstring path = TempFile(name);
  std::ofstream out(path.c_str(), std::ios::binary);
  if (enc == Encoding::Utf16) {
    out.put('\xFF');
    out.put('\xFE');
    // Low byte first, then a zero high byte, which is correct UTF-16 only for ASCII characters.
    for (char c : text) {
      out.put(c);
      out.put('\0');
    }
  } else {
    out << text;
  }
  // The stream is closed as the function returns, so the caller finds a complete file.
  return path;
}

struct Lookup {
  const char* what;
  std::string file;
  const wchar_t* section;
  const wchar_t* key;
  const wchar_t* def;
  // Counts characters including the closing NUL, so at most size - 1 of them come back: with size
  // 5, "defaultvalue" gives "defa".
  DWORD size;
  std::wstring expected;
};

class IniLookup : public ::testing::TestWithParam<Encoding> {};

TEST_P(IniLookup, KeysAndSectionsAsTheReaderSeesThem) {
  const Lookup cases[] = {
      {"plain value", "[isolation]\r\nsilo={A}\r\n", L"isolation", L"silo", L"d", 40, L"{A}"},
      {"case of section and key is ignored", "[ISOLATION]\r\nSiLo=x\r\n", L"isolation", L"silo", L"d", 40, L"x"},
      {"blanks around name and value", "[s]\r\n  key \t=   value \t \r\n", L"s", L"key", L"d", 40, L"value"},
      {"the whole key name must match", "[s]\r\nsilo2=wrong\r\nsilo=right\r\n", L"s", L"silo", L"d", 40, L"right"},
      {"the whole section name must match", "[isolation2]\r\nsilo=wrong\r\n[isolation]\r\nsilo=right\r\n",
       L"isolation", L"silo", L"d", 40, L"right"},
      {"a key only in a later section is not found", "[a]\r\nx=1\r\n[b]\r\nk=2\r\n", L"a", L"k", L"d", 40, L"d"},
      {"the section ends at the next header", "[a]\r\n[b]\r\nk=2\r\n", L"a", L"k", L"d", 40, L"d"},
      {"a key with nothing after '=' gives the default", "[s]\r\nk=\r\n", L"s", L"k", L"dflt", 40, L"dflt"},
      {"blanks only after '=' give the default", "[s]\r\nk=  \t\r\n", L"s", L"k", L"dflt", 40, L"dflt"},
      {"the first matching line decides, even without '='", "[s]\r\nk\r\nk=late\r\n", L"s", L"k", L"d", 40, L"d"},
      {"the value runs to the first '=' only", "[s]\r\nk=a=b\r\n", L"s", L"k", L"d", 40, L"a=b"},
      {"comments are skipped", "[s]\r\n;k=no\r\n#k=no\r\nk=yes\r\n", L"s", L"k", L"d", 40, L"yes"},
      {"the final line without CR LF counts", "[s]\r\nk=last", L"s", L"k", L"d", 40, L"last"},
      {"a text without any CR LF has no lines", "[s]\nk=v\n", L"s", L"k", L"d", 40, L"d"},
      {"LF-only lines are not seen", "[s]\nk=v\r\n", L"s", L"k", L"d", 40, L"d"},
      {"wanted section may carry its brackets", "[s]\r\nk=v\r\n", L" [s] ", L"k", L"d", 40, L"v"},
      {"header blanks before ']' are dropped", "[s  ]\r\nk=v\r\n", L"s", L"k", L"d", 40, L"v"},
      {"size 2 keeps one character", "[s]\r\nk=10\r\n", L"s", L"k", L"d", 2, L"1"},
      {"a long default is cut to size - 1", "[s]\r\n", L"s", L"k", L"defaultvalue", 5, L"defa"},
      {"a null default is empty", "[s]\r\n", L"s", L"k", nullptr, 8, L""},
      {"a lone CR ends the value", "[s]\r\nk=ab\rcd\r\n", L"s", L"k", L"d", 40, L"ab"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::wstring path = WriteIni(L"lookup" + std::to_wstring(n++) + L".ini", c.file, GetParam());
    // Four characters beyond the stated size, all '#', so a write past the end lands inside the
    // vector and shows at out[c.size].
    std::vector<wchar_t> out(c.size + 4, L'#');
    DWORD got = GetIniString(c.section, c.key, c.def, out.data(), c.size, path.c_str());
    EXPECT_EQ(std::wstring(out.data()), c.expected) << c.what;
    // The returned count leaves out the closing NUL, for a default as well as for a found value.
    EXPECT_EQ(got, c.expected.size()) << c.what;
    EXPECT_EQ(out[c.size], L'#') << c.what << ": nothing written past the size";
    DeleteFileW(path.c_str());
  }
}

TEST_P(IniLookup, SectionListing) {
  std::wstring path = WriteIni(L"list.ini", "[x]\r\nz=0\r\n[s]\r\na = 1\r\n;c=2\r\nplain\r\nb=  2\r\n[t]\r\nq=9\r\n",
                               GetParam());
  wchar_t out[64];
  DWORD n = GetIniString(L"s", nullptr, L"ignored", out, 64, path.c_str());
  // Each entry ends in a NUL and one more closes the list: 4 + 6 + 4 = 14 characters are counted,
  // and the fifteenth is the final NUL. Comments are left out, lines without '=' are kept, and
  // blanks around '=' are gone.
  EXPECT_EQ(std::wstring(out, n + 1), std::wstring(L"a=1\0plain\0b=2\0", 15));
  EXPECT_EQ(n, 14u);

  // Cut: still ends in two NULs, and answers size - 2.
  wmemset(out, L'#', 64);
  // Six characters hold "a=1" with its NUL at indexes 0 to 3, and the last two must be NUL, so
  // nothing of "plain" remains.
  n = GetIniString(L"s", nullptr, nullptr, out, 6, path.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::wstring(out, 6), std::wstring(L"a=1\0\0\0", 6));

  // A buffer of one character answers 0, not a wrapped count.
  n = GetIniString(L"s", nullptr, nullptr, out, 1, path.c_str());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out[0], L'\0');

  n = GetIniString(L"missing", nullptr, nullptr, out, 64, path.c_str());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out[0], L'\0');
  DeleteFileW(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, IniLookup, ::testing::Values(Encoding::Utf16, Encoding::Bytes),
                         [](const auto& info) { return info.param == Encoding::Utf16 ? "Utf16" : "Bytes"; });

TEST(IniFile, FilesThatGiveTheDefault) {
  wchar_t out[16];
  // No buffer or no room: nothing at all.
  EXPECT_EQ(GetIniString(L"s", L"k", L"d", nullptr, 16, L"x"), 0u);
  EXPECT_EQ(GetIniString(L"s", L"k", L"d", out, 0, L"x"), 0u);

  // The default counts like a found value, so the answer is 4, the length of "dflt".
  EXPECT_EQ(GetIniString(L"s", L"k", L"dflt", out, 16, TempFile(L"absent.ini").c_str()), 4u);
  EXPECT_STREQ(out, L"dflt");

  std::wstring empty = WriteIni(L"empty.ini", "", Encoding::Bytes);
  EXPECT_EQ(GetIniString(L"s", L"k", L"dflt", out, 16, empty.c_str()), 4u);
  DeleteFileW(empty.c_str());

  // UTF-16 without its mark is read as bytes and finds nothing.
  std::wstring noMark = TempFile(L"nomark.ini");
  {
    // The inner block closes the stream before the file is read.
    std::ofstream f(noMark.c_str(), std::ios::binary);
    for (char c : std::string("[s]\r\nk=v\r\n")) {
      f.put(c);
      f.put('\0');
    }
  }
  EXPECT_EQ(GetIniString(L"s", L"k", L"dflt", out, 16, noMark.c_str()), 4u);
  DeleteFileW(noMark.c_str());

  // A UTF-8 mark sits in front of the first header, which is then not one.
  std::wstring utf8 = WriteIni(L"utf8.ini", "\xEF\xBB\xBF[s]\r\nk=v\r\n", Encoding::Bytes);
  EXPECT_EQ(GetIniString(L"s", L"k", L"dflt", out, 16, utf8.c_str()), 4u);
  DeleteFileW(utf8.c_str());

  // Files above 1 MiB are refused rather than read whole.
  std::string big = "[s]\r\nk=v\r\n" + std::string(1024 * 1024, ';');
  // The text is 1 MiB plus ten characters, just over the limit. The wanted key is in its first
  // lines, so the default shows that the file was refused and not searched in part.
  std::wstring large = WriteIni(L"large.ini", big, Encoding::Bytes);
  EXPECT_EQ(GetIniString(L"s", L"k", L"dflt", out, 16, large.c_str()), 4u);
  DeleteFileW(large.c_str());

  // Binary garbage is no crash.
  std::string garbage;
  // 131 is odd, so each run of 256 steps gives every byte value once, NUL, CR and LF included. The
  // sequence is fixed, which makes a failure repeatable.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
  std::wstring junk = WriteIni(L"junk.ini", garbage, Encoding::Bytes);
  // The answers are ignored; it is enough that both kinds of lookup return.
  GetIniString(L"s", L"k", L"dflt", out, 16, junk.c_str());
  GetIniString(L"s", nullptr, nullptr, out, 16, junk.c_str());
  DeleteFileW(junk.c_str());
}

TEST(IniFile, LongLinesAreReadWhole) {
  std::string value(5000, 'v');
  // The line is 8002 characters long: 3000 blanks, "k=" and the value. The answer 5000 shows that
  // neither the blanks nor the value were cut at some inner buffer's size.
  std::wstring path = WriteIni(L"long.ini", "[s]\r\n" + std::string(3000, ' ') + "k=" + value + "\r\n", Encoding::Bytes);
  std::vector<wchar_t> out(6000);
  EXPECT_EQ(GetIniString(L"s", L"k", L"d", out.data(), 6000, path.c_str()), 5000u);
  DeleteFileW(path.c_str());
}

TEST(IniFile, TrimLeadingBlanksKeepsOneCharacter) {
  // Only the front is trimmed; the blank after the x stays.
  wchar_t a[] = L"  \tx ";
  EXPECT_STREQ(ini_detail::TrimLeadingBlanks(a), L"x ");
  // A text of blanks alone keeps its last one instead of becoming empty, so the result is never an
  // empty string here.
  wchar_t b[] = L"   ";
  EXPECT_STREQ(ini_detail::TrimLeadingBlanks(b), L" ");
  // Empty text gives null, the same as null input, so a caller has to check the pointer before
  // using it.
  wchar_t c[] = L"";
  EXPECT_EQ(ini_detail::TrimLeadingBlanks(c), nullptr);
  EXPECT_EQ(ini_detail::TrimLeadingBlanks(nullptr), nullptr);
}

}  // namespace
