// Window classes, the start window procedure, the end of a window and its object, the catch frame of the window
// procedure, frames and the message loop.
#include "AtlTestWindow.h"

#include <TraceCapture.h>
#include <wtl/atlapp.h>
#include <wtl/atlframe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using atlwintest::ClassRegistered;
using atlwintest::Made;
using atlwintest::Pump;
using atlwintest::Self;
using atlwintest::Send;

constexpr UINT WM_TEST_THROW = WM_APP + 1;
constexpr UINT WM_TEST_DESTROY_SELF = WM_APP + 2;

// Notes what it sees while it is created, throws and is destroyed. The tests read these fields
// after the window has gone, so they hold the object itself and not just the handle.
class CPlain : public ATL::CWindowImpl<CPlain, ATL::CWindow, ATL::CNullTraits> {
 public:
  DECLARE_WND_CLASS(L"Ostra.Test.Plain")
  BEGIN_MSG_MAP(CPlain)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_TEST_THROW, OnThrow)
    MESSAGE_HANDLER(WM_TEST_DESTROY_SELF, OnDestroySelf)
  END_MSG_MAP()

  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    boundInCreate = m_hWnd != nullptr;
    // Answering WM_CREATE with -1 makes the system destroy the new window, and the creating call
    // returns null.
    return refuseCreate ? -1 : 0;
  }
  LRESULT OnThrow(UINT, WPARAM wParam, LPARAM, BOOL&) {
    // Kind 1 throws a standard exception. Anything else throws an int, which a handler for
    // std::exception would not catch.
    if (wParam == 1) throw std::runtime_error("handler failed");
    throw 42;
  }
  // Destroys the window inside one of its own messages: the object stays bound until this message returns.
  LRESULT OnDestroySelf(UINT, WPARAM, LPARAM, BOOL&) {
    ::DestroyWindow(m_hWnd);
    // DestroyWindow has already sent WM_DESTROY and WM_NCDESTROY by now, but this message is still
    // on the stack, so the handle must be unchanged and the final message still to come.
    handleAfterNestedDestroy = m_hWnd;
    finalsInsideHandler = finals;
    // Differs from the default procedure's 0, so the sender can tell that this answer survived the
    // end of the window.
    return 7;
  }
  void OnFinalMessage(HWND window) override {
    ++finals;
    finalWindow = window;
    handleInFinal = m_hWnd;
  }

  bool refuseCreate = false;
  bool boundInCreate = false;
  int finals = 0;
  // Starts at -1, a count that finals cannot have, so a 0 read later proves that the handler ran.
  int finalsInsideHandler = -1;
  HWND finalWindow = nullptr;
  // Starts as a non-null dummy, so a null read later proves that OnFinalMessage ran and saw the
  // cleared handle.
  HWND handleInFinal = reinterpret_cast<HWND>(1);
  HWND handleAfterNestedDestroy = nullptr;
};

class CFrame : public WTL::CFrameWindowImpl<CFrame> {
 public:
  DECLARE_FRAME_WND_CLASS_EX(L"Ostra.Test.Frame", 0, 0, COLOR_WINDOW)
  BEGIN_MSG_MAP(CFrame)
    CHAIN_MSG_MAP(WTL::CFrameWindowImpl<CFrame>)
  END_MSG_MAP()
};

TEST(WindowClass, RegisteredOnFirstUseWithTheImagesInstanceAndGoneWithTheLastWindowAndItsObject) {
  // Holds only if earlier tests left no window or object that keeps the class registered.
  ASSERT_FALSE(ClassRegistered(L"Ostra.Test.Plain"));
  {
    Made<CPlain> first;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(Self(), L"Ostra.Test.Plain", &wc));
    EXPECT_EQ(wc.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS));
    // The class itself has to keep the start procedure, because each further window enters through
    // it to be bound to its own object.
    EXPECT_EQ(wc.lpfnWndProc, &ATL::CWindowImplCore::StartWindowProc);
    EXPECT_EQ(wc.cbClsExtra, 0);
    EXPECT_EQ(wc.cbWndExtra, 0);
    EXPECT_EQ(wc.hIcon, nullptr);
    EXPECT_EQ(wc.hCursor, LoadCursorW(nullptr, IDC_ARROW));
    // The system takes a colour index plus one as a class brush, so that index 0 is not mistaken
    // for no brush.
    EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    EXPECT_EQ(wc.lpszMenuName, nullptr);
    EXPECT_TRUE(first->boundInCreate) << "the start procedure binds the object before WM_CREATE";
    {
      Made<CPlain> second;
      EXPECT_EQ(CPlain::GetWndClassInfo().GetWindowCount(), 2);
    }
    EXPECT_TRUE(ClassRegistered(L"Ostra.Test.Plain")) << "one window of the class is left";
  }
  EXPECT_FALSE(ClassRegistered(L"Ostra.Test.Plain"));
  EXPECT_EQ(CPlain::GetWndClassInfo().GetWindowCount(), 0);
}

