// The trust-verification stand-in through its exports: factories, verifier objects, verdicts, log and seeding.
#include <gtest/gtest.h>

#include <qxVrTrst/qxVrTrst.h>

#include <SuiteTest.h>

#include <ProcessCounts.h>
#include <TestIds.h>

#include <string>
#include <vector>

namespace {

using suite_test::BinFile;
using suite::Ref;

using ostra::test::kUnknownId;

// Checks a trust-verification library through its two exported functions and its test hooks. The
// fixture resets the library's state and looks up the exports. A test then seeds verdicts or
// initialize results, asks the factory export for a factory, has it create a verifier, and
// compares the answers with what was seeded and with the call log. The seeded state and the log
// belong to the loaded library and not to a verifier object, so each test must begin and end with
// a reset. The last test loads a second copy of the library, which has a state of its own.
struct VerifierExports {
  VelGetFactoryFn getFactory;
  VelGetObjectCountFn getObjectCount;
};

// Takes the module as a parameter so that the same lookup serves the linked library and a second
// copy loaded from another folder. GetProcAddress gives null for a missing export, which ends up
// as a null member here.
VerifierExports ExportsOf(HMODULE module) {
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // pointer types.
  return {reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory"))),
          reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")))};
}

// A verifier object of the library loaded for this test, with both of its interfaces.
struct Verifier {
  // Both references point into one object: the second is queried from the first, so each keeps the
  // whole verifier alive.
  Ref<IVerifyTrustObject> object;
  Ref<qxVerifyTrust> trust;
};

// Goes the whole way a client would: export, factory, object, second interface. It stops at the
// first failure and returns false, so callers wrap it in ASSERT_TRUE before they touch the
// references. The factory reference is released on return, and the verifier has to live on without
// it.
bool CreateVerifier(const VerifierExports& e, const _VELGUID& id, Verifier& v) {
  Ref<IComponentFactory> factory;
  if (e.getFactory(id, factory.Out()) != VELRESULT_OK) return false;
  if (factory->CreateInstance(id, v.object.Out()) != VELRESULT_OK) return false;
  return v.object->QueryInterface(IID_qxVerifyTrust, v.trust.Out()) == VELRESULT_OK;
}

std::vector<qxVrTrstLogRecord> Log() {
  // Sized by the number of calls counted, which can exceed the number of records still kept. An
  // entry that can't be fetched stays zeroed, so this suits tests with a handful of calls.
  std::vector<qxVrTrstLogRecord> log(qxVrTrstTestLogCount());
  for (DWORD i = 0; i < log.size(); ++i) qxVrTrstTestLogGet(i, &log[i]);
  return log;
}

class VerifierTest : public ::testing::Test {
 protected:
  // The reset comes first so that verdicts or log records from an earlier test in the same process
  // can't leak in. GetModuleHandleW adds no reference to the library, so there is nothing to free
  // in TearDown.
  void SetUp() override {
    qxVrTrstTestReset();
    exports = ExportsOf(GetModuleHandleW(L"qxVrTrst.dll"));
    // A fatal failure in SetUp makes the framework skip the test body, so the tests may call both
    // pointers without checking them.
    ASSERT_TRUE(exports.getFactory && exports.getObjectCount);
  }
  void TearDown() override { qxVrTrstTestReset(); }

  VerifierExports exports{};
};

// Runs its tests once per class id, because both verifier classes must keep the same object rules.
class VerifierObjectTest : public VerifierTest, public ::testing::WithParamInterface<_VELGUID> {};

TEST_P(VerifierObjectTest, FactoryAndObjectAnswerTheirIdsAndCountWhileAlive) {
  const _VELGUID id = GetParam();
  // The class id that is not under test, used below to show that an object answers to its own id
  // and refuses its sibling's.
  const _VELGUID other = IsSameVelGuid(id, CLSID_qxVerifyTrustObject) ? CLSID_qxVerifyTrustMgd : CLSID_qxVerifyTrustObject;
  // Taken before anything is created. The checks compare with this number and not with zero, so
  // they hold even if other objects are alive.
  uint32_t before = exports.getObjectCount();
  {
    Ref<IComponentFactory> factory;
    ASSERT_EQ(exports.getFactory(id, factory.Out()), VELRESULT_OK);
    // The null id, the generic factory id and the specific factory id must all lead to the same
    // pointer, so a caller can compare identities whichever id it asked for.
    for (const _VELGUID& iid : {VELGUID_NULL, IID_IComponentFactoryGeneric, IID_IComponentFactory}) {
      Ref<IVelUnknown> same;
      EXPECT_EQ(factory->QueryInterface(iid, same.Out()), VELRESULT_OK);
      EXPECT_EQ(same.Get(), static_cast<IVelUnknown*>(factory.Get()));
    }
    // A non-null start value makes it visible that a refused query writes null and doesn't just
    // leave the out-parameter alone.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IID_qxVerifyTrust, &none), VELRESULT_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    Ref<IVerifyTrustObject> object;
    ASSERT_EQ(factory->CreateInstance(id, object.Out()), VELRESULT_OK);
    // The factory and the object count as one each, hence two more than before. The extra
    // interface references taken above are already gone, and they would not have counted as
    // objects anyway.
    EXPECT_EQ(exports.getObjectCount(), before + 2);

    Ref<IVelUnknown> primary, own;
    // The object's own pointer is the answer both for the null id and for its class id.
    ASSERT_EQ(object->QueryInterface(VELGUID_NULL, primary.Out()), VELRESULT_OK);
    ASSERT_EQ(object->QueryInterface(id, own.Out()), VELRESULT_OK);
    EXPECT_EQ(primary.Get(), static_cast<IVelUnknown*>(object.Get()));
    EXPECT_EQ(own.Get(), static_cast<IVelUnknown*>(object.Get()));

    Ref<qxVerifyTrust> trust;
    ASSERT_EQ(object->QueryInterface(IID_qxVerifyTrust, trust.Out()), VELRESULT_OK);
    Ref<IVelUnknown> back;
    // Goes back from the second interface to the first. The result must be the pointer the factory
    // handed out, which proves that both interfaces belong to one object.
    ASSERT_EQ(trust->QueryInterface(id, back.Out()), VELRESULT_OK);
    EXPECT_EQ(back.Get(), static_cast<IVelUnknown*>(object.Get()));

    none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(other, &none), VELRESULT_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // A null out-parameter is reported as an invalid argument even though the interface asked for
    // is supported.
    EXPECT_EQ(object->QueryInterface(IID_qxVerifyTrust, nullptr), VELRESULT_INVALIDARG);

    // With nothing seeded, Initialize answers 1 through either interface.
    EXPECT_EQ(trust->Initialize(1), 1u);
    EXPECT_EQ(object->Initialize(1), 1u);
  }
  // The block above has released its references by now, so the count must be back at its starting
  // value. A higher number means a leaked reference.
  EXPECT_EQ(exports.getObjectCount(), before);
}

// Two runs of the test above, one per class id. In each run the other id plays the part of the
// refused one.
INSTANTIATE_TEST_SUITE_P(BothObjects, VerifierObjectTest,
                         ::testing::Values(CLSID_qxVerifyTrustObject, CLSID_qxVerifyTrustMgd));

TEST_F(VerifierTest, GetFactoryRefusesUnknownIdsAndNullOut) {
  // An invalid non-null pointer, there to be overwritten and not to be used.
  IComponentFactory* factory = reinterpret_cast<IComponentFactory*>(1);
  EXPECT_EQ(exports.getFactory(kUnknownId, &factory), VELRESULT_INVALIDARG);
  EXPECT_EQ(factory, nullptr) << "the out-parameter is preset";
  // A known id with no place for the result, so the null pointer alone causes the refusal.
  EXPECT_EQ(exports.getFactory(CLSID_qxVerifyTrustObject, nullptr), VELRESULT_INVALIDARG);
}

TEST_F(VerifierTest, CreateInstanceRefusesForeignInterfaces) {
  Ref<IComponentFactory> factory;
  ASSERT_EQ(exports.getFactory(CLSID_qxVerifyTrustObject, factory.Out()), VELRESULT_OK);
  // Counted after the factory exists, so a refused CreateInstance must leave the number exactly as
  // it is. A half-made object left behind would raise it.
  uint32_t before = exports.getObjectCount();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(IID_IComponentHost, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(exports.getObjectCount(), before);
  // Here the id is one the factory does support, which leaves the null out-parameter as the reason
  // for the error.
  EXPECT_EQ(factory->CreateInstance(CLSID_qxVerifyTrustObject, nullptr), VELRESULT_INVALIDARG);
}

TEST_F(VerifierTest, VerdictsComeFromPathListAndDefault) {
  // Four paths get a verdict of their own; the fifth stays unlisted and shows the default. The
  // trailing underscore is needed because unsigned is a keyword.
  const std::wstring trusted = BinFile(L"trusted.dll"), unsigned_ = BinFile(L"unsigned.dll"),
                     unknown = BinFile(L"unknown.dll"), untrusted = BinFile(L"untrusted.dll"),
                     other = BinFile(L"other.dll");
  qxVrTrstTestSetPathVerdict(trusted.c_str(), QX_TRUST_VERDICT_TRUSTED);
  qxVrTrstTestSetPathVerdict(unsigned_.c_str(), QX_TRUST_VERDICT_UNSIGNED);
  qxVrTrstTestSetPathVerdict(unknown.c_str(), QX_TRUST_VERDICT_UNKNOWN);
  qxVrTrstTestSetPathVerdict(untrusted.c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  Verifier v;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustObject, v));

  struct Case {
    std::wstring path;
    uint32_t verdict;
  } cases[] = {
      {trusted, QX_TRUST_VERDICT_TRUSTED},
      {unsigned_, QX_TRUST_VERDICT_UNSIGNED},
      {unknown, QX_TRUST_VERDICT_UNKNOWN},
      {untrusted, QX_TRUST_VERDICT_UNTRUSTED},
      {other, QX_TRUST_VERDICT_TRUSTED},  // the initial default
  };
  // The mode stays at 3 throughout, so the path is what decides between the cases.
  for (const auto& c : cases) EXPECT_EQ(v.trust->VerifyFile(c.path.c_str(), 3), c.verdict) << c.path.c_str();

  // A new default reaches paths without an entry, while a listed path keeps its own verdict. The
  // existing verifier sees the change at once, with no need to create another.
  qxVrTrstTestSetDefaultVerdict(QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(v.trust->VerifyFile(other.c_str(), 3), QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(v.trust->VerifyFile(trusted.c_str(), 3), QX_TRUST_VERDICT_TRUSTED);

  // Takes the entry for this path away again. The default changes as well, because it was
  // UNTRUSTED too: without that, the answer would be the same whether or not the entry had gone.
  qxVrTrstTestSetPathVerdict(untrusted.c_str(), QX_VRTRST_NO_VERDICT);
  qxVrTrstTestSetDefaultVerdict(QX_TRUST_VERDICT_UNKNOWN);
  EXPECT_EQ(v.trust->VerifyFile(untrusted.c_str(), 3), QX_TRUST_VERDICT_UNKNOWN);
}

TEST_F(VerifierTest, PathsCompareAsFullPathsWithoutRegardToCase) {
  const std::wstring path = BinFile(L"Mixed.Case.dll");
  qxVrTrstTestSetPathVerdict(path.c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  // The second spelling takes a detour through a subfolder and back and mixes the case
  // differently. Once resolved it names the same file as the seeded path.
  std::wstring upper = path, dotted = suite_test::BinFolder() + L"\\sub\\..\\MIXED.case.DLL";
  // Upper-cases the whole path, folders included, and not just the file name.
  for (auto& ch : upper) ch = towupper(ch);
  Verifier v;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustMgd, v));
  EXPECT_EQ(v.trust->VerifyFile(upper.c_str(), 3), QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(v.trust->VerifyFile(dotted.c_str(), 3), QX_TRUST_VERDICT_UNTRUSTED);
  // Begins with the seeded file name but is a different path, so it gets the default. Matching on
  // a prefix or a part of the name would fail here.
  EXPECT_EQ(v.trust->VerifyFile(L"Mixed.Case.dll.other", 3), QX_TRUST_VERDICT_TRUSTED);
  // A file that cannot be named cannot have been checked, whatever the default.
  EXPECT_EQ(v.trust->VerifyFile(nullptr, 3), QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(v.trust->VerifyFile(L"", 3), QX_TRUST_VERDICT_UNTRUSTED);
}

TEST_F(VerifierTest, VerifyModuleJudgesTheModulesFile) {
  // A null name stands for the executable of the process, which is the test program itself.
  HMODULE self = GetModuleHandleW(nullptr);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(self, exe, MAX_PATH);
  // Lists the executable and leaves the library unlisted. The two modules then get different
  // verdicts, so an answer that ignored the module handle would be noticed.
  qxVrTrstTestSetPathVerdict(exe, QX_TRUST_VERDICT_UNTRUSTED);
  Verifier v;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustObject, v));
  EXPECT_EQ(v.trust->VerifyModule(self, 3), QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(v.trust->VerifyModule(GetModuleHandleW(L"qxVrTrst.dll"), 3), QX_TRUST_VERDICT_TRUSTED);
  auto log = Log();
  // Fatal on a mismatch, because the next lines index into the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, QX_VRTRST_VERIFY_MODULE);
  // The record holds the path that was looked up from the module handle, since the caller passed
  // no path at all.
  EXPECT_STREQ(log[0].path, exe);
}

TEST_F(VerifierTest, InitializeFailsPerObjectId) {
  // Keyed by class id and not by object, so it can be set before any verifier exists.
  qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustObject, 0);
  Verifier failing, usable;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustObject, failing));
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustMgd, usable));
  EXPECT_EQ(failing.trust->Initialize(1), 0u);
  // The seeded failure applies to both interfaces of the object, not just to the trust interface.
  EXPECT_EQ(failing.object->Initialize(1), 0u);
  EXPECT_EQ(usable.trust->Initialize(1), 1u);

  // Set after the object was made and after it had already answered 1. The next call must return
  // 7, so the result can't be fixed at creation.
  qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustMgd, 7);
  EXPECT_EQ(usable.trust->Initialize(1), 7u);

  DWORD verifierCalls = 0, objectCalls = 0;
  // Calls are counted per class id and per interface. The first class had one call on each
  // interface, both of which failed and still count. The second had two calls on the trust
  // interface, answering 1 and 7, and none on the object interface.
  qxVrTrstTestGetInitializeCalls(&CLSID_qxVerifyTrustObject, &verifierCalls, &objectCalls);
  EXPECT_EQ(verifierCalls, 1u);
  EXPECT_EQ(objectCalls, 1u);
  qxVrTrstTestGetInitializeCalls(&CLSID_qxVerifyTrustMgd, &verifierCalls, &objectCalls);
  EXPECT_EQ(verifierCalls, 2u);
  EXPECT_EQ(objectCalls, 0u);

  qxVrTrstTestReset();
  // The verifier made before the reset is still usable and falls back to the default answer of 1.
  EXPECT_EQ(failing.trust->Initialize(1), 1u);
}

