// The policy service stand-in's own contract: table positions, argument checks, change notifications and the
// values it keeps.
#include <PolicyTest.h>

#include <olectl.h>

#include <cstring>

namespace {

using namespace policy_test;

using suite_test::TablePosition;

// Positions start at 1 with QueryInterface, so an interface's first own operation is at 4, after
// the three base methods. Inserting, removing or reordering a virtual method shifts those behind
// it and breaks callers built against the old table.
TEST(PolicyInterfaces, OperationsSitAtTheirPositions) {
  EXPECT_EQ(TablePosition(&IPolicyManager::GetPolicy), 6u);
  EXPECT_EQ(TablePosition(&IPolicyManager::OpenPolicy), 7u);
  EXPECT_EQ(TablePosition(&IPolicyManager::ApplyPolicy), 9u);
  EXPECT_EQ(TablePosition(&IPolicyManager::Advise), 15u);
  EXPECT_EQ(TablePosition(&IPolicyManager::Unadvise), 16u);
  EXPECT_EQ(TablePosition(&IPolicy::GetProperties), 4u);
  EXPECT_EQ(TablePosition(&IPolicy::GetFeatureLockItem), 6u);
  EXPECT_EQ(TablePosition(&IPolicy::GetFeatureItem), 8u);
  EXPECT_EQ(TablePosition(&IPolicyItem::GetManagement), 5u);
  EXPECT_EQ(TablePosition(&IPolicyItem::SetValues), 8u);
  EXPECT_EQ(TablePosition(&IPolicyItem::GetLocks), 10u);
  EXPECT_EQ(TablePosition(&IPolicyEventSink::OnEvent), 4u);
  EXPECT_EQ(TablePosition(&IPolicyEventSink::AttachHost), 7u);
}

class PolicyService : public PolicyServiceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the broker is asked for the manager, and TearDown goes the
    // other way round.
    PolicyServiceTest::SetUp();
    IObjectBroker* broker = qx::GetObjectBroker();
    ASSERT_EQ(broker->CreateObject(CLSID_PolicyManager, IID_IPolicyManager, manager.Out()), VELRESULT_OK);
  }
  void TearDown() override {
    // The manager reference is dropped before the base fixture cleans up, so this test holds none
    // of the service's objects by then.
    manager.Reset();
    PolicyServiceTest::TearDown();
  }
  Ref<IPolicyManager> manager;
};

// A policy of some other implementation.
class CForeignPolicy final : public IPolicy {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    // The null id stands for the base interface, so the object answers to that id and to the
    // policy interface and refuses others.
    if (!IsSameVelGuid(iid, VELGUID_NULL) && !IsSameVelGuid(iid, IID_IPolicy)) return VELRESULT_NOINTERFACE;
    *out = static_cast<IPolicy*>(this);
    return VELRESULT_OK;
  }
  // The object lives on the test's stack, so the count is a constant and releasing it never
  // deletes anything.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  // The operations are stubs. The object only has to be a valid policy that the manager did not
  // make itself.
  HRESULT GetProperties(qx::IKeyValueCollection**) override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT GetFeatureLockItem(const _VELGUID&, IPolicyItem**) override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT GetFeatureItem(const _VELGUID&, IPolicyItem**) override { return E_NOTIMPL; }
};

