// Feature events against the service stand-in: subscriptions called from the service's thread and ended by
// Uninitialize, events sent with and without request ids, and requests whose answer reaches one handler once.
#include "FeatureTest.h"

#include <ReturnAddress.h>
#include <TestIds.h>
#include <TraceCapture.h>
#include <Waits.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using feature_test::FeatureTest;
using feature_test::LogOf;
using feature_test::Signal;
using feature_test::TestComponent;
using ostra::test::HoldsFor;
using suite::Ref;

using EventTest = FeatureTest;

// The literal is above the largest signed 32-bit value, so it is unsigned and the cast turns it
// into a negative HRESULT, a failure. A sink made with an empty handler answers OnEvent with this
// code.
constexpr HRESULT kNoCallbackActive = static_cast<HRESULT>(0x80070266);

// {0E7B3C55-91A2-4D3E-8F10-6B2C4D5E6F70}
constexpr _VELGUID kSomeEvent = {0x0E7B3C55, 0x91A2, 0x4D3E, {0x8F, 0x10, 0x6B, 0x2C, 0x4D, 0x5E, 0x6F, 0x70}};

// A sink or registry of the module's, made as the wrapper makes them.
template <class T, class... Args>
Ref<T> MakeObject(Args&&... args) {
  // Starts as null so that a failed creation gives an empty Ref, which the callers stop on with
  // ASSERT_TRUE before they use it.
  T* created = nullptr;
  // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, which does
  // not compile in one that returns a Ref.
  EXPECT_EQ(ostra::CreateInternalObject(&created, nullptr, nullptr, std::forward<Args>(args)...), VELRESULT_OK);
  return Ref<T>::Attach(created);
}

// For tests that look at return codes, cookies or counts and not at calls. It keeps no state, so
// it may be called at any time without touching a test's locals.
HRESULT Ignore(const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) { return S_OK; }

// Makes a collection with a single number. The tests put a request's own value under key 0 and a
// reply's value under key 3, so the two can be told apart in a handler.
Ref<qx::IKeyValueCollection> Collection(uint32_t key, uint32_t value) {
  auto c = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  c->SetUInt32(key, value);
  return c;
}

// Handlers receive const collections, while the getter is called on a non-const one, hence the
// cast. A null collection reads as 0, so the tests send values other than 0, such as 1, 2, 9 and
// 42.
uint32_t ValueOf(const qx::IKeyValueCollection* c, uint32_t key) {
  uint32_t value = 0;
  if (c) const_cast<qx::IKeyValueCollection*>(c)->GetUInt32(key, &value);
  return value;
}

// A null collection gives VELGUID_NULL, the same as no request id, so handlers can record an
// answer without a null check of their own.
_VELGUID RequestIdOf(const qx::IKeyValueCollection* c) {
  _VELGUID id = VELGUID_NULL;
  if (c) const_cast<qx::IKeyValueCollection*>(c)->GetGuid(QX_FEATURE_EVENT_REQUEST_ID, &id);
  return id;
}

