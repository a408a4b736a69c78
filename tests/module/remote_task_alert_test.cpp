// Remote-task alerts: the module's sink registered with the service stand-in, whose own thread delivers each event;
// the progress alert advanced in place, clamped, and started anew for a new task; the owner alert and its reply;
// events the sink refuses; the message's one insert; the request that turns the alerts off.
#include "AlertInside.h"

#include <RmtTaskNotification.h>
#include <qxRmtTask/qxRmtTask.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using namespace alerttest;

// One event's keys; a missing optional is a missing key.
struct Event {
  // The defaults lack only a type, so each test sets one. With type 2 the rest already makes a
  // valid progress event for task 1006 in state 0.
  std::optional<uint32_t> number = 1;
  std::optional<uint32_t> task = 1006;
  std::optional<uint32_t> type;
  std::optional<uint32_t> state = 0;
  std::optional<bool> owner;
  std::optional<uint64_t> total, done;
  std::optional<uint32_t> wait;
};

// Each optional that holds a value becomes one key, and a reset one writes nothing. The sink can
// so be given an event where a key is missing, which differs from a key holding 0 or false.
suite::Ref<qx::IKeyValueCollection> Collection(const Event& e) {
  CVelPtr<qx::IKeyValueCollection> c;
  EXPECT_EQ(NewKeyValueCollection(c.Receive()), S_OK);
  if (e.number) {
    EXPECT_EQ(SetCollectionU32(c.Get(), QX_RMT_KEY_EVENT, *e.number), S_OK);
  }
  if (e.task) {
    EXPECT_EQ(SetCollectionU32(c.Get(), QX_RMT_KEY_TASK, *e.task), S_OK);
  }
  if (e.type) {
    EXPECT_EQ(SetCollectionU32(c.Get(), QX_RMT_KEY_TYPE, *e.type), S_OK);
  }
  if (e.state) {
    EXPECT_EQ(SetCollectionU32(c.Get(), QX_RMT_KEY_STATE, *e.state), S_OK);
  }
  if (e.owner) {
    EXPECT_EQ(SetCollectionBool(c.Get(), QX_RMT_KEY_OWNER_ALERT, *e.owner), S_OK);
  }
  if (e.total) {
    EXPECT_EQ(SetCollectionU64(c.Get(), QX_RMT_KEY_TOTAL, *e.total), S_OK);
  }
  if (e.done) {
    EXPECT_EQ(SetCollectionU64(c.Get(), QX_RMT_KEY_DONE, *e.done), S_OK);
  }
  if (e.wait) {
    EXPECT_EQ(SetCollectionU32(c.Get(), QX_RMT_KEY_REPLY, *e.wait), S_OK);
  }
  // Detach passes the reference on to the returned holder, so the local pointer has nothing left
  // to release when it goes out of scope.
  suite::Ref<qx::IKeyValueCollection> out;
  *static_cast<qx::IKeyValueCollection**>(out.Out()) = c.Detach();
  return out;
}

// Type 2 with the state left at 0 is a running task. The bar shows done as a percentage of total,
// so Progress(50, 200) stands for 25.
Event Progress(uint64_t done, uint64_t total, uint32_t task = 1006) {
  Event e;
  e.type = 2;
  e.task = task;
  e.done = done;
  e.total = total;
  return e;
}

// The sink as the plug-in registers it, with the service underneath.
class RemoteTaskAlerts : public ::testing::Test {
 protected:
  // The mapping has to be in place before CreateObjectById looks the service up. The sink is
  // registered last, when both ends exist.
  void SetUp() override {
    qxTestBrokerSetMapping(&CLSID_RemoteTaskService, L"qxRmtTask.dll");
    qxRmtTaskTestReset();
    ASSERT_EQ(CreateObjectById(CLSID_RemoteTaskService, IID_IRemoteTaskService, service.ReceiveVoid()), S_OK);
    IComponentHost* instance = GetQxLibInstance();
    ASSERT_EQ(ostra::CreateInternalObject(sink.Receive(), instance, instance), VELRESULT_OK);
    ASSERT_EQ(service->RegisterSink(sink->EventSink()), S_OK);
  }
  // The service goes first because its thread calls into the sink, and the sink is released only
  // after its alerts are closed. The null check covers a SetUp that stopped before the service was
  // created.
  void TearDown() override {
    if (service) (void)service->Shutdown();
    service.Reset();
    qxAlertTestCloseAll(10000);
    sink.Reset();
    qxTestBrokerSetMapping(&CLSID_RemoteTaskService, nullptr);
  }

