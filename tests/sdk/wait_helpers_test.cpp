// The waits of the service-client helpers, and objects by id through the broker.
#include <zulLib/ZUL_ProductUtils.h>

#include <qxLib/qxLib.h>
#include <suite/Handle.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Manual-reset, so a wait that ends on the event leaves it signalled; it changes only through Set.
class Event {
 public:
  explicit Event(bool signalled = false) : m_h(CreateEventW(nullptr, TRUE, signalled, nullptr)) {}
  HANDLE get() const { return m_h.Get(); }
  void Set() { SetEvent(m_h.Get()); }

 private:
  suite::Handle m_h;
};

// The HRESULT form of the Win32 error ERROR_TIMEOUT (1460 is 0x5B4). The cast is needed because
// the value doesn't fit a positive HRESULT, which is a signed 32-bit type.
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);

TEST(WaitForHandle, AnswersByWhatEndedTheWait) {
  struct Case {
    const char* what;
    bool stop, awaited, passAwaited;
    HRESULT expected;
  } cases[] = {
      {"nothing signalled, no awaited handle", false, false, false, kTimeout},
      {"nothing signalled", false, false, true, kTimeout},
      {"awaited signalled", false, true, true, S_OK},
      {"stop signalled", true, false, true, E_ABORT},
      {"both signalled: stop wins", true, true, true, E_ABORT},
      {"stop signalled, no awaited handle", true, false, false, E_ABORT},
  };
  for (const auto& c : cases) {
    Event stop(c.stop), awaited(c.awaited);
    // Each row gets fresh events, so no state carries over. The two time-out rows need the 50 ms
    // to run out; the other rows have a signalled handle from the start.
    EXPECT_EQ(WaitForHandle(stop.get(), c.passAwaited ? awaited.get() : nullptr, 50), c.expected) << c.what;
  }
}

TEST(WaitForHandle, KeepsMessagesFlowingAndEndsWhenSignalledLater) {
  Event stop, awaited;
  // Posted to this very thread before it waits, so the message is already queued when
  // WaitForHandle begins. The closing PeekMessageW finds nothing only if the wait removed it.
  PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
  std::thread t([&] {
    Sleep(80);  // a pause, so that the handle is signalled while the wait already waits
    awaited.Set();
  });
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitForHandle(stop.get(), awaited.get(), 5000), S_OK);
  t.join();
  EXPECT_LT(GetTickCount64() - before, 3000u);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE)) << "the thread message was taken by the wait";
}

TEST(WaitUntil, FirstSuccessNeverWaits) {
  int calls = 0;
  Event stop;
  HANDLE h = stop.get();
  ULONGLONG before = GetTickCount64();
  // The poll interval of 5000 ms is far above the 1000 ms allowed below, so a pause before the
  // first call would show in the elapsed time.
  EXPECT_EQ(WaitUntil(INFINITE, &h, 1, 5000, [&](bool&) { ++calls; return S_OK; }), S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(GetTickCount64() - before, 1000u);
}

TEST(WaitUntil, ArgumentAndTimeoutRules) {
  // Asks for a retry every time, so E_FAIL itself should never be the result: the codes expected
  // below come from the checks of WaitUntil.
  auto failing = [](bool& retry) { retry = true; return E_FAIL; };
  Event stop;
  HANDLE h = stop.get();
  EXPECT_EQ(WaitUntil(0, &h, 1, 10, failing), kTimeout) << "an overall time-out of 0 answers at once";
  EXPECT_EQ(WaitUntil(1000, nullptr, 0, 10, failing), E_HANDLE);
  HANDLE bad = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitUntil(1000, &bad, 1, 10, failing), E_HANDLE);
}

