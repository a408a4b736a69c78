// Product information gathered from laid-out settings stores, resource modules and the product key.
#include "ProductTest.h"

#include <CVVersion.h>
#include <RegistryKey.h>
#include <Waits.h>
#include <failure/Failure.h>
#include <shlobj.h>

#include <atomic>
#include <thread>

namespace ostra::test {
namespace {

// Checks the gathering of product information into CVVersion's static fields. The fixture lays out
// folders, resource modules, a product key and two kinds of settings store, the service's and
// files under the APPDATA macro, then a test calls EnsureInitialized and compares the fields. The
// stores hold different values, and their calls are logged, so a test can tell which was asked and
// in what order. A completed gathering is not repeated, so ResetForTests must come before each new
// one, and the log must be cleared after the layout is written.
constexpr wchar_t kProductTypeKey[] = L"Corvenna\\Layout\\ProductType";
constexpr wchar_t kLayoutKey[] = L"Ostra\\Support\\ProductInformation";

bool SafeModeOn() { return true; }

class ProductInfoTest : public ProductStoreTest {
 protected:
  void SetUp() override {
    ProductStoreTest::SetUp();
    // The fields are static and would keep what an earlier test gathered, so they are reset here
    // as well as in TearDown.
    CVVersion::ResetForTests();
    CVVersion::SetSafeModeCheck(nullptr);
    m_branding = m_tree.Make(L"branding");
    m_mui = m_tree.Make(L"mui");
    m_install = m_tree.Make(L"install");
    m_appData = m_tree.Make(L"appdata");
    // The modules lie in subfolders named with the decimal language id, for example 1033 for
    // 0x0409, so the language must be known before those folders are made.
    ASSERT_TRUE(qx::GetUiLanguage(m_mui.c_str(), &m_language));
    m_tree.Make(L"branding\\" + std::to_wstring(m_language));
    m_tree.Make(L"mui\\" + std::to_wstring(m_language));
    m_tree.Make(L"appdata\\Product");
    m_tree.Make(L"appdata\\Ostra");
    qxTestSetPathMacro(L"BRANDINGDIR", m_branding.c_str());
    qxTestSetPathMacro(L"MUIDIR", m_mui.c_str());
    qxTestSetPathMacro(L"INSTALLDIR", m_install.c_str());
    qxTestSetPathMacro(L"APPDATA", m_appData.c_str());
    m_productKey = L"SOFTWARE\\Veltorin\\OstraTests\\product_" + std::to_wstring(GetCurrentProcessId());
    qxTestSetRegistryRoot(m_productKey.c_str());
  }
  void TearDown() override {
    CVVersion::ResetForTests();
    CVVersion::SetSafeModeCheck(nullptr);
    for (const wchar_t* token : {L"BRANDINGDIR", L"MUIDIR", L"INSTALLDIR", L"APPDATA"}) {
      // A test that stops at a failed assertion may leave a macro set to fail, so the failure is
      // lifted for every token.
      qxTestFailPathMacro(token, FALSE);
      qxTestSetPathMacro(token, nullptr);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_productKey.c_str());
    qxTestSetRegistryRoot(nullptr);
    ProductStoreTest::TearDown();
  }

