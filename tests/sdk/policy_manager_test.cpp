// The module's policy client against the policy service stand-in: managers, policies read and opened for change,
// applying, locks, subscriptions and the sink.
#include <zulLib/ZUL_PolicyManager.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <ComponentObject.h>
#include <PolicyTest.h>
#include <TraceCapture.h>
#include <suite/Handle.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

namespace {

using namespace policy_test;

// The client's objects are all gone as well once the service is idle.
class PolicyTest : public PolicyServiceTest {
 protected:
  void SetUp() override {
    PolicyServiceTest::SetUp();
    // Taken after the base's SetUp, so that module objects existing by then belong to the baseline
    // and do not count as leaks of the test body.
    m_moduleObjects = ostra::GetLiveObjectCount();
  }
  void AfterServiceIdle() override { EXPECT_EQ(ostra::GetLiveObjectCount(), m_moduleObjects); }

 private:
  uint32_t m_moduleObjects = 0;
};

// --- managers and the policy in force ---

TEST_F(PolicyTest, ManagerIsCreatedOnceAndAnsweredWithAReference) {
  CPolicyManager manager;
  // Starts as something other than null, so that the failing GetManager has to clear it to pass.
  IPolicyManager* none = reinterpret_cast<IPolicyManager*>(1);
  EXPECT_EQ(manager.GetManager(&none), E_POINTER) << "before Initialize";
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(manager.Initialize(), S_OK);
  // The first Initialize has already asked the broker for the class. The number is read after it,
  // so a second request by the next call would show as a difference.
  const DWORD requests = qxTestBrokerRequestCount(&CLSID_PolicyManager);
  EXPECT_EQ(manager.Initialize(), S_OK) << "a second call keeps the manager";
  EXPECT_EQ(qxTestBrokerRequestCount(&CLSID_PolicyManager), requests);
  Ref<IPolicyManager> a, b;
  // Both answers must be the same object, each with a reference that its Ref gives back. They are
  // given up before Uninitialize, so the manager's own reference is the one left to the client.
  ASSERT_EQ(manager.GetManager(a.Out()), S_OK);
  ASSERT_EQ(manager.GetManager(b.Out()), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  a.Reset();
  b.Reset();
  EXPECT_EQ(manager.Uninitialize(), S_OK);
  EXPECT_EQ(manager.GetManager(a.Out()), E_POINTER) << "after Uninitialize";
}

struct CreateFailure {
  uint32_t code;     // what the service's library answers
  HRESULT expected;  // what Initialize answers
};

// Each run covers a whole cycle on one CPolicyManager: a failed creation, the calls that then have
// no manager, and a second Initialize that succeeds.
class PolicyCreateFailure : public PolicyTest, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(PolicyCreateFailure, InitializeAnswersTheMappedCodeAndTriesAgainNextTime) {
  // The injected failure stays in place until the same operation is set to 0 further down, so the
  // calls in between all meet a service that cannot be created.
  qxPolicyTestSetFailure(QX_POLICY_OP_CREATE, GetParam().code);
  CPolicyManager manager;
  EXPECT_EQ(manager.Initialize(), GetParam().expected);
  EXPECT_FALSE(IsPolicyServiceReady());
  CPolicyWrapper policy;
  // With no manager, reading and subscribing answer E_POINTER rather than the code that creation
  // failed with. That code is given by Initialize alone.
  EXPECT_EQ(manager.GetPolicy(policy), E_POINTER);
  EXPECT_EQ(manager.Subscribe([](const _VELGUID&, uint32_t, IVelUnknown*) { return S_OK; }), E_POINTER);
  qxPolicyTestSetFailure(QX_POLICY_OP_CREATE, 0);
  // A failed Initialize must leave nothing behind that looks like a manager. Otherwise this call
  // would take the path of the second call, which keeps what is there, and the read below would
  // fail.
  EXPECT_EQ(manager.Initialize(), S_OK);
  EXPECT_EQ(manager.GetPolicy(policy), S_OK);
}

// The table shows the mapping: not found becomes 0x80070003, access denied becomes E_ACCESSDENIED,
// and 0x80012345, which is neither, comes out as E_FAIL.
INSTANTIATE_TEST_SUITE_P(Codes, PolicyCreateFailure,
                         ::testing::Values(CreateFailure{VELRESULT_NOTFOUND, static_cast<HRESULT>(0x80070003)},
                                           CreateFailure{VELRESULT_ACCESSDENIED, E_ACCESSDENIED},
                                           CreateFailure{0x80012345, E_FAIL}));

TEST_F(PolicyTest, PolicyInForceWithItsProperties) {
  const _VELGUID adminId = {0xA1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Set before the read, because a wrapper keeps the policy it was given and does not follow later
  // changes in the service.
  qxPolicyTestSetPolicy(&adminId, L"Set by the administrator");
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper policy;
  ASSERT_EQ(manager.GetPolicy(policy), S_OK);
  ASSERT_NE(policy.GetPolicy(), nullptr);
  ASSERT_NE(policy.GetProperties(), nullptr);
  ASSERT_NE(policy.GetStringObject(), nullptr);
  EXPECT_TRUE(IsSameVelGuid(policy.GetId(), adminId));
  EXPECT_STREQ(policy.GetStringObject()->GetText(), L"Set by the administrator");
  uint32_t state = 0;
  EXPECT_EQ(GetCollectionU32(policy.GetProperties(), QX_POLICY_KEY_STATE, &state), S_OK);
  EXPECT_EQ(state, QX_POLICY_STATE_IN_FORCE);
  EXPECT_TRUE(IsPolicyServiceReady());
}

// A failing read answers the service's code unchanged; a wrapper whose policy could not be loaded is left empty,
// while a wrapper that never got a new policy keeps what it held.
struct ReadFailure {
  // The operation is the service call that fails, forChange picks OpenPolicyForChange over
  // GetPolicy, and wrapperEmptied tells which of the two end states the wrapper must be in.
  uint32_t operation;
  bool forChange;
  bool wrapperEmptied;
};

class PolicyReadFailure : public PolicyTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(PolicyReadFailure, AnswersTheCodeUnchanged) {
  const HRESULT code = static_cast<HRESULT>(0x8007045B);
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper policy;
  // The wrapper is filled before the failure is injected. With an empty one, the runs that keep
  // the old policy could not be told from those that clear it.
  ASSERT_EQ(manager.GetPolicy(policy), S_OK);
  qxPolicyTestSetFailure(GetParam().operation, static_cast<uint32_t>(code));
  EXPECT_EQ(GetParam().forChange ? manager.OpenPolicyForChange(policy) : manager.GetPolicy(policy), code);
  // When fetching or opening the policy fails, there is no new policy and the old default one
  // stays. When its properties cannot be read, the new policy has already replaced the old one, so
  // the wrapper must not be left half filled.
  if (GetParam().wrapperEmptied) {
    EXPECT_EQ(policy.GetPolicy(), nullptr);
    EXPECT_EQ(policy.GetProperties(), nullptr);
    EXPECT_EQ(policy.GetStringObject(), nullptr);
    EXPECT_TRUE(IsSameVelGuid(policy.GetId(), VELGUID_NULL));
  } else {
    EXPECT_NE(policy.GetPolicy(), nullptr);
    EXPECT_TRUE(IsSameVelGuid(policy.GetId(), QX_POLICY_DEFAULT_ID));
  }
  // The readiness check is made for the plain read alone, where both injected operations belong to
  // reading the policy in force. A failed open says nothing about it here.
  if (!GetParam().forChange) {
    EXPECT_FALSE(IsPolicyServiceReady());
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, PolicyReadFailure,
                         ::testing::Values(ReadFailure{QX_POLICY_OP_GET_POLICY, false, false},
                                           ReadFailure{QX_POLICY_OP_OPEN_POLICY, true, false},
                                           ReadFailure{QX_POLICY_OP_GET_PROPERTIES, false, true},
                                           ReadFailure{QX_POLICY_OP_GET_PROPERTIES, true, true}));

TEST_F(PolicyTest, WrapperAttachCopyAndMove) {
  CPolicyWrapper empty;
  EXPECT_EQ(empty.Attach(nullptr), E_INVALIDARG);
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper source;
  ASSERT_EQ(manager.GetPolicy(source), S_OK);

  CPolicyWrapper copy;
  // Copying shares the three objects instead of cloning them, so the pointers are equal, while the
  // id is compared by value.
  copy = source;
  EXPECT_EQ(copy.GetPolicy(), source.GetPolicy());
  EXPECT_EQ(copy.GetProperties(), source.GetProperties());
  EXPECT_EQ(copy.GetStringObject(), source.GetStringObject());
  EXPECT_TRUE(IsSameVelGuid(copy.GetId(), source.GetId()));
  // An assignment that released its own references before taking those of the source would lose
  // the policy here.
  copy = copy;
  EXPECT_NE(copy.GetPolicy(), nullptr) << "self-assignment keeps the policy";

  // A plain pointer without a reference, kept for the comparison below and not used to call the
  // object.
  IPolicy* held = source.GetPolicy();
  CPolicyWrapper moved;
  moved = std::move(source);
  EXPECT_EQ(moved.GetPolicy(), held);
  EXPECT_EQ(source.GetPolicy(), nullptr);
  EXPECT_EQ(source.GetProperties(), nullptr);
  EXPECT_EQ(source.GetStringObject(), nullptr);
  EXPECT_TRUE(IsSameVelGuid(source.GetId(), VELGUID_NULL));

  // The source was emptied by the move and this empties the target, so from here on the copy's
  // references are what keeps the policy's text readable.
  moved.Clear();
  EXPECT_TRUE(IsSameVelGuid(moved.GetId(), VELGUID_NULL));
  EXPECT_STREQ(copy.GetStringObject()->GetText(), L"Default policy") << "the copy holds references of its own";
}

// --- locks ---

// One policy with a managed component, a component with locks, and components without a lock item.
class PolicyLocks : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // These settings come before GetPolicy, since the wrapper answers from the policy it was
    // given. A lock set afterwards would not be seen through it.
    qxPolicyTestSetManaged(&GUID_Vigilor, TRUE);
    qxPolicyTestSetLock(&GUID_Vigilor, 2, QX_POLICY_LOCK_UNLOCKED);
    qxPolicyTestSetLock(&GUID_Firewall, 1, QX_POLICY_LOCK_LOCKED);
    qxPolicyTestSetLock(&GUID_Firewall, 2, QX_POLICY_LOCK_UNLOCKED);
    // Key 3 is locked first and then removed, which is a different case from key 99, for which no
    // lock was ever set. Both must read as unlocked.
    qxPolicyTestSetLock(&GUID_Firewall, 3, QX_POLICY_LOCK_LOCKED);
    qxPolicyTestSetLock(&GUID_Firewall, 3, QX_POLICY_LOCK_ABSENT);
    ASSERT_EQ(manager.Initialize(), S_OK);
    ASSERT_EQ(manager.GetPolicy(policy), S_OK);
  }
  void TearDown() override {
    // The policy's references go first, then the manager, and the base's TearDown runs last, once
    // the client holds nothing of the service any more.
    policy.Clear();
    EXPECT_EQ(manager.Uninitialize(), S_OK);
    PolicyTest::TearDown();
  }
  CPolicyManager manager;
  CPolicyWrapper policy;
};

// Management outranks the single locks: key 2 of GUID_Vigilor is set to unlocked and still reads
// as locked, while key 2 of GUID_Firewall, which is not managed, reads as unlocked.
TEST_F(PolicyLocks, ManagedLockedAndAbsentSettings) {
  struct Case {
    const _VELGUID* component;
    uint32_t key;
    bool locked;
    const char* what;
  };
  const Case cases[] = {
      {&GUID_Vigilor, 1, true, "managed, key absent from its locks"},
      {&GUID_Vigilor, 2, true, "managed, key unlocked"},
      {&GUID_Firewall, 1, true, "locked"},
      {&GUID_Firewall, 2, false, "unlocked"},
      {&GUID_Firewall, 3, false, "lock removed"},
      {&GUID_Firewall, 99, false, "key absent"},
      {&GUID_SilentMode, 1, false, "component without a lock item"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.IsLocked(*c.component, c.key), c.locked) << c.what;

  bool managed = false;
  EXPECT_EQ(policy.IsManaged(GUID_Vigilor, &managed), S_OK);
  EXPECT_TRUE(managed);
  EXPECT_EQ(policy.IsManaged(GUID_Firewall, &managed), S_OK);
  EXPECT_FALSE(managed);
  // Set to true by hand because the call before left it false. If the failing call wrote false,
  // the last check would catch it.
  managed = true;
  // GUID_SilentMode has no lock item. IsManaged reports this as an error, ERROR_NOT_FOUND (1168)
  // wrapped as 0x80070490, while IsLocked above turns the same lack into a plain false.
  EXPECT_EQ(policy.IsManaged(GUID_SilentMode, &managed), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_TRUE(managed) << "a failure leaves the answer as it was";
}

TEST_F(PolicyLocks, LocksAreThoseOfThePolicyTheWrapperHolds) {
  // The change reaches the service at once, but the wrapper still answers from the policy of
  // SetUp. It takes a new GetPolicy to see the lock.
  qxPolicyTestSetLock(&GUID_Firewall, 2, QX_POLICY_LOCK_LOCKED);
  EXPECT_FALSE(policy.IsLocked(GUID_Firewall, 2)) << "a policy read earlier";
  ASSERT_EQ(manager.GetPolicy(policy), S_OK);
  EXPECT_TRUE(policy.IsLocked(GUID_Firewall, 2));
}

// IsLocked has no way to report an error, so it draws on two sources, management and locks, and
// one that cannot be read counts as not locking. The steps fail the locks, then management, then
// the item that both are read from.
TEST_F(PolicyLocks, UnreadableLocksCountAsUnlocked) {
  const HRESULT code = static_cast<HRESULT>(0x80070015);
  qxPolicyTestSetFailure(QX_POLICY_OP_GET_LOCKS, static_cast<uint32_t>(code));
  // Key 1 is locked in the service, so the false comes from the failed read and not from the
  // setting.
  EXPECT_FALSE(policy.IsLocked(GUID_Firewall, 1));
  EXPECT_TRUE(policy.IsLocked(GUID_Vigilor, 1)) << "management still read";
  // Each failure is taken back before the next is set, so that every step has a single cause.
  // Otherwise the management step would find the locks unreadable as well.
  qxPolicyTestSetFailure(QX_POLICY_OP_GET_LOCKS, 0);

  qxPolicyTestSetFailure(QX_POLICY_OP_GET_MANAGEMENT, static_cast<uint32_t>(code));
  bool managed = false;
  EXPECT_EQ(policy.IsManaged(GUID_Vigilor, &managed), code);
  // GUID_Vigilor is locked through management alone, as key 1 has no lock of its own. With
  // management unreadable nothing is left to lock it.
  EXPECT_FALSE(policy.IsLocked(GUID_Vigilor, 1)) << "management unreadable, key absent";
  EXPECT_TRUE(policy.IsLocked(GUID_Firewall, 1)) << "management unreadable, key locked";
  qxPolicyTestSetFailure(QX_POLICY_OP_GET_MANAGEMENT, 0);

  qxPolicyTestSetFailure(QX_POLICY_OP_GET_FEATURE_LOCK_ITEM, static_cast<uint32_t>(code));
  // Without the lock item neither source can be reached, so the managed component and the locked
  // key both read as unlocked. The calls that can report an error pass the code on.
  EXPECT_FALSE(policy.IsLocked(GUID_Vigilor, 1));
  EXPECT_FALSE(policy.IsLocked(GUID_Firewall, 1));
  Ref<IPolicyItem> item;
  EXPECT_EQ(policy.GetFeatureLockItem(GUID_Firewall, item.Out()), code);
  EXPECT_EQ(policy.IsManaged(GUID_Firewall, &managed), code);
}

TEST_F(PolicyLocks, AnEmptyWrapperLocksNothing) {
  CPolicyWrapper empty;
  // Same split as with a failing service: IsLocked answers false, while the calls that return a
  // code answer E_POINTER.
  EXPECT_FALSE(empty.IsLocked(GUID_Vigilor, 1));
  bool managed = false;
  EXPECT_EQ(empty.IsManaged(GUID_Vigilor, &managed), E_POINTER);
  Ref<IPolicyItem> item;
  EXPECT_EQ(empty.GetFeatureLockItem(GUID_Vigilor, item.Out()), E_POINTER);
  EXPECT_EQ(empty.GetFeatureItem(GUID_Vigilor, item.Out()), E_POINTER);
}

// --- open, change, apply ---

// The module's way of changing one setting: a fresh collection of one value handed to the component's item.
HRESULT SetOneValue(CPolicyWrapper& policy, const _VELGUID& component, uint32_t key, bool value) {
  Ref<IPolicyItem> item;
  HRESULT hr = policy.GetFeatureItem(component, item.Out());
  // Without an item there is nothing to set the value on, so the caller gets the code of
  // GetFeatureItem. The refusal case "no item" depends on this.
  if (FAILED(hr)) return hr;
  auto values = Ref<qx::IKeyValueCollection>::Attach(OneBool(key, value));
  return item->SetValues(values.Get());
}

TEST_F(PolicyTest, OpenChangeApplyRoundTrip) {
  // Gives GUID_Vigilor a value that is already in force, so the test covers replacing a value as
  // well as adding one.
  auto before = Ref<qx::IKeyValueCollection>::Attach(OneBool(7, true));
  ASSERT_TRUE(qxPolicyTestSetFeatureValues(&GUID_Vigilor, before.Get()));
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper change;
  ASSERT_EQ(manager.OpenPolicyForChange(change), S_OK);
  // A policy opened for change carries an id of its own, not that of the policy in force. The
  // apply record and the event are matched by it later.
  EXPECT_TRUE(IsSameVelGuid(change.GetId(), GUID_PolicyForChange));
  uint32_t state = 0;
  EXPECT_EQ(GetCollectionU32(change.GetProperties(), QX_POLICY_KEY_STATE, &state), S_OK);
  EXPECT_EQ(state, QX_POLICY_STATE_OPEN);

  ASSERT_EQ(SetOneValue(change, GUID_Firewall, 1, true), S_OK);
  ASSERT_EQ(SetOneValue(change, GUID_Vigilor, 7, false), S_OK);
  // ValueInForce answers -1 for a value that is not set, 0 for false and 1 for true. The apply
  // takes key 1 of GUID_Firewall from -1 to 1 and key 7 of GUID_Vigilor from 1 to 0.
  EXPECT_EQ(ValueInForce(GUID_Firewall, 1), -1) << "nothing in force before the apply";
  EXPECT_EQ(ValueInForce(GUID_Vigilor, 7), 1);

  // Read just before the apply. Two components change, yet the revision goes up by one, because it
  // counts applies and not values.
  const uint32_t revision = qxPolicyTestRevision();
  const _VELGUID zero = VELGUID_NULL;
  ASSERT_EQ(manager.ApplyPolicy(change, &zero), S_OK);
  EXPECT_EQ(ValueInForce(GUID_Firewall, 1), 1);
  EXPECT_EQ(ValueInForce(GUID_Vigilor, 7), 0);
  EXPECT_EQ(qxPolicyTestRevision(), revision + 1);
  ASSERT_EQ(qxPolicyTestApplyCount(), 1u);
  qxPolicyApplyRecord record;
  ASSERT_TRUE(qxPolicyTestApplyGet(0, &record));
  EXPECT_TRUE(IsSameVelGuid(record.policyId, GUID_PolicyForChange));
  // The record holds two ids: that of the applied policy, and the one passed as the second
  // argument, which is null here.
  EXPECT_TRUE(IsSameVelGuid(record.givenId, VELGUID_NULL));
  EXPECT_EQ(record.result, S_OK);
  // Read again through the same wrapper, without a new Attach. The opened policy itself goes from
  // open to applied, and its properties show it.
  EXPECT_EQ(GetCollectionU32(change.GetProperties(), QX_POLICY_KEY_STATE, &state), S_OK);
  EXPECT_EQ(state, QX_POLICY_STATE_APPLIED);

  // What the module reads back is what it applied.
  CPolicyWrapper current;
  ASSERT_EQ(manager.GetPolicy(current), S_OK);
  uint32_t currentRevision = 0;
  EXPECT_EQ(GetCollectionU32(current.GetProperties(), QX_POLICY_KEY_REVISION, &currentRevision), S_OK);
  EXPECT_EQ(currentRevision, revision + 1);
}

TEST_F(PolicyTest, ApplyWithoutManagerOrPolicyAnswersPointerError) {
  const _VELGUID zero = VELGUID_NULL;
  CPolicyManager manager;
  CPolicyWrapper empty;
  // The three steps cover the two things ApplyPolicy needs: first both are missing, then the
  // policy alone, and at last the manager alone, with a valid opened policy in hand.
  EXPECT_EQ(manager.ApplyPolicy(empty, &zero), E_POINTER) << "no manager";
  ASSERT_EQ(manager.Initialize(), S_OK);
  EXPECT_EQ(manager.ApplyPolicy(empty, &zero), E_POINTER) << "empty wrapper";
  CPolicyWrapper change;
  ASSERT_EQ(manager.OpenPolicyForChange(change), S_OK);
  EXPECT_EQ(manager.Uninitialize(), S_OK);
  EXPECT_EQ(manager.ApplyPolicy(change, &zero), E_POINTER) << "manager gone";
  // None of the three calls left a record with the service.
  EXPECT_EQ(qxPolicyTestApplyCount(), 0u);
}

// The service's refusals reach the caller unchanged, and nothing of a refused change is put in force.
struct Refusal {
  // The two codes are what SetOneValue and ApplyPolicy must answer. Where setting the value is
  // refused, the apply is still expected to succeed, since it then carries no change.
  const char* what;
  std::function<void()> before;  // before the value is set
  std::function<void()> after;   // between the value and the apply
  HRESULT setValues;
  HRESULT apply;
};

class PolicyRefusal : public PolicyTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PolicyRefusal, NothingIsApplied) {
  const Refusal& r = GetParam();
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper change;
  ASSERT_EQ(manager.OpenPolicyForChange(change), S_OK);
  // A nullptr in the table makes an empty std::function, and calling one throws
  // std::bad_function_call, hence the test before each hook.
  if (r.before) r.before();
  EXPECT_EQ(SetOneValue(change, GUID_Firewall, 1, true), r.setValues);
  if (r.after) r.after();
  const _VELGUID zero = VELGUID_NULL;
  EXPECT_EQ(manager.ApplyPolicy(change, &zero), r.apply);
  // Checked in each case, also where the apply answered S_OK: the refused value must not have
  // slipped into the policy in force.
  EXPECT_EQ(ValueInForce(GUID_Firewall, 1), -1);
}

// Differs from the other codes these tests expect, so seeing it in an answer shows that it was
// passed through and not made up on the way.
const HRESULT kInjected = static_cast<HRESULT>(0x800704C7);

// A lock can refuse a change at two moments. Set before the value it stops SetValues, and set
// between the value and the apply it stops ApplyPolicy, so the service has to check both times.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyRefusal,
    ::testing::Values(
        Refusal{"setting locked", [] { qxPolicyTestSetLock(&GUID_Firewall, 1, QX_POLICY_LOCK_LOCKED); }, nullptr,
                E_ACCESSDENIED, S_OK},
        Refusal{"component managed", [] { qxPolicyTestSetManaged(&GUID_Firewall, TRUE); }, nullptr, E_ACCESSDENIED,
                S_OK},
        Refusal{"lock flag", [] { qxPolicyTestSetLockFlag(TRUE); }, nullptr, E_ACCESSDENIED, S_OK},
        Refusal{"locked after the value was set", nullptr,
                [] { qxPolicyTestSetLock(&GUID_Firewall, 1, QX_POLICY_LOCK_LOCKED); }, S_OK, E_ACCESSDENIED},
        Refusal{"set values fails", [] { qxPolicyTestSetFailure(QX_POLICY_OP_SET_VALUES, kInjected); }, nullptr,
                kInjected, S_OK},
        Refusal{"apply fails", nullptr, [] { qxPolicyTestSetFailure(QX_POLICY_OP_APPLY_POLICY, kInjected); }, S_OK,
                kInjected},
        Refusal{"no item", [] { qxPolicyTestSetFailure(QX_POLICY_OP_GET_FEATURE_ITEM, kInjected); }, nullptr,
                kInjected, S_OK}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return "Case" + std::to_string(info.index); });

TEST_F(PolicyTest, ThePolicyInForceTakesNoChange) {
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  CPolicyWrapper current;
  ASSERT_EQ(manager.GetPolicy(current), S_OK);
  // GetPolicy and OpenPolicyForChange fill the same wrapper type, so the type does not keep a
  // caller from changing the policy in force. The service refuses both steps by the policy's
  // state.
  EXPECT_EQ(SetOneValue(current, GUID_Firewall, 1, true), QX_POLICY_E_NOT_OPEN);
  const _VELGUID zero = VELGUID_NULL;
  EXPECT_EQ(manager.ApplyPolicy(current, &zero), QX_POLICY_E_NOT_OPEN);
  EXPECT_EQ(ValueInForce(GUID_Firewall, 1), -1);
}

// --- subscriptions ---

// What a handler saw, from whichever thread called it.
struct Calls {
  // Guards the two vectors, which the service's thread fills while the test's thread may be
  // counting.
  std::mutex lock;
  std::vector<uint32_t> codes;
  std::vector<DWORD> threads;
  suite::Handle called{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  // The handler keeps a plain pointer to this object, so a Calls has to outlive every subscription
  // made with it. The tests declare it before the manager for that reason.
  PolicyEventHandler Handler(HRESULT answer = S_OK) {
    return [this, answer](const _VELGUID&, uint32_t code, IVelUnknown*) {
      std::lock_guard<std::mutex> guard(lock);
      codes.push_back(code);
      threads.push_back(GetCurrentThreadId());
      SetEvent(called.Get());
      return answer;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return codes.size();
  }
};

TEST_F(PolicyTest, EventsReachSubscribersOnTheServiceThreadUntilUninitialize) {
  Calls first, second;
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  ASSERT_EQ(manager.Subscribe(first.Handler()), S_OK);
  // Answers S_FALSE, a success code other than S_OK, so that the two delivery records can be told
  // apart by their result.
  ASSERT_EQ(manager.Subscribe(second.Handler(S_FALSE)), S_OK);
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 2u);

  const _VELGUID id = {0xE1, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 41));
  // Events are delivered on another thread. Once the service is idle no handler is running, so the
  // vectors can be read below without the lock.
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  ASSERT_EQ(first.Count(), 1u);
  ASSERT_EQ(second.Count(), 1u);
  EXPECT_EQ(first.codes[0], 41u);
  EXPECT_NE(first.threads[0], GetCurrentThreadId());
  // One event makes one record per subscriber, two in all, in the order in which they subscribed.
  ASSERT_EQ(qxPolicyTestDeliveryCount(), 2u);
  qxPolicyDeliveryRecord records[2];
  ASSERT_TRUE(qxPolicyTestDeliveryGet(0, &records[0]));
  ASSERT_TRUE(qxPolicyTestDeliveryGet(1, &records[1]));
  EXPECT_EQ(records[0].threadId, first.threads[0]);
  EXPECT_EQ(records[1].threadId, second.threads[0]);
  EXPECT_TRUE(IsSameVelGuid(records[0].id, id));
  EXPECT_EQ(records[0].result, S_OK);
  EXPECT_EQ(records[1].result, S_FALSE) << "the handler's answer goes back to the service";

  EXPECT_EQ(manager.Uninitialize(), S_OK);
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);
  // Fired with nobody subscribed. The service accepts the event, but the counts of the handlers
  // stay at 1 and that of the deliveries at 2.
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 42));
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(qxPolicyTestDeliveryCount(), 2u);
}

