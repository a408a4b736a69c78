/*
 * Exercises the lockable types of the library through one guard: CScopedLock waits for a lock
 * object, an event, a result signal or a named mutex up to a timeout, and IsLocked tells whether
 * it got it. Contention comes from a second thread, since an owner can take its own lock again.
 * Such a thread is joined before its result is read. Names of created objects carry the process
 * id, so parallel runs do not meet.
 */
#include <qxLib/qxLib.h>
#include <suite/Handle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(LockObject, IsReentrantForItsOwnerAndTimesOutForOthers) {
  qx::CLockObject lock;
  qx::CScopedLock outer(lock, INFINITE, 0);
  ASSERT_TRUE(outer.IsLocked());
  {
    qx::CScopedLock inner(lock, 0, 0);
    EXPECT_TRUE(inner.IsLocked()) << "the owning thread takes it again";
  }
  // Keeps -1 if the thread never reports, which differs from both refused and taken.
  std::atomic<int> got{-1};
  ULONGLONG waited = 0;
  std::thread other([&] {
    ULONGLONG before = GetTickCount64();
    qx::CScopedLock attempt(lock, 100, 0);
    waited = GetTickCount64() - before;
    got = attempt.IsLocked() ? 1 : 0;
  });
  other.join();
  EXPECT_EQ(got.load(), 0);
  // Below the 100 ms asked for, because GetTickCount64 advances in coarse steps and can measure a
  // full wait as shorter.
  EXPECT_GE(waited, 90u);
  // The inner hold ended with its scope, so this gives up the last one and the next thread
  // succeeds.
  outer.Unlock();
  EXPECT_FALSE(outer.IsLocked());
  std::thread after([&] {
    qx::CScopedLock attempt(lock, 100, 0);
    got = attempt.IsLocked() ? 1 : 0;
  });
  after.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(ScopedLock, TakesAnyLockableOfTheLibrary) {
  qx::CWaitEvent idle;
  ASSERT_TRUE(idle.Create(true, false));
  {
    qx::CScopedLock notYet(idle, 20, 0);
    EXPECT_FALSE(notYet.IsLocked()) << "an event is taken once it is set";
  }
  idle.Set();
  {
    qx::CScopedLock now(idle, INFINITE, 0);
    EXPECT_TRUE(now.IsLocked());
  }

  qx::CResultSignal signal;
  EXPECT_FALSE(signal.IsSignalled());
  // Signals and stores the value together; Reset below clears both.
  signal.Set(true);
  qx::CScopedLock taken(signal, 0, 0);
  EXPECT_TRUE(taken.IsLocked());
  EXPECT_TRUE(signal.GetValue());
  signal.Reset();
  EXPECT_FALSE(signal.IsSignalled());
  EXPECT_FALSE(signal.GetValue());
}

TEST(NamedMutex, CreateOwnedOpenAndRelease) {
  std::wstring name = L"Local\\OstraTest.Mutex." + std::to_wstring(GetCurrentProcessId());
  qx::CNamedMutex owner;
  ASSERT_TRUE(owner.Create(name.c_str(), true));
  EXPECT_FALSE(owner.AlreadyExisted());
  std::atomic<int> taken{-1};
  std::thread other([&] {
    qx::CNamedMutex opened;
    if (!opened.Open(name.c_str())) {
      // Tells a failed open apart from a wait that timed out.
      taken = -2;
      return;
    }
    qx::CScopedLock attempt(opened, 50, 0);
    taken = attempt.IsLocked() ? 1 : 0;
  });
  other.join();
  EXPECT_EQ(taken.load(), 0) << "held by its creator";
  // Windows lets only the owning thread release a mutex, so this happens here and not in a helper
  // thread.
  EXPECT_TRUE(owner.Release());
  std::thread again([&] {
    qx::CNamedMutex opened;
    opened.Open(name.c_str());
    qx::CScopedLock attempt(opened, 1000, 0);
    taken = attempt.IsLocked() ? 1 : 0;
  });
  again.join();
  EXPECT_EQ(taken.load(), 1);
  qx::CNamedMutex missing;
  EXPECT_FALSE(missing.Open(L"Local\\OstraTest.NoSuchMutex"));
}

TEST(NamedObject, ExistsWhileOpenAndCanRefuseATakenName) {
  std::wstring name = L"Local\\OstraTest.Marker." + std::to_wstring(GetCurrentProcessId());
  qx::CNamedObject marker;
  ASSERT_EQ(marker.Create(name.c_str(), 0), 0u);
  qx::CNamedObject second;
  // With 1 a taken name is an error and second keeps no handle; a kept one would hold the name
  // alive after marker closes.
  EXPECT_EQ(second.Create(name.c_str(), 1), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(second.IsValid());
  EXPECT_EQ(marker.Close(), 0u);
  suite::Handle reopened(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_FALSE(reopened) << "gone once its handle is closed";
  EXPECT_EQ(qx::CNamedObject().Create(L"", 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SecurityAttrs, BuildAttributesNamedObjectsAccept) {
  qx::CSecurityAttrs sa;
  ASSERT_TRUE(sa.Build());
  ASSERT_NE(sa.Get(), nullptr);
  qx::CWaitEvent e;
  std::wstring name = L"Local\\OstraTest.Secured." + std::to_wstring(GetCurrentProcessId());
  EXPECT_TRUE(e.Create(true, false, name.c_str(), sa.Get()));
}

}  // namespace
