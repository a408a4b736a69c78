// The remote-task service stand-in: connections through the object broker, a client's sink, events delivered on
// the service's own thread with the sink's replies recorded, unregistering, shutting down, injected failures and
// nothing left once the last connection has gone.
#include <qxLib/qxLib.h>
#include <qxRmtTask/qxRmtTask.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>
#include <Waits.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ostra::test::ForeignThreadCount;
using ostra::test::HoldsFor;
using ostra::test::WaitFor;
using suite::Ref;
using Collection = Ref<qx::IKeyValueCollection>;

// A client's event sink, living on the test's stack; it answers the owner's events with `replyValue`.
class TestSink final : public IRemoteTaskEventSink {
 public:
  // What one call looked like: whether each pointer was given, the event's type, and the thread it
  // came on.
  struct Call {
    bool event, replyPointer;
    uint32_t type;
    DWORD threadId;
  };

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    bool known = IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IRemoteTaskEventSink);
    *out = known ? static_cast<IRemoteTaskEventSink*>(this) : nullptr;
    // A reference is added only when the pointer is handed out, so a refused query leaves the
    // count unchanged.
    if (known) AddRef();
    return known ? VELRESULT_OK : VELRESULT_NOINTERFACE;
  }
  // Nothing is deleted at zero, since the test owns the sink. The count is simply the number of
  // references the service holds.
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) override {
    // The type stays 0 when the event is null or has no type, and such a call is still recorded.
    uint32_t type = 0;
    if (event) event->GetUInt32(QX_RMT_KEY_TYPE, &type);
    {
      // The lock is let go before the wait below, so a test can read the calls while the sink is
      // being held.
      std::lock_guard<std::mutex> guard(m_lock);
      m_calls.push_back({event != nullptr, reply != nullptr, type, GetCurrentThreadId()});
    }
    // The ten-second limit keeps a failed test from blocking the service's thread for good.
    if (hold) WaitForSingleObject(hold.Get(), 10000);
    if (!event) return E_POINTER;
    // Only type 3 gets a reply. Other types return before the reply pointer is looked at, so a
    // missing one matters only for type 3.
    if (type != 3) return S_OK;
    if (!reply) return E_INVALIDARG;
    *reply = qx::CreateKeyValueCollection();
    (*reply)->SetUInt32(QX_RMT_KEY_REPLY, replyValue);
    return S_OK;
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  uint64_t Refs() const { return m_refs.load(); }

  uint32_t replyValue = 600;
  suite::Handle hold;  // while set (and not signalled), OnEvent waits for it

 private:
  mutable std::mutex m_lock;
  std::vector<Call> m_calls;
  std::atomic<uint64_t> m_refs{0};
};

// An object that is no sink.
class NotASink final : public IVelUnknown {
 public:
  // Refusing every interface makes RegisterSink fail at its query for the sink interface, after
  // the null check has passed.
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
};

Collection Event(std::initializer_list<std::pair<uint32_t, uint64_t>> u32s, uint64_t total = 0, uint64_t done = 0) {
  Collection event = Collection::Attach(qx::CreateKeyValueCollection());
  for (auto [key, value] : u32s) event->SetUInt32(key, static_cast<uint32_t>(value));
  // A zero total or done is left out altogether, so the event lacks the key and does not carry a
  // 0.
  if (total) event->SetUInt64(QX_RMT_KEY_TOTAL, total);
  if (done) event->SetUInt64(QX_RMT_KEY_DONE, done);
  return event;
}

Collection OwnerEvent(uint32_t task) {
  // Type 3 is the one the test sink replies to; the task number is passed through for the caller
  // to choose.
  return Event({{QX_RMT_KEY_EVENT, 1}, {QX_RMT_KEY_STATE, 0}, {QX_RMT_KEY_TASK, task}, {QX_RMT_KEY_TYPE, 3}});
}