  // Sends the event through the service's thread; the sink's answer and reply in `delivery`.
  HRESULT Send(const Event& e, qxRmtTaskDelivery* delivery = nullptr, DWORD flags = 0) {
    qxRmtTaskDelivery d = {};
    HRESULT hr = qxRmtTaskTestSendEvent(Collection(e).Get(), flags, 10000, &d);
    if (delivery) *delivery = d;
    // A failure of the send itself comes first, and the sink's own answer is returned only when
    // the send succeeded. S_OK from here therefore means both went well.
    return FAILED(hr) ? hr : d.result;
  }

  // Members are destroyed in reverse order, so the suite declared first outlives both pointers,
  // also when a test ends early.
  CAlertSuite suite;
  CVelPtr<IRemoteTaskService> service;
  CVelPtr<CRmtTaskNotification> sink;
};

TEST_F(RemoteTaskAlerts, ProgressRisesInPlaceClampedAndANewTaskStartsFromZero) {
  // The mark is taken once, so the list it gives grows through the test: index 0 is the first
  // alert, 1 the finished one and 2 the next task's.
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(Send(Progress(50, 200)), S_OK);
  std::vector<uint32_t> alerts = AlertsSince(mark);
  ASSERT_EQ(alerts.size(), 1u);
  const uint32_t first = alerts[0];
  EXPECT_EQ(ScriptOf(first), L"opt7=1 opt0=1 opt1=1 opt4=1 text progress25 showex");
  EXPECT_EQ(TextOf(first), L"Quick scan is running.");
  // 40 of 200 is 20 percent, below the 25 already shown, so it adds nothing to the script. 150 of
  // 200 then adds progress75.
  ASSERT_EQ(Send(Progress(40, 200)), S_OK);
  ASSERT_EQ(Send(Progress(150, 200)), S_OK);
  // The first of these two is cut to 100. The second is 100 as well and already shown, so the
  // script has progress100 once. A done count this large would overflow 64 bits if simply
  // multiplied by 100.
  ASSERT_EQ(Send(Progress(UINT64_MAX, 3)), S_OK) << "more done than to do shows as done";
  ASSERT_EQ(Send(Progress(UINT64_MAX, UINT64_MAX)), S_OK);
  EXPECT_EQ(ScriptOf(first), L"opt7=1 opt0=1 opt1=1 opt4=1 text progress25 showex progress75 progress100");
  EXPECT_EQ(AlertsSince(mark).size(), 1u) << "progress of one task stays in its alert";

  // The same task in state 2 is no longer progress: it gets a second alert, and the first one is
  // closed.
  Event done = Progress(200, 200);
  done.state = 2;
  ASSERT_EQ(Send(done), S_OK);
  ASSERT_EQ(AlertsSince(mark).size(), 2u);
  const uint32_t finished = AlertsSince(mark)[1];
  EXPECT_EQ(TextOf(finished), L"<b class=owner_progress>Quick scan is done.</b>");
  EXPECT_EQ(ScriptOf(first).substr(ScriptOf(first).size() - 5), L"close") << "one alert of the sink at a time";

  // The new task starts at 10 percent although the last one reached 100, which shows that the
  // highest value shown is not carried over between tasks.
  ASSERT_EQ(Send(Progress(10, 100, 1009)), S_OK);
  ASSERT_EQ(AlertsSince(mark).size(), 3u) << "the next task's progress gets an alert of its own";
  EXPECT_EQ(ScriptOf(AlertsSince(mark)[2]), L"opt7=1 opt0=1 opt1=1 opt4=1 text progress10 showex");
  ASSERT_EQ(Send(Progress(20, 100, 1009)), S_OK);
  EXPECT_NE(ScriptOf(AlertsSince(mark)[2]).find(L"progress20"), std::wstring::npos);
}

// A total of 0 allows no percentage. The event is still accepted, but the script has neither opt1
// nor a progress step, and the text takes the bold form.
TEST_F(RemoteTaskAlerts, ProgressWithoutCountsShowsTheBoldFormWithoutABar) {
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(Send(Progress(5, 0)), S_OK);
  ASSERT_EQ(AlertsSince(mark).size(), 1u);
  EXPECT_EQ(ScriptOf(AlertsSince(mark)[0]), L"opt7=1 opt0=1 opt4=1 text showex");
  EXPECT_EQ(TextOf(AlertsSince(mark)[0]), L"<b class=owner_progress>Quick scan is running.</b>");
}

// A row is one event with the two switches that can silence it. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
struct OwnerCase {
  const char* name;
  uint32_t type;
  uint32_t state;
  std::optional<uint32_t> wait;
  bool alertsOff;
  bool ownerAlertsOn;
  uint32_t reply;
  const wchar_t* text;    // null: no alert
  const wchar_t* button;
};

