// The feature service stand-in on its own: the state the demo seeds from the file beside the library.
#include <qxFeature/qxFeature.h>
#include <zulLib/ZUL_VelPtr.h>

#include <gtest/gtest.h>

#include <TestFiles.h>

namespace {

TEST(FeatureService, SeedsItsComponentsFromTheFileBesideIt) {
  ostra::test::TempTree tree(L"feature_seed");
  // The library reads the settings beside itself, so it gets a folder of its own and the one in
  // the bin folder stays out of it.
  std::wstring folder = tree.Make(L"install");
  ASSERT_TRUE(CopyFileW((ostra::test::BinFolder() + L"\\qxFeature.dll").c_str(), (folder + L"\\qxFeature.dll").c_str(),
                        FALSE));
  // Written before the library is loaded. An entry such as "runtime.21=u32:7" gives the
  // collection, the key, the type and the value, and is read back below as key 21 with the number
  // 7.
  ostra::test::WriteText(folder + L"\\qxFeature.ini",
                         "[{FEE14933-F06C-4CEF-95DA-12B8882CB587}]\r\n"
                         "name=Main\r\n"
                         "state=3\r\n"
                         "status=6\r\n"
                         "detail.2=40\r\n"
                         "pages=0,2\r\n"
                         "runtime.21=u32:7\r\n"
                         "runtime.31=text:hello\r\n"
                         "config.10=bool:1\r\n"
                         "config.40=u64:5\r\n"
                         "[not an id]\r\n"
                         "name=Ignored\r\n");
  // The flag makes Windows look for the library's own dependencies starting from its folder. It
  // needs the full path given here.
  HMODULE copy = LoadLibraryExW((folder + L"\\qxFeature.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(copy, nullptr);
  // The step through void* lets the general function pointer be cast to the real signature without
  // a compiler warning.
  auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(copy, "GetFactory")));
  auto objectCount = reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(copy, "GetObjectCount")));
  ASSERT_TRUE(getFactory && objectCount);
  {
    // The inner block releases each interface pointer before the object count is read and the
    // library is unloaded.
    CVelPtr<IComponentFactory> factory;
    ASSERT_EQ(getFactory(IID_IFeatureManager, factory.Receive()), VELRESULT_OK);
    CVelPtr<IFeatureManager> manager;
    ASSERT_EQ(factory->CreateInstance(IID_IFeatureManager, manager.ReceiveVoid()), VELRESULT_OK);
    // The same id as the section heading in the file. Its last two groups, 95DA and 12B8882CB587,
    // become the eight single bytes.
    const _VELGUID main = {0xFEE14933, 0xF06C, 0x4CEF, {0x95, 0xDA, 0x12, 0xB8, 0x88, 0x2C, 0xB5, 0x87}};
    CVelPtr<IFeature> feature;
    ASSERT_EQ(manager->GetFeature(main, feature.Receive()), VELRESULT_OK);

    CVelPtr<qx::IKeyValueCollection> properties, runtime, configuration;
    ASSERT_EQ(feature->GetProperties(properties.Receive()), VELRESULT_OK);
    uint32_t state = 0;
    uint64_t version = 0, big = 0;
    EXPECT_TRUE(properties->GetUInt32(QX_FEATURE_PROPERTY_STATE, &state));
    EXPECT_EQ(state, 3u);
    EXPECT_TRUE(properties->GetUInt64(QX_FEATURE_PROPERTY_VERSION, &version));
    // The file has no line for the version, so this 1 comes from the library itself.
    EXPECT_EQ(version, 1u);
    // Text is kept in a collection as an object, not as a plain value: it is fetched as
    // IVelUnknown and then asked for its string interface. The "text:hello" entry is checked below
    // by its object type.
    CVelPtr<IVelUnknown> nameObject;
    ASSERT_TRUE(properties->GetObjectValue(QX_FEATURE_PROPERTY_NAME, nameObject.Receive()));
    CVelPtr<qx::IStringObject> name;
    ASSERT_EQ(nameObject->QueryInterface(qx::IID_IStringObject, name.ReceiveVoid()), VELRESULT_OK);
    EXPECT_STREQ(name->GetText(), L"Main");

    ASSERT_EQ(feature->GetRuntimeData(runtime.Receive()), VELRESULT_OK);
    uint32_t value = 0;
    EXPECT_TRUE(runtime->GetUInt32(21, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(runtime->GetValueType(31), qx::kTypeObject);
    ASSERT_EQ(feature->GetConfiguration(configuration.Receive()), VELRESULT_OK);
    bool flag = false;
    EXPECT_TRUE(configuration->GetBool(10, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(configuration->GetUInt64(40, &big));
    EXPECT_EQ(big, 5u);

    CVelPtr<IFeatureStatus> status;
    ASSERT_EQ(feature->GetStatusInterface(status.Receive()), VELRESULT_OK);
    // value still holds 7 from the runtime data, so the 6 must have been written by this call.
    EXPECT_EQ(status->GetStatus(&value), VELRESULT_OK);
    EXPECT_EQ(value, 6u);
    CVelPtr<IFeatureUiLauncher> launcher;
    ASSERT_EQ(feature->GetUiLauncher(launcher.Receive()), VELRESULT_OK);
    bool canShow = false;
    EXPECT_EQ(launcher->CanShow(2, &canShow), VELRESULT_OK);
    EXPECT_TRUE(canShow);
    // The file lists the pages 0 and 2. Asking for page 1 is no error: the call succeeds and turns
    // canShow, still true from page 2, to false.
    EXPECT_EQ(launcher->CanShow(1, &canShow), VELRESULT_OK);
    EXPECT_FALSE(canShow);
  }
  // This has to be 0 before FreeLibrary, since a Release on an object left over would run code
  // that is no longer loaded.
  EXPECT_EQ(objectCount(), 0u);
  FreeLibrary(copy);
}

}  // namespace