std::vector<qxRmtTaskLogRecord> Log() {
  std::vector<qxRmtTaskLogRecord> records;
  // The count is read once, so records added by the service's thread during the copy are left out.
  for (DWORD i = 0, n = qxRmtTaskTestLogCount(); i < n; ++i) {
    qxRmtTaskLogRecord r;
    if (qxRmtTaskTestLogGet(i, &r)) records.push_back(r);
  }
  return records;
}

class RemoteTaskService : public ::testing::Test {
 protected:
  void SetUp() override {
    qxRmtTaskTestReset();
    // The broker must know which library holds the service before Connect can create it.
    qxTestBrokerSetMapping(&CLSID_RemoteTaskService, (ostra::test::BinFolder() + L"\\qxRmtTask.dll").c_str());
    // This count is the baseline that TearDown waits to see again, so it is taken before the test
    // makes any connection.
    threadsBefore = ForeignThreadCount();
  }
  void TearDown() override {
    // The checks come before the reset, which could otherwise clear away what they are meant to
    // find.
    EXPECT_EQ(qxRmtTaskTestSinkCount(), 0u);
    EXPECT_EQ(sink.Refs(), 0u) << "the service released the sink";
    // The service's thread may need a moment to finish after the last connection has gone, hence
    // the polling.
    EXPECT_TRUE(WaitFor([&] { return ForeignThreadCount() == threadsBefore; })) << "the service's thread ended";
    qxRmtTaskTestReset();
    qxTestBrokerSetMapping(&CLSID_RemoteTaskService, nullptr);
  }

  // A failed creation gives an empty reference. The code is passed out as well for tests that look
  // at the failure itself.
  static Ref<IRemoteTaskService> Connect(VELRESULT* code = nullptr) {
    Ref<IRemoteTaskService> service;
    VELRESULT r = qx::GetObjectBroker()->CreateObject(CLSID_RemoteTaskService, IID_IRemoteTaskService, service.Out());
    if (code) *code = r;
    return service;
  }

  // As a member of the fixture, the sink outlives a test's local connections, and TearDown can
  // still read its count.
  TestSink sink;
  DWORD threadsBefore = 0;
};

TEST_F(RemoteTaskService, AConnectionTakesOneSinkThatAnswersTheSinkInterface) {
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_TRUE(service);
  NotASink other;
  EXPECT_EQ(service->RegisterSink(nullptr), E_POINTER);
  EXPECT_EQ(service->RegisterSink(&other), E_NOINTERFACE);
  EXPECT_EQ(service->RegisterSink(&sink), S_OK);
  EXPECT_EQ(service->RegisterSink(&sink), QX_RMT_E_SINK_REGISTERED);
  EXPECT_EQ(qxRmtTaskTestSinkCount(), 1u);
  // One reference is left after four calls to RegisterSink, so the refused ones kept nothing, the
  // repeated registration included.
  EXPECT_EQ(sink.Refs(), 1u) << "the service keeps one reference";
  EXPECT_EQ(service->UnregisterSink(), S_OK);
  // Unregistering with no sink is not an error: it answers S_FALSE, which still counts as success.
  EXPECT_EQ(service->UnregisterSink(), S_FALSE);
  EXPECT_EQ(sink.Refs(), 0u);
  EXPECT_EQ(qxRmtTaskTestSendEvent(OwnerEvent(1006).Get(), 0, 1000, nullptr), QX_RMT_E_NO_SINK);
  EXPECT_TRUE(sink.Calls().empty());
  // Dropping the last reference writes the RELEASED record, so it has to happen before the log is
  // read.
  service.Reset();

  // The log is expected to list the calls in the order made, refused ones included, each with the
  // result its caller saw. The failed send is not among them.
  const struct {
    uint32_t operation;
    HRESULT result;
  } expected[] = {{QX_RMT_OP_CREATED, S_OK},
                  {QX_RMT_OP_REGISTER_SINK, E_POINTER},
                  {QX_RMT_OP_REGISTER_SINK, E_NOINTERFACE},
                  {QX_RMT_OP_REGISTER_SINK, S_OK},
                  {QX_RMT_OP_REGISTER_SINK, QX_RMT_E_SINK_REGISTERED},
                  {QX_RMT_OP_UNREGISTER_SINK, S_OK},
                  {QX_RMT_OP_UNREGISTER_SINK, S_FALSE},
                  {QX_RMT_OP_RELEASED, S_OK}};
  auto log = Log();
  // The sizes must match first, since the loop uses one index for both lists.
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].operation, expected[i].operation);
    EXPECT_EQ(log[i].result, expected[i].result);
    EXPECT_EQ(log[i].connection, log[0].connection);
  }
  EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxRmtTask.dll"), 0u);
}