// An applied change arrives as the tray reads it: the new policy, and the applied one in its "applied" state
// under the id it was opened with.
TEST_F(PolicyTest, AnAppliedChangeIsAnnouncedWithBothPolicies) {
  std::mutex lock;
  std::vector<std::pair<uint32_t, _VELGUID>> seen;  // (state, id) of items 0 and 1
  suite::Handle called(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  // The lambda runs on the service's thread. Its error returns leave the event unset, so a
  // malformed object makes the wait below time out instead of passing unnoticed.
  ASSERT_EQ(manager.Subscribe([&](const _VELGUID&, uint32_t code, IVelUnknown* object) -> HRESULT {
              EXPECT_EQ(code, QX_POLICY_EVENT_APPLIED);
              Ref<qx::IValueList> list;
              if (!object || VelFailed(object->QueryInterface(qx::IID_IValueList, list.Out())))
                return E_NOINTERFACE;
              // Item 0 is the policy now in force and item 1 the change that was applied. Keeping
              // the order in seen lets the checks below address them by index.
              for (uint32_t i = 0; i < 2; ++i) {
                Ref<IVelUnknown> item;
                Ref<IPolicy> itemPolicy;
                CPolicyWrapper wrapper;
                uint32_t state = 0;
                // Each call uses what the one before it produced, so the chain has to stop at the
                // first failure. The wrapper takes the policy through Attach here, not through a
                // manager.
                if (!list->GetItemObject(i, item.Out()) ||
                    VelFailed(item->QueryInterface(IID_IPolicy, itemPolicy.Out())) ||
                    FAILED(wrapper.Attach(itemPolicy.Get())) ||
                    FAILED(GetCollectionU32(wrapper.GetProperties(), QX_POLICY_KEY_STATE, &state)))
                  return E_FAIL;
                std::lock_guard<std::mutex> guard(lock);
                seen.emplace_back(state, wrapper.GetId());
              }
              SetEvent(called.Get());
              return S_OK;
            }),
            S_OK);
  CPolicyWrapper change;
  ASSERT_EQ(manager.OpenPolicyForChange(change), S_OK);
  ASSERT_EQ(SetOneValue(change, GUID_Firewall, 1, false), S_OK);
  const _VELGUID zero = VELGUID_NULL;
  ASSERT_EQ(manager.ApplyPolicy(change, &zero), S_OK);
  ASSERT_EQ(WaitForSingleObject(called.Get(), 5000), WAIT_OBJECT_0);
  // Ends the subscription before seen is read without the lock: after this call no handler can
  // still be adding to it.
  EXPECT_EQ(manager.Uninitialize(), S_OK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, QX_POLICY_STATE_IN_FORCE);
  EXPECT_TRUE(IsSameVelGuid(seen[0].second, QX_POLICY_DEFAULT_ID));
  EXPECT_EQ(seen[1].first, QX_POLICY_STATE_APPLIED);
  EXPECT_TRUE(IsSameVelGuid(seen[1].second, GUID_PolicyForChange));
}

// Uninitialize returns only once the running call has ended, and it does not hold the manager's lock meanwhile:
// the handler takes that lock.
TEST_F(PolicyTest, UninitializeWaitsForTheRunningCallWithoutHoldingTheLock) {
  // Both events are manual-reset and stay set, so it does not matter whether a thread starts
  // waiting before or after the signal.
  suite::Handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  suite::Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  ASSERT_EQ(manager.Subscribe([&](const _VELGUID&, uint32_t, IVelUnknown*) -> HRESULT {
              ++calls;
              SetEvent(entered.Get());
              // Keeps the call running until the test has seen Uninitialize wait. The limit lets
              // the handler end even if the test gives up before setting the event.
              WaitForSingleObject(release.Get(), 10000);
              // Taking the manager takes its lock; whether one is still there depends on the race.
              Ref<IPolicyManager> taken;
              (void)manager.GetManager(taken.Out());
              // The flag is set after Uninitialize has returned, so finding it true here would
              // mean that Uninitialize did not wait for this call.
              EXPECT_FALSE(returned.load()) << "a call ran after Uninitialize returned";
              return S_OK;
            }),
            S_OK);
  const _VELGUID id = {0xE2, 0, 0, {0}};
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 1));
  ASSERT_EQ(WaitForSingleObject(entered.Get(), 5000), WAIT_OBJECT_0);

  // CreateThread passes a single pointer and takes a lambda without captures, so what the thread
  // needs travels in this struct. It lives on the test's stack, which must outlast the thread.
  struct Context {
    CPolicyManager* manager;
    std::atomic<bool>* returned;
  } context{&manager, &returned};
  suite::Handle thread(CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* c = static_cast<Context*>(p);
        // Uninitialize needs a thread of its own, because the test's thread has to stay free to
        // release the handler it waits for.
        EXPECT_EQ(c->manager->Uninitialize(), S_OK);
        *c->returned = true;
        return 0;
      },
      &context, 0, nullptr));
  ASSERT_TRUE(thread);
  // Running into the timeout is the expected result: the handler is still blocked, so the thread
  // must still be inside Uninitialize after 300 ms.
  EXPECT_EQ(WaitForSingleObject(thread.Get(), 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "returned during the call";
  SetEvent(release.Get());
  // The handler takes the manager's lock before it ends. If Uninitialize held that lock while
  // waiting, the two would block each other and this wait would time out.
  EXPECT_EQ(WaitForSingleObject(thread.Get(), 5000), WAIT_OBJECT_0);

  // A second event after the subscription has ended must not reach the handler, so the count stays
  // at 1.
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 2));
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(PolicyTest, AHandlerMayEndItsOwnSubscription) {
  std::atomic<int> calls{0};
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  ASSERT_EQ(manager.Subscribe([&](const _VELGUID&, uint32_t, IVelUnknown*) -> HRESULT {
              ++calls;
              // Uninitialize is called from inside the very call it would otherwise wait for. It
              // has to leave the calling handler out of that wait, or it would never return.
              return manager.Uninitialize();
            }),
            S_OK);
  const _VELGUID id = {0xE3, 0, 0, {0}};
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 1));
  // May be queued while the first call is still running. It must not be delivered to the handler
  // even then, as that call ends the subscription.
  ASSERT_TRUE(qxPolicyTestFireEvent(&id, 2));
  ASSERT_TRUE(qxPolicyTestWaitIdle(5000));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);
  qxPolicyDeliveryRecord record;
  ASSERT_TRUE(qxPolicyTestDeliveryGet(0, &record));
  // The handler hands on what Uninitialize answered, so this shows that it succeeded from within
  // the call.
  EXPECT_EQ(record.result, S_OK);
}

