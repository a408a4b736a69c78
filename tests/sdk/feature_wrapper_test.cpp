// Feature wrappers against the service stand-in: the cached record and its refresh by version, the states of
// components that cannot be read, fetching several at once, status, pages, single reads and the moves.
#include "FeatureTest.h"

#include <Waits.h>
#include <zulLib/ZUL_Components.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using feature_test::FeatureTest;
using feature_test::LogOf;
using feature_test::LoggedOperations;
using feature_test::TestComponent;
using suite::Ref;

// The answer for a key that is absent, and also for a key whose value has another type than the
// one asked for.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

using WrapperTest = FeatureTest;

TEST_F(WrapperTest, FetchedWrapperCarriesIdNameAndState) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  // A wrapper that was never filled can still be asked for everything: it gives an empty name and
  // the null id and does not fail.
  EXPECT_FALSE(wrapper.IsValid());
  EXPECT_TRUE(wrapper.GetName().empty());
  EXPECT_TRUE(IsSameVelGuid(wrapper.GetId(), VELGUID_NULL));
  Fetch(id, wrapper, L"Firewall", 1);
  EXPECT_TRUE(wrapper.IsValid());
  EXPECT_EQ(wrapper.GetName(), L"Firewall");
  EXPECT_TRUE(IsSameVelGuid(wrapper.GetId(), id));
  EXPECT_EQ(wrapper.GetState(), 1u);
  Ref<IFeature> feature;
  ASSERT_EQ(wrapper.GetFeatureObject(feature.Out()), S_OK);
  ASSERT_NE(feature.Get(), nullptr);
}

// A name the caller took stays the caller's: emptying or moving the wrapper (another thread may do it) frees the
// record, and with it any text the caller would still point into. Names longer than a short string's own buffer
// live on the heap, where the next fetch takes the freed room.
TEST_F(WrapperTest, ATakenNameOutlivesTheRecord) {
  // Both names are longer than a short string's own buffer, which the test depends on: shorter
  // ones would lie inside the record and not on the heap.
  const std::wstring first = L"Real-time file protection of the suite";
  const std::wstring second = L"Firewall of the suite, fetched into the same wrapper";
  CFeatureWrapper wrapper;
  Fetch(TestComponent(1), wrapper, first.c_str());
  // The variable takes whatever type GetName returns. If that became a view or a pointer, the
  // conversion after the second fetch would read freed text and the test would notice.
  auto emptied = wrapper.GetName();
  ASSERT_EQ(wrapper.Uninitialize(), S_OK);
  Fetch(TestComponent(2), wrapper, second.c_str());
  EXPECT_EQ(std::wstring(emptied), first);

  auto moved = wrapper.GetName();
  {
    // The target takes the record over and is destroyed at the end of the block, so the record is
    // freed while the moved name is still held.
    CFeatureWrapper target(std::move(wrapper));
  }
  // A wrapper emptied by a move can be filled again. The fetch also asks for new heap memory,
  // which may reuse the room of the freed name.
  Fetch(TestComponent(3), wrapper, first.c_str());
  EXPECT_EQ(std::wstring(moved), second);
}