  std::wstring LanguageFolder(const std::wstring& base) const { return base + L"\\" + std::to_wstring(m_language); }
  void LayOutBranding() {
    ASSERT_TRUE(CopyFixture(L"cvBrand.loc", LanguageFolder(m_branding)));
  }
  // Whatever the fixture is called, it is copied as cvRes.loc, the name that is looked up. FALSE
  // lets it replace the file of the case before.
  void LayOutResources(const wchar_t* fixture = L"cvRes.loc") {
    ASSERT_TRUE(CopyFileW((BinFolder() + L"\\fixtures\\" + fixture).c_str(),
                          (LanguageFolder(m_mui) + L"\\cvRes.loc").c_str(), FALSE));
  }
  void SetProductVersion(const wchar_t* version) {
    RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_productKey.c_str(), 0, nullptr, 0,
                                             KEY_WRITE | qx::GetRegistryViewFlags(), nullptr, key.Out(), nullptr));
    RegSetValueExW(key.Get(), L"PRODUCTVERSION", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  }
  void SetServiceProductType(uint32_t type) {
    ASSERT_TRUE(WriteValues(Manager().Get(), kProductTypeKey, {StoreValue::D(L"Product", type)}));
  }
  void SetFileProductType(uint32_t type) {
    ASSERT_TRUE(WriteValues(FileStore(m_appData + L"\\Product\\ProdType.dat", 0).Get(), kProductTypeKey,
                            {StoreValue::D(L"Product", type)}));
  }
  // A null leaves the value out of the store altogether, which is not the same as storing an empty
  // text.
  static std::vector<StoreValue> LayoutValues(const wchar_t* layout, const wchar_t* build) {
    std::vector<StoreValue> values;
    if (layout) values.push_back(StoreValue::S(L"LayoutType", layout));
    if (build) values.push_back(StoreValue::S(L"BuildName", build));
    return values;
  }
  void SetServiceLayout(const wchar_t* layout, const wchar_t* build) {
    ASSERT_TRUE(WriteValues(Manager().Get(), kLayoutKey, LayoutValues(layout, build)));
  }
  void SetFileLayout(const wchar_t* layout, const wchar_t* build) {
    ASSERT_TRUE(WriteValues(FileStore(m_appData + L"\\Ostra\\Support.dat", 0).Get(), kLayoutKey,
                            LayoutValues(layout, build)));
  }
  // A complete installation: both stores, both modules, a product version.
  void LayOutEverything() {
    SetServiceProductType(3);
    SetServiceLayout(L"Retail", L"Build-2024.1");
    SetFileProductType(5);
    SetFileLayout(L"SafeLayout", L"SafeBuild");
    LayOutBranding();
    LayOutResources();
    SetProductVersion(L"24.1.0.118");
    // Comes last, so that the log starts with the gathering's own calls.
    qxSetTestLogClear();
  }

  // Built from the user's real roaming folder as the shell gives it, not from the APPDATA macro
  // that the fixture redirects.
  std::wstring ExpectedUserDataDir() const {
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder));
    return std::wstring(folder) + L"\\Veltorin\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}\\Kovara";
  }
  std::wstring IsoName(LANGID language) const {
    wchar_t name[32] = {};
    GetLocaleInfoW(MAKELCID(language, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 32);
    return name;
  }
  static std::vector<uint32_t> Operations() {
    std::vector<uint32_t> operations;
    for (const auto& call : LoggedCalls()) operations.push_back(call.operation);
    return operations;
  }
  // Counts how often a key was opened, comparing paths without regard to case; each comparison
  // adds 0 or 1.
  static size_t KeyReads(const wchar_t* path) {
    size_t n = 0;
    for (const auto& call : LoggedCalls(QX_SET_OP_GET_KEY)) n += _wcsicmp(call.path, path) == 0;
    return n;
  }

  std::wstring m_branding, m_mui, m_install, m_appData, m_productKey;
  LANGID m_language = 0;
};

