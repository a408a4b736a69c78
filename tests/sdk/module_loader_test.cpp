// Loading component libraries with and without a trust check, the library finders, and the library instance.
#include "ModuleLoader.h"

#include <TestFiles.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <TestComponent.h>

namespace {

using ostra::test::BinFolder;

std::wstring Bin(const wchar_t* name) { return BinFolder() + L"\\" + name; }

// Records the path it is asked to verify and answers a chosen code.
class RecordingLoader : public CModuleLoader {
 public:
  // Replaces the trust decision inside Load, so a test can see which path was checked and choose
  // the outcome without a real verifier.
  VELRESULT VerifyModule(const wchar_t* path) override {
    asked.push_back(path ? path : L"(null)");
    return answer;
  }
  std::vector<std::wstring> asked;
  VELRESULT answer = VELRESULT_OK;
};

class Loaders : public ::testing::Test {
 protected:
  void SetUp() override { qxVrTrstTestReset(); }
  void TearDown() override {
    qxVrTrstTestReset();
    // Some tests redirect the runtime folder; left in place, the redirection would send later
    // library lookups to the wrong folder.
    qxTestSetRuntimeFolder(nullptr);
  }
};

TEST_F(Loaders, PlainLoaderLoadsCreatesAndKeepsWhatItHolds) {
  RecordingLoader loader;
  ASSERT_EQ(loader.Load(Bin(L"SuiteTestComponent.dll").c_str()), VELRESULT_OK);
  // Comparing the whole list shows that Load asked once, with the full path unchanged.
  EXPECT_EQ(loader.asked, std::vector<std::wstring>{Bin(L"SuiteTestComponent.dll")});
  HMODULE first = loader.GetModule();
  EXPECT_EQ(loader.Load(Bin(L"no-such.dll").c_str()), VELRESULT_OK) << "a loaded loader ignores the new path";
  EXPECT_EQ(loader.GetModule(), first);

  suite::Ref<ITestComponent> object;
  ASSERT_EQ(loader.CreateObject(kTestObjectId, IID_ITestComponent, object.Out()), VELRESULT_OK);
  EXPECT_EQ(object->Module(), first);
  object.Reset();
  void* out = reinterpret_cast<void*>(1);
  // The object's id stands in for an interface id here, which the object doesn't answer. The
  // preset pointer shows that failure clears the output.
  EXPECT_TRUE(VelFailed(loader.CreateObject(kTestObjectId, kTestObjectId, &out)));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(loader.CreateObject(kTestObjectId, IID_ITestComponent, nullptr), VELRESULT_INVALIDARG);
}

// Each row fails for a different reason: the argument, the file, the exports or the check. In all
// of them the loader must end up empty and refuse to create objects.
TEST_F(Loaders, PlainLoaderFailures) {
  struct Case {
    const char* what;
    const wchar_t* path;
    VELRESULT verify;
    VELRESULT expected;
  } cases[] = {
      {"no path", nullptr, VELRESULT_OK, VELRESULT_INVALIDARG},
      {"missing file", L"no-such-library.dll", VELRESULT_OK, VELRESULT_NOTFOUND},
      {"without GetObjectCount", L"SuiteTestNoCount.dll", VELRESULT_OK, VELRESULT_NOEXPORTS},
      {"refused by the check", L"SuiteTestComponent.dll", VELRESULT_UNTRUSTED, VELRESULT_UNTRUSTED},
  };
  for (const auto& c : cases) {
    RecordingLoader loader;
    loader.answer = c.verify;
    // The null row must not go through Bin, which would append a null pointer to a string.
    std::wstring path = c.path ? Bin(c.path) : L"";
    EXPECT_EQ(loader.Load(c.path ? path.c_str() : nullptr), c.expected) << c.what;
    EXPECT_EQ(loader.GetModule(), nullptr) << c.what;
    void* out = nullptr;
    EXPECT_EQ(loader.CreateObject(kTestObjectId, IID_ITestComponent, &out), VELRESULT_INVALIDARG) << c.what;
  }
  // Asked after the loaders are gone; a handle here would mean a library lacking the needed export
  // had stayed in the process.
  EXPECT_EQ(GetModuleHandleW(Bin(L"SuiteTestNoCount.dll").c_str()), nullptr) << "a refused library is unloaded";
}

// Only the untrusted verdict stops a load; unsigned and unknown libraries are let through just
// like trusted ones.
TEST_F(Loaders, TrustedLoaderAsksTheVerifierAndRefusesVerdictThree) {
  const std::wstring path = Bin(L"SuiteTestComponent.dll");
  struct Case {
    uint32_t verdict;
    VELRESULT expected;
  } cases[] = {{QX_TRUST_VERDICT_TRUSTED, VELRESULT_OK},
               {QX_TRUST_VERDICT_UNSIGNED, VELRESULT_OK},
               {QX_TRUST_VERDICT_UNKNOWN, VELRESULT_OK},
               {QX_TRUST_VERDICT_UNTRUSTED, VELRESULT_UNTRUSTED}};
  for (const auto& c : cases) {
    // Each round starts from an empty log and zeroed call counts, so the expected ones below
    // belong to this verdict alone.
    qxVrTrstTestReset();
    qxVrTrstTestSetPathVerdict(path.c_str(), c.verdict);
    CTrustedModuleLoader loader;
    EXPECT_EQ(loader.Load(path.c_str()), c.expected) << "verdict " << c.verdict;
    // Has to stop the test on a mismatch, because record 0 is read next.
    ASSERT_EQ(qxVrTrstTestLogCount(), 1u);
    qxVrTrstLogRecord r;
    qxVrTrstTestLogGet(0, &r);
    EXPECT_EQ(r.mode, 3u);
    EXPECT_TRUE(IsSameVelGuid(r.objectId, CLSID_qxVerifyTrustObject));
    DWORD verifierCalls = 0, objectCalls = 0;
    qxVrTrstTestGetInitializeCalls(&CLSID_qxVerifyTrustObject, &verifierCalls, &objectCalls);
    EXPECT_EQ(verifierCalls, 1u);
    EXPECT_EQ(objectCalls, 1u) << "the verifier object is initialised with 1 as well";
  }
}

// The file's existence is settled before the verifier is asked. The verifier is then created once
// and reused: two successful checks leave its initialise count at 1.
TEST_F(Loaders, TrustedLoaderRefusesAMissingFileBeforeLoadingAndKeepsItsVerifier) {
  CTrustedModuleLoader loader;
  EXPECT_EQ(loader.Load(Bin(L"no-such.dll").c_str()), VELRESULT_NOTFOUND);
  EXPECT_EQ(qxVrTrstTestLogCount(), 0u) << "a missing file is not sent to the verifier";
  EXPECT_EQ(loader.VerifyModule(Bin(L"SuiteTestComponent.dll").c_str()), VELRESULT_OK);
  EXPECT_EQ(loader.VerifyModule(Bin(L"SuiteTestComponent.dll").c_str()), VELRESULT_OK);
  DWORD verifierCalls = 0, objectCalls = 0;
  qxVrTrstTestGetInitializeCalls(&CLSID_qxVerifyTrustObject, &verifierCalls, &objectCalls);
  EXPECT_EQ(verifierCalls, 1u) << "one verifier per loader";
  EXPECT_EQ(loader.VerifyModule(nullptr), VELRESULT_INVALIDARG);
}

// A verifier that can't be used counts as a refusal, not as a check to skip. This covers one that
// fails to initialise and one whose library can't be found.
TEST_F(Loaders, WithoutAUsableVerifierNothingIsAccepted) {
  const std::wstring path = Bin(L"SuiteTestComponent.dll");
  {
    // The result 0 makes the verifier's initialisation fail although its library is present.
    qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustObject, 0);
    CTrustedModuleLoader loader;
    EXPECT_EQ(loader.Load(path.c_str()), VELRESULT_UNTRUSTED);
  }
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  // No verification library in the runtime folder at all.
  ostra::test::TempTree empty(L"noverifier");
  // The fresh folder is empty, so the lookup of the verification library finds nothing there.
  qxTestSetRuntimeFolder(empty.Root().c_str());
  CTrustedModuleLoader loader;
  EXPECT_EQ(loader.Load(path.c_str()), VELRESULT_UNTRUSTED);
}