TEST_F(EventTest, ChangeEventsArriveOnTheServiceThread) {
  _VELGUID id = TestComponent(1), other = TestComponent(2);
  CFeatureWrapper wrapper, unrelated;
  Fetch(id, wrapper);
  Fetch(other, unrelated);
  // The handler works out the property checks during the call and keeps only the results, so no
  // collection is used after the service's call has returned.
  struct Seen {
    DWORD thread;
    _VELGUID eventId;
    bool runtime21, runtime23, configuration10;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  ASSERT_EQ(wrapper.Subscribe([&](const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                  const qx::IKeyValueCollection*) {
    // The handler runs on the service's thread while the vector belongs to the test's thread, so
    // both sides take the mutex.
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back({GetCurrentThreadId(), eventId, IsFeaturePropertyChanged(false, first, 21),
                    IsFeaturePropertyChanged(false, first, 23), IsFeaturePropertyChanged(true, first, 10)});
    return S_OK;
  }), S_OK);
  // Keys 21 and 22 are listed as changed and 23 is not: the first event must answer true for 21
  // and false for 23.
  DWORD keys[] = {21, 22};
  ASSERT_TRUE(qxFeatureTestFireChange(&id, QX_FEATURE_RUNTIME, keys, 2));
  ASSERT_TRUE(qxFeatureTestFireChange(&id, QX_FEATURE_CONFIGURATION, nullptr, 0));
  // The second component is fetched too, but nothing subscribes to it. Its event would make a
  // third entry if events were not kept apart by component.
  ASSERT_TRUE(qxFeatureTestFireChange(&other, QX_FEATURE_CONFIGURATION, nullptr, 0));
  // Events are delivered on another thread. Without this wait the count below could be read before
  // they arrive, or before a wrong third one does.
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(seen.size(), 2u) << "only the subscribed component's events";
  for (const Seen& s : seen) {
    EXPECT_NE(s.thread, GetCurrentThreadId());
    EXPECT_EQ(s.thread, qxFeatureTestServiceThreadId());
    EXPECT_TRUE(IsSameVelGuid(s.eventId, id));
  }
  // The entries are in the order the events were fired: seen[0] is the runtime change with its key
  // list, seen[1] the configuration change without one.
  EXPECT_TRUE(seen[0].runtime21);
  EXPECT_FALSE(seen[0].runtime23);
  EXPECT_FALSE(seen[0].configuration10);
  EXPECT_FALSE(seen[1].runtime21);
  EXPECT_TRUE(seen[1].configuration10) << "no key list: any key may have changed";
}

TEST_F(EventTest, UninitializeWaitsForARunningCallAndNothingIsCalledAfterIt) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  // The handler sets entered once it is inside its call and then stays there until release is set,
  // which gives the test a call that is certainly running when Uninitialize begins.
  Signal entered, release;
  std::atomic<int> calls{0}, late{0};
  std::atomic<bool> returned{false};
  ASSERT_EQ(wrapper.Subscribe([&](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
    // The flag is set right after Uninitialize has returned, so a call that finds it set here
    // began too late.
    if (returned) ++late;
    // Only the first call blocks. A later one would pass straight through and show up in the count
    // instead of hanging the test.
    if (++calls == 1) {
      entered.Set();
      release.Wait();
    }
    return S_OK;
  }), S_OK);
  ASSERT_TRUE(qxFeatureTestFireChange(&id, QX_FEATURE_RUNTIME, nullptr, 0));
  ASSERT_TRUE(entered.Wait());
  // These five come while the first call is still held. The count must be 1 at the end, so
  // Uninitialize has to drop all of them and not deliver them once the handler is let go.
  for (int i = 0; i < 5; ++i) qxFeatureTestFireChange(&id, QX_FEATURE_RUNTIME, nullptr, 0);

  // Uninitialize blocks until the handler ends, and the handler ends only after release.Set()
  // below. Called on this thread it would never come back.
  std::thread unsubscriber([&] {
    wrapper.Uninitialize();
    returned = true;
  });
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which ends the process, and release would never be set.
  EXPECT_TRUE(HoldsFor([&] { return !returned; }, 300)) << "Uninitialize returned while the handler still ran";
  // Must come before the join: the thread waits in Uninitialize for the handler, and the handler
  // waits for this signal.
  release.Set();
  unsubscriber.join();
  // Gives events that were still queued their chance to be delivered wrongly before the counters
  // are read.
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 0u);
}

TEST_F(EventTest, NoCallAfterUninitializeWhileEventsKeepComing) {
  _VELGUID id = TestComponent(1);
  // The component is added once, and each round fetches a new wrapper for it, so the rounds differ
  // only in where Uninitialize falls among the events.
  qxFeatureTestAddComponent(&id, L"Busy", 1);
  std::atomic<int> late{0}, calls{0};
  for (int round = 0; round < 20; ++round) {
    CFeatureWrapper wrapper;
    ASSERT_EQ(Manager().GetFeature(id, wrapper), S_OK);
    // A new flag for each round, while late and calls stand outside the loop and add up over all
    // 20 rounds.
    std::atomic<bool> returned{false};
    ASSERT_EQ(wrapper.Subscribe([&](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
      ++calls;
      if (returned) ++late;
      return S_OK;
    }), S_OK);
    for (int i = 0; i < 30; ++i) qxFeatureTestFireChange(&id, QX_FEATURE_CONFIGURATION, nullptr, 0);
    // Rounds 0, 1 and 2 pause for 0, 1 and 2 ms, and round 3 starts again at 0.
    Sleep(round % 3);  // a pause of its own each round, so that Uninitialize meets the events at other points
    wrapper.Uninitialize();
    returned = true;
    // The handler refers to this round's flag, so the service has to be idle before the flag goes
    // out of scope.
    ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  }
  EXPECT_EQ(late, 0);
  // Without a single call the check for late ones would hold trivially, so at least one event must
  // have reached a handler.
  EXPECT_GT(calls, 0);
}

