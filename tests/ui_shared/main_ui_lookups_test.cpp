// Which component is the main window (FEX mode, the main-UI mode, the product key's "MainUI"), against the feature
// service, the settings store and a product key of this process's own; and the launch report through the report
// component.
#include <Ostra/MainUiIpc.h>
#include <Ostra/Stubs/uiSharedStub.h>

#include "ProductTest.h"
#include <RegistryKey.h>
#include <SuiteTest.h>
#include <TestIds.h>
#include <qxFeature/qxFeature.h>
#include <qxReport/qxReport.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ostra::test::StoreValue;

// Checks how the main window's component is chosen from three sources, and what a launch report
// sends. MainUiLookups maps the feature manager to a test library and keeps a settings store and a
// product key of its own, so a test can give a value in one source and leave it out in another to
// see which wins. LaunchReport is a separate fixture that maps the report component and reads back
// both the reports sent and the errors filed. The mappings and the registry root outlast a test,
// so TearDown undoes them.
constexpr wchar_t kFexKey[] = L"Dynamic\\FEXMode\\Settings";
constexpr wchar_t kModeKey[] = L"Ostra\\Settings\\MainUI";
constexpr _VELGUID kRegisteredMainUi = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};

// Widening character by character is enough because a GUID's text is plain ASCII.
std::wstring Text(const _VELGUID& id) {
  std::string narrow = ostra::test::GuidText(id);
  return std::wstring(narrow.begin(), narrow.end());
}

class MainUiLookups : public ostra::test::ProductStoreTest {
 protected:
  void SetUp() override {
    ProductStoreTest::SetUp();
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, (ostra::test::BinFolder() + L"\\qxFeature.dll").c_str());
    m_root = L"SOFTWARE\\OstraTest\\MainUi" + std::to_wstring(GetCurrentProcessId());
    qxTestSetRegistryRoot(m_root.c_str());
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_root.c_str());
    qxTestSetRegistryRoot(nullptr);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxFeatureTestReset();
    ProductStoreTest::TearDown();
  }

  void SetProductValue(const wchar_t* name, const std::wstring& text) {
    ostra::test::RegistryKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (m_root + L"\\Ostra").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.Out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // A component of the feature service, with a configuration value when one is given.
  static void AddFexMode(std::optional<bool> enabled) {
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_FexMode, L"FEX mode", 1));
    if (enabled) {
      ASSERT_TRUE(qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, *enabled));
    }
  }
  static void AddMainComponent(std::optional<uint32_t> mode) {
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MainComponent, L"main", 1));
    if (mode) {
      ASSERT_TRUE(qxFeatureTestSetU32(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 63, *mode));
    }
  }
  void Store(const wchar_t* path, const wchar_t* name, uint32_t value) {
    ASSERT_TRUE(ostra::test::WriteValues(Manager().Get(), path, {StoreValue::D(name, value)}));
  }

  std::wstring m_root;
};

// The feature service is asked first, and the store decides when the component or its value is
// absent. Each step changes one source, so the answer shows which of the two was used.
TEST_F(MainUiLookups, FexModeFromTheFeatureServiceElseTheSettingsStore) {
  EXPECT_FALSE(IsFEXModeEnabled()) << "neither knows it";
  Store(kFexKey, L"Enabled", 1);
  EXPECT_TRUE(IsFEXModeEnabled()) << "the store's value";
  AddFexMode(std::nullopt);
  EXPECT_TRUE(IsFEXModeEnabled()) << "a component without the value: the store's";
  AddFexMode(false);
  EXPECT_FALSE(IsFEXModeEnabled()) << "the feature service's value wins";
  AddFexMode(true);
  // The two sources now disagree, 1 in the service and 0 in the store. Removing the component
  // below brings the store's value to light.
  Store(kFexKey, L"Enabled", 0);
  EXPECT_TRUE(IsFEXModeEnabled());
  qxFeatureTestRemoveComponent(&GUID_FexMode);
  EXPECT_FALSE(IsFEXModeEnabled()) << "the store's 0";
  Store(kFexKey, L"Enabled", 2);
  EXPECT_TRUE(IsFEXModeEnabled()) << "any value but 0";
}

TEST_F(MainUiLookups, MainUiModeFromTheMainComponentElseTheSettingsStore) {
  EXPECT_EQ(GetMainUIMode(), 33u) << "neither knows it";
  Store(kModeKey, L"MainuiMode", 35);
  EXPECT_EQ(GetMainUIMode(), 35u);
  AddMainComponent(34);
  EXPECT_EQ(GetMainUIMode(), 34u);
  // Adding the component again drops its 34. The answer is the default 33 and not the store's 35,
  // unlike FEX mode, where a component without the value leaves the decision to the store.
  AddMainComponent(std::nullopt);
  EXPECT_EQ(GetMainUIMode(), 33u) << "a main component without the value: the store is not asked";
}

