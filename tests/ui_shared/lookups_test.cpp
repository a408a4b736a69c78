// The product's registry lookups, against a product key of this process's own.
#include <Ostra/Gadget/GadgetRegistryLookup.h>

#include <RegistryKey.h>
#include <RuntimeOverflows.h>
#include <TestWindow.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the registry and install-folder lookups by pointing the library at a scratch product key
// under HKEY_LOCAL_MACHINE, named with the process id so that parallel runs do not share it. A
// test writes the subkeys and values it needs, calls a lookup and compares, and absent or unusable
// input has to give a default or false. The root override and the path macro outlast the test that
// sets them, so both are put back to null at the end.
class ProductKey : public ::testing::Test {
 protected:
  void SetUp() override {
    root = L"SOFTWARE\\OstraTest\\Product" + std::to_wstring(GetCurrentProcessId());
    qxTestSetRegistryRoot(root.c_str());
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, root.c_str());
    qxTestSetRegistryRoot(nullptr);
  }
  void SetHealth(const wchar_t* subkey, DWORD value) {
    ostra::test::RegistryKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\" + subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.Out(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key.Get(), L"LastOverallHealth", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
  }
  std::wstring root;
};

TEST_F(ProductKey, LastOverallHealthAndItsDefaults) {
  EXPECT_EQ(GetLastOverallHealth(nullptr), 3u) << "nothing recorded";
  SetHealth(L"Ostra", 4);
  EXPECT_EQ(GetLastOverallHealth(nullptr), 4u);
  EXPECT_EQ(GetLastOverallHealth(L""), 4u);
  SetHealth(L"FEX", 1);
  EXPECT_EQ(GetLastOverallHealth(L"FEX"), 1u);
  SetHealth(L"Ostra", 7);
  EXPECT_EQ(GetLastOverallHealth(nullptr), 3u) << "out of range";
  {
    // An installer's frame window, as the suite's installer shows while it runs.
    ostra::test::TestWindow installer({.className = L"install_ui_frame"});
    ASSERT_TRUE(installer);
    EXPECT_EQ(GetLastOverallHealth(nullptr), 0u) << "while an installer window exists";
  }
  // The window is gone with its block, and the stored value is still the out-of-range 7, so the
  // answer goes back to the default 3 and not to 0.
  EXPECT_EQ(GetLastOverallHealth(nullptr), 3u);
}

TEST_F(ProductKey, AProductKeyTooLongForThePathAnswersTheDefault) {
  for (size_t chars : {259u, 260u, 300u}) {
    SCOPED_TRACE(chars);
    // The prefix has 9 characters, so the whole key is exactly chars long: for 259 it is 9 + 250.
    // From 260 on, the key and its terminator no longer fit in MAX_PATH.
    std::wstring tooLong = L"SOFTWARE\\" + std::wstring(chars - 9, L'k');
    qxTestSetRegistryRoot(tooLong.c_str());
    ostra::test::ClearRuntimeOverflows();
    EXPECT_EQ(GetLastOverallHealth(nullptr), 3u);
    EXPECT_EQ(ostra::test::RuntimeOverflowCount(), 0u) << "the length is checked before anything is copied";
  }
}

TEST_F(ProductKey, MachineId) {
  std::wstring id;
  EXPECT_FALSE(GetMachineId(id));
  ostra::test::RegistryKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\Identifiers").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.Out(), nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(GetMachineId(id)) << "no MID value";
  const wchar_t mid[] = L"{5A0F-MACHINE}";
  RegSetValueExW(key.Get(), L"MID", 0, REG_SZ, reinterpret_cast<const BYTE*>(mid), sizeof mid);
  key.Reset();
  ASSERT_TRUE(GetMachineId(id));
  EXPECT_EQ(id, mid);
}

TEST(InstallFolder, ExpandsIntoTheCallersBuffer) {
  qxTestSetPathMacro(L"INSTALLDIR", L"C:\\Suite");
  wchar_t small[4];
  DWORD chars = 4;
  EXPECT_FALSE(GetInstallFolderPath(small, &chars));
  // The folder has 8 characters, and the count answered includes the terminator: 8 + 1 = 9.
  EXPECT_EQ(chars, 9u);
  wchar_t buffer[MAX_PATH];
  // The count is both input and output and now holds 9, so the buffer's real size has to be set
  // again.
  chars = MAX_PATH;
  ASSERT_TRUE(GetInstallFolderPath(buffer, &chars));
  EXPECT_STREQ(buffer, L"C:\\Suite");
  qxTestSetPathMacro(L"INSTALLDIR", nullptr);
}

}  // namespace
