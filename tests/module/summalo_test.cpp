// The activity-report job: its due rule against the settings stand-in, and whole runs of the built module's job
// driven by the job-manager stand-in on threads of its own.
#include <MainUiServer.h>
#include <SettingsTest.h>
#include <Waits.h>

#include <Summalo.h>
#include <qxFeature/qxFeature.h>
#include <qxJobMgr/qxJobMgr.h>
#include <zulLib/ZUL_Components.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

struct TestSummaloAccess {
  static bool IsDue() {
    CSummalo summary;
    return summary.IsDue();
  }
  // Whether a provider is held after CreateProvider, and what ShouldShow then answers.
  static std::pair<bool, bool> ProviderAndDecision() {
    CSummalo summary;
    // The call has to answer S_OK even when the provider cannot be initialized; whether one is
    // really there shows in m_provider alone.
    EXPECT_EQ(summary.CreateProvider(), S_OK) << "provider failures are only traced";
    bool held = static_cast<bool>(summary.m_provider);
    return {held, summary.ShouldShow()};
  }
};

namespace ostra::test {
namespace {

// The system time as one 64-bit count of 100 ns ticks, the unit of the stored stamps, so a number
// of days can be added or subtracted directly.
uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

TEST(SummaloInterval, IsOverOnlyStrictlyAfterNinetyDaysAndNeverForStampsAhead) {
  // 86,400 seconds times 10,000,000 ticks of 100 ns make 864,000,000,000 ticks a day.
  constexpr uint64_t kDay = 864000000000ull;
  const uint64_t now = 0x01DB000000000000ull;
  // The first three rows sit on the boundary: a stamp exactly one interval old is not due yet, one
  // tick older is due, one tick younger is not. A fixed now keeps the rows independent of the
  // clock.
  struct Case {
    uint64_t lastSeen;
    bool due;
  } cases[] = {
      {now - kSummaloInterval, false},
      {now - kSummaloInterval - 1, true},
      {now - kSummaloInterval + 1, false},
      {now - 200 * kDay, true},
      {now, false},
      {now + kDay, false},
      // A corrupt stamp near the top would wrap last + interval round to a small number and look long past.
      {~0ull, false},
      {~0ull - kSummaloInterval / 2, false},
      {0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSummaloIntervalOver(now, c.lastSeen), c.due) << std::hex << c.lastSeen;
}

// Sets up a settings store in which the due rule can be read, and starts the count of error
// reports at zero, because the tests below check exact counts.
class SummaloDue : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
    qxTestErrorReportClear();
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    SettingsStoreTest::TearDown();
  }
  // Makes the key if it is missing and writes the stamp when one is given. Null leaves the key
  // without touching the value, so a stamp written earlier in the same test stays. A failed ASSERT
  // leaves this helper but not the calling test.
  void WriteStamp(const uint64_t* stamp) {
    auto manager = Manager();
    auto key = Key(manager.Get(), kSummaloKey, true);
    ASSERT_TRUE(key);
    Ref<ISettingsKey64> key64;
    ASSERT_EQ(key->QueryInterface(IID_ISettingsKey64, key64.Out()), VELRESULT_OK);
    if (stamp) {
      ASSERT_EQ(key64->SetQword(kSummaloLastSeen, *stamp), VELRESULT_OK);
    }
    Ref<ISettingsSaver> saver;
    ASSERT_EQ(manager->QueryInterface(IID_ISettingsSaver, saver.Out()), VELRESULT_OK);
    ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
  }
};

TEST_F(SummaloDue, FollowsTheStoredStamp) {
  constexpr uint64_t kDay = 864000000000ull;
  struct Case {
    const char* name;
    int64_t daysAgo;
    bool due;
  } cases[] = {{"seen yesterday", 1, false}, {"seen 91 days ago", 91, true}, {"a stamp ahead", -30, false}};
  for (const Case& c : cases) {
    // The unsigned arithmetic wraps on purpose for the stamp ahead: -30 becomes 2^64 - 30, and
    // subtracting that many days modulo 2^64 gives Now() plus 30 days.
    uint64_t stamp = Now() - static_cast<uint64_t>(c.daysAgo) * kDay;
    WriteStamp(&stamp);
    EXPECT_EQ(TestSummaloAccess::IsDue(), c.due) << c.name;
  }
  // A stamp ahead of the clock is simply not due; it is not reported as an error.
  EXPECT_EQ(qxTestErrorReportCount(), 0u);
}

// The order matters, since WriteStamp makes the key. Without the key the answer is no and one
// report is made; with the key but no value the answer is yes and the count stays at 1.
TEST_F(SummaloDue, AbsentStampIsDueAbsentKeyIsNotAndIsReported) {
  EXPECT_FALSE(TestSummaloAccess::IsDue()) << "no key";
  EXPECT_EQ(qxTestErrorReportCount(), 1u);
  WriteStamp(nullptr);
  EXPECT_TRUE(TestSummaloAccess::IsDue()) << "the key without its value";
  EXPECT_EQ(qxTestErrorReportCount(), 1u);
}

// Starts from a state in which the report is shown: due, not held back by the main component, and
// with a provider to ask. Each test then spoils one condition, so a refusal can be put down to
// that condition.
class SummaloDecision : public SummaloDue {
 protected:
  void SetUp() override {
    SummaloDue::SetUp();
    qxJobMgrTestReset();
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, (BinFolder() + L"\\qxFeature.dll").c_str());
    qxTestBrokerSetMapping(&CLSID_SummaloProvider, (BinFolder() + L"\\qxJobMgr.dll").c_str());
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MainComponent, L"main", 1));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_RUNTIME, 23, FALSE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 14, TRUE));
    // A key without a stamp counts as due, so time does not hold the report back in these tests.
    WriteStamp(nullptr);
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&CLSID_SummaloProvider, nullptr);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxFeatureTestReset();
    qxJobMgrTestReset();
    SummaloDue::TearDown();
  }
};

