// The object broker of qxLib.dll through its exports: in-process creators, library mappings (registered, set by
// the control surface, read from the configuration file), unknown ids and counts.
#include <gtest/gtest.h>

#include <qxLib/qxPath.h>
#include <qxVrTrst/qxVrTrst.h>

#include <SuiteTest.h>
#include <TestComponent.h>
#include <TestIds.h>

#include "QxLibOrdinals.h"

#include <string>

namespace {

using ostra::test::GuidText;
using ostra::test::kUnknownId;
using suite_test::BinFile;
using suite::Ref;

constexpr _VELGUID kCreatorId = {0x3D2C1B0A, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

// What an in-process creator was asked and what it answers.
struct CreatorRecord {
  int calls = 0;
  _VELGUID iid = VELGUID_NULL;
  // A test sets this to a failing code to make the creator fail with it.
  VELRESULT answer = VELRESULT_OK;
};

// The context is the record given at registration, so that record must live for as long as the
// creator can be called. The call is counted before the answer is chosen, which makes failing
// calls show up in it too.
VELRESULT RecordingCreator(const _VELGUID& iid, void** out, void* context) {
  auto* record = static_cast<CreatorRecord*>(context);
  ++record->calls;
  record->iid = iid;
  // Leaves the out pointer untouched on failure. A caller that finds null there got it from the
  // broker.
  if (VelFailed(record->answer)) return record->answer;
  // Any real object will do; the library instance is one at hand.
  auto made = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  // The local reference ends on return; the caller keeps the one that QueryInterface added.
  return made->QueryInterface(iid, out);
}

// Starts from a value no test expects, so a count the broker did not write cannot pass for 0.
uint32_t Created(IObjectBroker* broker, const _VELGUID& id) {
  uint32_t count = 0xFFFF;
  EXPECT_EQ(broker->GetCreationCount(id, &count), VELRESULT_OK);
  return count;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One broker serves the whole process, so its registrations and counts would carry over from
    // test to test. The reset comes before as well as after, whatever state the process was in.
    qxTestBrokerReset();
    qxVrTrstTestReset();
    broker = qxGetObjectBroker();
    ASSERT_NE(broker, nullptr);
  }
  void TearDown() override {
    qxTestBrokerReset();
    qxVrTrstTestReset();
  }

  // Held without a reference of its own: surplus releases do not free the broker, and the tests do
  // not release it on teardown.
  IObjectBroker* broker = nullptr;
};

TEST_F(BrokerTest, OneBrokerForTheProcessThatReleaseNeverFrees) {
  EXPECT_EQ(qxGetObjectBroker(), broker);
  Ref<IObjectBroker> same;
  ASSERT_EQ(broker->QueryInterface(IID_IObjectBroker, same.Out()), VELRESULT_OK);
  EXPECT_EQ(same.Get(), broker);
  Ref<IVelUnknown> primary;
  ASSERT_EQ(broker->QueryInterface(VELGUID_NULL, primary.Out()), VELRESULT_OK);
  // A pointer that is not null to begin with shows that the failed query really clears it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(broker->QueryInterface(IID_IComponentHost, &none), VELRESULT_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Callers that release once too often cannot take it away from the others.
  for (int i = 0; i < 5; ++i) EXPECT_GE(broker->Release(), 1u);
  // A real call after the surplus releases proves that the object still works, beyond the count
  // being at least 1.
  EXPECT_EQ(broker->IsRegistered(kUnknownId), VELRESULT_FALSE);
  EXPECT_EQ(broker->Reserved10(), VELRESULT_NOTIMPL);
}

TEST_F(BrokerTest, InProcessCreatorsCreateAndAreCounted) {
  CreatorRecord record;
  ASSERT_EQ(broker->RegisterCreator(kCreatorId, RecordingCreator, &record), VELRESULT_OK);
  EXPECT_EQ(broker->IsRegistered(kCreatorId), VELRESULT_OK);

  Ref<IComponentHost> object;
  EXPECT_EQ(broker->CreateObject(kCreatorId, IID_IComponentHost, object.Out()), VELRESULT_OK);
  EXPECT_TRUE(object);
  EXPECT_EQ(record.calls, 1);
  // The interface id reaches the creator as the caller gave it; the broker does not ask for
  // another one and convert.
  EXPECT_TRUE(IsSameVelGuid(record.iid, IID_IComponentHost));
  EXPECT_EQ(Created(broker, kCreatorId), 1u);

  // A failing creator's code is answered; it counts as a request, not as a creation.
  record.answer = VELRESULT_ACCESSDENIED;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(broker->CreateObject(kCreatorId, IID_IComponentHost, &out), VELRESULT_ACCESSDENIED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Created(broker, kCreatorId), 1u);
  // Two requests so far, one served and one failed, against a single creation.
  EXPECT_EQ(qxTestBrokerRequestCount(&kCreatorId), 2u);

  EXPECT_EQ(broker->UnregisterCreator(kCreatorId), VELRESULT_OK);
  // A second removal finds nothing and says so with a different code.
  EXPECT_EQ(broker->UnregisterCreator(kCreatorId), VELRESULT_FALSE);
  EXPECT_EQ(broker->IsRegistered(kCreatorId), VELRESULT_FALSE);
  EXPECT_EQ(broker->CreateObject(kCreatorId, IID_IComponentHost, object.Out()), VELRESULT_NOTFOUND);
  // Still two calls: once unregistered, the creator was not run for the last request.
  EXPECT_EQ(record.calls, 2);
}

TEST_F(BrokerTest, UnknownIdsAndBadArgumentsAreRefused) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(broker->CreateObject(kUnknownId, IID_IComponentHost, &out), VELRESULT_NOTFOUND);
  EXPECT_EQ(out, nullptr);
  // Even an id nobody registered has its request counted, while its creation count stays at 0.
  // This is read before the call with a null out pointer, so it speaks for one request only.
  EXPECT_EQ(qxTestBrokerRequestCount(&kUnknownId), 1u);
  EXPECT_EQ(Created(broker, kUnknownId), 0u);
  EXPECT_EQ(broker->CreateObject(kUnknownId, IID_IComponentHost, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(broker->RegisterCreator(kCreatorId, nullptr, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(broker->RegisterLibrary(kCreatorId, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(broker->RegisterLibrary(kCreatorId, L""), VELRESULT_INVALIDARG);
  EXPECT_EQ(broker->GetCreationCount(kCreatorId, nullptr), VELRESULT_INVALIDARG);
  // None of the refused registrations above may leave an entry behind.
  EXPECT_EQ(broker->IsRegistered(kCreatorId), VELRESULT_FALSE);
}

// Library mappings expand folder tokens and verify the library before it is loaded. The broker keeps what it
// loads for good, so its libraries are copies of their own.
TEST_F(BrokerTest, RegisteredLibrariesAreExpandedAndVerified) {
  suite_test::LaidOutFolder folder(L"broker_registered");
  ASSERT_TRUE(folder.CopyFromBin(L"SuiteTestComponent.dll", L"Component.dll"));
  const std::wstring component = folder.File(L"Component.dll");
  // Gives the token in the registered path a folder of this test, so the library found there is
  // the copy.
  ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR", folder.Path().c_str()));
  ASSERT_EQ(broker->RegisterLibrary(kTestObjectId, L"%INSTALLDIR%\\Component.dll"), VELRESULT_OK);
  EXPECT_EQ(broker->IsRegistered(kTestObjectId), VELRESULT_OK);

  Ref<ITestComponent> object;
  ASSERT_EQ(broker->CreateObject(kTestObjectId, IID_ITestComponent, object.Out()), VELRESULT_OK);
  // Looking the module up by its full path proves that the object came from this copy and not from
  // the component in the build folder.
  EXPECT_EQ(object->Module(), GetModuleHandleW(component.c_str()));
  EXPECT_TRUE(IsSameVelGuid(object->ObjectId(), kTestObjectId));
  EXPECT_EQ(Created(broker, kTestObjectId), 1u);
  // One creation led to one verification, and the record names the expanded path rather than the
  // text with the token.
  ASSERT_EQ(qxVrTrstTestLogCount(), 1u);
  qxVrTrstLogRecord record;
  qxVrTrstTestLogGet(0, &record);
  EXPECT_STREQ(record.path, component.c_str());

  // The library is already loaded at this point and has made an object. The next request must be
  // refused all the same, so an earlier good verdict does not carry over.
  qxVrTrstTestSetPathVerdict(component.c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  Ref<ITestComponent> refused;
  EXPECT_EQ(broker->CreateObject(kTestObjectId, IID_ITestComponent, refused.Out()), VELRESULT_UNTRUSTED);
  EXPECT_FALSE(refused);
  EXPECT_EQ(Created(broker, kTestObjectId), 1u);

  // Registering does not look for the file; a missing library is noticed when an object is asked
  // for.
  ASSERT_EQ(broker->RegisterLibrary(kTestOtherObjectId, L"%INSTALLDIR%\\NoSuchComponent.dll"), VELRESULT_OK);
  EXPECT_EQ(broker->CreateObject(kTestOtherObjectId, IID_ITestComponent, refused.Out()), VELRESULT_NOTFOUND);
  qxTestSetPathMacro(L"INSTALLDIR", nullptr);
}

// In-process creators come first, then registered libraries, then the configured mappings.
TEST_F(BrokerTest, CreatorsOverrideRegisteredLibrariesWhichOverrideMappings) {
  suite_test::LaidOutFolder folder(L"broker_order");
  ASSERT_TRUE(folder.CopyFromBin(L"SuiteTestComponent.dll", L"Component.dll"));
  CreatorRecord record;
  // All three sources are set for one id and then taken away one at a time. The mapping names a
  // missing file, so a request that falls through to it is recognised by its not-found answer.
  ASSERT_TRUE(qxTestBrokerSetMapping(&kTestObjectId, BinFile(L"NoSuchComponent.dll").c_str()));
  ASSERT_EQ(broker->RegisterLibrary(kTestObjectId, folder.File(L"Component.dll").c_str()), VELRESULT_OK);
  ASSERT_EQ(broker->RegisterCreator(kTestObjectId, RecordingCreator, &record), VELRESULT_OK);

  Ref<IVelUnknown> object;
  // Asks for the base interface because the creator hands out a library instance, which is not the
  // test component.
  EXPECT_EQ(broker->CreateObject(kTestObjectId, VELGUID_NULL, object.Out()), VELRESULT_OK);
  EXPECT_EQ(record.calls, 1);

  broker->UnregisterCreator(kTestObjectId);
  Ref<ITestComponent> fromLibrary;
  EXPECT_EQ(broker->CreateObject(kTestObjectId, IID_ITestComponent, fromLibrary.Out()), VELRESULT_OK);
  EXPECT_TRUE(fromLibrary);

  // Unregistering the library falls back to the mapping, which names no file.
  EXPECT_EQ(broker->UnregisterLibrary(kTestObjectId), VELRESULT_OK);
  // The mapping alone makes the id count as registered, even though nothing can be created from
  // it.
  EXPECT_EQ(broker->IsRegistered(kTestObjectId), VELRESULT_OK);
  EXPECT_EQ(broker->CreateObject(kTestObjectId, IID_ITestComponent, fromLibrary.Out()), VELRESULT_NOTFOUND);

  ASSERT_TRUE(qxTestBrokerSetMapping(&kTestObjectId, nullptr));
  EXPECT_EQ(broker->IsRegistered(kTestObjectId), VELRESULT_FALSE);
  // The creator, the library and the mapping were each asked once. The mapping failed, which
  // leaves two creations.
  EXPECT_EQ(qxTestBrokerRequestCount(&kTestObjectId), 3u);
  EXPECT_EQ(Created(broker, kTestObjectId), 2u);
}

TEST_F(BrokerTest, ResetForgetsEverything) {
  CreatorRecord record;
  // Each kind of source gets an entry, and one object is created so that there are counts above 0
  // to forget.
  broker->RegisterCreator(kCreatorId, RecordingCreator, &record);
  broker->RegisterLibrary(kTestObjectId, BinFile(L"SuiteTestComponent.dll").c_str());
  qxTestBrokerSetMapping(&kTestOtherObjectId, BinFile(L"SuiteTestComponent.dll").c_str());
  Ref<IVelUnknown> object;
  broker->CreateObject(kCreatorId, VELGUID_NULL, object.Out());
  qxTestBrokerReset();
  for (const _VELGUID& id : {kCreatorId, kTestObjectId, kTestOtherObjectId}) {
    EXPECT_EQ(broker->IsRegistered(id), VELRESULT_FALSE);
    EXPECT_EQ(Created(broker, id), 0u);
    EXPECT_EQ(qxTestBrokerRequestCount(&id), 0u);
  }
}

// A copy of the library with its configuration file, verifier and a component laid out beside it.
TEST_F(BrokerTest, MappingsAreReadFromTheConfigurationFileBesideTheLibrary) {
  suite_test::LaidOutFolder folder(L"broker_ini");
  // Loaded from another path, the copy is a module of its own with its own globals, and so with a
  // broker that the fixture's reset does not reach.
  ASSERT_TRUE(folder.CopyFromBin(L"qxLib.dll"));
  ASSERT_TRUE(folder.CopyFromBin(L"qxVrTrst.dll"));
  ASSERT_TRUE(folder.CopyFromBin(L"SuiteTestComponent.dll", L"Component.dll"));
  // Two valid entries reach the same file, one through the folder token and one by bare name. The
  // third line has no id and must not keep the others from being read.
  folder.Write(L"qxLib.ini",
               "[broker]\r\n" + GuidText(kTestObjectId) + "=%INSTALLDIR%\\Component.dll\r\n" +
                   GuidText(kTestOtherObjectId) + "=Component.dll\r\nnot-an-id=Component.dll\r\n");
  suite_test::LoadedCopy qxLib(folder.File(L"qxLib.dll"));
  ASSERT_NE(qxLib.Get(), nullptr);
  // The linked import goes to the build's library, so the copy's export has to be looked up in the
  // copy itself.
  auto getBroker = qxLib.ByOrdinal<decltype(&qxGetObjectBroker)>(suite_test::kOrdinalGetObjectBroker);
  ASSERT_NE(getBroker, nullptr);
  IObjectBroker* configured = getBroker();
  // Were this the same broker, the checks below would say nothing about the configuration file.
  ASSERT_NE(configured, broker);

  HMODULE component = nullptr;
  for (const _VELGUID& id : {kTestObjectId, kTestOtherObjectId}) {
    EXPECT_EQ(configured->IsRegistered(id), VELRESULT_OK);
    Ref<ITestComponent> object;
    ASSERT_EQ(configured->CreateObject(id, IID_ITestComponent, object.Out()), VELRESULT_OK);
    EXPECT_TRUE(IsSameVelGuid(object->ObjectId(), id));
    component = object->Module();
  }
  // The loop leaves the module of its last id, the one mapped by bare name. That name must have
  // led to the folder of the copy.
  EXPECT_EQ(component, GetModuleHandleW(folder.File(L"Component.dll").c_str()));
  Ref<ITestComponent> none;
  EXPECT_EQ(configured->CreateObject(kUnknownId, IID_ITestComponent, none.Out()), VELRESULT_NOTFOUND);
  // The broker of the build's own library read no such file.
  EXPECT_EQ(broker->IsRegistered(kTestObjectId), VELRESULT_FALSE);
}

}  // namespace
