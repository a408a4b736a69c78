// The pieces every stand-in shares: the owned handle.
#include <gtest/gtest.h>

#include <suite/Handle.h>

#include <string>

namespace {

TEST(SuiteHandle, ClosesWhatItOwnsAndKeepsTheLastErrorOfAFailurePath) {
  suite::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  HANDLE raw = event.Get();
  // Set after the creation, because CreateEventW writes the last error too. The raw value is
  // copied beforehand, since the wrapper no longer has it after Reset.
  SetLastError(ERROR_FILE_NOT_FOUND);
  event.Reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "a successful close keeps the error";
  EXPECT_FALSE(event);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "the handle is closed";
}

TEST(SuiteHandle, InvalidHandleValueIsNoHandle) {
  suite::Handle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Get(), nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE where CreateEventW answers null; the
  // wrapper turns both into an empty handle.
  suite::Handle file(CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(file);
}

TEST(SuiteHandle, MovesAndHandsOutWithoutClosing) {
  suite::Handle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = first.Get();
  suite::Handle second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Get(), raw);
  // From here no wrapper owns the event, so the test must close it itself at the end.
  HANDLE detached = second.Detach();
  EXPECT_FALSE(second);
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(detached, &flags)) << "Detach hands the handle over open";
  CloseHandle(detached);
}

TEST(SuiteHandle, OutClosesTheOldHandleAndTakesTheNewOne) {
  // The process id keeps the name apart from that of another run in the same session.
  std::wstring name = L"Local\\suite.handle.out." + std::to_wstring(GetCurrentProcessId());
  suite::Handle process(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(process);
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), process.Out(), 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetProcessId(process.Get()), GetCurrentProcessId());
  // A named event disappears with its last handle, so failing to open it by name proves that Out
  // closed the old one.
  suite::Handle reopened(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_FALSE(reopened) << "the event's only handle was closed";
}

}  // namespace