TEST_F(PolicyService, ArgumentChecks) {
  const _VELGUID zero = VELGUID_NULL;
  Ref<IPolicy> open;
  // A bad id and a missing output pointer are told apart: the first is an invalid argument, the
  // second a pointer error.
  EXPECT_EQ(manager->OpenPolicy(VELGUID_NULL, open.Out()), E_INVALIDARG);
  EXPECT_EQ(manager->OpenPolicy(QX_POLICY_DEFAULT_ID, nullptr), E_POINTER);
  ASSERT_EQ(manager->OpenPolicy(QX_POLICY_DEFAULT_ID, open.Out()), S_OK);
  EXPECT_EQ(manager->ApplyPolicy(nullptr, &zero), E_POINTER);
  EXPECT_EQ(manager->ApplyPolicy(open.Get(), nullptr), E_POINTER);
  CForeignPolicy foreign;
  // The pointers are valid here, so the refusal is about whose policy it is. The apply count below
  // stays at zero, because none of the three refused calls counts as applied.
  EXPECT_EQ(manager->ApplyPolicy(&foreign, &zero), E_INVALIDARG);
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
  uint32_t cookie = 0;
  EXPECT_EQ(manager->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(manager->Unadvise(77), CONNECT_E_NOCONNECTION);
  Ref<IPolicyItem> item;
  // The two lookups treat an unknown feature differently. A lock item must exist already, while a
  // feature item is handed out for an id the policy does not know.
  EXPECT_EQ(open->GetFeatureLockItem(kUnknown, item.Out()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(open->GetFeatureItem(kUnknown, item.Out()), S_OK);
  EXPECT_EQ(item->SetValues(nullptr), E_POINTER);
}

// A sink of the test's own that keeps the notifications it gets.
class CKeepingSink final : public IPolicyEventSink {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    if (!IsSameVelGuid(iid, VELGUID_NULL) && !IsSameVelGuid(iid, IID_IPolicyEventSink)) return VELRESULT_NOINTERFACE;
    AddRef();
    *out = static_cast<IPolicyEventSink*>(this);
    return VELRESULT_OK;
  }
  // The count starts at zero and reaching zero deletes nothing, since the sink lives on the stack.
  // It therefore shows exactly how many references the service holds.
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  HRESULT OnEvent(const _VELGUID&, uint32_t, IVelUnknown* object) override {
    // The object is passed in for the length of the call, so the sink takes a reference of its own
    // to read it later.
    notifications.push_back(Ref<IVelUnknown>::Share(object));
    return S_OK;
  }
  IComponentHost* GetHost() override { return nullptr; }
  VELRESULT SetHost(IComponentHost*) override { return VELRESULT_OK; }
  VELRESULT AttachHost(IComponentHost*) override { return VELRESULT_OK; }

  std::atomic<uint64_t> refs{0};
  std::vector<Ref<IVelUnknown>> notifications;  // read after the service is idle
};

// State and revision of item `index` of a notification.
std::pair<uint32_t, uint32_t> ItemState(IVelUnknown* notification, uint32_t index) {
  Ref<qx::IValueList> list;
  Ref<IVelUnknown> item;
  Ref<IPolicy> policy;
  Ref<qx::IKeyValueCollection> properties;
  // Both values stay 0 if a step below fails, so a broken notification shows up as a mismatch in
  // the comparison and not as a crash.
  uint32_t state = 0, revision = 0;
  // Each step needs the object from the one before: the notification gives a list, the list an
  // item, the item a policy, and the policy its properties. && stops at the first failure, so no
  // empty reference is used.
  if (notification && VelSucceeded(notification->QueryInterface(qx::IID_IValueList, list.Out())) &&
      list->GetItemObject(index, item.Out()) && VelSucceeded(item->QueryInterface(IID_IPolicy, policy.Out())) &&
      SUCCEEDED(policy->GetProperties(properties.Out()))) {
    properties->GetUInt32(QX_POLICY_KEY_STATE, &state);
    properties->GetUInt32(QX_POLICY_KEY_REVISION, &revision);
  }
  return {state, revision};
}

TEST_F(PolicyService, AFiredEventCarriesThePolicyOfThePreviousEventAsReplaced) {
  CKeepingSink sink;
  uint32_t cookie = 0;
  ASSERT_EQ(manager->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  // Revisions are compared relative to this one. The lock change makes it start + 1, and the two
  // managed changes after the first event make it start + 3.
  const uint32_t start = qxPolicyTestRevision();
  qxPolicyTestSetLock(&GUID_Firewall, 1, QX_POLICY_LOCK_LOCKED);
  const _VELGUID id = {0xF1, 0, 0, {0}};
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 5));
  qxPolicyTestSetManaged(&GUID_Firewall, TRUE);
  qxPolicyTestSetManaged(&GUID_Vigilor, TRUE);
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 6));
  // Events arrive asynchronously and nothing guards the sink's list, so the test waits for the
  // service to be idle before it reads.
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  ASSERT_EQ(sink.notifications.size(), 2u);
  using State = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(ItemState(sink.notifications[0].Get(), 0), State(QX_POLICY_STATE_IN_FORCE, start + 1));
  EXPECT_EQ(ItemState(sink.notifications[0].Get(), 1), State(QX_POLICY_STATE_REPLACED, start));
  EXPECT_EQ(ItemState(sink.notifications[1].Get(), 0), State(QX_POLICY_STATE_IN_FORCE, start + 3));
  // The replaced policy is start + 1, the one the first event carried, and not start + 2. The
  // revision in between was never announced by an event.
  EXPECT_EQ(ItemState(sink.notifications[1].Get(), 1), State(QX_POLICY_STATE_REPLACED, start + 1));
  EXPECT_EQ(manager->Unadvise(cookie), S_OK);
  EXPECT_EQ(sink.refs.load(), 0u) << "the service let go of the sink";
}