TEST_F(WrapperTest, RecordIsReReadOnlyWhenTheVersionMoves) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper, L"Main", 1);
  // The values are set after the fetch, so the version has to move before the wrapper will see
  // them.
  qxFeatureTestSetU32(&id, QX_FEATURE_RUNTIME, 21, 7);
  qxFeatureTestSetU32(&id, QX_FEATURE_CONFIGURATION, 39, 1);
  qxFeatureTestBumpVersion(&id);
  uint32_t value = 0;
  ASSERT_EQ(ReadFeatureRuntimeU32(wrapper, 21, &value), S_OK);
  EXPECT_EQ(value, 7u);
  Ref<qx::IKeyValueCollection> taken;
  // Holds on to the runtime collection that belongs to value 7, for comparison after the next
  // refresh.
  ASSERT_EQ(wrapper.GetRuntimeData(taken.Out()), S_OK);

  // Changed values with the same version: the cache answers, and nothing but the version is asked for.
  qxFeatureTestSetState(&id, 3);
  qxFeatureTestSetU32(&id, QX_FEATURE_RUNTIME, 21, 8);
  qxFeatureTestSetU32(&id, QX_FEATURE_CONFIGURATION, 39, 2);
  // Cleared after the changes, so that the log holds only what the three reads below cause.
  qxFeatureTestLogClear();
  // The service already says 3. The wrapper still answers 1, because the version it compares has
  // not moved.
  EXPECT_EQ(wrapper.GetState(), 1u);
  ASSERT_EQ(ReadFeatureRuntimeU32(wrapper, 21, &value), S_OK);
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(ReadFeatureConfigU32(wrapper, 39, &value), S_OK);
  EXPECT_EQ(value, 1u);
  // One version query for each of the three reads. The parentheses matter: they mean three copies
  // of the operation, while braces would make a list of two elements.
  EXPECT_EQ(LoggedOperations(), std::vector<uint32_t>(3, QX_FEATURE_OP_GET_VERSION));

  // A higher version: properties, configuration and runtime data are read again, in that order.
  qxFeatureTestBumpVersion(&id);
  qxFeatureTestLogClear();
  // This single call refreshes the whole record, so the log below shows one version query followed
  // by the three reads.
  EXPECT_EQ(wrapper.GetState(), 3u);
  EXPECT_EQ(LoggedOperations(), (std::vector<uint32_t>{QX_FEATURE_OP_GET_VERSION, QX_FEATURE_OP_GET_PROPERTIES,
                                                      QX_FEATURE_OP_GET_CONFIGURATION, QX_FEATURE_OP_GET_RUNTIME}));
  ASSERT_EQ(ReadFeatureRuntimeU32(wrapper, 21, &value), S_OK);
  EXPECT_EQ(value, 8u);
  ASSERT_EQ(ReadFeatureConfigU32(wrapper, 39, &value), S_OK);
  EXPECT_EQ(value, 2u);

  // A reader that took a collection keeps the one it took.
  uint32_t old = 0;
  // The wrapper now gives 8 while this collection still says 7, so a refresh must put a new
  // collection in place of the old one and not change it.
  EXPECT_TRUE(taken->GetUInt32(21, &old));
  EXPECT_EQ(old, 7u);
}

TEST_F(WrapperTest, StateIsFourWhenTheComponentCannotBeRead) {
  struct Case {
    const char* what;
    // Runs after a successful fetch, so each case starts from a wrapper with a good record and
    // state 2. An expected 4 therefore shows that the cached 2 was not handed out.
    std::function<void(const _VELGUID&)> after;  // what happens to the fetched component
    uint32_t expected;
  } cases[] = {
      {"readable", [](const _VELGUID&) {}, 2},
      {"unreadable", [](const _VELGUID& id) { qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_UNREADABLE); }, 4},
      {"removed from the service", [](const _VELGUID& id) { qxFeatureTestRemoveComponent(&id); }, 4},
      {"no version interface", [](const _VELGUID& id) { qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_NO_VERSION); }, 4},
      {"version unreadable",
       [](const _VELGUID& id) { qxFeatureTestSetFailure(&id, QX_FEATURE_OP_GET_VERSION, VELRESULT_FAIL); }, 4},
      {"state property gone",
       [](const _VELGUID& id) {
         qxFeatureTestDeleteValue(&id, QX_FEATURE_PROPERTIES, QX_FEATURE_PROPERTY_STATE);
         // Without a new version the cached state 2 would still be the answer, and the missing
         // property would go unnoticed.
         qxFeatureTestBumpVersion(&id);
       },
       4},
      {"properties unreadable after a change",
       [](const _VELGUID& id) {
         qxFeatureTestSetFailure(&id, QX_FEATURE_OP_GET_PROPERTIES, VELRESULT_ACCESSDENIED);
         // The properties are read again only when the version has moved, so the failure set above
         // needs this step to take effect.
         qxFeatureTestBumpVersion(&id);
       },
       4},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    // Each case gets a component of its own, numbered from 1 to 7, so flags and failures set for
    // one do not reach the next.
    _VELGUID id = TestComponent(++n);
    CFeatureWrapper wrapper;
    Fetch(id, wrapper, L"Component", 2);
    c.after(id);
    EXPECT_EQ(wrapper.GetState(), c.expected) << c.what;
  }
  CFeatureWrapper empty;
  // A wrapper without a component gives the same state as one whose component cannot be read.
  EXPECT_EQ(empty.GetState(), 4u);
}