TEST_F(PolicyTest, SubscribeFailures) {
  CPolicyManager manager;
  ASSERT_EQ(manager.Initialize(), S_OK);
  // An empty handler is refused before anything is registered with the service, as the subscriber
  // count shows.
  EXPECT_EQ(manager.Subscribe(PolicyEventHandler()), E_INVALIDARG);
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);

  qxPolicyTestSetFailure(QX_POLICY_OP_ADVISE, static_cast<uint32_t>(kInjected));
  Calls calls;
  EXPECT_EQ(manager.Subscribe(calls.Handler()), kInjected);
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 0u);
  qxPolicyTestSetFailure(QX_POLICY_OP_ADVISE, 0);
  // The refused subscription must leave nothing to undo, so Uninitialize has no failure to report.
  EXPECT_EQ(manager.Uninitialize(), S_OK) << "no cookie was kept";
}

TEST_F(PolicyTest, AFailedUnadviseIsAnsweredAndTheServiceKeepsTheSink) {
  const uint32_t moduleObjects = ostra::GetLiveObjectCount();
  // Declared outside the block because the service keeps the sinks, and with them handlers
  // pointing here, after the manager is gone.
  Calls calls;
  {
    CPolicyManager manager;
    ASSERT_EQ(manager.Initialize(), S_OK);
    ASSERT_EQ(manager.Subscribe(calls.Handler()), S_OK);
    ASSERT_EQ(manager.Subscribe(calls.Handler()), S_OK);
    EXPECT_EQ(ostra::GetLiveObjectCount(), moduleObjects + 2) << "the service holds both sinks";
    qxPolicyTestSetFailure(QX_POLICY_OP_UNADVISE, static_cast<uint32_t>(kInjected));
    // The code of the failed unadvise reaches the caller, yet the manager forgets its cookies. The
    // second call has nothing left to unadvise and succeeds although the failure is still
    // injected.
    EXPECT_EQ(manager.Uninitialize(), kInjected);
    EXPECT_EQ(manager.Uninitialize(), S_OK) << "the cookies are gone with the first call";
  }
  // The manager has been destroyed by now. Both sinks live on through the service's references
  // until the reset drops them.
  EXPECT_EQ(qxPolicyTestSubscriberCount(), 2u);
  EXPECT_EQ(ostra::GetLiveObjectCount(), moduleObjects + 2);
  qxPolicyTestReset();
  EXPECT_EQ(ostra::GetLiveObjectCount(), moduleObjects);
}