TEST(WaitUntil, RetriesUntilSuccessOrAFailureWithoutRetry) {
  Event stop;
  HANDLE h = stop.get();
  int calls = 0;
  EXPECT_EQ(WaitUntil(5000, &h, 1, 20,
                      [&](bool& retry) {
                        retry = true;
                        // Calls 1 to 3 fail and ask for a retry, and call 4 answers S_FALSE. That
                        // is a success code, so it ends the loop although retry is still true, and
                        // it comes back unchanged rather than as S_OK.
                        return ++calls < 4 ? HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) : S_FALSE;
                      }),
            S_FALSE);
  EXPECT_EQ(calls, 4);

  calls = 0;
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitUntil(5000, &h, 1, 100,
                      [&](bool& retry) {
                        retry = ++calls == 1;  // the second failure asks for no retry
                        return E_ACCESSDENIED;
                      }),
            E_ACCESSDENIED);
  EXPECT_EQ(calls, 2);
  // Ten milliseconds below the interval, because GetTickCount64 advances in coarse steps and can
  // show less than the time that passed.
  EXPECT_GE(GetTickCount64() - before, 90u) << "one poll interval";
}

TEST(WaitUntil, StopHandleAndOverallTimeout) {
  Event stop;
  HANDLE h = stop.get();
  auto failing = [](bool& retry) { retry = true; return E_FAIL; };
  std::thread t([&] {
    Sleep(60);  // a pause, so that the stop comes while the wait already polls
    stop.Set();
  });
  // With no overall limit and a callback that never succeeds, only the stop event can end this
  // wait.
  EXPECT_EQ(WaitUntil(INFINITE, &h, 1, 20, failing), E_ABORT);
  t.join();

  Event never;
  HANDLE n = never.get();
  ULONGLONG before = GetTickCount64();
  // 150 is no multiple of 40: the limit falls inside the pause that follows the poll at about 120
  // ms.
  EXPECT_EQ(WaitUntil(150, &n, 1, 40, failing), kTimeout);
  ULONGLONG waited = GetTickCount64() - before;
  EXPECT_GE(waited, 140u);
  EXPECT_LT(waited, 2000u);
}

TEST(WaitUntil, ZeroPollIntervalMeansOneSecond) {
  Event never;
  HANDLE n = never.get();
  int calls = 0;
  ULONGLONG before = GetTickCount64();
  // Success on the second call leaves exactly one pause to measure, the default one.
  EXPECT_EQ(WaitUntil(5000, &n, 1, 0,
                      [&](bool& retry) {
                        retry = true;
                        return ++calls == 2 ? S_OK : E_FAIL;
                      }),
            S_OK);
  ULONGLONG waited = GetTickCount64() - before;
  EXPECT_GE(waited, 950u);
  EXPECT_LT(waited, 2500u);
}

// {12345678-ABCD-4EF0-9876-0123456789AB}
constexpr _VELGUID kTestObject = {0x12345678, 0xABCD, 0x4EF0, {0x98, 0x76, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};

TEST(CreateObjectById, BrokerAnswersAreMapped) {
  IObjectBroker* broker = qx::GetObjectBroker();
  ASSERT_NE(broker, nullptr);
  // Registered by address as the creator's context and read at each creation, so assigning
  // answer.code changes the next answer without registering again. It lives on the stack, so the
  // creator must be unregistered before the test returns.
  struct Answer {
    VELRESULT code;
  } answer{VELRESULT_NOINTERFACE};
  broker->RegisterCreator(
      kTestObject,
      [](const _VELGUID&, void** out, void* context) {
        *out = nullptr;
        return static_cast<Answer*>(context)->code;
      },
      &answer);
  void* out = nullptr;
  EXPECT_EQ(CreateObjectById(kTestObject, kTestObject, &out), E_NOINTERFACE);
  answer.code = VELRESULT_OK;
  EXPECT_EQ(CreateObjectById(kTestObject, kTestObject, &out), S_OK);
  // The top bit is clear, which makes it a success code although it isn't VELRESULT_OK.
  answer.code = 0x00010001;
  EXPECT_EQ(CreateObjectById(kTestObject, kTestObject, &out), S_OK) << "any success code is S_OK";
  broker->UnregisterCreator(kTestObject);
  EXPECT_TRUE(FAILED(CreateObjectById(kTestObject, kTestObject, &out)));
}

}  // namespace
