// The catch frame of the module's thread bodies, on a worker thread of the common-client library.
#include "ThreadBody.h"

#include <TraceCapture.h>
#include <qxLib/qxThread.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

using ostra::test::TraceCapture;

// The body either returns 0x600D or throws, as m_raise says; RunThreadBody turns an exception into
// the exit code 0x4004.
class CBodyThread : public qx::CWorkerThread {
 public:
  explicit CBodyThread(int raise) : m_raise(raise) {}
  // The thread uses this object, so the destructor waits for it before the members go.
  ~CBodyThread() override { WaitForEnd(INFINITE); }
  DWORD Run() override { return ostra::RunThreadBody<CBodyThread, &CBodyThread::Body>(this, 0x4004); }

 private:
  DWORD Body() {
    // The three throws cover a failed allocation, a standard exception with a text, and an int,
    // which no handler for std::exception would catch.
    if (m_raise == 1) throw std::bad_alloc();
    if (m_raise == 2) throw std::runtime_error("body failed");
    if (m_raise == 3) throw 7;
    return 0x600D;
  }
  int m_raise;
};

TEST(ThreadBody, AnExceptionEndsTheThreadWithItsCodeAndOneTrace) {
  struct Case {
    int raise;
    DWORD exitCode;
    size_t traces;
  } cases[] = {{0, 0x600D, 0}, {1, 0x4004, 1}, {2, 0x4004, 1}, {3, 0x4004, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    // Has to exist before the thread starts, or the trace could be missed.
    TraceCapture capture;
    CBodyThread thread(c.raise);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.TryWaitForEnd(10000)) << "the thread ends on its own";
    EXPECT_EQ(thread.GetExitCode(), c.exitCode);
    std::vector<std::wstring> errors = capture.Errors();
    ASSERT_EQ(errors.size(), c.traces);
    if (c.traces) {
      EXPECT_NE(errors[0].find(L"caught exception"), std::wstring::npos) << errors[0].c_str();
    }
  }
}

}  // namespace