TEST(WindowClass, AWindowClosedByTheSystemUnregistersItsClassWhenItsObjectGoes) {
  {
    // The object sits in its own block so that it outlives its window. The class is checked only
    // after the block, when the object has gone too.
    CPlain plain;
    ASSERT_TRUE(plain.Create(nullptr, nullptr, L"", WS_POPUP));
    // WM_CLOSE reaches the default procedure, which destroys the window inside the window procedure.
    Send(plain.m_hWnd, WM_CLOSE);
    EXPECT_EQ(plain.m_hWnd, nullptr);
    EXPECT_EQ(plain.finals, 1);
  }
  EXPECT_FALSE(ClassRegistered(L"Ostra.Test.Plain"));
  // And the class registers again for the next window.
  Made<CPlain> again;
  EXPECT_TRUE(ClassRegistered(L"Ostra.Test.Plain"));
}

TEST(WindowClass, ARefusedCreationLeavesNoWindowCounted) {
  {
    CPlain plain;
    plain.refuseCreate = true;
    EXPECT_EQ(plain.Create(nullptr, nullptr, L"", WS_POPUP), nullptr);
    EXPECT_EQ(plain.m_hWnd, nullptr);
    // The refused window existed for a moment while WM_CREATE ran, so its count has to be taken
    // back.
    EXPECT_EQ(CPlain::GetWndClassInfo().GetWindowCount(), 0);
  }
  EXPECT_FALSE(ClassRegistered(L"Ostra.Test.Plain"));
}

TEST(WindowClass, WindowsOfOneClassOnSeveralThreadsShareOneRegistration) {
  constexpr int kThreads = 6;
  std::atomic<int> made{0};
  std::atomic<int> ready{0};
  // A manual-reset event: one SetEvent releases all the waiting threads together, which makes
  // their first registrations collide.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      WaitForSingleObject(go, INFINITE);
      for (int round = 0; round < 20; ++round) {
        CPlain plain;
        // Each round creates and destroys its window on the same thread, as Windows requires, and
        // counts only if the handler's 7 comes back.
        if (plain.Create(nullptr, nullptr, L"", WS_POPUP) && Send(plain.m_hWnd, WM_TEST_DESTROY_SELF) == 7) ++made;
      }
    });
  }
  while (ready < kThreads) Sleep(1);
  SetEvent(go);
  for (auto& t : threads) t.join();
  CloseHandle(go);
  // 6 threads with 20 rounds each make 120 windows, and none may fail while another thread
  // registers or unregisters the class.
  EXPECT_EQ(made, kThreads * 20);
  EXPECT_EQ(CPlain::GetWndClassInfo().GetWindowCount(), 0);
  EXPECT_FALSE(ClassRegistered(L"Ostra.Test.Plain"));
}

TEST(WindowEnd, ADestructionInsideOwnMessageFinishesWhenThatMessageReturns) {
  CPlain plain;
  HWND window = plain.Create(nullptr, nullptr, L"", WS_POPUP);
  ASSERT_NE(window, nullptr);
  // The handler destroys the window, returns 7, and only then does the window procedure clear the
  // handle and send the final message. The checks below follow that order: finals is 0 inside the
  // handler and 1 once Send is back.
  EXPECT_EQ(Send(window, WM_TEST_DESTROY_SELF), 7);
  EXPECT_EQ(plain.handleAfterNestedDestroy, window) << "still bound inside the message";
  EXPECT_EQ(plain.finalsInsideHandler, 0);
  EXPECT_EQ(plain.finals, 1);
  EXPECT_EQ(plain.finalWindow, window);
  EXPECT_EQ(plain.handleInFinal, nullptr) << "the handle is cleared before the final message";
  EXPECT_FALSE(IsWindow(window));
}