// Held and shown are checked apart because failures act at different points: a failed initialize
// leaves no provider at all, while a failed refresh, a missing text or an unavailable report keeps
// the provider and only stops the showing.
TEST_F(SummaloDecision, ShownOnlyWithAProviderThatIsUpAvailableAndHasText) {
  struct Case {
    const char* name;
    HRESULT initialize, refresh;
    BOOL available;
    const wchar_t* text;
    bool held, shown;
  } cases[] = {
      {"all there", S_OK, S_OK, TRUE, L"report", true, true},
      {"empty text", S_OK, S_OK, TRUE, L"", true, false},
      {"no text object", S_OK, S_OK, TRUE, nullptr, true, false},
      {"not available", S_OK, S_OK, FALSE, L"report", true, false},
      {"refresh fails", S_OK, E_FAIL, TRUE, L"report", true, false},
      {"initialize fails", E_ACCESSDENIED, S_OK, TRUE, L"report", false, false},
  };
  for (const Case& c : cases) {
    qxJobMgrTestSetProvider(c.initialize, c.refresh, c.available, c.text);
    auto [held, shown] = TestSummaloAccess::ProviderAndDecision();
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST_F(SummaloDecision, MainComponentCanHoldTheReportBack) {
  // Proves the starting state first; otherwise the refusals below could come from something else.
  ASSERT_TRUE(TestSummaloAccess::ProviderAndDecision().second);
  qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_RUNTIME, 23, TRUE);
  EXPECT_FALSE(TestSummaloAccess::ProviderAndDecision().second) << "runtime 23 set";
  qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_RUNTIME, 23, FALSE);
  qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 14, FALSE);
  EXPECT_FALSE(TestSummaloAccess::ProviderAndDecision().second) << "configuration 14 off";
  qxTestBrokerSetMapping(&CLSID_SummaloProvider, nullptr);
  // Switch 14 goes back on so that the missing provider is the one thing left to stop the report.
  qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 14, TRUE);
  EXPECT_EQ(TestSummaloAccess::ProviderAndDecision(), std::make_pair(false, false)) << "no provider";
}

// Whole runs of the built module's job, made, observed and started by the manager stand-in.
class SummaloJobRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    qxJobMgrTestReset();
    module = BinFolder() + L"\\OstraTray.dll";
  }
  void TearDown() override {
    // The runs have to be over before the module is looked for, since a run still going keeps it
    // loaded.
    EXPECT_TRUE(qxJobMgrTestWaitRuns(20000));
    // GetModuleHandleW takes no reference itself, so null means that each load of the module has
    // been matched by a free.
    EXPECT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr) << "the manager let the module go";
    qxJobMgrTestReset();
  }
  // Picks one kind of record out of the manager's log and keeps the log's order, which the checks
  // on the first and second status rely on.
  static std::vector<qxJobMgrLogRecord> Calls(uint32_t operation) {
    std::vector<qxJobMgrLogRecord> calls;
    for (DWORD i = 0; i < qxJobMgrTestLogCount(); ++i) {
      qxJobMgrLogRecord r;
      if (qxJobMgrTestLogGet(i, &r) && r.operation == operation) calls.push_back(r);
    }
    return calls;
  }
  std::wstring module;
};

TEST_F(SummaloJobRuns, ReportRunningThenDoneFromTheJobsOwnThread) {
  for (DWORD flags : {DWORD{0}, DWORD{QX_JOBMGR_RUN_RELEASE_AT_ONCE}}) {
    // Without this the second pass would also find the first pass's records and count four
    // statuses instead of two.
    qxJobMgrTestLogClear();
    ASSERT_TRUE(qxJobMgrTestRunJob(module.c_str(), &CLSID_SummaloJob, flags));
    ASSERT_TRUE(qxJobMgrTestWaitRuns(20000));
    auto runs = Calls(QX_JOBMGR_OP_JOB_RUN);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, S_OK) << "flags " << flags;
    auto statuses = Calls(QX_JOBMGR_OP_JOB_STATUS);
    ASSERT_EQ(statuses.size(), 2u) << "flags " << flags;
    // A status record carries the reported status in its result field, hence the cast to HRESULT.
    EXPECT_EQ(statuses[0].result, static_cast<HRESULT>(QX_JOB_STATUS_RUNNING));
    EXPECT_EQ(statuses[1].result, static_cast<HRESULT>(QX_JOB_STATUS_DONE));
    EXPECT_EQ(statuses[0].threadId, statuses[1].threadId);
    EXPECT_NE(statuses[0].threadId, runs[0].threadId) << "the job runs on a thread of its own, not the manager's";
  }
}