TEST_F(WrapperTest, ComponentTheServiceDoesNotKnowGivesTheAbsentState) {
  CFeatureWrapper wrapper;
  // Nothing has added this component to the service. Only failure is checked, not which code it
  // is.
  EXPECT_TRUE(FAILED(Manager().GetFeature(GUID_Firewall, wrapper)));
  EXPECT_FALSE(wrapper.IsValid());
  EXPECT_EQ(wrapper.GetState(), 4u);
  uint32_t value = 0;
  // The function that takes an id fetches a wrapper of its own, so the failed fetch has to come
  // through it too.
  EXPECT_TRUE(FAILED(GetFeatureConfigU32(GUID_Firewall, 10, &value)));

  // A component fetched into a wrapper that held another one re-targets it; an unknown one leaves it empty.
  _VELGUID id = TestComponent(1);
  Fetch(id, wrapper);
  // The failed fetch must not leave the earlier component in the wrapper, or the caller would read
  // one component's values under another's id.
  EXPECT_TRUE(FAILED(Manager().GetFeature(GUID_Firewall, wrapper)));
  EXPECT_FALSE(wrapper.IsValid());
}

TEST_F(WrapperTest, UnreadableComponentCannotBeWrapped) {
  _VELGUID id = TestComponent(1);
  qxFeatureTestAddComponent(&id, L"Backup", 1);
  // Set before the fetch, so there is never a good record. In the table of states above the
  // component becomes unreadable only afterwards.
  qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_UNREADABLE);
  CFeatureWrapper wrapper;
  EXPECT_TRUE(FAILED(Manager().GetFeature(id, wrapper)));
  EXPECT_FALSE(wrapper.IsValid());
  EXPECT_EQ(wrapper.GetState(), 4u);
}

TEST_F(WrapperTest, SecondInitializeIsRefusedAndKeepsTheFirstRecord) {
  _VELGUID first = TestComponent(1), second = TestComponent(2);
  CFeatureWrapper wrapper, other;
  Fetch(first, wrapper, L"First");
  Fetch(second, other, L"Second");
  Ref<IFeature> feature;
  ASSERT_EQ(other.GetFeatureObject(feature.Out()), S_OK);
  // Refusing the second Initialize keeps one record to a wrapper; to change the component, the
  // wrapper must be emptied or fetched into anew.
  EXPECT_EQ(wrapper.Initialize(feature.Get(), nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED));
  EXPECT_EQ(wrapper.GetName(), L"First");
  EXPECT_TRUE(IsSameVelGuid(wrapper.GetId(), first));

  CFeatureWrapper empty;
  EXPECT_EQ(empty.Initialize(nullptr, nullptr), E_INVALIDARG);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.Uninitialize(), S_OK);
  // Starts as a value that is not null, to prove that the failing call clears the caller's
  // pointer.
  IFeature* none = reinterpret_cast<IFeature*>(1);
  EXPECT_EQ(empty.GetFeatureObject(&none), E_POINTER);
  EXPECT_EQ(none, nullptr);
}

TEST_F(WrapperTest, GetFeaturesGivesOneWrapperPerEntryOfTheAnswer) {
  _VELGUID known = TestComponent(1), unreadable = TestComponent(2), last = TestComponent(3);
  qxFeatureTestAddComponent(&known, L"Known", 1);
  qxFeatureTestAddComponent(&unreadable, L"Unreadable", 1);
  qxFeatureTestSetFlags(&unreadable, QX_FEATURE_FLAG_UNREADABLE);
  qxFeatureTestAddComponent(&last, L"Last", 0);
  // The service leaves out what it does not know; it answers with the unreadable one, which cannot be wrapped.
  _VELGUID ids[] = {known, GUID_Firewall, unreadable, last};
  std::vector<CFeatureWrapper> wrappers;
  ASSERT_EQ(Manager().GetFeatures(ids, 4, wrappers), S_OK);
  ASSERT_EQ(wrappers.size(), 3u);
  EXPECT_EQ(wrappers[0].GetName(), L"Known");
  // The entry that cannot be wrapped keeps its place as an empty wrapper and does not make the
  // whole call fail.
  EXPECT_FALSE(wrappers[1].IsValid());
  EXPECT_EQ(wrappers[1].GetState(), 4u);
  EXPECT_EQ(wrappers[2].GetName(), L"Last");
  EXPECT_EQ(wrappers[2].GetState(), 0u);
}

