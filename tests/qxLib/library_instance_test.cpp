// The library instance of qxLib.dll through its exports: interfaces, module references, creation from files with
// and without a trust check, and which libraries it keeps.
#include <gtest/gtest.h>

#include <qxLib/qxApi.h>
#include <qxVrTrst/qxVrTrst.h>

#include <SuiteTest.h>
#include <TestComponent.h>

#include "QxLibOrdinals.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using suite_test::BinFile;
using suite_test::IsLoaded;
using suite::Ref;

// Sizes the vector by the record count and then copies record by record, so no module reference
// may be added or released between the two steps. An empty log gives an empty vector.
std::vector<qx::ModuleRefRecord> ModuleRefLog() {
  std::vector<qx::ModuleRefRecord> log(qxTestModuleRefLogCount());
  for (DWORD i = 0; i < log.size(); ++i) qxTestModuleRefLogGet(i, &log[i]);
  return log;
}

// Brackets every test with an instance count: what a test creates must be gone when TearDown
// compares. The test body's local references are destroyed before TearDown runs, so an instance
// still counted there has lost a release somewhere.
class LibraryInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    qxTestModuleRefLogClear();
    // Taken as a baseline, so expectations read "one more" or "two more" and do not depend on
    // instances alive before the test.
    instancesBefore = qxTestLibraryInstanceCount();
  }
  void TearDown() override {
    // Verdicts and initialize results set by a test live in the verifier library, not in the
    // fixture, and would reach the next test without this.
    qxVrTrstTestReset();
    EXPECT_EQ(qxTestLibraryInstanceCount(), instancesBefore);
  }

  DWORD instancesBefore = 0;
};

TEST_F(LibraryInstanceTest, HostIsTheSecondInterfaceOfTheObject) {
  // Attach takes over the reference that the creation call returned and adds none; the Ref gives
  // it back at the end of the scope.
  auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  ASSERT_TRUE(host);
  EXPECT_EQ(qxTestLibraryInstanceCount(), instancesBefore + 1);

  Ref<IVelUnknown> primary;
  Ref<IComponentHost> again;
  // The null id asks for the primary interface. Going back from there by the host's id has to end
  // at the very pointer the test started with.
  ASSERT_EQ(host->QueryInterface(VELGUID_NULL, primary.Out()), VELRESULT_OK);
  ASSERT_EQ(primary->QueryInterface(IID_IComponentHost, again.Out()), VELRESULT_OK);
  EXPECT_EQ(again.Get(), host.Get());
  // The first table opens the object; the host table follows it.
  EXPECT_EQ(reinterpret_cast<char*>(host.Get()), reinterpret_cast<char*>(primary.Get()) + sizeof(void*));

  // Starts as a non-null value, so the null found afterwards was written by the refused query and
  // is not just the initial state.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(host->QueryInterface(IID_IObjectBroker, &none), VELRESULT_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(host->QueryInterface(VELGUID_NULL, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(host->Reserved7(), VELRESULT_NOTIMPL);
  EXPECT_EQ(host->Reserved9(), VELRESULT_NOTIMPL);

  // Two instances are two objects.
  auto second = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  EXPECT_NE(second.Get(), host.Get());
  EXPECT_EQ(qxTestLibraryInstanceCount(), instancesBefore + 2);
}