// The inherited SetUp runs for each row, so every row starts with a new sink and no switch set by
// the row before.
class RemoteTaskOwner : public RemoteTaskAlerts, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(RemoteTaskOwner, AnswersTheServiceAndShowsTheOwnerAlertWhenAllowed) {
  const OwnerCase& c = GetParam();
  sink->SetOwnerAlertsOn(c.ownerAlertsOn);
  if (c.alertsOff) {
    CVelPtr<qx::IKeyValueCollection> values;
    ASSERT_EQ(NewKeyValueCollection(values.Receive()), S_OK);
    ASSERT_EQ(SetCollectionBool(values.Get(), 0, true), S_OK);
    ASSERT_EQ(sink->RequestHandler()->Invoke(0, kRmtRequestAlertsOffText, values.Get(), nullptr), S_OK);
  }
  Event e;
  e.type = c.type;
  e.state = c.state;
  // For type 3 the key is present and false, not missing, and the owner alert still appears. Only
  // the type 1 row sends true.
  e.owner = c.type == 1;
  e.wait = c.wait;
  DWORD mark = qxAlertTestLogCount();
  qxRmtTaskDelivery delivery = {};
  ASSERT_EQ(Send(e, &delivery), S_OK);
  // The reply is checked before the alerts because it is due in every row, also where a switch
  // keeps the alert from showing.
  EXPECT_TRUE(delivery.replyHasValue);
  EXPECT_EQ(delivery.replyValue, c.reply);
  std::vector<uint32_t> alerts = AlertsSince(mark);
  ASSERT_EQ(alerts.size(), c.text ? 1u : 0u);
  // Rows without an alert end here, since alerts[0] below needs one.
  if (!c.text) return;
  EXPECT_EQ(ScriptOf(alerts[0]), L"opt7=0 opt0=1 opt4=1 opt5=1 action3 text showex");
  EXPECT_EQ(TextOf(alerts[0]), c.text);
  EXPECT_EQ(ButtonOf(alerts[0]), c.button);
  ASSERT_EQ(Press(alerts[0]), S_OK);
  EXPECT_EQ(InfoOf(alerts[0])->stage, QX_ALERT_STAGE_CLOSED);
}

