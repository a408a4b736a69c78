// The test host that module tests hand to factories and objects.
#include <gtest/gtest.h>

#include <TestHost.h>
#include <suite/Ref.h>

namespace {

using ostra::test::TestHost;

TEST(TestHostTest, CountsModuleReferencesAndRunsTheHookAfterCounting) {
  TestHost host;
  // Two modules every Windows process has loaded; the host only uses their handles as keys.
  HMODULE a = GetModuleHandleW(nullptr), b = GetModuleHandleW(L"kernel32.dll");
  uint32_t releasesSeenByHook = 0;
  // The hook asks the host for a count, which takes the host's lock, so this would hang if the
  // hook ran while that lock was held.
  host.OnReleaseModuleRef([&](HMODULE m) { releasesSeenByHook = host.ReleaseCount(m); });

  EXPECT_EQ(host.AddModuleRef(a), VELRESULT_OK);
  host.SetAddModuleRefResult(VELRESULT_ACCESSDENIED);
  EXPECT_EQ(host.AddModuleRef(a), VELRESULT_ACCESSDENIED);
  EXPECT_EQ(host.ReleaseModuleRef(b), VELRESULT_OK);
  EXPECT_EQ(releasesSeenByHook, 1u);

  EXPECT_EQ(host.AddCount(a), 1u);  // the failed add is logged, not counted
  EXPECT_EQ(host.ReleaseCount(b), 1u);
  EXPECT_EQ(host.ReleaseCount(a), 0u);
  auto calls = host.Calls();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, TestHost::Op::AddModuleRef);
  EXPECT_EQ(calls[1].result, VELRESULT_ACCESSDENIED);
  EXPECT_EQ(calls[2].op, TestHost::Op::ReleaseModuleRef);
  EXPECT_EQ(calls[2].module, b);
}

TEST(TestHostTest, KeepsItsOwnReferenceCountAndAnswersNothingElse) {
  TestHost host;
  IComponentHost* h = &host;
  suite::Ref<IComponentHost> same;
  ASSERT_EQ(h->QueryInterface(IID_IComponentHost, same.Out()), VELRESULT_OK);
  EXPECT_EQ(same.Get(), h);
  // The host itself holds no reference: the 1 is the one QueryInterface gave to `same`. Share
  // makes it 2, and the two resets bring it to 1 and 0, after which the host is still usable.
  EXPECT_EQ(host.RefCount(), 1u);
  auto extra = suite::Ref<IComponentHost>::Share(h);
  EXPECT_EQ(extra.Reset(), 1u);
  EXPECT_EQ(same.Reset(), 0u);
  // Starts non-null so that the check for null proves the refused query cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(h->QueryInterface(IID_IObjectBroker, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  uint32_t count = 0;
  EXPECT_EQ(h->GetModuleRefCount(nullptr, &count), VELRESULT_NOTIMPL);
  EXPECT_EQ(h->CreateObject(VELGUID_NULL, VELGUID_NULL, &out), VELRESULT_NOTIMPL);
}

}  // namespace