// Two instances and two modules show that a count belongs to the pair. The host adds a twice and
// releases it once, which leaves 1; it adds and releases b once, which leaves 0; the other
// instance holds a once.
TEST_F(LibraryInstanceTest, ModuleReferencesAreCountedPerModuleAndLogged) {
  auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  auto other = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  // GetModuleHandleW adds no loader reference, and both modules stay loaded throughout, so the
  // handles serve purely as keys here.
  HMODULE a = GetModuleHandleW(nullptr), b = GetModuleHandleW(L"qxLib.dll");

  EXPECT_EQ(host->AddModuleRef(a), VELRESULT_OK);
  EXPECT_EQ(host->AddModuleRef(a), VELRESULT_OK);
  EXPECT_EQ(host->AddModuleRef(b), VELRESULT_OK);
  EXPECT_EQ(other->AddModuleRef(a), VELRESULT_OK);
  EXPECT_EQ(host->ReleaseModuleRef(a), VELRESULT_OK);
  EXPECT_EQ(host->ReleaseModuleRef(b), VELRESULT_OK);
  // Objects whose host was only set release without having added: nothing to release, the count stays 0.
  EXPECT_EQ(host->ReleaseModuleRef(b), VELRESULT_FALSE);
  // The refusal is logged as well, as the last expected row, with a count of 0.
  EXPECT_EQ(host->AddModuleRef(nullptr), VELRESULT_INVALIDARG);

  // A value no count reaches here, so the 1 and the 0 below must have been written by the calls.
  uint32_t count = 99;
  ASSERT_EQ(host->GetModuleRefCount(a, &count), VELRESULT_OK);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(host->GetModuleRefCount(b, &count), VELRESULT_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(host->GetModuleRefCount(a, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(qxTestModuleRefCount(host.Get(), a), 1u);
  EXPECT_EQ(qxTestModuleRefCount(other.Get(), a), 1u);
  // A null instance asks for the sum over all instances: 1 from host and 1 from other make 2.
  EXPECT_EQ(qxTestModuleRefCount(nullptr, a), 2u);

  // One row per add or release, in call order, with the count as it stands after that operation.
  // The count queries leave no rows.
  struct Expected {
    IComponentHost* instance;
    HMODULE module;
    uint32_t operation, count;
    VELRESULT result;
  } expected[] = {
      {host.Get(), a, qx::kModuleRefAdd, 1, VELRESULT_OK},
      {host.Get(), a, qx::kModuleRefAdd, 2, VELRESULT_OK},
      {host.Get(), b, qx::kModuleRefAdd, 1, VELRESULT_OK},
      {other.Get(), a, qx::kModuleRefAdd, 1, VELRESULT_OK},
      {host.Get(), a, qx::kModuleRefRelease, 1, VELRESULT_OK},
      {host.Get(), b, qx::kModuleRefRelease, 0, VELRESULT_OK},
      {host.Get(), b, qx::kModuleRefRelease, 0, VELRESULT_FALSE},
      {host.Get(), nullptr, qx::kModuleRefAdd, 0, VELRESULT_INVALIDARG},
  };
  auto log = ModuleRefLog();
  // Stops the test on a different length, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].instance, expected[i].instance);
    EXPECT_EQ(log[i].module, expected[i].module);
    EXPECT_EQ(log[i].operation, expected[i].operation);
    EXPECT_EQ(log[i].count, expected[i].count);
    EXPECT_EQ(log[i].result, expected[i].result);
  }

  // Counts go with their instance; the log stays until cleared.
  IComponentHost* gone = other.Get();
  // Drops the only reference and so ends the instance. From here on gone is just a key for the
  // lookup and is not dereferenced by the test; the sum for a falls from 2 to 1.
  other.Reset();
  EXPECT_EQ(qxTestModuleRefCount(gone, a), 0u);
  EXPECT_EQ(qxTestModuleRefCount(nullptr, a), 1u);
  EXPECT_EQ(qxTestModuleRefLogCount(), std::size(expected));
  qxTestModuleRefLogClear();
  EXPECT_EQ(qxTestModuleRefLogCount(), 0u);
}

// Creator callback for the broker: counts its calls through the context and hands out a new
// instance. QueryInterface adds the caller's reference and made drops its own on return, so the
// caller ends up with the only one; if the query fails, the instance goes with made.
VELRESULT CountingCreator(const _VELGUID& iid, void** out, void* context) {
  ++*static_cast<int*>(context);
  auto made = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  return made->QueryInterface(iid, out);
}

// The creator is registered on the broker but called through the host, which works only because
// both lead to the same process-wide object.
TEST_F(LibraryInstanceTest, BrokerOperationsReachTheProcessBroker) {
  constexpr _VELGUID kId = {0x3D2C1B0A, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
  auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  Ref<IObjectBroker> broker;
  ASSERT_EQ(host->GetObjectBroker(broker.Out()), VELRESULT_OK);
  EXPECT_EQ(broker.Get(), qxGetObjectBroker());
  EXPECT_EQ(host->GetObjectBroker(nullptr), VELRESULT_INVALIDARG);

  // The creator receives this address as its context, so the variable has to live as long as the
  // creator can be called.
  int calls = 0;
  ASSERT_EQ(broker->RegisterCreator(kId, CountingCreator, &calls), VELRESULT_OK);
  Ref<IComponentHost> made;
  EXPECT_EQ(host->CreateObject(kId, IID_IComponentHost, made.Out()), VELRESULT_OK);
  EXPECT_TRUE(made);
  EXPECT_EQ(calls, 1);
  // The broker's own tally must agree with the callback's: one creation, counted on both sides.
  uint32_t created = 0;
  broker->GetCreationCount(kId, &created);
  EXPECT_EQ(created, 1u);
  qxTestBrokerReset();
}

// One creation from a file, set up and judged afresh for each case.
struct FileCase {
  const char* name;
  std::wstring path;
  _VELGUID objectId;
  _VELGUID iid;
  // The cases use 3 for a creation that asks the verifier and 0 for one that does not; 1 stands
  // for a value that is refused.
  uint32_t trustMode;
  // Runs after the verifier has been reset and before the host is created. Null leaves the
  // verifier in its reset state.
  std::function<void(const std::wstring& path)> arrange;
  VELRESULT expected;
  size_t verifications;  // VerifyFile calls the case makes
};

// The helpers share the signature of FileCase::arrange. These three set a verdict for one path,
// and of the three only the untrusted one leads to a refusal.
void Untrusted(const std::wstring& p) { qxVrTrstTestSetPathVerdict(p.c_str(), QX_TRUST_VERDICT_UNTRUSTED); }
void Unsigned(const std::wstring& p) { qxVrTrstTestSetPathVerdict(p.c_str(), QX_TRUST_VERDICT_UNSIGNED); }
void Unknown(const std::wstring& p) { qxVrTrstTestSetPathVerdict(p.c_str(), QX_TRUST_VERDICT_UNKNOWN); }
// The answer is set for the verifier's class and not for a file, so the path goes unused. Neither
// 0 nor 2 counts as ready: both refuse the creation before a file is verified.
void VerifierNotReady(const std::wstring&) { qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustObject, 0); }
void VerifierOddAnswer(const std::wstring&) { qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustObject, 2); }

// The rows also pin the order of the checks. A missing file in mode 3 gives VELRESULT_NOTFOUND
// with 0 verifications, so existence comes before trust; a library without GetObjectCount in mode
// 3 is refused after 1 verification, so its exports are looked at last.
TEST_F(LibraryInstanceTest, CreateObjectFromFileFollowsTrustModeAndExports) {
  suite_test::LaidOutFolder folder(L"instance_files");
  // The file exists but holds plain text, which the loader cannot map. The caller gets the same
  // result as for a missing file.
  folder.Write(L"NotALibrary.dll", "not a library");
  const std::wstring component = BinFile(L"SuiteTestComponent.dll"), noCount = BinFile(L"SuiteTestNoCount.dll"),
                     missing = BinFile(L"NoSuchComponent.dll"), notLibrary = folder.File(L"NotALibrary.dll");
  const FileCase cases[] = {
      {"trusted", component, kTestObjectId, IID_ITestComponent, 3, nullptr, VELRESULT_OK, 1},
      {"untrusted", component, kTestObjectId, IID_ITestComponent, 3, Untrusted, VELRESULT_UNTRUSTED, 1},
      {"unsigned is accepted", component, kTestObjectId, IID_ITestComponent, 3, Unsigned, VELRESULT_OK, 1},
      {"unknown is accepted", component, kTestObjectId, IID_ITestComponent, 3, Unknown, VELRESULT_OK, 1},
      {"verifier not ready", component, kTestObjectId, IID_ITestComponent, 3, VerifierNotReady, VELRESULT_UNTRUSTED, 0},
      {"verifier odd answer", component, kTestObjectId, IID_ITestComponent, 3, VerifierOddAnswer, VELRESULT_UNTRUSTED,
       0},
      {"no check in mode 0", component, kTestObjectId, IID_ITestComponent, 0, Untrusted, VELRESULT_OK, 0},
      {"missing file, mode 3", missing, kTestObjectId, IID_ITestComponent, 3, nullptr, VELRESULT_NOTFOUND, 0},
      {"missing file, mode 0", missing, kTestObjectId, IID_ITestComponent, 0, nullptr, VELRESULT_NOTFOUND, 0},
      {"not a library", notLibrary, kTestObjectId, IID_ITestComponent, 0, nullptr, VELRESULT_NOTFOUND, 0},
      {"no GetObjectCount", noCount, kTestObjectId, IID_ITestComponent, 0, nullptr, VELRESULT_NOEXPORTS, 0},
      {"no GetObjectCount, verified", noCount, kTestObjectId, IID_ITestComponent, 3, nullptr, VELRESULT_NOEXPORTS, 1},
      {"unknown object id", component, IID_ITestComponent, IID_ITestComponent, 0, nullptr, VELRESULT_INVALIDARG, 0},
      {"foreign interface", component, kTestObjectId, IID_IComponentHost, 0, nullptr, VELRESULT_NOINTERFACE, 0},
      {"unknown trust mode", component, kTestObjectId, IID_ITestComponent, 1, nullptr, VELRESULT_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxVrTrstTestReset();
    if (c.arrange) c.arrange(c.path);
    // The checks below mean something only if the library starts out unloaded. One left behind by
    // an earlier case ends the whole test here.
    ASSERT_FALSE(IsLoaded(c.path));
    {
      // Declared before object and therefore destroyed after it: the object is gone when the
      // instance lets go of its libraries. The other way round the library would stay loaded.
      auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
      // Non-null at first, so each failing case also proves that the call clears the pointer;
      // otherwise the Ref below would take over the value 1.
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(host->CreateObjectFromFile(c.path.c_str(), c.objectId, c.iid, c.trustMode, &out), c.expected);
      auto object = Ref<ITestComponent>::Attach(static_cast<ITestComponent*>(out));
      EXPECT_EQ(object.Get() != nullptr, c.expected == VELRESULT_OK);
      if (object) {
        EXPECT_TRUE(IsSameVelGuid(object->ObjectId(), c.objectId));
      }
      // Nothing that was refused before loading was loaded; nothing without its exports stayed.
      if (c.expected == VELRESULT_UNTRUSTED || c.expected == VELRESULT_NOEXPORTS) {
        // Asked while the host is still alive, so it is the refusal that left nothing loaded and
        // not the clean-up at the end of the instance.
        EXPECT_FALSE(IsLoaded(c.path));
      }

      // Has to hold before record 0 is read, since the log is empty for the cases with 0
      // verifications.
      ASSERT_EQ(qxVrTrstTestLogCount(), c.verifications);
      if (c.verifications) {
        qxVrTrstLogRecord record;
        qxVrTrstTestLogGet(0, &record);
        EXPECT_EQ(record.kind, QX_VRTRST_VERIFY_FILE);
        EXPECT_STREQ(record.path, c.path.c_str());
        EXPECT_EQ(record.mode, 3u);
        EXPECT_TRUE(IsSameVelGuid(record.objectId, CLSID_qxVerifyTrustObject));
        // One verified file costs one initialize call on each of the two counters, both kept for
        // the verifier's class id.
        DWORD verifierCalls = 0, objectCalls = 0;
        qxVrTrstTestGetInitializeCalls(&CLSID_qxVerifyTrustObject, &verifierCalls, &objectCalls);
        EXPECT_EQ(verifierCalls, 1u);
        EXPECT_EQ(objectCalls, 1u);
      }
    }
    // Object and instance gone: the instance freed what it had loaded.
    EXPECT_FALSE(IsLoaded(c.path));
  }
}

TEST_F(LibraryInstanceTest, CreateObjectFromFileRefusesNullArguments) {
  auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
  // Non-null so that the refusal for the null path is seen to clear the result. A null result
  // pointer is refused even though the path is good.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(host->CreateObjectFromFile(nullptr, kTestObjectId, IID_ITestComponent, 0, &out), VELRESULT_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host->CreateObjectFromFile(BinFile(L"SuiteTestComponent.dll").c_str(), kTestObjectId, IID_ITestComponent,
                                       0, nullptr),
            VELRESULT_INVALIDARG);
}