TEST_F(WrapperTest, ManagerThatCannotBeCreatedIsTriedAgain) {
  // With no mapping for the interface the manager cannot be created, which stands for a system
  // without the service.
  qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
  CFeatureManager manager;
  // The broker's count may already include requests made before this point, so the test compares
  // differences.
  DWORD before = qxTestBrokerRequestCount(&IID_IFeatureManager);
  EXPECT_TRUE(FAILED(manager.IsAvailable()));
  CFeatureWrapper wrapper;
  EXPECT_TRUE(FAILED(manager.GetFeature(TestComponent(1), wrapper)));
  // IsAvailable and GetFeature each asked once. A failure that was remembered would give only one
  // request here.
  EXPECT_EQ(qxTestBrokerRequestCount(&IID_IFeatureManager), before + 2);
  qxTestBrokerSetMapping(&IID_IFeatureManager, (ostra::test::BinFolder() + L"\\qxFeature.dll").c_str());
  EXPECT_EQ(manager.IsAvailable(), S_OK);
  EXPECT_EQ(manager.IsAvailable(), S_OK);
  // The first successful IsAvailable makes the third request, and the second finds the manager
  // already there.
  EXPECT_EQ(qxTestBrokerRequestCount(&IID_IFeatureManager), before + 3) << "the manager is created once";
}

TEST_F(WrapperTest, StatusAndItsDetails) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  qxFeatureTestSetStatus(&id, 6);
  qxFeatureTestSetStatusDetail(&id, 2, 40);
  qxFeatureTestSetStatusDetail(&id, 7, 1);
  uint32_t status = 0;
  ASSERT_EQ(wrapper.GetStatus(&status), S_OK);
  EXPECT_EQ(status, 6u);
  // The map is not empty beforehand, which shows how the call fills it: 7 changes from 99 to 1, 2
  // is added with 40, and 100 keeps its 5 because the service says nothing about it.
  std::map<uint32_t, uint32_t> details{{7, 99}, {100, 5}};
  ASSERT_EQ(wrapper.GetStatusDetails(details), S_OK);
  EXPECT_EQ(details, (std::map<uint32_t, uint32_t>{{2, 40}, {7, 1}, {100, 5}}));
  uint32_t value = 0;
  ASSERT_EQ(wrapper.GetStatusValue(2, &value), S_OK);
  EXPECT_EQ(value, 40u);
  // The service answered but has no such detail, which is kept apart from the refused read checked
  // next.
  EXPECT_EQ(wrapper.GetStatusValue(3, &value), kNotFound);

  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_GET_DETAILS, VELRESULT_ACCESSDENIED);
  EXPECT_EQ(wrapper.GetStatusValue(2, &value), E_ACCESSDENIED);
  // This failure lies a step earlier: the interface that gives the status cannot be had, and its
  // code is passed on unchanged.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_GET_STATUS_INTERFACE, VELRESULT_FAIL);
  EXPECT_EQ(wrapper.GetStatus(&status), E_FAIL);
  CFeatureWrapper empty;
  EXPECT_EQ(empty.GetStatus(&status), E_POINTER);
}

TEST_F(WrapperTest, PagesAreAskedForAndShownWithTheirMode) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  qxFeatureTestSetPage(&id, 0, TRUE);
  bool canShow = false;
  ASSERT_EQ(wrapper.CanLaunchUi(0, &canShow), S_OK);
  EXPECT_TRUE(canShow);
  // A page that cannot be shown is a successful answer of false and not an error. The same page
  // fails only when it is launched.
  ASSERT_EQ(wrapper.CanLaunchUi(5, &canShow), S_OK);
  EXPECT_FALSE(canShow);

  // Removes the earlier questions from the log, so that it covers the launch alone.
  qxFeatureTestLogClear();
  // The function takes only a mode; the page it opens is 0, as the log confirms below.
  ASSERT_EQ(LaunchFeatureUiWithMode(wrapper, 3), S_OK);
  auto shown = LogOf(QX_FEATURE_OP_SHOW);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].page, 0u);
  EXPECT_TRUE(shown[0].hasMode);
  EXPECT_EQ(shown[0].mode, 3u);
  EXPECT_NE(wrapper.LaunchUi(5, nullptr), S_OK) << "a page the component cannot show";

  // A launcher that fails leaves the answer false.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_CAN_SHOW, VELRESULT_FAIL);
  // Set to true first, so that the false below proves the failing call wrote it. A caller that
  // ignores the return code then sees a page that cannot be shown.
  canShow = true;
  EXPECT_EQ(wrapper.CanLaunchUi(0, &canShow), E_FAIL);
  EXPECT_FALSE(canShow);
  // Lifted so that the next failure can come only from getting the launcher.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_CAN_SHOW, VELRESULT_OK);
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_GET_UI_LAUNCHER, VELRESULT_ACCESSDENIED);
  canShow = true;
  EXPECT_EQ(wrapper.CanLaunchUi(0, &canShow), E_ACCESSDENIED);
  EXPECT_FALSE(canShow);
  EXPECT_EQ(LaunchFeatureUiWithMode(wrapper, 3), E_ACCESSDENIED);
}