TEST_F(EventTest, UninitializeEndsEverySubscriptionInOrder) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  ASSERT_EQ(wrapper.Subscribe(Ignore), S_OK);
  ASSERT_EQ(wrapper.Subscribe(Ignore), S_OK);
  // The first request with a handler also subscribes the wrapper's callback registry to the
  // component, which makes the third subscriber beside the two sinks.
  ASSERT_EQ(wrapper.SendEventWithCallback(nullptr, Ignore), S_OK);
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 3u);
  std::vector<uint32_t> advised, unadvised;
  // Each Advise record in the log carries the cookie of its subscription. The cookies are
  // collected before Uninitialize and in the order they were given.
  for (const auto& r : LogOf(QX_FEATURE_OP_ADVISE)) advised.push_back(r.cookie);
  ASSERT_EQ(wrapper.Uninitialize(), S_OK);
  for (const auto& r : LogOf(QX_FEATURE_OP_UNADVISE)) unadvised.push_back(r.cookie);
  // Comparing the vectors as a whole checks three things at once: every cookie is given back, none
  // twice, and in the order of the subscriptions.
  EXPECT_EQ(unadvised, advised);
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 0u);
  // A second Uninitialize succeeds without doing anything, so callers need not remember whether
  // they already ended the wrapper.
  EXPECT_EQ(wrapper.Uninitialize(), S_OK);
  EXPECT_EQ(LogOf(QX_FEATURE_OP_UNADVISE).size(), 3u) << "an empty wrapper unadvises nothing";
}

TEST_F(EventTest, EventsAreSentWithTheirArgumentsAndRequestIds) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  auto arguments = Collection(0, 1);
  ASSERT_EQ(wrapper.SendEvent(kSomeEvent, arguments.Get()), S_OK);
  // Starts as null so that the comparison below proves the call wrote an id.
  _VELGUID requestId = VELGUID_NULL;
  ASSERT_EQ(wrapper.SendEventWithRequestId(kSomeEvent, nullptr, &requestId), S_OK);
  EXPECT_FALSE(IsSameVelGuid(requestId, VELGUID_NULL)) << "the service fills the request id";

  auto sent = LogOf(QX_FEATURE_OP_SEND_EVENT);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(IsSameVelGuid(sent[0].eventId, kSomeEvent));
  EXPECT_TRUE(sent[0].hasRequestId) << "a request id of its own, dropped afterwards";
  EXPECT_TRUE(IsSameVelGuid(sent[1].requestId, requestId));
  // This index counts entries of the whole log, unlike the filtered list above. The two sends are
  // the last entries, so count - 2 is the first of them; any logged operation added between the
  // sends and this line would shift it.
  auto logged = Ref<qx::IKeyValueCollection>::Attach(qxFeatureTestLogArguments(qxFeatureTestLogCount() - 2));
  // Compares pointers and not contents: the service must receive the very collection the caller
  // passed in.
  EXPECT_EQ(logged.Get(), arguments.Get());

  // The failure stays set for this component. The service's code has to reach the caller as the
  // matching HRESULT and not as a general failure.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_SEND_EVENT, VELRESULT_ACCESSDENIED);
  EXPECT_EQ(wrapper.SendEvent(kSomeEvent, nullptr), E_ACCESSDENIED);
  CFeatureWrapper empty;
  // A wrapper that holds no component answers E_POINTER, which keeps this case apart from a
  // refusal by the service.
  EXPECT_EQ(empty.SendEvent(kSomeEvent, nullptr), E_POINTER);
}