// A wait in the event comes back as the reply, 600 for 600 and 60 for 60. Without one the reply is
// 3600, even with the owner alerts off.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteTaskOwner,
    ::testing::Values(
        OwnerCase{"AskedWithItsWait", 3, 0, 600, false, true, 600,
                  L"Quick scan was asked for from your account and starts when you allow it.", L"Start now"},
        OwnerCase{"AskedWithoutAWait", 3, 0, std::nullopt, false, true, 3600,
                  L"Quick scan was asked for from your account and starts when you allow it.", L"Start now"},
        OwnerCase{"TypeOneDone", 1, 2, 60, false, true, 60, L"Quick scan has finished.", L"OK"},
        OwnerCase{"AlertsOff", 3, 0, 600, true, true, 600, nullptr, nullptr},
        OwnerCase{"OwnerAlertsOff", 3, 0, std::nullopt, false, false, 3600, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTaskAlerts, AlertsOffHoldsProgressBackAndOnLetsItThrough) {
  CVelPtr<qx::IKeyValueCollection> values;
  ASSERT_EQ(NewKeyValueCollection(values.Receive()), S_OK);
  ASSERT_EQ(SetCollectionBool(values.Get(), 0, true), S_OK);
  IIpcCommandHandler* handler = sink->RequestHandler();
  ASSERT_EQ(handler->Invoke(0, kRmtRequestAlertsOffText, values.Get(), nullptr), S_OK);
  // The mark stays the same for both sends, so the count of 1 at the end also shows that the alert
  // held back was not delivered late.
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(Send(Progress(1, 2)), S_OK);
  EXPECT_TRUE(AlertsSince(mark).empty());
  ASSERT_EQ(SetCollectionBool(values.Get(), 0, false), S_OK);
  // The id is given here as a lower-case literal. An unknown id answers S_OK too, so it is the
  // alert after this call that proves the request was recognised.
  ASSERT_EQ(handler->Invoke(0, L"{20cbd7e3-23d3-4c94-8b3d-3d7b6ab7603b}", values.Get(), nullptr), S_OK);
  ASSERT_EQ(Send(Progress(1, 2)), S_OK);
  EXPECT_EQ(AlertsSince(mark).size(), 1u);

  CVelPtr<qx::IKeyValueCollection> empty;
  ASSERT_EQ(NewKeyValueCollection(empty.Receive()), S_OK);
  // For the known request, missing values and values without key 0 fail differently. An unknown or
  // null id succeeds even without values, so the id is decided on before the values are looked at.
  EXPECT_EQ(handler->Invoke(0, kRmtRequestAlertsOffText, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(handler->Invoke(0, kRmtRequestAlertsOffText, empty.Get(), nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(handler->Invoke(0, L"{00000000-0000-0000-0000-000000000001}", nullptr, nullptr), S_OK);
  EXPECT_EQ(handler->Invoke(0, nullptr, nullptr, nullptr), S_OK);
}

struct BadEventCase {
  const char* name;
  Event event;
  DWORD flags;
  HRESULT result;
};

class RemoteTaskBadEvents : public RemoteTaskAlerts, public ::testing::WithParamInterface<BadEventCase> {};

// The last row of the table answers S_OK: its event is passed over, not refused. The empty alert
// list is what all rows share.
TEST_P(RemoteTaskBadEvents, AreRefusedAndShowNothing) {
  const BadEventCase& c = GetParam();
  DWORD mark = qxAlertTestLogCount();
  EXPECT_EQ(Send(c.event, nullptr, c.flags), c.result);
  EXPECT_TRUE(AlertsSince(mark).empty());
}

// The event is taken by value, so a row changes its own copy. Only lambdas without captures
// convert to the function pointer.
Event With(Event e, void (*change)(Event&)) {
  change(e);
  return e;
}

// Most rows spoil one thing in an event that would otherwise show an alert. A missing state gives
// E_INVALIDARG, while a state of 1 gives E_UNEXPECTED. Type 1 in state 3 is valid but has nothing
// to show.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteTaskBadEvents,
    ::testing::Values(
        BadEventCase{"NoNumber", With(Progress(1, 2), [](Event& e) { e.number.reset(); }), 0, E_INVALIDARG},
        BadEventCase{"UnlistedTask", Progress(1, 2, 1007), 0, E_INVALIDARG},
        BadEventCase{"NoType", With(Progress(1, 2), [](Event& e) { e.type.reset(); }), 0, E_INVALIDARG},
        BadEventCase{"TypeOutside", With(Progress(1, 2), [](Event& e) { e.type = 6; }), 0, E_INVALIDARG},
        BadEventCase{"NoState", With(Progress(1, 2), [](Event& e) { e.state.reset(); }), 0, E_INVALIDARG},
        BadEventCase{"StateOutside", With(Progress(1, 2), [](Event& e) { e.state = 1; }), 0, E_UNEXPECTED},
        BadEventCase{"NoEvent", Progress(1, 2), QX_RMT_SEND_NO_EVENT, E_POINTER},
        BadEventCase{"OwnerWithoutReply", With(Event{}, [](Event& e) { e.type = 3; }), QX_RMT_SEND_NO_REPLY,
                     E_INVALIDARG},
        BadEventCase{"TypeOneLater", With(Progress(1, 2), [](Event& e) { e.type = 1, e.state = 3; }), 0, S_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing task key is accepted and gets a general text, unlike the unlisted number 1007 in the
// table above, which is refused.
TEST_F(RemoteTaskAlerts, ATaskWithoutACodeHasTheGeneralTitle) {
  Event e;
  e.type = 4;
  e.task.reset();
  DWORD mark = qxAlertTestLogCount();
  ASSERT_EQ(Send(e), S_OK);
  ASSERT_EQ(AlertsSince(mark).size(), 1u);
  EXPECT_EQ(TextOf(AlertsSince(mark)[0]), L"A remote task is waiting for this computer.");
}

struct FormatCase {
  const wchar_t* message;
  HRESULT result;
  const wchar_t* text;
};

// There is one argument, so %2 has nothing to stand for. %10 must not be read as %1 followed by a
// 0, and a format after the insert, as in %1!s!, is refused as well. %% and %n need no argument
// and pass.
TEST(RemoteTaskMessage, TakesItsOneInsertAndRefusesAnyOther) {
  const FormatCase cases[] = {
      {L"%1 is running.", S_OK, L"Scan is running."},
      {L"100%% of %1", S_OK, L"100% of Scan"},
      {L"%1%n%1", S_OK, L"Scan\r\nScan"},
      {L"%2 is running.", E_UNEXPECTED, L""},
      {L"%10 items", E_UNEXPECTED, L""},
      {L"%1!s! is running.", E_UNEXPECTED, L""},
      {L"%s and %d", E_UNEXPECTED, L""},
      {L"ends with %", E_UNEXPECTED, L""},
  };
  for (const auto& c : cases) {
    // A new string for each case keeps the text of an earlier one from satisfying the comparison.
    // After a refusal the text is not compared.
    std::wstring text;
    EXPECT_EQ(FormatTaskMessage(c.message, L"Scan", text), c.result) << c.message;
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(text, c.text) << c.message;
    }
  }
}

}  // namespace