// --- the sink ---

// A policy sink of the module's, made as Subscribe makes it.
Ref<CPolicyEventSink> MakeSink(PolicyEventHandler handler) {
  CPolicyEventSink* created = nullptr;
  EXPECT_EQ(ostra::CreateInternalObject(&created, nullptr, nullptr, std::move(handler)), VELRESULT_OK);
  // Takes over the one reference the new sink comes with. Adding another would keep the sink alive
  // after the last Ref is gone and break the object counts in the tests.
  return Ref<CPolicyEventSink>::Attach(created);
}

TEST_F(PolicyTest, SinkInterfacesAndAnEmptyHandler) {
  const uint32_t moduleObjects = ostra::GetLiveObjectCount();
  auto sink = MakeSink(PolicyEventHandler());
  ASSERT_TRUE(sink);
  EXPECT_EQ(ostra::GetLiveObjectCount(), moduleObjects + 1);
  EXPECT_EQ(sink->GetHost(), nullptr);
  // A sink can be made with an empty handler, although Subscribe refuses one. It then answers this
  // code instead of calling the empty function.
  EXPECT_EQ(sink->OnEvent(VELGUID_NULL, 0, nullptr), static_cast<HRESULT>(0x80070266));

  const _VELGUID other = {0x12345678, 0, 0, {0}};
  struct Case {
    const _VELGUID* iid;
    VELRESULT answer;
  };
  for (const Case& c : {Case{&VELGUID_NULL, VELRESULT_OK}, Case{&IID_IPolicyEventSink, VELRESULT_OK},
                        Case{&IID_IPolicy, VELRESULT_NOINTERFACE}, Case{&other, VELRESULT_NOINTERFACE}}) {
    // Starts as something other than null, so a refused query has to clear it. Otherwise the Ref
    // below would hold an address that is no object.
    void* raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(*c.iid, &raw), c.answer);
    // Takes over the reference a successful query gave and releases it at the end of each round.
    // One left over would show in the object count after the reset.
    auto answered = Ref<IPolicyEventSink>::Attach(static_cast<IPolicyEventSink*>(raw));
    EXPECT_EQ(answered.Get(), c.answer == VELRESULT_OK ? static_cast<IPolicyEventSink*>(sink.Get()) : nullptr);
  }
  EXPECT_EQ(sink->QueryInterface(IID_IPolicyEventSink, nullptr), VELRESULT_INVALIDARG);
  sink.Reset();
  EXPECT_EQ(ostra::GetLiveObjectCount(), moduleObjects) << "the last reference frees the sink";
}