TEST_F(EventTest, AnswerReachesOnlyItsRequestsHandlerOnce) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  // With answers held, both requests stay open together and the test decides which of them is
  // answered first.
  qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_HOLD_ANSWERS);
  // One call of a handler, flattened into values: the id and the reply come from its first
  // collection, the request's own value from its second.
  struct Answer {
    _VELGUID eventId, requestId;
    uint32_t reply, request;
    DWORD thread;
  };
  std::mutex lock;
  std::vector<Answer> first, second;
  // Makes a handler that appends only to the vector it was given. An answer that went to the wrong
  // request therefore shows in the sizes of the two vectors.
  auto recorder = [&](std::vector<Answer>& into) {
    return [&](const _VELGUID& eventId, const qx::IKeyValueCollection* a, const qx::IKeyValueCollection* b) {
      std::lock_guard<std::mutex> guard(lock);
      into.push_back({eventId, RequestIdOf(a), ValueOf(a, 3), ValueOf(b, 0), GetCurrentThreadId()});
      return S_OK;
    };
  };
  // The two values differ, so the value handed back with an answer shows which request it belongs
  // to.
  auto request1 = Collection(0, 1), request2 = Collection(0, 2);
  ASSERT_EQ(wrapper.SendEventWithCallback(request1.Get(), recorder(first)), S_OK);
  ASSERT_EQ(wrapper.SendEventWithCallback(request2.Get(), recorder(second)), S_OK);
  // SendEventWithCallback does not give the request id to its caller, so the ids needed for
  // answering are taken from the service's log.
  auto sent = LogOf(QX_FEATURE_OP_SEND_EVENT);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(IsSameVelGuid(sent[0].eventId, QX_FEATURE_EVENT_REQUEST));
  EXPECT_EQ(qxFeatureTestHeldRequestCount(), 2u);

  auto reply = Collection(3, 42);
  // The second request is answered while the first is still open. A registry that went by order
  // and not by id would call the first handler.
  ASSERT_TRUE(qxFeatureTestAnswer(&sent[1].requestId, reply.Get()));
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  {
    // The inner scope gives up the mutex before more events are fired. If it were still held, a
    // wrongly called handler would block the service's thread on it and the wait for idle could
    // not succeed.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(first.empty());
    // Fatal, because the lines below read second[0].
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(IsSameVelGuid(second[0].requestId, sent[1].requestId));
    EXPECT_EQ(second[0].reply, 42u);
    EXPECT_EQ(second[0].request, 2u);
    EXPECT_EQ(second[0].thread, qxFeatureTestServiceThreadId());
  }

  // The same answer again, and an answer that carries no request id, call nothing.
  auto again = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // The id is that of the request answered above, whose handler has had its one call; a repeat
  // must find no handler for it.
  again->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, sent[1].requestId);
  ASSERT_TRUE(qxFeatureTestFireEvent(&id, &QX_FEATURE_EVENT_REQUEST, again.Get(), nullptr));
  auto noId = Collection(3, 1);
  ASSERT_TRUE(qxFeatureTestFireEvent(&id, &QX_FEATURE_EVENT_REQUEST, noId.Get(), nullptr));
  // Here the first collection is missing altogether, so the registry has to cope with null before
  // it looks for an id.
  ASSERT_TRUE(qxFeatureTestFireEvent(&id, &QX_FEATURE_EVENT_REQUEST, nullptr, nullptr));
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  Ref<CFeatureCallbackRegistry> registry;
  ASSERT_EQ(wrapper.GetCallbackRegistry(registry.Out()), S_OK);
  // One request is left, the first. The three stray events must neither answer it nor remove it.
  EXPECT_EQ(registry->GetPendingCount(), 1u);

  // An answer without a reply still counts: the request's handler is called and the request is
  // closed.
  ASSERT_TRUE(qxFeatureTestAnswer(&sent[0].requestId, nullptr));
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(registry->GetPendingCount(), 0u);
}

TEST_F(EventTest, ServiceAnswersRequestsOnItsOwn) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  Signal answered;
  // A plain variable is enough: the handler writes it before answered.Set(), and the test reads it
  // only after the wait has succeeded.
  uint32_t requestValue = 0;
  auto request = Collection(0, 9);
  ASSERT_EQ(wrapper.SendEventWithCallback(request.Get(), [&](const _VELGUID& eventId, const qx::IKeyValueCollection*,
                                                              const qx::IKeyValueCollection* second) {
    // The value is taken only from an event with the request's id. With another id it stays 0, and
    // the check for 9 fails although the signal came.
    if (IsSameVelGuid(eventId, QX_FEATURE_EVENT_REQUEST)) requestValue = ValueOf(second, 0);
    answered.Set();
    return S_OK;
  }), S_OK);
  ASSERT_TRUE(answered.Wait());
  EXPECT_EQ(requestValue, 9u);
}