// With nobody to report to, the job still has to run through and answer S_OK; the log then holds
// no status at all.
TEST_F(SummaloJobRuns, RunWithoutObserverStillEnds) {
  ASSERT_TRUE(qxJobMgrTestRunJob(module.c_str(), &CLSID_SummaloJob, QX_JOBMGR_RUN_NO_OBSERVER));
  ASSERT_TRUE(qxJobMgrTestWaitRuns(20000));
  auto runs = Calls(QX_JOBMGR_OP_JOB_RUN);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].result, S_OK);
  EXPECT_TRUE(Calls(QX_JOBMGR_OP_JOB_STATUS).empty());
}

// The built module's job run by the manager stand-in against the settings, feature and provider stand-ins, with the
// main-UI channel served by the test: what the main window is asked for is what a due report opens.
class SummaloJobOpens : public SummaloDecision {
 protected:
  void SetUp() override {
    SummaloDecision::SetUp();
    // The server has to listen before the first run, because the job sends its request during the
    // run.
    ASSERT_EQ(server.Start(), S_OK);
  }
  void TearDown() override {
    EXPECT_TRUE(qxJobMgrTestWaitRuns(20000));
    server.Stop();
    SummaloDecision::TearDown();
  }
  // One whole run; the statuses its observer received.
  std::vector<HRESULT> Run() {
    qxJobMgrTestLogClear();
    EXPECT_TRUE(qxJobMgrTestRunJob((BinFolder() + L"\\OstraTray.dll").c_str(), &CLSID_SummaloJob, 0));
    EXPECT_TRUE(qxJobMgrTestWaitRuns(20000));
    std::vector<HRESULT> statuses;
    for (DWORD i = 0; i < qxJobMgrTestLogCount(); ++i) {
      qxJobMgrLogRecord r;
      if (qxJobMgrTestLogGet(i, &r) && r.operation == QX_JOBMGR_OP_JOB_STATUS) statuses.push_back(r.result);
    }
    return statuses;
  }

  MainUiServer server;
};

TEST_F(SummaloJobOpens, DueReportOpensTheMainWindowOnIt) {
  const std::vector<HRESULT> runningThenDone = {QX_JOB_STATUS_RUNNING, QX_JOB_STATUS_DONE};
  EXPECT_EQ(Run(), runningThenDone);
  ASSERT_EQ(server.RequestCount(), 1u);
  MainUiServer::ShowRequest r = server.Requests()[0];
  // The target and sub-target are optional in a request, so their presence is checked along with
  // their values.
  EXPECT_TRUE(r.hasTarget && IsSameVelGuid(r.target, GUID_SummaloTarget));
  EXPECT_TRUE(r.hasSubTarget && IsSameVelGuid(r.subTarget, SUBTARGET_MainUI));
  EXPECT_EQ(r.launchType, static_cast<uint32_t>(qx::kTypeUInt32));
  EXPECT_EQ(r.launchCode, 1024u);
  EXPECT_EQ(qxTestErrorReportCount(), 0u);
}

// Each case spoils one condition of the state in which a report would open, for example a stamp of
// 89 days, one day short of the interval.
TEST_F(SummaloJobOpens, ReportNotDueOrHeldBackOpensNothing) {
  constexpr uint64_t kDay = 864000000000ull;
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"seen 89 days ago",
       [this] {
         uint64_t stamp = Now() - 89 * kDay;
         WriteStamp(&stamp);
       }},
      {"a stamp ahead",
       [this] {
         uint64_t stamp = Now() + 89 * kDay;
         WriteStamp(&stamp);
       }},
      {"held back by the main component",
       [] { qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_RUNTIME, 23, TRUE); }},
      {"no text", [] { qxJobMgrTestSetProvider(S_OK, S_OK, TRUE, L""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    // A report that is not shown is still a normal run, with running and done both sent.
    EXPECT_EQ(Run().size(), 2u);
    EXPECT_EQ(server.RequestCount(), 0u);
  }
}

// The refusal comes from the server after it has counted the request. The error goes unchanged
// into the one report, while the observer sees the same two statuses as in a run that succeeds.
TEST_F(SummaloJobOpens, RefusedOpeningIsReportedAndTheRunStillEnds) {
  server.SetAnswer(E_ACCESSDENIED);
  const std::vector<HRESULT> runningThenDone = {QX_JOB_STATUS_RUNNING, QX_JOB_STATUS_DONE};
  EXPECT_EQ(Run(), runningThenDone);
  EXPECT_EQ(server.RequestCount(), 1u);
  ASSERT_EQ(qxTestErrorReportCount(), 1u);
  qx::ErrorReportRecord report = {};
  ASSERT_TRUE(qxTestErrorReportGet(0, &report));
  EXPECT_EQ(report.hr, E_ACCESSDENIED);
}

}  // namespace
}  // namespace ostra::test