TEST_F(RemoteTaskService, EventsReachTheSinkInOrderOnTheServicesThreadAndTheirRepliesAreRecorded) {
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_EQ(service->RegisterSink(&sink), S_OK);
  // The keys are given out of order here, with the type first. The log text checked below lists
  // them sorted by key number, from 0 to 12.
  Collection progress = Event({{QX_RMT_KEY_TYPE, 2}, {QX_RMT_KEY_EVENT, 1}, {QX_RMT_KEY_TASK, 1006},
                               {QX_RMT_KEY_STATE, 0}},
                              200, 50);
  qxRmtTaskDelivery delivery = {};
  ASSERT_EQ(qxRmtTaskTestSendEvent(progress.Get(), 0, 5000, &delivery), S_OK);
  EXPECT_EQ(delivery.result, S_OK);
  // The sink was given a reply pointer for this event and left it alone because the type is 2.
  EXPECT_FALSE(delivery.replied) << "a progress event gets no reply";

  qxRmtTaskDelivery owner = {};
  ASSERT_EQ(qxRmtTaskTestSendEvent(OwnerEvent(1009).Get(), 0, 5000, &owner), S_OK);
  // Event numbers go up by one with each send, so a delivery can be matched to its event.
  EXPECT_EQ(owner.event, delivery.event + 1);
  EXPECT_TRUE(owner.replied);
  EXPECT_TRUE(owner.replyHasValue);
  EXPECT_EQ(owner.replyValue, 600u);
  EXPECT_EQ(owner.replyKeys, 1u);

  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].type, 2u);
  EXPECT_EQ(calls[1].type, 3u);
  EXPECT_NE(calls[0].threadId, GetCurrentThreadId()) << "the service's own thread";
  EXPECT_TRUE(calls[0].event && calls[0].replyPointer);

  std::vector<qxRmtTaskLogRecord> events;
  // The log also holds the creation and the registration, so the event records are picked out
  // before they are counted.
  for (const auto& r : Log())
    if (r.operation == QX_RMT_OP_EVENT) events.push_back(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_STREQ(events[0].event, L"0=u32:1 2=u32:0 3=u32:1006 9=u32:2 11=u64:200 12=u64:50") << "by key";
  EXPECT_EQ(events[0].threadId, calls[0].threadId);
  EXPECT_EQ(events[1].delivery.replyValue, 600u);
  EXPECT_EQ(events[1].connection, owner.connection);
  EXPECT_EQ(service->Shutdown(), S_OK);
}