// The second creation uses the same path in capitals, another object id and another trust mode,
// and still has to land on the library already held.
TEST_F(LibraryInstanceTest, EachLibraryIsHeldOnceAndFreedWithTheInstance) {
  const std::wstring path = BinFile(L"SuiteTestComponent.dll");
  std::wstring upper = path;
  for (auto& ch : upper) ch = towupper(ch);
  {
    auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
    // Declared after host, so both objects are released before the instance frees the library.
    Ref<ITestComponent> first, second;
    ASSERT_EQ(host->CreateObjectFromFile(path.c_str(), kTestObjectId, IID_ITestComponent, 3, first.Out()),
              VELRESULT_OK);
    ASSERT_EQ(host->CreateObjectFromFile(upper.c_str(), kTestOtherObjectId, IID_ITestComponent, 0, second.Out()),
              VELRESULT_OK);
    // The loader maps one file once, so equal handles alone do not show how many references are
    // held; the check after the scope does.
    EXPECT_EQ(first->Module(), second->Module());
    EXPECT_TRUE(IsSameVelGuid(second->ObjectId(), kTestOtherObjectId));
  }
  // A reference held beyond the one per path would keep it loaded now.
  EXPECT_FALSE(IsLoaded(path));
}

// Code with live objects is never unloaded: a library whose object outlives the instance stays loaded.
TEST_F(LibraryInstanceTest, LibraryWithLiveObjectsOutlivesTheInstance) {
  // A copy under its own name, because it stays loaded when the instance has gone. Under the usual
  // name it would fail the tests that expect that component to start out unloaded.
  suite_test::LaidOutFolder folder(L"instance_kept");
  ASSERT_TRUE(folder.CopyFromBin(L"SuiteTestComponent.dll", L"KeptComponent.dll"));
  const std::wstring path = folder.File(L"KeptComponent.dll");
  // Declared outside the inner scope so that it outlives the instance.
  Ref<ITestComponent> object;
  {
    auto host = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
    ASSERT_EQ(host->CreateObjectFromFile(path.c_str(), kTestObjectId, IID_ITestComponent, 0, object.Out()),
              VELRESULT_OK);
  }
  ASSERT_TRUE(IsLoaded(path));
  EXPECT_EQ(object->Module(), GetModuleHandleW(path.c_str()));
  // The cast goes through void* because GetProcAddress returns an unrelated function type. The
  // pointer stays callable after the object is released, since the instance that could have freed
  // the library is already gone.
  auto getObjectCount = reinterpret_cast<VelGetObjectCountFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(path.c_str()), "GetObjectCount")));
  EXPECT_EQ(getObjectCount(), 1u);
  object.Reset();
  EXPECT_EQ(getObjectCount(), 0u);
}