TEST_F(VerifierTest, EveryVerificationIsLoggedInCallOrder) {
  const std::wstring a = BinFile(L"a.dll"), b = BinFile(L"b.loc");
  qxVrTrstTestSetPathVerdict(b.c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  Verifier object, managed;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustObject, object));
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustMgd, managed));
  // The modes 3, 2, 1 and 0 differ from call to call, so a swapped or lost record shows up. Path,
  // object and kind vary as well.
  object.trust->VerifyFile(a.c_str(), 3);
  managed.trust->VerifyFile(b.c_str(), 2);
  managed.trust->VerifyModule(GetModuleHandleW(L"qxVrTrst.dll"), 1);
  object.trust->VerifyFile(a.c_str(), 0);

  struct Expected {
    uint32_t kind;
    _VELGUID objectId;
    std::wstring path;
    uint32_t mode, verdict;
  } expected[] = {
      {QX_VRTRST_VERIFY_FILE, CLSID_qxVerifyTrustObject, a, 3, QX_TRUST_VERDICT_TRUSTED},
      {QX_VRTRST_VERIFY_FILE, CLSID_qxVerifyTrustMgd, b, 2, QX_TRUST_VERDICT_UNTRUSTED},
      {QX_VRTRST_VERIFY_MODULE, CLSID_qxVerifyTrustMgd, BinFile(L"qxVrTrst.dll"), 1, QX_TRUST_VERDICT_TRUSTED},
      {QX_VRTRST_VERIFY_FILE, CLSID_qxVerifyTrustObject, a, 0, QX_TRUST_VERDICT_TRUSTED},
  };
  auto log = Log();
  // Must hold before the loop, which uses one index for both sequences.
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].kind, expected[i].kind);
    EXPECT_TRUE(IsSameVelGuid(log[i].objectId, expected[i].objectId));
    // Compares without regard to case, since a path looked up from a module may be spelled
    // differently from the one built here. The -1 lengths mean that both strings are
    // null-terminated.
    EXPECT_EQ(CompareStringOrdinal(log[i].path, -1, expected[i].path.c_str(), -1, TRUE), CSTR_EQUAL);
    EXPECT_EQ(log[i].mode, expected[i].mode);
    EXPECT_EQ(log[i].verdict, expected[i].verdict);
  }
  qxVrTrstLogRecord record;
  // Valid indexes run from 0 to the count minus one, so with four records index 4 is refused.
  EXPECT_FALSE(qxVrTrstTestLogGet(static_cast<DWORD>(log.size()), &record));
  qxVrTrstTestLogClear();
  EXPECT_EQ(qxVrTrstTestLogCount(), 0u);
}