TEST_F(RemoteTaskService, EventsAServiceShouldNeverSendReachTheSinkAsAsked) {
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_EQ(service->RegisterSink(&sink), S_OK);
  const struct {
    const char* what;
    // The sent object and what the sink sees can differ. With QX_RMT_SEND_NO_EVENT the sink gets
    // null although an event was passed, while a null event without flags arrives as an empty
    // collection.
    Collection event;
    DWORD flags;
    HRESULT answer;
    bool hasEvent, replyPointer;
  } cases[] = {
      {"no event", OwnerEvent(1006), QX_RMT_SEND_NO_EVENT, E_POINTER, false, true},
      {"no reply pointer", OwnerEvent(1006), QX_RMT_SEND_NO_REPLY, E_INVALIDARG, true, false},
      {"an empty event", Collection(), 0, S_OK, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxRmtTaskDelivery delivery = {};
    // The send succeeds in all three cases because the event was delivered. What the sink answered
    // is kept apart, in delivery.result.
    ASSERT_EQ(qxRmtTaskTestSendEvent(c.event.Get(), c.flags, 5000, &delivery), S_OK);
    EXPECT_EQ(delivery.result, c.answer);
    EXPECT_FALSE(delivery.replied);
    auto calls = sink.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().event, c.hasEvent);
    EXPECT_EQ(calls.back().replyPointer, c.replyPointer);
  }
  EXPECT_STREQ(Log().back().event, L"empty");
  service.Reset();
}

TEST_F(RemoteTaskService, UnregisterWaitsForAnEventInFlightAndTheSinkIsNotCalledAfter) {
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_EQ(service->RegisterSink(&sink), S_OK);
  // A manual-reset event that starts unsignalled holds the sink inside OnEvent until the test sets
  // it.
  sink.hold.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  qxRmtTaskDelivery delivery = {};
  // The sender gives up after 50 ms, but the event is not withdrawn. It already has its number,
  // and the sink still receives it.
  EXPECT_EQ(qxRmtTaskTestSendEvent(OwnerEvent(1012).Get(), 0, 50, &delivery), HRESULT_FROM_WIN32(ERROR_TIMEOUT))
      << "still on its way";
  EXPECT_NE(delivery.event, 0u);
  // The sink must really be inside the call before the unregistering starts, or there would be no
  // event in flight to wait for.
  ASSERT_TRUE(WaitFor([&] { return sink.Calls().size() == 1; }));
  EXPECT_EQ(qxRmtTaskTestSendEvent(OwnerEvent(1013).Get(), 0, 0, nullptr), HRESULT_FROM_WIN32(ERROR_TIMEOUT))
      << "queued behind it";

  std::atomic<bool> unregistered{false};
  // UnregisterSink is expected to block, so it runs on a thread of its own while this one watches
  // the flag and later lets the sink go.
  std::thread stop([&] {
    EXPECT_EQ(service->UnregisterSink(), S_OK);
    unregistered = true;
  });
  // Staying false for 200 ms shows that the unregistering is waiting. If it returned early, a
  // client could destroy its sink in the middle of a call.
  EXPECT_TRUE(HoldsFor([&] { return !unregistered; }, 200)) << "not while the sink is being called";
  SetEvent(sink.hold.Get());
  stop.join();
  EXPECT_TRUE(HoldsFor([&] { return sink.Calls().size() == 1; }, 200)) << "the queued event reaches no sink";
  EXPECT_TRUE(WaitFor([] {
    // The sender had already timed out, so its own delivery structure cannot show the reply. The
    // log record is filled in when the sink returns.
    for (const auto& r : Log())
      if (r.operation == QX_RMT_OP_EVENT && r.delivery.replyValue == 600) return true;
    return false;
  })) << "the first event's reply was recorded after all";
  service.Reset();
}

TEST_F(RemoteTaskService, ShutdownEndsTheConnection) {
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_EQ(service->RegisterSink(&sink), S_OK);
  EXPECT_EQ(service->Shutdown(), S_OK);
  EXPECT_EQ(sink.Refs(), 0u);
  // Three results are told apart: S_OK for the first shutdown, S_FALSE for a repeated one, and a
  // disconnected error for work asked of a connection that has ended.
  EXPECT_EQ(service->Shutdown(), S_FALSE);
  EXPECT_EQ(service->RegisterSink(&sink), QX_RMT_E_DISCONNECTED);
  EXPECT_EQ(service->UnregisterSink(), QX_RMT_E_DISCONNECTED);
  Ref<IRemoteTaskService> another = Connect();
  ASSERT_TRUE(another) << "a new connection is not shut down";
  EXPECT_EQ(another->RegisterSink(&sink), S_OK);
  EXPECT_EQ(another->Shutdown(), S_OK);
}