// The verifier is the one in the library's own folder; without it nothing is accepted in trust mode 3.
TEST_F(LibraryInstanceTest, VerifierComesFromTheLibrarysFolderAndItsAbsenceRefuses) {
  // The folder begins without qxVrTrst.dll. The test process has its own verifier loaded, so a
  // search by bare name could find that one; the refusal shows that it is not used instead.
  suite_test::LaidOutFolder folder(L"instance_verifier");
  ASSERT_TRUE(folder.CopyFromBin(L"qxLib.dll"));
  ASSERT_TRUE(folder.CopyFromBin(L"SuiteTestComponent.dll", L"Component.dll"));
  const std::wstring component = folder.File(L"Component.dll");
  suite_test::LoadedCopy qxLib(folder.File(L"qxLib.dll"));
  ASSERT_NE(qxLib.Get(), nullptr);
  // The copy is a module of its own with its own data, so the instance made from it looks for the
  // verifier in the laid-out folder.
  ASSERT_NE(qxLib.Get(), GetModuleHandleW(L"qxLib.dll"));
  auto create = qxLib.ByOrdinal<decltype(&qxCreateLibraryInstance)>(suite_test::kOrdinalCreateLibraryInstance);
  ASSERT_NE(create, nullptr);

  auto host = Ref<IComponentHost>::Attach(create());
  ASSERT_TRUE(host);
  Ref<ITestComponent> object;
  EXPECT_EQ(host->CreateObjectFromFile(component.c_str(), kTestObjectId, IID_ITestComponent, 3, object.Out()),
            VELRESULT_UNTRUSTED);
  EXPECT_FALSE(object);
  EXPECT_FALSE(IsLoaded(component));
  // Mode 0 needs no verifier, so the same host accepts the same file at once.
  EXPECT_EQ(host->CreateObjectFromFile(component.c_str(), kTestObjectId, IID_ITestComponent, 0, object.Out()),
            VELRESULT_OK);
  object.Reset();

  // The host is kept on purpose: an earlier failure to find the verifier is not remembered, and
  // the next call in mode 3 picks it up.
  ASSERT_TRUE(folder.CopyFromBin(L"qxVrTrst.dll"));
  EXPECT_EQ(host->CreateObjectFromFile(component.c_str(), kTestObjectId, IID_ITestComponent, 3, object.Out()),
            VELRESULT_OK);
  object.Reset();
  // Looked up by full path, because a bare name could give the build's verifier.
  HMODULE verifier = GetModuleHandleW(folder.File(L"qxVrTrst.dll").c_str());
  ASSERT_NE(verifier, nullptr);
  auto logCount = reinterpret_cast<decltype(&qxVrTrstTestLogCount)>(
      reinterpret_cast<void*>(GetProcAddress(verifier, "qxVrTrstTestLogCount")));
  // Just the last creation was verified: the first found no verifier and the second ran in mode 0.
  EXPECT_EQ(logCount(), 1u);
  EXPECT_EQ(qxVrTrstTestLogCount(), 0u);  // the build's own verifier was not asked
  // The instance holds the verifier it loaded, so it has to go before the module can be seen to be
  // unloaded.
  host.Reset();
  EXPECT_FALSE(IsLoaded(folder.File(L"qxVrTrst.dll")));
}