TEST_F(ProductInfoTest, EveryFieldIsGatheredOnce) {
  LayOutEverything();
  CVVersion::EnsureInitialized();

  ASSERT_TRUE(CVVersion::Initialized.load());
  EXPECT_EQ(3u, CVVersion::ProductType.load());
  // Type 3 gives the code LUMOX, and the product id is that code followed by 2015.
  EXPECT_STREQ(L"LUMOX", CVVersion::GetProductTypeCode());
  EXPECT_EQ(L"LUMOX2015", CVVersion::ProductId.Get());
  EXPECT_EQ(L"Retail", CVVersion::LayoutType.Get());
  EXPECT_EQ(L"Build-2024.1", CVVersion::BuildName.Get());
  EXPECT_EQ(m_install, CVVersion::InstallDir.Get());
  EXPECT_EQ(ExpectedUserDataDir(), CVVersion::UserDataDir.Get());
  EXPECT_EQ(LanguageFolder(m_branding) + L"\\cvBrand.loc", CVVersion::BrandingModulePath.Get());
  EXPECT_EQ(IsoName(m_language), CVVersion::IsoLanguageName.Get());
  EXPECT_FALSE(CVVersion::IsoLanguageName.empty());
  EXPECT_EQ(m_language, CVVersion::UiLanguage.load());
  EXPECT_EQ(L"Veltorin Ostra", CVVersion::BrandingString5000.Get());
  EXPECT_EQ(L"Veltorin Ostra Security", CVVersion::ProductName.Get());
  EXPECT_EQ(L"Veltorin", CVVersion::BrandingString5028.Get());
  EXPECT_EQ(L"Veltorin Ostra 2015", CVVersion::BrandingString60100.Get());
  EXPECT_EQ(L"cvRes 621", CVVersion::ResourceString621.Get());
  EXPECT_EQ(L"cvRes 622", CVVersion::ResourceString622.Get());
  EXPECT_EQ(L"cvRes 623", CVVersion::ResourceString623.Get());
  EXPECT_EQ(L"24.1.0.118", CVVersion::ProductVersion.Get());
  EXPECT_TRUE(CVVersion::VersionField5.empty());
  HANDLE icon = LoadImageW(CVVersion::BrandingModule.Get(), MAKEINTRESOURCEW(5020), IMAGE_ICON, 16, 16, 0);
  EXPECT_NE(nullptr, icon) << "the branding module carries the tray icon";
  if (icon) DestroyIcon(static_cast<HICON>(icon));
  EXPECT_NE(nullptr, CVVersion::ResourceModule.Get());
  // One key and one number for the product type, then one key and two texts for the layout. No
  // file is opened although both store files exist.
  EXPECT_EQ((std::vector<uint32_t>{QX_SET_OP_GET_KEY, QX_SET_OP_GET_DWORD, QX_SET_OP_GET_KEY, QX_SET_OP_GET_STRING,
                                   QX_SET_OP_GET_STRING}),
            Operations())
      << "the settings service alone is asked";
  EXPECT_TRUE(ErrorReports().empty());

  qxSetTestLogClear();
  SetServiceProductType(4);
  // Removes the write just made from the log, so that an empty log below means that the gathering
  // read nothing.
  qxSetTestLogClear();
  CVVersion::EnsureInitialized();
  EXPECT_TRUE(LoggedCalls().empty()) << "nothing is read again";
  EXPECT_EQ(3u, CVVersion::ProductType.load());
}

// Types 7 and 8 share the codes of 1 and 3. A number outside the table, such as 9 or 0xFFFFFFFF,
// gets the code of 0, while ProductType keeps the number as it was read.
TEST_F(ProductInfoTest, ProductTypeCodes) {
  struct Case {
    uint32_t type;
    const wchar_t* code;
  };
  const Case cases[] = {{0, L"VEL"},   {1, L"LUMA"},   {2, L"LUMI"}, {3, L"LUMOX"}, {4, L"LUMET"},     {5, L"LUMQ"},
                        {6, L"LUMAR"}, {7, L"LUMA"},   {8, L"LUMOX"}, {9, L"VEL"},  {0xFFFFFFFF, L"VEL"}};
  LayOutBranding();
  LayOutResources();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Without the reset the first case's type would stay, since a finished gathering is not
    // repeated.
    CVVersion::ResetForTests();
    SetServiceProductType(c.type);
    CVVersion::EnsureInitialized();
    EXPECT_EQ(c.type, CVVersion::ProductType.load());
    EXPECT_STREQ(c.code, CVVersion::GetProductTypeCode());
    EXPECT_EQ(std::wstring(c.code) + L"2015", CVVersion::ProductId.Get());
  }
}