TEST_F(RemoteTaskService, InjectedFailuresAnswerTheirCodeUntilEnded) {
  qxRmtTaskTestSetFailure(QX_RMT_OP_CREATED, E_OUTOFMEMORY);
  VELRESULT code = 0;
  EXPECT_FALSE(Connect(&code));
  EXPECT_TRUE(VelFailed(code));
  // Setting S_OK as the result ends the injection for that operation.
  qxRmtTaskTestSetFailure(QX_RMT_OP_CREATED, S_OK);
  Ref<IRemoteTaskService> service = Connect();
  ASSERT_TRUE(service);
  for (uint32_t operation : {QX_RMT_OP_REGISTER_SINK, QX_RMT_OP_UNREGISTER_SINK, QX_RMT_OP_SHUTDOWN})
    qxRmtTaskTestSetFailure(operation, E_ACCESSDENIED);
  EXPECT_EQ(service->RegisterSink(&sink), E_ACCESSDENIED);
  EXPECT_EQ(qxRmtTaskTestSinkCount(), 0u) << "a refused call changes nothing";
  EXPECT_EQ(service->UnregisterSink(), E_ACCESSDENIED);
  EXPECT_EQ(service->Shutdown(), E_ACCESSDENIED);
  // Only registering works again. Unregistering and shutting down still fail, so the sink can be
  // dropped below only by releasing the connection.
  qxRmtTaskTestSetFailure(QX_RMT_OP_REGISTER_SINK, S_OK);
  EXPECT_EQ(service->RegisterSink(&sink), S_OK);
  service.Reset();
  EXPECT_EQ(sink.Refs(), 0u) << "the last release drops the sink";
}

TEST_F(RemoteTaskService, NothingIsLeftOnceTheLastConnectionHasGone) {
  // The round runs the orderly sequence of connect, register, send, unregister, shut down and
  // release. Only after the release can the thread and object counts return to their starting
  // values.
  auto round = [&] {
    Ref<IRemoteTaskService> service = Connect();
    ASSERT_EQ(service->RegisterSink(&sink), S_OK);
    for (uint32_t task : {1006u, 1009u, 1012u}) {
      qxRmtTaskDelivery delivery = {};
      EXPECT_EQ(qxRmtTaskTestSendEvent(OwnerEvent(task).Get(), 0, 5000, &delivery), S_OK);
    }
    EXPECT_EQ(service->UnregisterSink(), S_OK);
    EXPECT_EQ(service->Shutdown(), S_OK);
    service.Reset();
    EXPECT_TRUE(WaitFor([&] { return ForeignThreadCount() == threadsBefore; }));
    EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxRmtTask.dll"), 0u);
    // The event made for each send is released at the end of its statement, so a collection still
    // alive here is held by the service or is a reply that was not let go.
    EXPECT_TRUE(WaitFor([] { return qxTestLiveCollectionObjects(qx::kLiveCollections) == 0; }))
        << "the events and their replies were released";
  };
  round();  // the first pays for what stays for the process
  // Counted after the warm-up round, so handles that are opened once and stay with the process are
  // already included.
  const DWORD handles = ostra::test::HandleCount();
  // Eight rounds are well above the 3 extra handles allowed below, so even one handle left by each
  // round would be noticed.
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    round();
  }
  // The threading runtime makes a lock's event the first time two threads meet at it, which can happen in any
  // round (the service's lock, its condition, its log); a handle left by each round would show as kRounds more.
  EXPECT_LE(ostra::test::HandleCount(), handles + 3);
}

}  // namespace