TEST_F(EventTest, FailedSendLeavesNoRequestBehind) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  // The send itself is refused, so no answer can ever arrive to clear away a record that was left
  // in the registry.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_SEND_EVENT, VELRESULT_ACCESSDENIED);
  std::atomic<int> calls{0};
  EXPECT_EQ(wrapper.SendEventWithCallback(nullptr, [&](const _VELGUID&, const qx::IKeyValueCollection*,
                                                        const qx::IKeyValueCollection*) {
    ++calls;
    return S_OK;
  }), E_ACCESSDENIED);
  Ref<CFeatureCallbackRegistry> registry;
  // The registry can still be had after the failed send; what must be gone is only the request's
  // record.
  ASSERT_EQ(wrapper.GetCallbackRegistry(registry.Out()), S_OK);
  EXPECT_EQ(registry->GetPendingCount(), 0u);
  // Waits before looking at the counter, so that a call made late by mistake would still be seen.
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  EXPECT_EQ(calls, 0);
}

TEST_F(EventTest, RemoveWaitsUntilTheRecordsCallHasEnded) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  // The test works on the registry directly here, and held answers let it choose the moment at
  // which each record is answered.
  qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_HOLD_ANSWERS);
  Ref<CFeatureCallbackRegistry> registry;
  ASSERT_EQ(wrapper.GetCallbackRegistry(registry.Out()), S_OK);

  // The answer has taken the record out and its handler runs: Remove returns only once the call has ended.
  Signal entered, release;
  std::atomic<bool> handlerDone{false};
  std::shared_ptr<CFeatureCallbackRecord> running;
  // The record is added before its event is sent, so an answer cannot arrive before the registry
  // knows the record.
  ASSERT_EQ(registry->Add([&](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
    entered.Set();
    release.Wait();
    handlerDone = true;
    return S_OK;
  }, running), S_OK);
  // The id is written straight into the record the registry already holds. That is how the answer
  // finds its handler.
  ASSERT_EQ(wrapper.SendEventWithRequestId(QX_FEATURE_EVENT_REQUEST, nullptr, &running->requestId), S_OK);
  ASSERT_TRUE(qxFeatureTestAnswer(&running->requestId, nullptr));
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> removed{false};
  // Needs no atomic: the other thread writes it and this one reads it only after the join.
  bool doneWhenRemoved = false;
  std::thread remover([&] {
    EXPECT_EQ(registry->Remove(running), S_OK);
    // Read straight after Remove has returned: it is true only if the handler had finished by
    // then, and not merely at some time before the join.
    doneWhenRemoved = handlerDone;
    removed = true;
  });
  // Not fatal, since the handler still has to be released and the thread joined whatever the
  // outcome.
  EXPECT_TRUE(HoldsFor([&] { return !removed; }, 300)) << "Remove returned while the handler still ran";
  release.Set();
  remover.join();
  EXPECT_TRUE(doneWhenRemoved);

  // A record still waiting for its answer is taken out at once and never called.
  std::atomic<int> calls{0};
  std::shared_ptr<CFeatureCallbackRecord> queued;
  ASSERT_EQ(registry->Add([&](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
    ++calls;
    return S_OK;
  }, queued), S_OK);
  // The answers are still held, so this record is waiting and not running when Remove is called.
  ASSERT_EQ(wrapper.SendEventWithRequestId(QX_FEATURE_EVENT_REQUEST, nullptr, &queued->requestId), S_OK);
  EXPECT_EQ(registry->Remove(queued), S_OK);
  EXPECT_EQ(registry->GetPendingCount(), 0u);
  // The service still has the request and answers it, but the registry no longer has a record for
  // it. The counter is checked at the end of the test, after the service is idle.
  ASSERT_TRUE(qxFeatureTestAnswer(&queued->requestId, nullptr));

  // A handler that takes its own record back does not wait for itself.
  Signal selfDone;
  std::shared_ptr<CFeatureCallbackRecord> self;
  ASSERT_EQ(registry->Add([&](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) {
    // The handler refers to the variable and not to a copy of it. Add has filled it before the
    // event is sent, so the handler finds its own record here.
    EXPECT_EQ(registry->Remove(self), S_OK);
    selfDone.Set();
    return S_OK;
  }, self), S_OK);
  ASSERT_EQ(wrapper.SendEventWithRequestId(QX_FEATURE_EVENT_REQUEST, nullptr, &self->requestId), S_OK);
  ASSERT_TRUE(qxFeatureTestAnswer(&self->requestId, nullptr));
  EXPECT_TRUE(selfDone.Wait());
  ASSERT_TRUE(qxFeatureTestWaitIdle(10000));
  EXPECT_EQ(calls, 0);
  // A null record is refused with a code of its own and not treated as already removed.
  EXPECT_EQ(registry->Remove(nullptr), E_POINTER);
}

