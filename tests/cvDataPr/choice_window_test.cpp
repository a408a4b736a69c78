// The stand-in's choice window, as the demo's user sees it: shown for each change, "not now" when closed, and
// shown again once the library has been unloaded and loaded again (its window class goes with its last window).
#include <SuiteTest.h>
#include <Waits.h>
#include <cvDataPr/cvDataPr.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr _VELGUID kComponent = {0xDEC73DD1, 0xA864, 0x484B, {0x8E, 0xC2, 0xC3, 0x22, 0xD6, 0x15, 0x68, 0x31}};

TEST(ChoiceWindow, IsShownForEachLoadOfTheLibraryAndClosingItAnswersNotNow) {
  suite_test::LaidOutFolder folder(L"cvDataPr_choice");
  ASSERT_TRUE(folder.CopyFromBin(L"cvDataPr.dll"));
  folder.Write(L"cvDataPr.ini", "[settings]\r\nwindow=1\r\n");
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    suite_test::LoadedCopy library(folder.File(L"cvDataPr.dll"));
    ASSERT_NE(library.Get(), nullptr);
    auto getFactory = library.ByName<VelGetFactoryFn>("GetFactory");
    auto objects = library.ByName<VelGetObjectCountFn>("GetObjectCount");
    ASSERT_TRUE(getFactory && objects);
    {
      suite::Ref<IComponentFactory> factory;
      ASSERT_EQ(getFactory(CLSID_DataProtection, factory.Out()), VELRESULT_OK);
      suite::Ref<IDataProtection> protection;
      ASSERT_EQ(factory->CreateInstance(CLSID_DataProtection, protection.Out()), VELRESULT_OK);
      const DataProtectionRequest request = {kComponent, 0};
      HRESULT answer = E_PENDING;
      std::thread caller([&] { answer = protection->Apply(nullptr, &request, 1); });
      HWND choice = nullptr;
      const bool shown = ostra::test::WaitFor([&] { return (choice = FindWindowW(L"cvDataPr.Choice", nullptr)) != nullptr; },
                                              5000);
      if (choice) PostMessageW(choice, WM_CLOSE, 0, 0);
      caller.join();
      EXPECT_TRUE(shown);
      EXPECT_EQ(answer, S_FALSE);
    }
    EXPECT_EQ(objects(), 0u);
  }
}

}  // namespace