// FEX mode decides only together with mode 33. Otherwise the registry's GUID is used, with or
// without braces, and if there is none or it cannot be parsed the answer is CLSID_MainUI with
// S_FALSE, which marks it as the default.
TEST_F(MainUiLookups, TheMainWindowsComponent) {
  struct Case {
    const char* name;
    std::optional<bool> fexMode;  // none: no FEX component
    uint32_t mode;                // the main component's
    const wchar_t* registry;      // "MainUI", or none
    HRESULT result;
    _VELGUID clsid;
  };
  const std::wstring registered = Text(kRegisteredMainUi);
  const Case cases[] = {
      {"FEX mode in mode 33", true, 33, nullptr, S_OK, CLSID_FexMainUI},
      {"FEX mode in mode 33 wins over the registry", true, 33, registered.c_str(), S_OK, CLSID_FexMainUI},
      {"FEX mode in another mode: the registry", true, 34, registered.c_str(), S_OK, kRegisteredMainUi},
      {"FEX mode in another mode, no registry value", true, 34, nullptr, S_FALSE, CLSID_MainUI},
      {"FEX mode off", false, 33, registered.c_str(), S_OK, kRegisteredMainUi},
      {"no FEX component", std::nullopt, 33, nullptr, S_FALSE, CLSID_MainUI},
      {"a registry value that is no GUID", false, 33, L"main window", S_FALSE, CLSID_MainUI},
      {"a registry value of dashes only",
       false, 33, L"1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5", S_OK, kRegisteredMainUi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxFeatureTestReset();
    // The registry value has to go as well as the components, or a case without one would find the
    // GUID of the case before.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_root.c_str());
    if (c.fexMode) AddFexMode(*c.fexMode);
    AddMainComponent(c.mode);
    if (c.registry) SetProductValue(L"MainUI", c.registry);
    // Starts as an id that no case expects, so a lookup that left the output unwritten would fail,
    // also where it returns S_FALSE.
    _VELGUID clsid = ostra::test::kUnknownId;
    EXPECT_EQ(GetMainUIClsid(&clsid), c.result);
    EXPECT_TRUE(IsSameVelGuid(clsid, c.clsid)) << Text(clsid).c_str();
  }
}

// Unlike GetMainUIClsid, this read has no default: on S_FALSE the caller's GUID must keep its old
// value. The same variable goes through all three failing reads, so a write by any of them would
// be seen.
TEST_F(MainUiLookups, AProductRegistryGuidIsWrittenOnlyWhenThereIsOne) {
  _VELGUID id = ostra::test::kUnknownId;
  EXPECT_EQ(ReadProductRegistryGuid(&id, L"MainUIDoc"), S_FALSE) << "no key";
  SetProductValue(L"Other", L"x");
  EXPECT_EQ(ReadProductRegistryGuid(&id, L"MainUIDoc"), S_FALSE) << "no value";
  // The last group has 11 digits instead of 12, so the text must be refused as a whole and not
  // parsed in part.
  SetProductValue(L"MainUIDoc", L"{1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F}");
  EXPECT_EQ(ReadProductRegistryGuid(&id, L"MainUIDoc"), S_FALSE) << "a digit short";
  EXPECT_TRUE(IsSameVelGuid(id, ostra::test::kUnknownId)) << "untouched";
  SetProductValue(L"MainUIDoc", Text(kRegisteredMainUi));
  EXPECT_EQ(ReadProductRegistryGuid(&id, L"MainUIDoc"), S_OK);
  EXPECT_TRUE(IsSameVelGuid(id, kRegisteredMainUi));
}

TEST_F(MainUiLookups, TheSessionIdIsTheProcesss) {
  DWORD session = 0xFFFF;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(GetCurrentSessionId(), session);
}

std::vector<qxReportLogRecord> Reports() { return suite_test::LogRecords(&qxReportTestLogCount, &qxReportTestLogGet); }

class LaunchReport : public ::testing::Test {
 protected:
  void SetUp() override {
    qxReportTestReset();
    qxTestErrorReportClear();
    qxTestBrokerSetMapping(&CLSID_ReportComponent, (ostra::test::BinFolder() + L"\\qxReport.dll").c_str());
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&CLSID_ReportComponent, nullptr);
    qxReportTestReset();
    qxTestErrorReportClear();
  }
};

TEST_F(LaunchReport, Event8509CarriesTheCodeAndTheNumberAsA) {
  struct Case {
    uint32_t code, number;
    const wchar_t* values;
  };
  // The number is formatted as a signed 32-bit value, so 0xFFFFFFFF comes out as -1.
  const Case cases[] = {{512, 0, L"A=0\n"}, {1, 42, L"A=42\n"}, {1024, 7, L"A=7\n"}, {2, 0xFFFFFFFF, L"A=-1\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Emptied for each case, so that the single record found below is this case's own.
    qxReportTestLogClear();
    EXPECT_EQ(ReportUILaunch(c.code, c.number), S_OK);
    std::vector<qxReportLogRecord> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].eventId, 8509u);
    EXPECT_EQ(reports[0].code, c.code);
    EXPECT_TRUE(reports[0].first && reports[0].second);
    EXPECT_EQ(reports[0].count, 1u);
    EXPECT_STREQ(reports[0].values, c.values);
  }
  qxReportTestLogClear();
  // An event sent without values still makes one record, with a count of 0.
  EXPECT_EQ(SendUILaunchEvent(16, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].count, 0u);
}

// A refusal has two effects: the caller gets the component's HRESULT unchanged, and the same code
// is filed as an error report.
TEST_F(LaunchReport, ARefusedReportIsFiledAs847) {
  qxReportTestSetFailure(E_ACCESSDENIED);
  EXPECT_EQ(ReportUILaunch(1, 1), E_ACCESSDENIED);
  std::vector<qx::ErrorReportRecord> filed = ostra::test::ErrorReports();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].reportId, 847u);
  EXPECT_EQ(filed[0].hr, E_ACCESSDENIED);
  EXPECT_STREQ(filed[0].label, L"");
}

TEST_F(LaunchReport, WithoutTheReportComponentNothingIsSent) {
  // Without the mapping the component cannot be created, so this failure comes before any report
  // could be refused.
  qxTestBrokerSetMapping(&CLSID_ReportComponent, nullptr);
  EXPECT_EQ(ReportUILaunch(1, 1), E_FAIL);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(qxTestErrorReportCount(), 0u) << "only a refused report is filed";
}

}  // namespace
