// The pieces every stand-in shares: the owned handle and the bounded call log.
#include <gtest/gtest.h>

#include <suite/CallLog.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <string>

namespace {

TEST(SuiteHandle, ClosesWhatItOwnsAndKeepsTheLastErrorOfAFailurePath) {
  suite::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  // Kept aside because the wrapper forgets the value in Reset, and the check at the end needs it
  // to ask the system about the closed handle.
  HANDLE raw = event.Get();
  SetLastError(ERROR_FILE_NOT_FOUND);
  event.Reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "a successful close keeps the error";
  EXPECT_FALSE(event);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "the handle is closed";
}

TEST(SuiteHandle, InvalidHandleValueIsNoHandle) {
  // Windows calls report failure in two ways: CreateEventW returns null, CreateFileW returns
  // INVALID_HANDLE_VALUE. The wrapper turns the second into null, so one test for emptiness covers
  // both.
  suite::Handle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Get(), nullptr);
  suite::Handle file(CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(file);
}

TEST(SuiteHandle, MovesAndHandsOutWithoutClosing) {
  suite::Handle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = first.Get();
  suite::Handle second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Get(), raw);
  // Detach empties second without closing anything, so ownership must go somewhere at once. Here
  // taker gets it and closes it in the end.
  suite::Handle taker(second.Detach());
  EXPECT_FALSE(second);
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(taker.Get(), &flags)) << "Detach hands the handle over open";
}

TEST(SuiteHandle, OutClosesTheOldHandleAndTakesTheNewOne) {
  // The process id keeps the name apart from the same test running in another process, whose event
  // would otherwise still be found below.
  std::wstring name = L"Local\\suite.handle.out." + std::to_wstring(GetCurrentProcessId());
  suite::Handle process(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(process);
  // GetCurrentProcess gives a pseudo handle, and duplicating it makes a real one that can be owned
  // and closed. Out closes the event before the new handle is stored.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), process.Out(), 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetProcessId(process.Get()), GetCurrentProcessId());
  suite::Handle reopened(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_FALSE(reopened) << "the event's only handle was closed";
}

TEST(SuiteCallLog, KeepsTheMostRecentEntriesAndCountsEveryCall) {
  // With room for 4 and 10 calls, entries 6 to 9 remain: 5 has been overwritten and 10 has not
  // happened yet.
  suite::CCallLog<int> log(4);
  for (int i = 0; i < 10; ++i) log.Add(i);
  EXPECT_EQ(log.Total(), 10u);
  struct Case {
    uint64_t index;
    bool kept;
  } cases[] = {{0, false}, {5, false}, {6, true}, {9, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Stays -1 if the callback isn't run, which is expected for each entry that is gone or not
    // there yet.
    int seen = -1;
    EXPECT_EQ(log.Read(c.index, [&](int entry) { seen = entry; }), c.kept);
    // Indexes count calls, so a kept entry is the call of that number.
    EXPECT_EQ(seen, c.kept ? static_cast<int>(c.index) : -1);
  }
  log.Clear();
  EXPECT_EQ(log.Total(), 0u);
  EXPECT_FALSE(log.Read(0, [](int) {}));
  log.Add(42);
  int first = 0;
  EXPECT_TRUE(log.Read(0, [&](int entry) { first = entry; })) << "counting starts again after a clear";
  EXPECT_EQ(first, 42);
}

// An object that counts its own references, as an entry of a log may hold one.
struct Counted final : IVelUnknown {
  VELRESULT QueryInterface(const _VELGUID&, void**) override { return VELRESULT_NOINTERFACE; }
  uint64_t AddRef() override { return ++refs; }
  // Release never deletes, so the object can live on the stack and its count can still be read at
  // 0.
  uint64_t Release() override { return --refs; }
  uint64_t refs = 0;
};

TEST(SuiteCallLog, ReleasesWhatTheEntriesThatGoHold) {
  // Declared outside the block so that it outlives the log; the last check then sees what the
  // log's destructor released.
  Counted object;
  {
    suite::CCallLog<suite::Ref<IVelUnknown>> log(2);
    log.Add(suite::Ref<IVelUnknown>::Share(&object));
    log.Add(suite::Ref<IVelUnknown>::Share(&object));
    EXPECT_EQ(object.refs, 2u);
    // An empty reference takes a place like any other entry, so in a log of two it pushes out the
    // oldest.
    log.Add({});
    EXPECT_EQ(object.refs, 1u) << "the oldest entry went with its reference";
    log.Clear();
    EXPECT_EQ(object.refs, 0u);
    log.Add(suite::Ref<IVelUnknown>::Share(&object));
  }
  EXPECT_EQ(object.refs, 0u);
}

TEST(SuiteCallLog, EveryLogKeepsAtLeastAFewHundredEntriesAndAtMostAboutAMegabyte) {
  // 4096 characters of two bytes are 8192 bytes, so few fit into the byte budget that the minimum
  // count decides. For int the budget divided by its size decides.
  struct Large {
    wchar_t text[4096];
  };
  EXPECT_EQ(suite::CCallLog<int>::DefaultCapacity(), suite::kCallLogBytes / sizeof(int));
  EXPECT_EQ(suite::CCallLog<Large>::DefaultCapacity(), suite::kCallLogMinEntries);
}

}  // namespace