// The policy service calls its sinks on its own threads and cannot take an exception: whatever a handler throws
// is answered with E_UNEXPECTED and one trace.
TEST_F(PolicyTest, ASinkKeepsExceptionsInside) {
  // The handler throws, and traced is a piece of text the trace must contain: the exception's
  // message for bad_alloc, the value itself for the int.
  struct Case {
    const char* what;
    PolicyEventHandler handler;
    const wchar_t* traced;
  } cases[] = {
      {"bad_alloc", [](const _VELGUID&, uint32_t, IVelUnknown*) -> HRESULT { throw std::bad_alloc(); },
       L"std::bad_alloc"},
      {"an int", [](const _VELGUID&, uint32_t, IVelUnknown*) -> HRESULT { throw 7; }, L"7"},
  };
  for (const Case& c : cases) {
    auto sink = MakeSink(c.handler);
    ASSERT_TRUE(sink);
    // Made anew in each round and after the sink, so the count of one error covers this OnEvent
    // call and nothing from the round before.
    ostra::test::TraceCapture capture;
    // Called through the interface pointer, the way the service reaches a sink.
    IPolicyEventSink* called = sink.Get();
    EXPECT_EQ(called->OnEvent(VELGUID_NULL, 0, nullptr), E_UNEXPECTED) << c.what;
    auto errors = capture.Errors();
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_NE(errors[0].find(c.traced), std::wstring::npos) << errors[0].c_str();
  }
}

}  // namespace