// The fifth field is the text between the fourth and fifth dots or up to the end: "1.2.3.4.5.6"
// gives 5 and not 5.6. With fewer fields or no version it is empty, and the gathering still
// completes.
TEST_F(ProductInfoTest, TheFifthFieldOfTheProductVersion) {
  struct Case {
    const wchar_t* version;  // null: no value
    const wchar_t* field5;
  };
  const Case cases[] = {{L"24.1.0.118", L""},  {L"24.1.0.118.7", L"7"}, {L"1.2.3.4.5.6", L"5"},
                        {L"24.1", L""},        {L"", L""},              {nullptr, L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : L"(none)");
    CVVersion::ResetForTests();
    // Deletes the previous case's version, so that the null case really finds no value.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_productKey.c_str());
    if (c.version) SetProductVersion(c.version);
    CVVersion::EnsureInitialized();
    ASSERT_TRUE(CVVersion::Initialized.load());
    EXPECT_EQ(c.version ? c.version : L"", CVVersion::ProductVersion.Get());
    EXPECT_EQ(c.field5, CVVersion::VersionField5.Get());
  }
}

// 621 falls back on 623, 622 on 621, and 623 on 622. Each takes the other's own loaded text, not
// one that was itself filled in: with only 622 present, 623 becomes "cvRes 622", but 621 finds 623
// missing and stays empty.
TEST_F(ProductInfoTest, ResourceStringsFallBackOnOneAnother) {
  struct Case {
    const wchar_t* fixture;
    const wchar_t *s621, *s622, *s623;
  };
  const Case cases[] = {
      {L"cvRes.loc", L"cvRes 621", L"cvRes 622", L"cvRes 623"},
      {L"cvRes_no622.loc", L"cvRes 621", L"cvRes 621", L"cvRes 623"},
      {L"cvRes_only622.loc", L"", L"cvRes 622", L"cvRes 622"},
      {L"cvRes_only623.loc", L"cvRes 623", L"", L"cvRes 623"},
      {L"cvRes_none.loc", L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The reset goes before the copy, because the copy overwrites the file that the previous
    // case's module was loaded from.
    CVVersion::ResetForTests();
    LayOutResources(c.fixture);
    CVVersion::EnsureInitialized();
    EXPECT_EQ(m_language, CVVersion::UiLanguage.load());
    EXPECT_EQ(c.s621, CVVersion::ResourceString621.Get());
    EXPECT_EQ(c.s622, CVVersion::ResourceString622.Get());
    EXPECT_EQ(c.s623, CVVersion::ResourceString623.Get());
  }
}

// The test executable carries every string id of both modules: a load through a null module handle would find
// them there.
TEST_F(ProductInfoTest, WithoutTheResourceModulesTheirStringsStayEmpty) {
  SetServiceProductType(2);
  CVVersion::EnsureInitialized();
  ASSERT_TRUE(CVVersion::Initialized.load());
  EXPECT_EQ(nullptr, CVVersion::BrandingModule.Get());
  EXPECT_EQ(nullptr, CVVersion::ResourceModule.Get());
  EXPECT_EQ(0u, CVVersion::UiLanguage.load());
  EXPECT_TRUE(CVVersion::BrandingModulePath.empty());
  for (const CPublishedText* text :
       {&CVVersion::BrandingString5000, &CVVersion::ProductName, &CVVersion::BrandingString5028,
        &CVVersion::BrandingString60100, &CVVersion::ResourceString621, &CVVersion::ResourceString622,
        &CVVersion::ResourceString623})
    EXPECT_TRUE(text->empty()) << text->c_str();
  // The product id comes from the settings alone and does not need the modules.
  EXPECT_EQ(L"LUMI2015", CVVersion::ProductId.Get());
}

// One size variable serves both reads; the second must not get the length the first one answered.
TEST_F(ProductInfoTest, LayoutTypeAndBuildName) {
  struct Case {
    const wchar_t *layout, *build;  // null: no value
  };
  // The first case puts a 1-character text before one of 25 characters. A size left over from "A"
  // would be far too small for the build name.
  const Case cases[] = {{L"A", L"Build-2024.1-0001-Release"}, {nullptr, L"B1"}, {L"Retail", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build ? c.build : L"(no build name)");
    CVVersion::ResetForTests();
    Ref<ISettingsManager> store = Manager();
    // Writing a null leaves the old value in place, so the key is deleted first. Otherwise the
    // second case would still find the layout "A".
    store->DeleteKey(kLayoutKey);
    SetServiceLayout(c.layout, c.build);
    CVVersion::EnsureInitialized();
    EXPECT_EQ(c.layout ? c.layout : L"", CVVersion::LayoutType.Get());
    EXPECT_EQ(c.build ? c.build : L"", CVVersion::BuildName.Get());
  }
}

TEST_F(ProductInfoTest, AStoppedServiceLeavesTheProductTypeToTheFileStore) {
  LayOutEverything();
  // Stopped after the layout is written, since writing to the service's store needs it running.
  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService());
  CVVersion::EnsureInitialized();
  ASSERT_TRUE(CVVersion::Initialized.load());
  // The file store's 5, not the service's 3, which shows where the fall-back went.
  EXPECT_EQ(5u, CVVersion::ProductType.load());
  EXPECT_EQ(L"LUMQ2015", CVVersion::ProductId.Get());
  EXPECT_TRUE(CVVersion::LayoutType.empty()) << "layout and build name have no fall-back";
  EXPECT_TRUE(CVVersion::BuildName.empty());
  EXPECT_TRUE(ErrorReports().empty()) << "the manager itself was created";
}