TEST_F(WrapperTest, SingleReadsByKey) {
  _VELGUID id = TestComponent(1);
  qxFeatureTestAddComponent(&id, L"Main", 1);
  qxFeatureTestSetBool(&id, QX_FEATURE_RUNTIME, 204, TRUE);
  qxFeatureTestSetText(&id, QX_FEATURE_RUNTIME, 31, L"inbox");
  qxFeatureTestSetBool(&id, QX_FEATURE_CONFIGURATION, 10, TRUE);
  qxFeatureTestSetU32(&id, QX_FEATURE_CONFIGURATION, 39, 5);
  CFeatureWrapper wrapper;
  ASSERT_EQ(GetFeatureWrapper(id, wrapper), S_OK);
  bool flag = false;
  ASSERT_EQ(ReadFeatureRuntimeBool(wrapper, 204, &flag), S_OK);
  EXPECT_TRUE(flag);
  Ref<qx::IStringObject> text;
  ASSERT_EQ(ReadFeatureRuntimeObject(wrapper, 31, text.Out()), S_OK);
  EXPECT_STREQ(text->GetText(), L"inbox");
  ASSERT_EQ(ReadFeatureConfigBool(wrapper, 10, &flag), S_OK);
  EXPECT_TRUE(flag);
  uint32_t value = 0;
  ASSERT_EQ(GetFeatureConfigU32(id, 39, &value), S_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(ReadFeatureConfigU32(wrapper, 40, &value), kNotFound);
  // Key 204 exists but holds a bool. Read as a number it counts as not found, so a value is never
  // converted from another type.
  EXPECT_EQ(ReadFeatureRuntimeU32(wrapper, 204, &value), kNotFound) << "a value of another type";

  // A failed first step is answered without the second.
  qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_UNREADABLE);
  // The runtime data cannot be had, so the value is not looked for and the code of that first step
  // is returned.
  EXPECT_EQ(ReadFeatureRuntimeBool(wrapper, 204, &flag), E_FAIL);
  CFeatureWrapper empty;
  EXPECT_EQ(ReadFeatureConfigBool(empty, 10, &flag), E_POINTER);
}

TEST_F(WrapperTest, ProductStateClientTriesAgainAfterAFailedFetch) {
  CFeatureClient client;
  // Starts as true to show that a failed read writes false and does not leave the caller's value
  // alone.
  bool flag = true;
  EXPECT_TRUE(FAILED(client.GetBool(204, &flag)));
  EXPECT_FALSE(flag);
  // The component appears only now, with the same client still in use, so the client must not have
  // remembered the failure.
  qxFeatureTestAddComponent(&GUID_ProductState, L"Product state", 1);
  qxFeatureTestSetBool(&GUID_ProductState, QX_FEATURE_RUNTIME, 204, TRUE);
  ASSERT_EQ(client.GetBool(204, &flag), S_OK);
  EXPECT_TRUE(flag);
  ASSERT_EQ(client.GetBool(204, &flag), S_OK);
  // Three reads make two fetches: one that failed and one that succeeded. The last read uses the
  // wrapper kept from the second.
  EXPECT_EQ(LogOf(QX_FEATURE_OP_GET_FEATURE).size(), 2u) << "fetched again after the failure, then kept";
}