// A runtime folder longer than MAX_PATH is still the library's folder: its verifier is found there.
TEST_F(LibraryInstanceTest, VerifierIsFoundInARuntimeFolderLongerThanMaxPath) {
  suite_test::LaidOutFolder root(L"instance_deep");
  std::wstring deep = root.Path();
  // Each round adds 29 characters and one level, as CreateDirectoryW makes only the last folder of
  // a path. From a root of 60 characters the loop passes 263 and stops at 292, the first length
  // above 280.
  while (deep.size() <= MAX_PATH + 20) {
    deep += L"\\a-folder-name-of-some-length";
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  for (const wchar_t* name : {L"qxLib.dll", L"qxVrTrst.dll", L"SuiteTestComponent.dll"})
    ASSERT_TRUE(CopyFileW(BinFile(name).c_str(), (deep + L"\\" + name).c_str(), FALSE)) << GetLastError();
  suite_test::LoadedCopy qxLib(deep + L"\\qxLib.dll");
  ASSERT_NE(qxLib.Get(), nullptr) << GetLastError();

  auto runtimeFolder = qxLib.ByOrdinal<decltype(&qxGetRuntimeFolder)>(suite_test::kOrdinalGetRuntimeFolder);
  // Room for 261 characters, while the folder has at least 281. The call fails and answers the
  // size needed in bytes, terminator included.
  wchar_t small[MAX_PATH + 1];
  DWORD bytes = sizeof small;
  EXPECT_FALSE(runtimeFolder(small, &bytes));
  EXPECT_EQ(bytes, (deep.size() + 1) * sizeof(wchar_t));
  // The string's length counts the terminator too, so the comparison below goes through c_str().
  std::wstring folder(bytes / sizeof(wchar_t), L'\0');
  ASSERT_TRUE(runtimeFolder(folder.data(), &bytes));
  EXPECT_STREQ(folder.c_str(), deep.c_str());

  auto create = qxLib.ByOrdinal<decltype(&qxCreateLibraryInstance)>(suite_test::kOrdinalCreateLibraryInstance);
  // Declared after the loaded copy and before object, so destruction runs object, host, library,
  // and no release calls into unloaded code.
  auto host = Ref<IComponentHost>::Attach(create());
  Ref<ITestComponent> object;
  EXPECT_EQ(host->CreateObjectFromFile((deep + L"\\SuiteTestComponent.dll").c_str(), kTestObjectId,
                                       IID_ITestComponent, 3, object.Out()),
            VELRESULT_OK);
  auto logCount = reinterpret_cast<decltype(&qxVrTrstTestLogCount)>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW((deep + L"\\qxVrTrst.dll").c_str()), "qxVrTrstTestLogCount")));
  ASSERT_NE(logCount, nullptr);
  // The verifier in the deep folder was asked once and the build's own not at all.
  EXPECT_EQ(logCount(), 1u);
  EXPECT_EQ(qxVrTrstTestLogCount(), 0u);
}

}  // namespace