// The service is running and holds 3 and "Retail", yet the files' 5 and "SafeLayout" must be the
// result. In safe mode the layout is read from a file too, which does not happen when the service
// is merely stopped.
TEST_F(ProductInfoTest, SafeModeNeverAsksTheRunningService) {
  LayOutEverything();
  ASSERT_TRUE(qxSetTestIsServiceRunning());
  CVVersion::SetSafeModeCheck(&SafeModeOn);
  CVVersion::EnsureInitialized();
  ASSERT_TRUE(CVVersion::Initialized.load());
  EXPECT_EQ(5u, CVVersion::ProductType.load());
  EXPECT_EQ(L"SafeLayout", CVVersion::LayoutType.Get());
  EXPECT_EQ(L"SafeBuild", CVVersion::BuildName.Get());
  // Each of the two reads starts by opening its file; the product type's comes first.
  EXPECT_EQ((std::vector<uint32_t>{QX_SET_OP_OPEN_FILE, QX_SET_OP_GET_KEY, QX_SET_OP_GET_DWORD, QX_SET_OP_OPEN_FILE,
                                   QX_SET_OP_GET_KEY, QX_SET_OP_GET_STRING, QX_SET_OP_GET_STRING}),
            Operations());
  auto opened = LoggedCalls(QX_SET_OP_OPEN_FILE);
  ASSERT_EQ(2u, opened.size());
  EXPECT_EQ(0, _wcsicmp((m_appData + L"\\Product\\ProdType.dat").c_str(), opened[0].path));
  EXPECT_EQ(0, _wcsicmp((m_appData + L"\\Ostra\\Support.dat").c_str(), opened[1].path));
}

// Missing files count as missing values: the type is 0 although the service has 3, no error is
// reported, and the branding strings are still loaded.
TEST_F(ProductInfoTest, SafeModeWithoutStoreFiles) {
  LayOutBranding();
  SetServiceProductType(3);
  CVVersion::SetSafeModeCheck(&SafeModeOn);
  CVVersion::EnsureInitialized();
  ASSERT_TRUE(CVVersion::Initialized.load());
  EXPECT_EQ(0u, CVVersion::ProductType.load());
  EXPECT_EQ(L"VEL2015", CVVersion::ProductId.Get());
  EXPECT_TRUE(CVVersion::BuildName.empty());
  EXPECT_EQ(L"Veltorin Ostra Security", CVVersion::ProductName.Get());
  EXPECT_TRUE(ErrorReports().empty());
}

