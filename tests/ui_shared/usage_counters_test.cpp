// Usage counters recorded in memory and flushed to the settings service stand-in, read back from its store.
#include "ProductTest.h"

#include <Ostra/uiTelemetryHelper.h>
#include <Waits.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace ostra::test {
namespace {

// Records uses through CUITelemetryHelper, flushes them and reads the store back to see what
// landed there. RecordHit gathers hits in memory; Flush writes one key per counter below the base
// path, holding the id, the running total and the time of the last use, with a subkey that has one
// GUID-named value per use. ReadCounter collects all of this for comparison. Some tests make
// single store operations fail or take the settings library away, to pin down which hits are kept,
// written or dropped.
constexpr wchar_t kBase[] = L"Ostra\\Support\\Telemetry\\TrayMenuUI";
// StoredQwords takes narrow paths, so the same path is kept twice; the two must stay equal or the
// time stamps are looked up in the wrong place.
const std::string kBaseNarrow = "Ostra\\Support\\Telemetry\\TrayMenuUI";

class UsageCountersTest : public ProductStoreTest {
 protected:
  void TearDown() override {
    // The helper would otherwise live until the fixture is destroyed, which is after the base
    // class has torn down its store.
    m_helper.reset();
    ProductStoreTest::TearDown();
  }

  // The has flags tell a value that is absent from one stored as 0.
  struct Counter {
    bool found = false;
    std::wstring id;
    uint32_t hits = 0;
    uint64_t zzz = 0;
    bool hasHits = false, hasZzz = false;
    std::map<std::string, uint64_t> timeStamps;
  };
  // The counter's own values are read through the settings manager, but the time stamps come
  // straight from the store file. They are thus reported even when the counter key is missing and
  // found is false.
  Counter ReadCounter(const std::wstring& name) {
    Counter c;
    auto store = Manager();
    auto key = Key(store.Get(), (std::wstring(kBase) + L"\\" + name).c_str());
    c.found = static_cast<bool>(key);
    ReadString(key.Get(), L"id", c.id);
    c.hasHits = VelSucceeded(ReadDword(key.Get(), L"hits", c.hits));
    c.hasZzz = ReadQword(key.Get(), L"zzz", c.zzz);
    // Copying character by character is enough only for plain ASCII names, which all counters here
    // have.
    std::string narrow(name.begin(), name.end());
    c.timeStamps = StoredQwords(m_storeFile, kBaseNarrow + "\\" + narrow + "\\timestamps");
    return c;
  }
  // The values come out in the order of their GUID names, not of time, so callers must look for
  // the smallest or largest themselves.
  static std::vector<uint64_t> Values(const std::map<std::string, uint64_t>& stamps) {
    std::vector<uint64_t> values;
    for (const auto& [name, value] : stamps) values.push_back(value);
    return values;
  }

  std::unique_ptr<CUITelemetryHelper> m_helper = std::make_unique<CUITelemetryHelper>();
};

TEST(UnixTime, FromFileTime) {
  struct Case {
    uint64_t ticks;  // 100 ns since 1601-01-01
    uint64_t milliseconds;
  };
  // The first number is the distance from 1601 to 1970 in ticks. For 2024 the rest is
  // 17040672000000000 ticks, and dividing by 10000 ticks per millisecond gives 1704067200000.
  const Case cases[] = {
      {116444736000000000ull, 0},              // 1970-01-01 00:00 UTC
      {116444736000000000ull + 10000, 1},      // one millisecond later
      {116444736000000000ull + 9999, 0},       // less than a millisecond is cut
      {133485408000000000ull, 1704067200000},  // 2024-01-01 00:00 UTC
  };
  for (const auto& c : cases) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(c.ticks);
    time.dwHighDateTime = static_cast<DWORD>(c.ticks >> 32);
    EXPECT_EQ(c.milliseconds, FileTimeToUnixMilliseconds(time)) << c.ticks;
  }
}