TEST_F(EventTest, SinkAndRegistryAnswerTheirInterfaceOnly) {
  auto sink = MakeObject<CFeatureEventSink>(FeatureEventHandler(Ignore));
  auto registry = MakeObject<CFeatureCallbackRegistry>();
  ASSERT_TRUE(sink && registry);
  const _VELGUID kUnknown = ostra::test::kUnknownId;
  // The sink and the registry are called through the same interface, as the service would call
  // them, so one loop holds both to the same answers.
  IFeatureEventSink* objects[] = {sink.Get(), registry.Get()};
  for (IFeatureEventSink* object : objects) {
    struct Case {
      // The null id is answered like the interface's own id; only an unknown one is refused.
      const _VELGUID* iid;
      VELRESULT expected;
    } cases[] = {{&VELGUID_NULL, VELRESULT_OK}, {&IID_IFeatureEventSink, VELRESULT_OK}, {&kUnknown, VELRESULT_NOINTERFACE}};
    for (const auto& c : cases) {
      // Starts as a value that is not null, so the comparison with nullptr below proves that a
      // refused query clears the pointer.
      void* raw = reinterpret_cast<void*>(1);
      EXPECT_EQ(object->QueryInterface(*c.iid, &raw), c.expected);
      // Takes over the reference that a successful query added, so that it is released at the end
      // of each pass.
      auto answered = Ref<IFeatureEventSink>::Attach(static_cast<IFeatureEventSink*>(raw));
      EXPECT_EQ(answered.Get(), c.expected == VELRESULT_OK ? object : nullptr);
    }
    EXPECT_EQ(object->QueryInterface(IID_IFeatureEventSink, nullptr), VELRESULT_INVALIDARG);
  }
  EXPECT_EQ(sink->OnEvent(kSomeEvent, nullptr, nullptr), S_OK);
  // A sink can be made around an empty handler. The lack shows only when an event arrives, as a
  // failure and not as an exception.
  auto empty = MakeObject<CFeatureEventSink>(FeatureEventHandler());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->OnEvent(kSomeEvent, nullptr, nullptr), kNoCallbackActive);
  // Unlike the sink without a handler, a registry with no open request reports success: an event
  // that belongs to nobody is normal for it.
  EXPECT_EQ(registry->OnEvent(kSomeEvent, nullptr, nullptr), S_OK) << "nothing pending";
}

// The feature service calls sinks on its own threads and cannot take an exception: a handler that throws is
// answered with the sink's code and one trace, and a request's handler that throws leaves the registry's answer
// as it always is.
TEST_F(EventTest, AThrowingHandlerIsAnsweredWithOneTrace) {
  // The return type has to be written out. The body only throws, so it would otherwise be deduced
  // as void, which does not fit a handler that returns an HRESULT.
  auto throwing = [](const _VELGUID&, const qx::IKeyValueCollection*, const qx::IKeyValueCollection*) -> HRESULT {
    throw std::runtime_error("feature handler broke");
  };
  auto sink = MakeObject<CFeatureEventSink>(FeatureEventHandler(throwing));
  ASSERT_TRUE(sink);
  {
    // Opened just before the call and closed with the block, so the count of one covers the traces
    // of this call alone.
    ostra::test::TraceCapture capture;
    IFeatureEventSink* called = sink.Get();
    // The sink turns this runtime_error into E_OUTOFMEMORY. What the exception said is found only
    // in the trace.
    EXPECT_EQ(called->OnEvent(kSomeEvent, nullptr, nullptr), E_OUTOFMEMORY);
    auto errors = capture.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"feature handler broke"), std::wstring::npos) << errors[0].c_str();
  }

  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  qxFeatureTestSetFlags(&id, QX_FEATURE_FLAG_HOLD_ANSWERS);
  ASSERT_EQ(wrapper.SendEventWithCallback(nullptr, throwing), S_OK);
  auto sent = LogOf(QX_FEATURE_OP_SEND_EVENT);
  ASSERT_EQ(sent.size(), 1u);
  Ref<CFeatureCallbackRegistry> registry;
  ASSERT_EQ(wrapper.GetCallbackRegistry(registry.Out()), S_OK);
  auto answer = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // The answer is built by hand with the id from the log, so the registry can be called on this
  // thread and its return value seen.
  answer->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, sent[0].requestId);
  {
    ostra::test::TraceCapture capture;
    IFeatureEventSink* called = registry.Get();
    // The same exception gives S_OK here where the sink gave a failure: the registry does not pass
    // on its handler's failure, only the trace tells of it.
    EXPECT_EQ(called->OnEvent(QX_FEATURE_EVENT_REQUEST, answer.Get(), nullptr), S_OK);
    auto errors = capture.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"feature handler broke"), std::wstring::npos) << errors[0].c_str();
  }
  EXPECT_EQ(registry->GetPendingCount(), 0u) << "the request is answered once, thrown or not";
}