// Only a settings manager that cannot be created is reported: once for the product type, once for the layout.
TEST_F(ProductInfoTest, AManagerThatCannotBeCreatedIsReported) {
  using ostra::failure::AsHResult;
  TempTree empty(L"product_empty");
  struct Case {
    const char* what;
    std::wstring runtimeFolder;
    bool exactCode;
    HRESULT code;
  };
  // The paths are 3 + 300 = 303 and 3 + 252 = 255 characters long. The first exceeds MAX_PATH by
  // itself, the second only once the library's name is added. The empty folder's exact code is not
  // checked, only that it is a failure.
  const Case cases[] = {
      {"no settings library", empty.Root(), false, 0},
      {"folder too long to report", L"C:\\" + std::wstring(300, L'x'), true, AsHResult(VELRESULT_NOTFOUND)},
      {"library path too long", L"C:\\" + std::wstring(252, L'x'), true, AsHResult(VELRESULT_UNTRUSTED)},
  };
  LayOutEverything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CVVersion::ResetForTests();
    qxTestErrorReportClear();
    qxTestSetRuntimeFolder(c.runtimeFolder.c_str());
    CVVersion::EnsureInitialized();
    // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
    // folder would stay set for later tests.
    qxTestSetRuntimeFolder(nullptr);
    ASSERT_TRUE(CVVersion::Initialized.load()) << "the gathering goes on without the settings library";
    // The file store's 5 does not turn up either, so no fall-back takes place when the manager
    // cannot be created.
    EXPECT_EQ(0u, CVVersion::ProductType.load());
    EXPECT_EQ(L"VEL2015", CVVersion::ProductId.Get());
    EXPECT_TRUE(CVVersion::BuildName.empty());
    EXPECT_EQ(L"Veltorin Ostra Security", CVVersion::ProductName.Get());
    auto reports = ErrorReports();
    ASSERT_EQ(2u, reports.size());
    for (const auto& r : reports) {
      EXPECT_EQ(0u, r.reportId);
      EXPECT_TRUE(FAILED(r.hr));
      if (c.exactCode) {
        EXPECT_EQ(c.code, r.hr);
      }
      EXPECT_EQ(1u, r.values[0]);
      EXPECT_EQ(0u, r.values[1]);
    }
  }
}

// A gathering that cannot expand a folder changes no field; the next call repeats every step.
TEST_F(ProductInfoTest, AFailedFolderExpansionLeavesItUngathered) {
  LayOutEverything();
  for (const wchar_t* token : {L"BRANDINGDIR", L"INSTALLDIR", L"MUIDIR"}) {
    SCOPED_TRACE(token);
    // Each folder is made to fail on its own, from a fresh state, so the result does not depend on
    // the one before.
    CVVersion::ResetForTests();
    qxSetTestLogClear();
    qxTestFailPathMacro(token, TRUE);
    CVVersion::EnsureInitialized();
    EXPECT_FALSE(CVVersion::Initialized.load());
    // The settings are read in spite of the failing folder, and their values are then held back:
    // the type read was 3, the field still shows 0.
    EXPECT_EQ(1u, KeyReads(kProductTypeKey));
    EXPECT_EQ(1u, KeyReads(kLayoutKey));
    EXPECT_EQ(0u, CVVersion::ProductType.load()) << "nothing is published by a gathering that did not complete";
    EXPECT_TRUE(CVVersion::BuildName.empty());
    EXPECT_TRUE(CVVersion::InstallDir.empty());
    EXPECT_TRUE(CVVersion::ProductId.empty());

    qxSetTestLogClear();
    CVVersion::EnsureInitialized();
    EXPECT_FALSE(CVVersion::Initialized.load());
    EXPECT_EQ(1u, KeyReads(kProductTypeKey)) << "each call tries again";

    // Once the macro works again, a plain further call has to succeed without a reset in between.
    qxTestFailPathMacro(token, FALSE);
    qxSetTestLogClear();
    CVVersion::EnsureInitialized();
    ASSERT_TRUE(CVVersion::Initialized.load());
    EXPECT_EQ(1u, KeyReads(kProductTypeKey)) << "from the product type on";
    EXPECT_EQ(1u, KeyReads(kLayoutKey));
    EXPECT_EQ(3u, CVVersion::ProductType.load());
    EXPECT_EQ(L"Build-2024.1", CVVersion::BuildName.Get());
    EXPECT_EQ(m_install, CVVersion::InstallDir.Get());
    EXPECT_EQ(L"cvRes 621", CVVersion::ResourceString621.Get());
  }
}