TEST_F(UsageCountersTest, HitsAddToTheStoredTotalWithOneTimeStampPerUse) {
  // A stored total of 10 is put in place first, so three uses must give 13 and not 3.
  ASSERT_TRUE(WriteValues(Manager().Get(), L"Ostra\\Support\\Telemetry\\TrayMenuUI\\901",
                          {StoreValue::D(L"hits", 10)}));
  const uint64_t before = CurrentUnixMilliseconds();
  for (int i = 0; i < 3; ++i) {
    m_helper->RecordHit(L"901");
    const uint64_t recorded = CurrentUnixMilliseconds();
    // Time stamps count whole milliseconds. Without this wait the three uses could share one, and
    // the check that the earliest is less than the latest would fail.
    ASSERT_TRUE(WaitFor([recorded] { return CurrentUnixMilliseconds() > recorded; })) << "the next use comes later";
  }
  m_helper->RecordHit(L"PeekHotkey");
  const uint64_t after = CurrentUnixMilliseconds();

  ASSERT_EQ(S_OK, m_helper->Flush(kBase));

  Counter menu = ReadCounter(L"901");
  ASSERT_TRUE(menu.found);
  EXPECT_EQ(L"901", menu.id);
  EXPECT_EQ(13u, menu.hits);
  ASSERT_EQ(3u, menu.timeStamps.size());
  std::vector<uint64_t> stamps = Values(menu.timeStamps);
  for (uint64_t stamp : stamps) {
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  ASSERT_TRUE(menu.hasZzz);
  EXPECT_EQ(*std::max_element(stamps.begin(), stamps.end()), menu.zzz) << "the last use";
  EXPECT_LT(*std::min_element(stamps.begin(), stamps.end()), menu.zzz) << "each use keeps its own time";
  for (const auto& [name, value] : menu.timeStamps) {
    _VELGUID parsed;
    EXPECT_EQ(S_OK, StringToGuid(std::wstring(name.begin(), name.end()).c_str(), &parsed)) << name;
  }

  Counter hotkey = ReadCounter(L"PeekHotkey");
  EXPECT_EQ(L"PeekHotkey", hotkey.id);
  EXPECT_EQ(1u, hotkey.hits) << "no stored total counts 0";
  EXPECT_EQ(1u, hotkey.timeStamps.size());
  EXPECT_EQ(Values(hotkey.timeStamps)[0], hotkey.zzz);
}

TEST_F(UsageCountersTest, AFlushWithNothingRecordedWritesNothing) {
  // A null name is not counted, so the flush has nothing to write and answers S_FALSE.
  m_helper->RecordHit(nullptr);
  EXPECT_EQ(S_FALSE, m_helper->Flush(kBase));
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_CREATE_KEY).empty());
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_SAVE_KEY).empty());
  EXPECT_FALSE(ReadCounter(L"901").found);
}

TEST_F(UsageCountersTest, TheSecondOfTwoFlushesWritesNothing) {
  m_helper->RecordHit(L"L01");
  m_helper->RecordHit(L"L01");
  ASSERT_EQ(S_OK, m_helper->Flush(kBase));
  // The first flush logged its own key creation; clearing the log leaves only the calls of the
  // second one.
  qxSetTestLogClear();
  EXPECT_EQ(S_FALSE, m_helper->Flush(kBase));
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_CREATE_KEY).empty());
  Counter c = ReadCounter(L"L01");
  EXPECT_EQ(2u, c.hits);
  EXPECT_EQ(2u, c.timeStamps.size());

  // The total goes from 2 to 3 and the new stamp joins the two stored ones, so a flush neither
  // replaces the key nor writes old hits again.
  m_helper->RecordHit(L"L01");
  ASSERT_EQ(S_OK, m_helper->Flush(kBase));
  c = ReadCounter(L"L01");
  EXPECT_EQ(3u, c.hits) << "a later flush adds to what the first one stored";
  EXPECT_EQ(3u, c.timeStamps.size());
}

TEST_F(UsageCountersTest, ANullBasePathKeepsTheHitsForTheNextFlush) {
  m_helper->RecordHit(L"L02");
  // The argument is refused before the recorded hits are taken, unlike the missing library in the
  // next test, where they are lost.
  EXPECT_EQ(E_INVALIDARG, m_helper->Flush(nullptr));
  EXPECT_EQ(S_OK, m_helper->Flush(kBase));
  EXPECT_EQ(1u, ReadCounter(L"L02").hits);
}

TEST_F(UsageCountersTest, WithoutTheSettingsLibraryTheHitsAreDropped) {
  TempTree empty(L"usage_empty");
  qxTestSetRuntimeFolder(empty.Root().c_str());
  m_helper->RecordHit(L"L06");
  EXPECT_EQ(MapResultToHResult(VELRESULT_NOTFOUND), m_helper->Flush(kBase));

  qxTestSetRuntimeFolder(nullptr);
  EXPECT_EQ(S_FALSE, m_helper->Flush(kBase)) << "the failed flush's hits are not kept";
  m_helper->RecordHit(L"L06");
  EXPECT_EQ(S_OK, m_helper->Flush(kBase)) << "the manager is created once the library is there";
  // The count is 1 and not 2, since the hit recorded before the failed flush is gone.
  EXPECT_EQ(1u, ReadCounter(L"L06").hits);
}