// A long run calls the verifier again and again: its log keeps only the most recent calls, but counts them all,
// and the process does not grow with it.
TEST_F(VerifierTest, CallLogStaysBoundedOverALongRun) {
  Verifier v;
  ASSERT_TRUE(CreateVerifier(exports, CLSID_qxVerifyTrustObject, v));
  std::wstring path = BinFile(L"qxVrTrst.dll");
  // Passes the loop index as the mode, which gives every record of a batch its own serial number
  // to check.
  auto batch = [&](DWORD calls) {
    for (DWORD i = 0; i < calls; ++i) v.trust->VerifyFile(path.c_str(), i);
  };
  constexpr DWORD kBatch = 20000;  // about 40 MB of records, were every one kept
  batch(kBatch);
  // The count covers calls made, not records kept, so it must equal the full batch.
  ASSERT_EQ(qxVrTrstTestLogCount(), kBatch);
  qxVrTrstLogRecord record;
  ASSERT_TRUE(qxVrTrstTestLogGet(kBatch - 1, &record));
  EXPECT_EQ(record.mode, kBatch - 1) << "the last call is the last record";
  EXPECT_FALSE(qxVrTrstTestLogGet(0, &record)) << "the first calls are no longer kept";
  DWORD kept = 0;
  // An index keeps meaning the number of the call even after old records are dropped: record 19999
  // is the last call, not the last slot. An entry counts as kept when it can be read and its mode
  // equals its index.
  for (DWORD i = 0; i < kBatch; ++i) kept += qxVrTrstTestLogGet(i, &record) && record.mode == i;
  // Bounds the window from both sides: at least 256 records for tests to look back on, and fewer
  // than 2000 of the 20000 calls.
  EXPECT_GE(kept, 256u);
  EXPECT_LT(kept, kBatch / 10);

  // Measured after the first batch, when the log has already reached its limit. The second batch
  // should then replace records without needing more memory.
  uint64_t before = ostra::test::PrivateBytes();
  batch(kBatch);
  uint64_t after = ostra::test::PrivateBytes();
  EXPECT_EQ(qxVrTrstTestLogCount(), 2 * kBatch);
  // Allows 4 MiB for unrelated allocations, about 210 bytes per call. That is far below the
  // roughly 2 KB a kept record would take.
  EXPECT_LT(after, before + (4u << 20)) << "the log grew with the calls: " << before << " -> " << after;
}

