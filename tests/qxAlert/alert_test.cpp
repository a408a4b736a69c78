// The alert component's contract, its answers while an alert is configured, its log and injected failures.
#include "AlertTest.h"

#include <Slots.h>

#include <qxRmtTask/qxRmtTask.h>

namespace qxalert_test {
namespace {

using ostra::test::SlotOf;

// Slots count from 0, with QueryInterface, AddRef and Release in the first three, so an
// interface's first method of its own is slot 3. Callers reach a method by its slot, so inserting
// or moving a virtual method shifts those behind it and breaks modules already built. The
// remote-task rows are written as position minus one because their positions start at 1: position
// 4 is slot 3.
TEST(AlertContract, EveryCalledOperationSitsInItsSlot) {
  const struct {
    const char* name;
    size_t slot, expected;
  } cases[] = {
      {"IAlert::ShowEx", SlotOf(&IAlert::ShowEx), 3},
      {"IAlert::Show", SlotOf(&IAlert::Show), 4},
      {"IAlert::Close", SlotOf(&IAlert::Close), 5},
      {"IAlert::SetOption", SlotOf(&IAlert::SetOption), 7},
      {"IAlert::SetTimeout", SlotOf(&IAlert::SetTimeout), 10},
      {"IAlert::SetText", SlotOf(&IAlert::SetText), 16},
      {"IAlert::SetProgress", SlotOf(&IAlert::SetProgress), 19},
      {"IAlert::AddAction", SlotOf(&IAlert::AddAction), 21},
      {"IAlertActionCallback::OnAction", SlotOf(&IAlertActionCallback::OnAction), 3},
      // The remote-task service counts QueryInterface as position 1.
      {"IRemoteTaskService::RegisterSink", SlotOf(&IRemoteTaskService::RegisterSink), 4 - 1},
      {"IRemoteTaskService::UnregisterSink", SlotOf(&IRemoteTaskService::UnregisterSink), 5 - 1},
      {"IRemoteTaskService::Shutdown", SlotOf(&IRemoteTaskService::Shutdown), 6 - 1},
      {"IRemoteTaskEventSink::OnEvent", SlotOf(&IRemoteTaskEventSink::OnEvent), 4 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
  EXPECT_TRUE(IsSameVelGuid(CLSID_Alert, IID_IAlert)) << "one id for the object and its interface";
}

TEST_F(AlertTest, EachCreationThroughTheBrokerIsANewAlertAnsweringItsInterface) {
  NewAlert first = CreateAlert(), second = CreateAlert();
  ASSERT_TRUE(first.alert && second.alert);
  EXPECT_NE(first.serial, 0u);
  // Serials rise by one for each alert, which can be checked exactly here because nothing else
  // creates alerts between the two calls.
  EXPECT_EQ(second.serial, first.serial + 1);
  EXPECT_NE(static_cast<void*>(first.alert.Get()), static_cast<void*>(second.alert.Get()));
  // The null id stands for the base interface, and the alert must answer it. The callback's id
  // belongs to the other side of the contract and is refused.
  EXPECT_TRUE(Ref<IVelUnknown>::Query(first.alert.Get(), VELGUID_NULL));
  EXPECT_FALSE(Ref<IVelUnknown>::Query(first.alert.Get(), IID_IAlertActionCallback));
  EXPECT_EQ(first.alert->Reserved6(), E_NOTIMPL) << "and logged, so a call in a wrong slot shows";
  // The reserved method is logged under its own slot number.
  EXPECT_EQ(LogOf(first.serial).back().operation, 6u);

  // Drops the last reference. The alert's record is looked up by serial, not through the object,
  // so it can still be read afterwards.
  first.alert.Reset();
  auto info = InfoOf(first.serial);
  ASSERT_TRUE(info) << "what is known of an alert outlives its object";
  EXPECT_TRUE(info->released);
  EXPECT_EQ(info->stage, QX_ALERT_STAGE_CONFIGURING);
  EXPECT_EQ(LogOf(first.serial).back().operation, QX_ALERT_EVENT_RELEASED);
  // Only the second alert is still held, so a count of 2 would mean that the first one leaked.
  EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxAlert.dll"), 1u) << "the second alert";
}

// What each configuring call answers, alone on a fresh alert after its `before` calls.
TEST_F(AlertTest, ConfiguringCallsTakeWhatTheContractAllowsAndRefuseTheRest) {
  // One character above each limit, while fullText below is exactly at its limit, so both sides of
  // the text boundary are tried.
  const std::wstring longText(QX_ALERT_MAX_TEXT + 1, L'x'), longButton(QX_ALERT_MAX_BUTTON_TEXT + 1, L'b');
  const std::wstring fullText(QX_ALERT_MAX_TEXT, L'x');
  using Step = std::function<bool(IAlert*)>;
  const struct Case {
    const char* what;
    // The before step brings the alert into the state the case needs, and null leaves it fresh.
    // Only the answer of call is compared.
    Step before, call;
    bool answer;
  } cases[] = {
      {"each listed option", nullptr,
       [](IAlert* a) {
         bool all = true;
         // The call stands to the left of the && so that it runs for each option even after one
         // has been refused.
         for (uint32_t option : {0u, 1u, 4u, 5u, 7u, 8u, 500u}) all = a->SetOption(option, true) && all;
         return all && a->SetOption(7, false);
       },
       true},
      {"an option not listed", nullptr, [](IAlert* a) { return a->SetOption(2, true) || a->SetOption(501, true); },
       false},
      {"a display time up to a day", nullptr, [](IAlert* a) { return a->SetTimeout(0) && a->SetTimeout(86400000); },
       true},
      {"a display time above a day", nullptr, [](IAlert* a) { return a->SetTimeout(86400001); }, false},
      {"a text of the longest length", nullptr, [&](IAlert* a) { return a->SetText(fullText.c_str()); }, true},
      {"an empty text", nullptr, [](IAlert* a) { return a->SetText(L""); }, true},
      {"no text", nullptr, [](IAlert* a) { return a->SetText(nullptr); }, false},
      {"a text too long", nullptr, [&](IAlert* a) { return a->SetText(longText.c_str()); }, false},
      {"progress without option 1", nullptr, [](IAlert* a) { return a->SetProgress(10); }, false},
      {"progress 0 and 100 with option 1", [](IAlert* a) { return a->SetOption(1, true); },
       [](IAlert* a) { return a->SetProgress(0) && a->SetProgress(100); }, true},
      {"progress above 100", [](IAlert* a) { return a->SetOption(1, true); },
       [](IAlert* a) { return a->SetProgress(101); }, false},
      {"an action without option 5", nullptr,
       [this](IAlert* a) { return a->AddAction(3, L"Fix", &callback); }, false},
      {"an action with option 5", [](IAlert* a) { return a->SetOption(5, true); },
       [this](IAlert* a) { return a->AddAction(3, L"Fix", &callback); }, true},
      {"a second action", [this](IAlert* a) { return a->SetOption(5, true) && a->AddAction(3, L"Fix", &callback); },
       [this](IAlert* a) { return a->AddAction(4, L"Other", &callback); }, false},
      {"an action with the code of a dismissal or a time-out", [](IAlert* a) { return a->SetOption(5, true); },
       [this](IAlert* a) {
         // Joined with || and expected to be false, so a single accepted code fails the case.
         // Codes 0, 1 and 2 are taken by the alert's own endings, and a caller's action starts at
         // 3.
         return a->AddAction(0, L"Fix", &callback) || a->AddAction(1, L"Fix", &callback) ||
                a->AddAction(2, L"Fix", &callback);
       },
       false},
      {"an action without a callback or a text", [](IAlert* a) { return a->SetOption(5, true); },
       [&](IAlert* a) {
         // Four faults, each with the other arguments valid: no callback, no text, an empty text
         // and a text one character too long. Option 5 is already set, so its absence cannot be
         // the reason for a refusal.
         return a->AddAction(3, L"Fix", nullptr) || a->AddAction(3, nullptr, &callback) ||
                a->AddAction(3, L"", &callback) || a->AddAction(3, longButton.c_str(), &callback);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new alert for each case, because an accepted call would change what the next one may do: a
    // second action, for example, is refused.
    NewAlert made = CreateAlert();
    ASSERT_TRUE(made.alert);
    if (c.before) {
      // If the preparation failed, the call could be refused for the wrong reason and the case
      // would still pass.
      ASSERT_TRUE(c.before(made.alert.Get()));
    }
    EXPECT_EQ(c.call(made.alert.Get()), c.answer);
  }
}

TEST_F(AlertTest, TheLogHoldsEveryCallInOrderWithItsArgumentsAndAnswer) {
  NewAlert made = CreateAlert();
  ASSERT_TRUE(made.alert);
  made.alert->SetOption(500, true);
  made.alert->SetOption(4, true);
  made.alert->SetText(L"Firewall is <b>off</b>");
  made.alert->SetOption(5, true);
  made.alert->AddAction(3, L"Turn on", &callback);
  made.alert->SetTimeout(20000);
  // Refused because option 1 was never set. Refused calls are logged too, so its row below carries
  // the argument 5 and the result 0.
  made.alert->SetProgress(5);
  // Released before the log is read, so that the release event is its last record.
  made.alert.Reset();

  const struct {
    // For SetOption these are the option, its new value and the answer: 500, 1, 1. Fields that an
    // operation does not use are expected to be 0 and its text empty.
    uint32_t operation, first, second, result;
    const wchar_t* text;
  } expected[] = {
      {QX_ALERT_EVENT_CREATED, 0, 0, 0, L""},
      {QX_ALERT_OP_SET_OPTION, 500, 1, 1, L""},
      {QX_ALERT_OP_SET_OPTION, 4, 1, 1, L""},
      {QX_ALERT_OP_SET_TEXT, 0, 0, 1, L"Firewall is <b>off</b>"},
      {QX_ALERT_OP_SET_OPTION, 5, 1, 1, L""},
      {QX_ALERT_OP_ADD_ACTION, 3, 1, 1, L"Turn on"},
      {QX_ALERT_OP_SET_TIMEOUT, 20000, 0, 1, L""},
      {QX_ALERT_OP_SET_PROGRESS, 5, 0, 0, L""},
      {QX_ALERT_EVENT_RELEASED, 0, 0, 0, L""},
  };
  auto log = LogOf(made.serial);
  // Stops the test on a different length, since the loop below indexes the expected rows by the
  // log's size.
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].operation, expected[i].operation);
    EXPECT_EQ(log[i].arguments[0], expected[i].first);
    EXPECT_EQ(log[i].arguments[1], expected[i].second);
    EXPECT_EQ(log[i].result, expected[i].result);
    EXPECT_STREQ(log[i].text, expected[i].text);
    EXPECT_EQ(log[i].threadId, GetCurrentThreadId());
  }
  EXPECT_EQ(callback.Refs(), 0u) << "an alert never shown releases its callback with itself";
  EXPECT_TRUE(callback.Calls().empty());
}

TEST_F(AlertTest, TheTextShownDropsTagsAndKeepsEverythingElse) {
  // Known tags go, whatever attributes they carry, and a line break tag in either spelling becomes
  // CR LF. Named entities are decoded. Percent sequences come through untouched, so the text is
  // not treated as a format string. A < that is never closed and an unknown entity stay as
  // written. Only the b tag sets bold; the i tag is dropped without effect.
  const struct {
    const wchar_t* text;
    const wchar_t* shown;
    bool bold;
  } cases[] = {
      {L"<b class=owner_progress>Backing up: 50%</b>", L"Backing up: 50%", true},
      {L"First line<br>second<BR/>third", L"First line\r\nsecond\r\nthird", false},
      {L"1 &lt; 2 &amp;&amp; &quot;a&quot; &gt; b&nbsp;c", L"1 < 2 && \"a\" > b c", false},
      {L"stray %s %d %1 %% formats", L"stray %s %d %1 %% formats", false},
      {L"an unclosed <tag and &unknown; &", L"an unclosed <tag and &unknown; &", false},
      {L"<i>italic</i> is just text", L"italic is just text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    NewAlert made = CreateAlert();
    ASSERT_TRUE(made.alert->SetText(c.text));
    auto info = InfoOf(made.serial);
    ASSERT_TRUE(info);
    // The text as given is kept beside the shown form, so stripping does not alter what the caller
    // set.
    EXPECT_STREQ(info->text, c.text);
    EXPECT_STREQ(info->shownText, c.shown);
    EXPECT_EQ(info->bold != FALSE, c.bold);
  }
}

TEST_F(AlertTest, AnInjectedFailureRefusesThatManyCallsAndChangesNothing) {
  const struct {
    const char* what;
    uint32_t operation;
    // Each call is turned into a uint32_t so that bool, count and HRESULT answers fit one table.
    // The failed column holds what a refused call gives: 0 for most, E_FAIL for Close and ShowEx.
    std::function<uint32_t(IAlert*)> call;
    uint32_t failed;
  } cases[] = {
      {"SetOption", QX_ALERT_OP_SET_OPTION, [](IAlert* a) { return a->SetOption(4, true) ? 1u : 0u; }, 0},
      {"SetText", QX_ALERT_OP_SET_TEXT, [](IAlert* a) { return a->SetText(L"t") ? 1u : 0u; }, 0},
      {"SetTimeout", QX_ALERT_OP_SET_TIMEOUT, [](IAlert* a) { return a->SetTimeout(1000) ? 1u : 0u; }, 0},
      {"Close", QX_ALERT_OP_CLOSE, [](IAlert* a) { return static_cast<uint32_t>(a->Close()); },
       static_cast<uint32_t>(E_FAIL)},
      {"Show", QX_ALERT_OP_SHOW, [](IAlert* a) { return a->Show(0); }, 0},
      {"ShowEx", QX_ALERT_OP_SHOW_EX, [](IAlert* a) { return static_cast<uint32_t>(a->ShowEx(0, 0)); },
       static_cast<uint32_t>(E_FAIL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewAlert made = CreateAlert();
    // Set before the failure is armed, so that these calls do not use it up. The text is needed
    // for the third Show to succeed, and 100000 ms keeps a shown alert from timing out during the
    // checks.
    ASSERT_TRUE(made.alert->SetText(L"text") && made.alert->SetTimeout(100000));
    // Armed for two calls of this one operation: the first and second are refused and the third
    // goes through.
    qxAlertTestSetFailure(c.operation, 2);
    EXPECT_EQ(c.call(made.alert.Get()), c.failed);
    EXPECT_EQ(c.call(made.alert.Get()), c.failed);
    EXPECT_EQ(StageOf(made.serial), QX_ALERT_STAGE_CONFIGURING) << "a refused call changes nothing";
    EXPECT_NE(c.call(made.alert.Get()), c.failed) << "the third call is taken";
    // The Show and ShowEx cases leave an alert on the screen, which must be gone before the next
    // case.
    made.alert->Close();
  }

  VELRESULT code = 0;
  // This failure does not run out as a count of 2 does. It lasts until the count is set back to 0,
  // which is why a second creation is tried before that.
  qxAlertTestSetFailure(QX_ALERT_EVENT_CREATED, QX_ALERT_FAIL_ALWAYS);
  EXPECT_FALSE(CreateAlert(&code).alert);
  EXPECT_TRUE(VelFailed(code));
  EXPECT_FALSE(CreateAlert().alert) << "until told otherwise";
  qxAlertTestSetFailure(QX_ALERT_EVENT_CREATED, 0);
  EXPECT_TRUE(CreateAlert().alert);
}

TEST_F(AlertTest, AnAlertIsShownOnceAndOnlyWithAText) {
  NewAlert textless = CreateAlert();
  EXPECT_EQ(textless.alert->Show(0), 0u);
  // The refused Show has not used the alert up: ShowEx still names the missing text as the reason,
  // not that the alert is no longer fresh.
  EXPECT_EQ(textless.alert->ShowEx(0, 0), QX_ALERT_E_NO_TEXT);

  NewAlert closed = CreateAlert();
  closed.alert->SetText(L"closed before it was shown");
  EXPECT_EQ(closed.alert->Close(), S_OK);
  // Closing again is not an error, but S_FALSE tells the caller that nothing was left to close.
  EXPECT_EQ(closed.alert->Close(), S_FALSE);
  // This alert has a text, so the refusal can only come from its having been closed.
  EXPECT_EQ(closed.alert->ShowEx(0, 0), QX_ALERT_E_NOT_FRESH);
  EXPECT_FALSE(closed.alert->SetText(L"nor changed after"));
  auto info = InfoOf(closed.serial);
  EXPECT_EQ(info->closed, QX_ALERT_CLOSED_BY_CALLER);
  EXPECT_EQ(qxAlertTestShownCount(), 0u);
}

}  // namespace
}  // namespace qxalert_test