// Readers on several threads while the gathering fails and then completes: every field they read is either still
// empty or whole, and once the information is gathered every field is whole.
TEST_F(ProductInfoTest, ConcurrentReadersSeeEmptyOrWholeFields) {
  LayOutEverything();
  // Keeps the gathering from completing, so the readers stay in their loop until the main thread
  // lifts the failure.
  qxTestFailPathMacro(L"MUIDIR", TRUE);
  constexpr int kReaders = 8;
  std::atomic<bool> go{false};
  std::atomic<int> torn{0}, incomplete{0}, finished{0}, reads{0};
  auto emptyOr = [&](const CPublishedText& text, const wchar_t* whole) {
    // Get gives a reference, so the text behind it has to stay valid and unchanged while another
    // thread publishes. The two checks below look at it one after the other.
    const std::wstring& seen = text.Get();
    if (!seen.empty() && seen != whole) ++torn;
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      // Holds the readers back until all of them are started, so that they reach the first
      // gathering together.
      WaitFor([&] { return go.load(); });
      for (;; ++reads) {
        CVVersion::EnsureInitialized();
        // The flag is read before the fields. Once it is seen set, the fields read after it must
        // be whole, which holds only if it is published last.
        const bool gathered = CVVersion::Initialized.load();
        const uint32_t type = CVVersion::ProductType.load();
        // The type is either not yet published or the service's 3.
        if (type != 0 && type != 3) ++torn;
        emptyOr(CVVersion::ProductName, L"Veltorin Ostra Security");
        emptyOr(CVVersion::ProductId, L"LUMOX2015");
        emptyOr(CVVersion::BuildName, L"Build-2024.1");
        emptyOr(CVVersion::ResourceString623, L"cvRes 623");
        if (gathered) {
          // The fields are read afresh here, because the values seen above may date from before
          // the publishing and may rightly be empty.
          if (CVVersion::ProductType.load() != 3 || CVVersion::ProductName.Get() != L"Veltorin Ostra Security" ||
              CVVersion::ProductId.Get() != L"LUMOX2015" || CVVersion::BuildName.Get() != L"Build-2024.1" ||
              CVVersion::ResourceString623.Get() != L"cvRes 623" || CVVersion::UiLanguage.load() != m_language ||
              !CVVersion::BrandingModule.Get())
            ++incomplete;
          ++finished;
          return;
        }
      }
    });
  }
  go = true;
  // Waits for 4 * 8 = 32 passes by the readers together. It is an EXPECT because an ASSERT would
  // leave the test with threads still joinable, and destroying such a std::thread ends the
  // process.
  EXPECT_TRUE(WaitFor([&] { return reads >= 4 * kReaders; })) << "the readers read while the gathering fails";
  qxTestFailPathMacro(L"MUIDIR", FALSE);
  // A reader returns only after it has seen the information gathered, so the failure must be
  // lifted before the joins or they would not end.
  for (auto& r : readers) r.join();
  EXPECT_EQ(kReaders, finished.load());
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(0, incomplete.load());
}

}  // namespace
}  // namespace ostra::test