TEST_F(PolicyService, ValuesOfEveryKindAreKept) {
  // Attach takes over the reference that the create call returns, without adding one, so the
  // collection is freed with this variable.
  auto values = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  const _VELGUID guid = {0xAB, 1, 2, {3}};
  const uint8_t bytes[3] = {1, 0, 2};
  // Each kind of value gets its own key from 1 to 8. 1ull << 40 does not fit in 32 bits, so a
  // shortened number would be noticed, and the zero inside the buffer would cut it short if it
  // were treated as text.
  ASSERT_TRUE(values->SetBool(1, true) && values->SetUInt32(2, 0xFEEDu) && values->SetUInt64(3, 1ull << 40) &&
              values->SetWideText(4, L"wide") && values->SetNarrowText(5, "narrow") && values->SetGuid(6, guid) &&
              values->SetBuffer(7, bytes, sizeof bytes) && values->SetDouble(8, 0.5));
  ASSERT_TRUE(qxPolicyTestSetFeatureValues(&GUID_Firewall, values.Get()));
  // Emptying the caller's collection must not touch what the service holds. The 8 values found
  // below prove that it keeps its own copy.
  values->Clear();
  auto kept = Ref<qx::IKeyValueCollection>::Attach(qxPolicyTestGetFeatureValues(&GUID_Firewall));
  ASSERT_NE(kept.Get(), nullptr);
  EXPECT_EQ(kept->GetCount(), 8u);
  // The variables start with values other than the expected ones, so a getter that reports success
  // without writing still fails the test.
  bool b = false;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::wstring wide;
  std::string narrow;
  _VELGUID g{};
  uint8_t buffer[3] = {};
  double d = 0;
  EXPECT_TRUE(kept->GetBool(1, &b) && b);
  EXPECT_TRUE(kept->GetUInt32(2, &u32) && u32 == 0xFEEDu);
  EXPECT_TRUE(kept->GetUInt64(3, &u64) && u64 == 1ull << 40);
  EXPECT_TRUE(qx::GetCollectionString(kept.Get(), 4, wide) && wide == L"wide");
  EXPECT_TRUE(qx::GetCollectionNarrowString(kept.Get(), 5, narrow) && narrow == "narrow");
  EXPECT_TRUE(kept->GetGuid(6, &g) && IsSameVelGuid(g, guid));
  EXPECT_TRUE(kept->GetBuffer(7, buffer, sizeof buffer) && std::memcmp(buffer, bytes, sizeof bytes) == 0);
  EXPECT_TRUE(kept->GetDouble(8, &d) && d == 0.5);
  // A feature that was given no values answers null and not an empty collection.
  EXPECT_EQ(qxPolicyTestGetFeatureValues(&GUID_Vigilor), nullptr);
}

TEST_F(PolicyService, ResetEndsSubscriptionsAndCountsCookiesAgain) {
  CKeepingSink sink;
  uint32_t cookie = 0;
  ASSERT_EQ(manager->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(sink.refs.load(), 1u);
  // The reset drops the subscription and its reference to the sink, while the manager held by this
  // test stays usable for a new Advise.
  qxPolicyTestReset();
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);
  EXPECT_EQ(sink.refs.load(), 0u);
  // A cookie from before the reset is unknown afterwards. This is checked before the next Advise,
  // which gives the same number out again.
  EXPECT_EQ(manager->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(manager->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(cookie, 1u) << "cookies count from 1 again";
  EXPECT_EQ(manager->Unadvise(cookie), S_OK);
}

}  // namespace