// A failed step is traced and the walk goes on with the next one.
TEST_F(UsageCountersTest, AFailedWriteLeavesTheOtherWritesDone) {
  enum Where { kCounterKey, kTimeStampKey };
  struct Case {
    const char* what;
    uint32_t operation;
    Where where;
    bool idWritten, hitsWritten, zzzWritten;
    size_t timeStamps;
  };
  // The counter key and its time stamps fail independently: without the counter key the one stamp
  // is still written, and the reverse. If the stored hits cannot be read they count as 0, so the
  // total is 1. A key that is not saved keeps none of its values.
  const Case cases[] = {
      {"counter key not created", QX_SET_OP_CREATE_KEY, kCounterKey, false, false, false, 1},
      {"time-stamp key not created", QX_SET_OP_CREATE_KEY, kTimeStampKey, true, true, true, 0},
      {"id not set", QX_SET_OP_SET_STRING, kCounterKey, false, true, true, 1},
      {"stored hits not read", QX_SET_OP_GET_DWORD, kCounterKey, true, true, true, 1},
      {"zzz not set", QX_SET_OP_SET_QWORD, kCounterKey, true, true, false, 1},
      {"time stamp not set", QX_SET_OP_SET_QWORD, kTimeStampKey, true, true, true, 0},
      {"counter key not saved", QX_SET_OP_SAVE_KEY, kCounterKey, false, false, false, 1},
      {"time stamps not saved", QX_SET_OP_SAVE_KEY, kTimeStampKey, true, true, true, 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh counter, F1 to F8, so no total from an earlier case adds to the
    // expected single hit.
    const std::wstring name = L"F" + std::to_wstring(++index);
    const std::wstring key = std::wstring(kBase) + L"\\" + name;
    const std::wstring failing = c.where == kCounterKey ? key : key + L"\\timestamps";
    qxSetTestSetFailure(c.operation, failing.c_str(), VELRESULT_FAIL);
    m_helper->RecordHit(name.c_str());
    EXPECT_EQ(S_OK, m_helper->Flush(kBase));
    // The failure is lifted before reading back, because ReadCounter uses some of the same
    // operations on the same key.
    qxSetTestSetFailure(c.operation, failing.c_str(), 0);

    Counter counter = ReadCounter(name);
    EXPECT_EQ(c.idWritten, counter.id == name);
    EXPECT_EQ(c.hitsWritten, counter.hasHits && counter.hits == 1);
    EXPECT_EQ(c.zzzWritten, counter.hasZzz);
    EXPECT_EQ(c.timeStamps, counter.timeStamps.size());
  }
}

TEST_F(UsageCountersTest, KeysWithoutSixtyFourBitValuesGetHitsButNoTimes) {
  qxSetTestSetInterfaces(QX_SET_HAS_ALL & ~QX_SET_HAS_KEY64);
  m_helper->RecordHit(L"L08");
  EXPECT_EQ(S_OK, m_helper->Flush(kBase));
  // The interface is given back before reading; otherwise zzz would be unreadable whether or not
  // it had been written.
  qxSetTestSetInterfaces(QX_SET_HAS_ALL);
  Counter c = ReadCounter(L"L08");
  EXPECT_EQ(L"L08", c.id);
  EXPECT_EQ(1u, c.hits);
  EXPECT_FALSE(c.hasZzz);
  EXPECT_TRUE(c.timeStamps.empty());
}

TEST_F(UsageCountersTest, HitsRecordedWhileOtherThreadsFlushAreAllCounted) {
  constexpr int kThreads = 4, kHitsEach = 50;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&] {
      for (int i = 0; i < kHitsEach; ++i) {
        m_helper->RecordHit(L"PeekMenu");
        if (i % 10 == 0) Sleep(1);  // a pause now and then, so that flushes fall between the hits
      }
      // Counted down only after the thread's last hit, so the flusher keeps going while hits are
      // still being recorded.
      --running;
    });
  }
  std::thread flusher([&] {
    while (running > 0) {
      // A flush that falls between hits answers S_FALSE, which also counts as success, so S_OK is
      // not demanded.
      EXPECT_TRUE(SUCCEEDED(m_helper->Flush(kBase)));
      Sleep(2);  // a pause between flushes, so that the recorders go on meanwhile
    }
  });
  for (auto& r : recorders) r.join();
  flusher.join();
  // Hits recorded after the flusher's last round are still in memory; this flush brings them into
  // the store.
  EXPECT_TRUE(SUCCEEDED(m_helper->Flush(kBase)));

  Counter c = ReadCounter(L"PeekMenu");
  // 4 threads with 50 hits each make 200. A hit lost or written twice around a flush would change
  // the total, and the stamps must also number 200 although many uses may share a millisecond, as
  // each has its own name.
  EXPECT_EQ(static_cast<uint32_t>(kThreads * kHitsEach), c.hits);
  EXPECT_EQ(static_cast<size_t>(kThreads * kHitsEach), c.timeStamps.size());
}

}  // namespace
}  // namespace ostra::test