// The caller whose place the report must name. Kept whole and out of line, so that its address is the one its
// code runs at.
[[gnu::noinline, gnu::noipa]] HRESULT SubscribeThrough(CFeatureWrapper& wrapper) { return wrapper.Subscribe(Ignore); }

TEST_F(EventTest, SubscribeNeedsAManagerAndAnAdvise) {
  _VELGUID id = TestComponent(1);
  CFeatureWrapper wrapper;
  Fetch(id, wrapper);
  Ref<IFeature> feature;
  // Borrows the feature of a properly fetched wrapper, so that the wrapper below lacks the manager
  // and nothing else.
  ASSERT_EQ(wrapper.GetFeatureObject(feature.Out()), S_OK);
  CFeatureWrapper withoutManager;
  // Initialize accepts a null manager, so the lack comes to light only when something is
  // subscribed.
  ASSERT_EQ(withoutManager.Initialize(feature.Get(), nullptr), S_OK);
  // Clears reports filed earlier, so that the count of one and index 0 below belong to this call.
  qxTestErrorReportClear();
  EXPECT_EQ(SubscribeThrough(withoutManager), E_POINTER);
  ASSERT_EQ(qxTestErrorReportCount(), 1u);
  qx::ErrorReportRecord report;
  ASSERT_TRUE(qxTestErrorReportGet(0, &report));
  EXPECT_EQ(report.reportId, 0u);
  EXPECT_EQ(report.hr, E_POINTER);
  EXPECT_EQ(ostra::test::FunctionHolding(report.returnAddress), ostra::test::AddressOf(&SubscribeThrough))
      << "the report names the place in Subscribe's caller";

  CFeatureWrapper empty;
  EXPECT_EQ(empty.Subscribe(Ignore), E_POINTER);
  // The count is still the 1 from the wrapper without a manager. Both cases answer E_POINTER, but
  // only that one is reported.
  EXPECT_EQ(qxTestErrorReportCount(), 1u) << "an empty wrapper files nothing";

  // A refused Advise releases the sink (the fixture checks the module's objects) and a refused registry is not
  // kept: the next request advises anew.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_ADVISE, VELRESULT_ACCESSDENIED);
  EXPECT_EQ(wrapper.Subscribe(Ignore), E_ACCESSDENIED);
  EXPECT_EQ(wrapper.SendEventWithCallback(nullptr, Ignore), E_ACCESSDENIED);
  // Setting the operation to OK lifts the failure again.
  qxFeatureTestSetFailure(&id, QX_FEATURE_OP_ADVISE, VELRESULT_OK);
  EXPECT_EQ(wrapper.SendEventWithCallback(nullptr, Ignore), S_OK);
  // The one subscriber is the registry of the request that succeeded; neither refused attempt left
  // anything behind.
  EXPECT_EQ(qxFeatureTestSubscriberCount(&id), 1u);
  // Refused attempts are logged too: the refused Subscribe, the refused registry and the accepted
  // registry make three. The two wrappers tried earlier failed before they reached Advise.
  EXPECT_EQ(LogOf(QX_FEATURE_OP_ADVISE).size(), 3u);
}

}  // namespace