// Another process or the demo seeds the state through "qxVrTrst.ini" beside the library.
TEST_F(VerifierTest, StateIsSeededFromTheIniFileBesideTheLibrary) {
  suite_test::LaidOutFolder folder(L"vrtrst_ini");
  // A copy in its own folder can have its own ini file without touching the library the other
  // tests use.
  ASSERT_TRUE(folder.CopyFromBin(L"qxVrTrst.dll"));
  std::string absolute;
  for (wchar_t c : BinFile(L"absolute.dll")) absolute += static_cast<char>(c);
  // Written before the copy is loaded, so it is in place whenever the library reads it. One
  // verdict is given by full path, one by bare file name, and the default and one initialize
  // result are seeded too.
  folder.Write(L"qxVrTrst.ini",
               "[verdicts]\r\n" + absolute + "=3\r\nrelative.dll=1\r\n"
               "[settings]\r\ndefault=2\r\n"
               "[initialize]\r\n" + ostra::test::GuidText(CLSID_qxVerifyTrustMgd) + "=0\r\n");
  suite_test::LoadedCopy copy(folder.File(L"qxVrTrst.dll"));
  ASSERT_NE(copy.Get(), nullptr);
  // A different handle proves that a second module was loaded, with its own globals. Otherwise the
  // checks below would run against the shared library.
  ASSERT_NE(copy.Get(), GetModuleHandleW(L"qxVrTrst.dll"));
  VerifierExports e = ExportsOf(copy.Get());
  // The hooks must be looked up in the copy. Calling them directly would reach the linked library
  // and change its state instead.
  auto setVerdict = copy.ByName<decltype(&qxVrTrstTestSetPathVerdict)>("qxVrTrstTestSetPathVerdict");
  auto reset = copy.ByName<decltype(&qxVrTrstTestReset)>("qxVrTrstTestReset");
  ASSERT_TRUE(setVerdict && reset);
  {
    // The inner block releases both verifiers while the copy is still loaded, because their code
    // lives in it.
    Verifier object, managed;
    ASSERT_TRUE(CreateVerifier(e, CLSID_qxVerifyTrustObject, object));
    ASSERT_TRUE(CreateVerifier(e, CLSID_qxVerifyTrustMgd, managed));
    // Follows the file: 3 for the full path reads as untrusted, 1 for the bare name as unsigned,
    // and the default of 2 as unknown. The bare name applies to a file in the library's own
    // folder.
    EXPECT_EQ(object.trust->VerifyFile(BinFile(L"absolute.dll").c_str(), 3), QX_TRUST_VERDICT_UNTRUSTED);
    EXPECT_EQ(object.trust->VerifyFile(folder.File(L"relative.dll").c_str(), 3), QX_TRUST_VERDICT_UNSIGNED);
    EXPECT_EQ(object.trust->VerifyFile(folder.File(L"elsewhere.dll").c_str(), 3), QX_TRUST_VERDICT_UNKNOWN);
    // This class has no entry in the initialize section and keeps the usual 1, while the other is
    // seeded with 0.
    EXPECT_EQ(object.trust->Initialize(1), 1u);
    EXPECT_EQ(managed.trust->Initialize(1), 0u);

    // A reset goes back to the seeded state, not to an empty one.
    setVerdict(BinFile(L"absolute.dll").c_str(), QX_TRUST_VERDICT_TRUSTED);
    // Confirms that the override took effect; without this, the check after the reset would pass
    // even if the hook did nothing.
    EXPECT_EQ(object.trust->VerifyFile(BinFile(L"absolute.dll").c_str(), 3), QX_TRUST_VERDICT_TRUSTED);
    reset();
    EXPECT_EQ(object.trust->VerifyFile(BinFile(L"absolute.dll").c_str(), 3), QX_TRUST_VERDICT_UNTRUSTED);
  }
  // The library of the build itself saw none of this.
  EXPECT_EQ(qxVrTrstTestLogCount(), 0u);
  // Read while the copy is still loaded: every factory and verifier made from it must be gone
  // before it is unloaded.
  EXPECT_EQ(e.getObjectCount(), 0u);
}

}  // namespace