TEST(WindowProcedure, AnExceptionInAHandlerIsTracedOnceAndTheMessageGetsTheDefaultAnswer) {
  ostra::test::TraceCapture traces;
  Made<CPlain> plain;
  for (WPARAM kind : {1, 2}) {
    SCOPED_TRACE(kind);
    traces.Clear();
    EXPECT_EQ(Send(plain.Handle(), WM_TEST_THROW, kind), 0) << "DefWindowProc's answer for a private message";
    // Exactly one error for each throw, whether the exception is a standard one or an int.
    EXPECT_EQ(traces.Errors().size(), 1u);
  }
  EXPECT_TRUE(IsWindow(plain.Handle())) << "the window goes on";
  // After two exceptions the window still dispatches to its handlers and can end in the usual way.
  EXPECT_EQ(Send(plain.Handle(), WM_TEST_DESTROY_SELF), 7);
}

TEST(FrameWindow, TakesTitleMenuAndAcceleratorsFromAnAbsentResourceAsNone) {
  {
    CFrame frame;
    HWND window = frame.CreateEx(nullptr, nullptr, WS_POPUP, 0);
    ASSERT_NE(window, nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(Self(), L"Ostra.Test.Frame", &wc));
    // The class declaration gives 0 for both the resource id and the style, so no redraw flags
    // appear here, unlike in the plain window class.
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    EXPECT_EQ(GetWindowTextLengthW(window), 0);
    EXPECT_EQ(GetMenu(window), nullptr);
    EXPECT_EQ(frame.m_hAccel, nullptr);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) & WS_VISIBLE, 0u);
    // Called outside any message of the frame, so the destruction finishes within this call and
    // the class goes while the frame object is still alive.
    EXPECT_TRUE(frame.DestroyWindow());
    EXPECT_FALSE(ClassRegistered(L"Ostra.Test.Frame")) << "destroyed from outside: unregistered at once";
  }
}

// A filter that takes one message away from the loop, and an idle handler that ends the loop once the queue has
// run dry a second time.
class CLoopProbe : public WTL::CMessageFilter, public WTL::CIdleHandler {
 public:
  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message != WM_TEST_SWALLOWED) return FALSE;
    ++swallowed;
    // TRUE tells the loop that the message is dealt with, so it is neither translated nor
    // dispatched.
    return TRUE;
  }
  BOOL OnIdle() override {
    ++idles;
    // The first idle pass posts the message that the filter takes. The queue then runs dry again,
    // and the second pass posts the quit message that ends Run.
    if (idles == 1) PostMessageW(window, WM_TEST_SWALLOWED, 0, 0);
    if (idles == 2) PostQuitMessage(5);
    return FALSE;
  }
  static constexpr UINT WM_TEST_SWALLOWED = WM_APP + 9;
  HWND window = nullptr;
  int swallowed = 0;
  int idles = 0;
};

class CCounting : public ATL::CWindowImpl<CCounting, ATL::CWindow, ATL::CNullTraits> {
 public:
  DECLARE_WND_CLASS(nullptr)
  BEGIN_MSG_MAP(CCounting)
    MESSAGE_HANDLER(CLoopProbe::WM_TEST_SWALLOWED, OnSwallowed)
  END_MSG_MAP()
  LRESULT OnSwallowed(UINT, WPARAM, LPARAM, BOOL&) {
    ++reached;
    return 0;
  }
  // Stays 0 as long as the filter stops the message before it is dispatched.
  int reached = 0;
};

TEST(MessageLoop, OffersMessagesToItsFiltersAndRunsIdleHandlersUntilQuit) {
  // Earlier tests share this thread's queue, and messages they left behind must not enter the
  // loop.
  Pump();
  Made<CCounting> window;
  EXPECT_EQ(wcsncmp(CCounting::GetWndClassInfo().GetName(), L"ATL:", 4), 0) << "a class without a name gets one";
  // Declared before the loop, which is given its address twice, so it is destroyed after the loop.
  CLoopProbe probe;
  probe.window = window.Handle();
  WTL::CMessageLoop loop;
  ASSERT_TRUE(loop.AddMessageFilter(&probe));
  ASSERT_TRUE(loop.AddIdleHandler(&probe));
  // Run returns the exit code that the probe gave to PostQuitMessage.
  EXPECT_EQ(loop.Run(), 5);
  EXPECT_EQ(probe.swallowed, 1);
  EXPECT_EQ(window->reached, 0) << "the filter took it";
  EXPECT_EQ(probe.idles, 2);
}

}  // namespace