TEST_F(Loaders, FindersBuildThePathInTheRuntimeFolder) {
  struct Case {
    VELRESULT (*finder)(CModuleLoader&);
    const wchar_t* file;
  } cases[] = {{LoadQxSetLibrary, L"qxSet.dll"}, {LoadQxIpcLibrary, L"qxIPC.dll"}, {LoadQxVrTrstLibrary, L"qxVrTrst.dll"}};
  // Longer than the first buffer: the finder asks again with the size the library reports.
  std::wstring deep = L"C:\\" + std::wstring(300, L'd');
  // The long folder has 303 characters, and 313 with "\qxSet.dll" added. It needn't exist, because
  // only the path passed to the check is compared.
  for (const std::wstring& folder : {BinFolder(), deep}) {
    qxTestSetRuntimeFolder(folder.c_str());
    for (const auto& c : cases) {
      RecordingLoader loader;
      // Refusing stops the load at the check, which comes before the file is needed. It also shows
      // that the finder passes the loader's code back.
      loader.answer = VELRESULT_UNTRUSTED;
      EXPECT_EQ(c.finder(loader), VELRESULT_UNTRUSTED);
      EXPECT_EQ(loader.asked, std::vector<std::wstring>{folder + L"\\" + c.file});
    }
  }
}

TEST(LibraryInstance, CreatedOnceForConcurrentCallersAndCreatesFromFiles) {
  // Sized up front so that each thread writes its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<IComponentHost*> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value, since a reference would follow the loop counter while the
  // threads run.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetQxLibInstance(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // A set drops duplicates, so a size of 1 means all eight callers got the same pointer.
  EXPECT_EQ(std::set<IComponentHost*>(seen.begin(), seen.end()).size(), 1u);

  void* out = nullptr;
  // The path and the host are each required: this call lacks the first and the next lacks the
  // second.
  EXPECT_EQ(CreateObjectFromDll(nullptr, kTestObjectId, IID_ITestComponent, seen[0], &out), VELRESULT_INVALIDARG);
  EXPECT_EQ(CreateObjectFromDll(Bin(L"SuiteTestComponent.dll").c_str(), kTestObjectId, IID_ITestComponent, nullptr, &out),
            VELRESULT_INVALIDARG);
  ASSERT_EQ(CreateObjectFromDll(Bin(L"SuiteTestComponent.dll").c_str(), kTestObjectId, IID_ITestComponent, seen[0], &out),
            VELRESULT_OK);
  ASSERT_NE(out, nullptr);
  // Whatever the out-pointer held is released first.
  ASSERT_EQ(CreateObjectFromDll(Bin(L"SuiteTestComponent.dll").c_str(), kTestObjectId, IID_ITestComponent, seen[0], &out),
            VELRESULT_OK);
  // Takes over the reference held in out, so the Reset below is the last release.
  auto object = suite::Ref<ITestComponent>::Attach(static_cast<ITestComponent*>(out));
  HMODULE library = object->Module();
  using CountFn = uint32_t (*)();
  auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(GetProcAddress(library, "GetObjectCount")));
  ASSERT_NE(count, nullptr);
  // Two objects were created through the same out-pointer. A count of 2 here would mean the second
  // call had overwritten the first object without releasing it.
  EXPECT_EQ(count(), 1u);
  object.Reset();
  // The counter's code is inside the library, so this call needs the library to stay loaded after
  // its last object has gone.
  EXPECT_EQ(count(), 0u);
}

}  // namespace