// A plain TEST: the function works on collections alone and needs no component in the service.
TEST(FeaturePropertyChanged, ReadsTheFlagAndTheListOfItsKind) {
  // Builds an event's first collection. A key of 0 leaves the flag or the list out, so that a
  // missing entry can be told from a false flag or a list without the key.
  auto event = [](int flagKey, bool flag, int listKey, std::vector<uint32_t> keys) {
    auto c = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    if (flagKey) c->SetBool(flagKey, flag);
    if (listKey) {
      auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
      for (uint32_t k : keys) list->AppendUInt32(k);
      c->SetObjectValue(listKey, list.Get());
    }
    return c;
  };
  // In the rows, 5 and 8 are the flag and the list of a configuration change, 4 and 9 those of a
  // runtime change. For example, flag 5 with keys 3 and 10 under 8 answers true for key 10, while
  // keys 3 and 11 answer false.
  struct Case {
    const char* what;
    Ref<qx::IKeyValueCollection> event;
    bool configuration;
    uint32_t key;
    bool expected;
  } cases[] = {
      {"no flag", event(0, false, 8, {10}), true, 10, false},
      {"flag false", event(5, false, 8, {10}), true, 10, false},
      {"flag without a list: any key", event(5, true, 0, {}), true, 77, true},
      {"listed", event(5, true, 8, {3, 10}), true, 10, true},
      {"not listed", event(5, true, 8, {3, 11}), true, 10, false},
      {"runtime list read for configuration", event(5, true, 9, {10}), true, 10, true},
      {"runtime flag and list", event(4, true, 9, {21}), false, 21, true},
      {"runtime flag, other key", event(4, true, 9, {21}), false, 22, false},
      {"configuration flag only", event(5, true, 8, {21}), false, 21, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsFeaturePropertyChanged(c.configuration, c.event.Get(), c.key), c.expected) << c.what;
  // Handlers may be given no collection at all, which counts as nothing changed.
  EXPECT_FALSE(IsFeaturePropertyChanged(true, nullptr, 10));
}

TEST_F(WrapperTest, MoveCarriesTheRecordAndItsSubscriptions) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper source;
  Fetch(id, source, L"Moved");
  ASSERT_EQ(source.Subscribe([](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
    return S_OK;
  }), S_OK);
  // The source gives up its record with the move, so only one wrapper ends the subscription later.
  CFeatureWrapper target(std::move(source));
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(target.GetName(), L"Moved");

  // Moving into a wrapper that holds a feature ends that feature's subscriptions first.
  _VELGUID other = TestComponent(2);
  CFeatureWrapper next;
  Fetch(other, next, L"Other");
  // The second move takes the component across once more, this time into a wrapper that is already
  // in use.
  next = std::move(target);
  EXPECT_FALSE(target.IsValid());
  EXPECT_EQ(next.GetName(), L"Moved");
  // Still one after two moves: the subscription was carried along, neither ended nor made a second
  // time.
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 1u);
  // Assignment empties the target before it takes the source's record. With both the same wrapper,
  // that would lose the record.
  next = std::move(next);
  EXPECT_EQ(next.GetName(), L"Moved") << "moved into itself";
  EXPECT_EQ(next.Uninitialize(), S_OK);
  // The last holder ends the subscription that was made through the first wrapper.
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 0u);
}

// Two threads moving two wrappers into each other: with the target's lock taken before the source's, each would
// hold one lock and wait for the other. The work runs on threads of its own so that a deadlock fails the test
// instead of hanging it.
TEST_F(WrapperTest, CrossingMovesDoNotDeadlock) {
  _VELGUID id = TestComponent(1);
  qxFeatureTestAddComponent(&id, L"Crossed", 1);
  struct Shared {
    CFeatureWrapper a, b;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
  };
  // On the heap because threads stuck in a deadlock go on using it after the test has returned.
  auto* shared = new Shared();
  // Only one of the two wrappers is filled, so a single record travels between them and the moves
  // also meet empty wrappers.
  ASSERT_EQ(Manager().GetFeature(id, shared->a), S_OK);
  constexpr int kRounds = 20000;
  auto cross = [shared](bool forward) {
    // Both threads spin until the start is given, so that their loops overlap and neither is
    // finished before the other begins.
    while (!shared->go) {
    }
    for (int i = 0; i < kRounds; ++i) {
      // The two directions name the same wrappers in opposite roles: a is the target for one
      // thread and the source for the other.
      if (forward) shared->a = std::move(shared->b);
      else shared->b = std::move(shared->a);
    }
    ++shared->done;
  };
  std::thread forward(cross, true), backward(cross, false);
  shared->go = true;
  if (!ostra::test::WaitFor([shared] { return shared->done == 2; }, 20000)) {
    // The threads cannot be freed from a deadlock; leave them and the wrappers to the process's end.
    forward.detach();
    backward.detach();
    FAIL() << "crossing moves deadlocked";
  }
  forward.join();
  backward.join();
  // There was one record, so the wrappers cannot both hold one. Which of them holds it, if either
  // does, depends on how the threads met and is not checked.
  EXPECT_FALSE(shared->a.IsValid() && shared->b.IsValid());
  // Only reached after both joins, when no thread uses the wrappers any more.
  delete shared;
}

}  // namespace
