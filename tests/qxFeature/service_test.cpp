// The feature service stand-in on its own: the state the demo seeds from the file beside the library.
#include <qxFeature/qxFeature.h>
#include <suite/Ref.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <TestFiles.h>
#include <TestIds.h>

namespace {

using suite::Ref;

// The test writes a seed file, loads a private copy of the service beside it and reads each seeded
// value back through the public interfaces.
TEST(FeatureService, SeedsItsComponentsFromTheFileBesideIt) {
  ostra::test::TempTree tree(L"feature_seed");
  std::wstring folder = tree.Make(L"install");
  // The service with the common-client library it runs on, as an installation holds them.
  for (const wchar_t* library : {L"\\qxFeature.dll", L"\\qxLib.dll"})
    ASSERT_TRUE(CopyFileW((ostra::test::BinFolder() + library).c_str(), (folder + library).c_str(), FALSE));
  // The file has to exist before the library is loaded from the same folder. The section with an
  // invalid id comes last, so if its lines were taken as part of the component above, the name
  // would read "Ignored" instead of "Main".
  ostra::test::WriteText(folder + L"\\qxFeature.ini",
                         "[" + ostra::test::GuidText(GUID_MainComponent) + "]\r\n"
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
  ostra::test::LoadedCopy copy(folder + L"\\qxFeature.dll");
  ASSERT_NE(copy.Get(), nullptr);
  auto getFactory = copy.ByName<VelGetFactoryFn>("GetFactory");
  auto objectCount = copy.ByName<VelGetObjectCountFn>("GetObjectCount");
  ASSERT_TRUE(getFactory && objectCount);
  {
    // The references live in an inner block so that all of them are released before the object
    // count is checked, and while the library is still loaded.
    Ref<IComponentFactory> factory;
    ASSERT_EQ(getFactory(IID_IFeatureManager, factory.Out()), VELRESULT_OK);
    Ref<IFeatureManager> manager;
    ASSERT_EQ(factory->CreateInstance(IID_IFeatureManager, manager.Out()), VELRESULT_OK);
    Ref<IFeature> feature;
    ASSERT_EQ(manager->GetFeature(GUID_MainComponent, feature.Out()), VELRESULT_OK);

    Ref<qx::IKeyValueCollection> properties, runtime, configuration;
    ASSERT_EQ(feature->GetProperties(properties.Out()), VELRESULT_OK);
    uint32_t state = 0;
    uint64_t version = 0, big = 0;
    EXPECT_TRUE(properties->GetUInt32(QX_FEATURE_PROPERTY_STATE, &state));
    EXPECT_EQ(state, 3u);
    // The seed file gives no version, so 1 is the value the service supplies by itself.
    EXPECT_TRUE(properties->GetUInt64(QX_FEATURE_PROPERTY_VERSION, &version));
    EXPECT_EQ(version, 1u);
    // The name is stored as an object, not as plain text, so it takes a query for the string
    // interface to read it.
    Ref<IVelUnknown> nameObject;
    ASSERT_TRUE(properties->GetObjectValue(QX_FEATURE_PROPERTY_NAME, nameObject.Out()));
    Ref<qx::IStringObject> name;
    ASSERT_EQ(nameObject->QueryInterface(qx::IID_IStringObject, name.Out()), VELRESULT_OK);
    EXPECT_STREQ(name->GetText(), L"Main");

    ASSERT_EQ(feature->GetRuntimeData(runtime.Out()), VELRESULT_OK);
    uint32_t value = 0;
    // The prefix in the file picks the stored type: "u32:7" must come back through the 32-bit
    // getter.
    EXPECT_TRUE(runtime->GetUInt32(21, &value));
    EXPECT_EQ(value, 7u);
    // A "text:" value is held as a string object, so its type is reported as an object.
    EXPECT_EQ(runtime->GetValueType(31), qx::kTypeObject);
    ASSERT_EQ(feature->GetConfiguration(configuration.Out()), VELRESULT_OK);
    bool flag = false;
    EXPECT_TRUE(configuration->GetBool(10, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(configuration->GetUInt64(40, &big));
    EXPECT_EQ(big, 5u);

    Ref<IFeatureStatus> status;
    ASSERT_EQ(feature->GetStatusInterface(status.Out()), VELRESULT_OK);
    EXPECT_EQ(status->GetStatus(&value), VELRESULT_OK);
    EXPECT_EQ(value, 6u);
    Ref<IFeatureUiLauncher> launcher;
    ASSERT_EQ(feature->GetUiLauncher(launcher.Out()), VELRESULT_OK);
    bool canShow = false;
    // The file lists pages 0 and 2, so page 2 can be shown and page 1 cannot.
    EXPECT_EQ(launcher->CanShow(2, &canShow), VELRESULT_OK);
    EXPECT_TRUE(canShow);
    // The flag is still true from the call before, so a false result proves that the service wrote
    // it.
    EXPECT_EQ(launcher->CanShow(1, &canShow), VELRESULT_OK);
    EXPECT_FALSE(canShow);
  }
  // Anything above zero would mean that the service still counts an object after its last user let
  // go.
  EXPECT_EQ(objectCount(), 0u);
}

}  // namespace
