// The four window wrappers, their holder and the wrappers' message loop: styles, sizes and limits of the windows,
// show commands, the loop of an ownerless window and its ends, frames shown through the framework, and what a
// failed creation leaves behind.
#include <Ostra/UI/HtmlFrameWindow.h>
#include <Ostra/UI/WindowWrapperImpl.h>

#include "HostingTest.h"

#include <TestWindow.h>

#include <cstring>

namespace {

using hosting_test::CompletePage;
using hosting_test::Content;
using hosting_test::CWindowThread;
using hosting_test::HostingTest;
using hosting_test::PageInfo;
using hosting_test::WindowsOfClass;
using ostra::test::HoldsFor;
using ostra::test::TestWindow;
using ostra::test::WaitFor;
using ostra::test::WindowSettings;
using suite::Ref;

// The tests below use four kinds: 0 is the overlapped window, 1 the popup, 2 the modal frame and 3
// the modeless frame. A failure is reported but does not stop the test, and the reference returned
// is then empty.
Ref<IWindowWrapper> Wrapper(int32_t kind) {
  Ref<IWindowWrapper> wrapper;
  EXPECT_EQ(CreateWindowWrapper(kind, wrapper.Out()), VELRESULT_OK) << kind;
  return wrapper;
}

// Fields other than the two tracking sizes stay zero. Limits(0, 0, 0, 0) is how the tests ask for
// no limits at all.
MINMAXINFO Limits(LONG minX, LONG minY, LONG maxX, LONG maxY) {
  MINMAXINFO limits;
  std::memset(&limits, 0, sizeof limits);
  limits.ptMinTrackSize = {minX, minY};
  limits.ptMaxTrackSize = {maxX, maxY};
  return limits;
}

// For a wrapper whose window exists. Once the window is gone GetHwnd answers S_FALSE, so tests of
// that state call it directly.
HWND WindowOf(IWindowWrapper* wrapper) {
  HWND window = nullptr;
  EXPECT_EQ(wrapper->GetHwnd(&window), S_OK);
  return window;
}

// Looks at the calling thread's queue only, and takes out the WM_QUIT it finds, so a stray one is
// reported once and does not end a later loop.
bool QuitWaiting() {
  MSG msg;
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

class WindowWrapperTest : public HostingTest {
 protected:
  Ref<IHtmlPageHost> Make(const Content& content) {
    Ref<IHtmlPageHost> page;
    // A failure is reported and leaves the reference empty. What the content is to answer has to
    // be set before this call.
    EXPECT_EQ(VelHtmlTestCreateContent(&content.id, &IID_IHtmlPageHost, page.Out()), VELRESULT_OK);
    return page;
  }
  // A page shown in the wrapper's view and complete, on this thread.
  uint32_t AttachAndComplete(IWindowWrapper* wrapper, IHtmlPageHost* page) {
    EXPECT_EQ(wrapper->Attach(page), S_OK);
    uint32_t id = 0;
    // The view lives on this thread, so its messages have to be dispatched here for the page to
    // get on. Each round empties the queue and then asks for a completed page. If the wait runs
    // out, the id stays 0.
    EXPECT_TRUE(WaitFor([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return (id = CompletePage(nullptr, 0)) != 0;
    }));
    return id;
  }
  static LRESULT CALLBACK OwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }
  // A visible owner of 300 by 200. A test that depends on the owner's place changes the settings
  // before it makes the window.
  WindowSettings OwnerSettings() {
    WindowSettings settings;
    settings.className = L"Hosting.Owner";
    settings.procedure = OwnerProc;
    settings.style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    settings.width = 300;
    settings.height = 200;
    return settings;
  }
};

TEST_F(WindowWrapperTest, TheFactoryWantsAnEmptyOutAndAKnownKind) {
  EXPECT_EQ(CreateWindowWrapper(0, nullptr), VELRESULT_INVALIDARG);
  Ref<IWindowWrapper> held = Wrapper(0);
  IWindowWrapper* out = held.Get();
  // An out pointer that already holds a wrapper is refused and left as it was. Overwriting it
  // would lose the reference it holds.
  EXPECT_EQ(CreateWindowWrapper(1, &out), VELRESULT_INVALIDARG);
  EXPECT_EQ(out, held.Get());
  // The nearest values outside the range 0 to 3.
  for (int32_t kind : {-1, 4}) {
    Ref<IWindowWrapper> none;
    EXPECT_EQ(CreateWindowWrapper(kind, none.Out()), VELRESULT_INVALIDARG) << kind;
  }
  // The null id is answered like the wrapper's own interface id, with the same object.
  for (const _VELGUID& iid : {VELGUID_NULL, IID_IWindowWrapper}) {
    Ref<IWindowWrapper> same;
    EXPECT_EQ(held->QueryInterface(iid, same.Out()), VELRESULT_OK);
    EXPECT_EQ(same.Get(), held.Get());
  }
  Ref<IWindowWrapper> other;
  EXPECT_EQ(held->QueryInterface(IID_IWindowContainer, other.Out()), VELRESULT_NOINTERFACE);
  EXPECT_EQ(held->QueryInterface(IID_IWindowWrapper, nullptr), VELRESULT_INVALIDARG);
}

TEST_F(WindowWrapperTest, AnOverlappedWindowHasItsStylesPlaceTitleAndView) {
  struct Case {
    bool resizable;
    // 0x06CA0000 is a caption, a system menu and a minimize box, with siblings and children
    // clipped. The resizable 0x06CF0000 adds 0x00050000, the sizing border and the maximize box.
    DWORD style;
  } const cases[] = {{false, 0x06CA0000}, {true, 0x06CF0000}};
  for (const Case& c : cases) {
    Ref<IWindowWrapper> wrapper = Wrapper(0);
    RECT rect = {0, 0, 640, 480};
    ASSERT_EQ(wrapper->Create(nullptr, &rect, L"Hosted title", c.resizable, Limits(0, 0, 0, 0)), S_OK);
    HWND window = WindowOf(wrapper.Get());
    ASSERT_TRUE(IsWindow(window));
    // Finding the prefix at position 0 means that the name starts with it. ATL makes up such a
    // name for a window class that is given none.
    EXPECT_EQ(ClassOf(window).rfind(L"ATL:", 0), 0u) << "a class of the module's own";
    // The low half of the style belongs to the window class and is left out of the comparison.
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & 0xFFFF0000, static_cast<LONG>(c.style)) << c.resizable;
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_FALSE(IsWindowVisible(window)) << "shown only by Show";
    RECT placed = {};
    GetWindowRect(window, &placed);
    EXPECT_EQ(placed.right - placed.left, 640);
    EXPECT_EQ(placed.bottom - placed.top, 480);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Hosted title");
    HWND view = FindWindowExW(window, nullptr, VELHTML_VIEW_CLASS, nullptr);
    ASSERT_TRUE(view) << "the framework's view fills the window";
    RECT client = {}, viewRect = {};
    GetClientRect(window, &client);
    GetClientRect(view, &viewRect);
    EXPECT_EQ(viewRect.right, client.right);
    EXPECT_EQ(viewRect.bottom, client.bottom);
    EXPECT_EQ(wrapper->IsGone(), 0);
    // A value that the wrapper would not give by itself, so an answer of S_FALSE that still wrote
    // something would show.
    int64_t result = 42;
    EXPECT_EQ(wrapper->GetResult(&result), S_FALSE);
    EXPECT_EQ(result, 42) << "nothing written";
    EXPECT_EQ(wrapper->Destroy(), S_OK);
    EXPECT_EQ(wrapper->IsGone(), 1);
    // A second Destroy is an error and not a silent success, since there is no window left to
    // destroy.
    EXPECT_EQ(wrapper->Destroy(), E_HANDLE);
    // GetHwnd clears its out value when it has no window, whereas GetResult above leaves its own
    // alone. Starting from a handle that is not null makes the clearing visible.
    HWND gone = reinterpret_cast<HWND>(1);
    EXPECT_EQ(wrapper->GetHwnd(&gone), S_FALSE);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(wrapper->ShowWindow(SW_SHOW), S_FALSE);
  }
}

TEST_F(WindowWrapperTest, TrackingLimitsApplyOnlyWhenAllFourAreSet) {
  struct Case {
    MINMAXINFO limits;
    // One zero among the four is enough to switch off all of them: the second row lacks only the
    // largest height, the third only the smallest width.
    bool applied;
  } const cases[] = {{Limits(300, 200, 900, 700), true}, {Limits(300, 200, 900, 0), false},
                     {Limits(0, 200, 900, 700), false}};
  for (const Case& c : cases) {
    Ref<IWindowWrapper> wrapper = Wrapper(0);
    ASSERT_EQ(wrapper->Create(nullptr, nullptr, L"", true, c.limits), S_OK);
    HWND window = WindowOf(wrapper.Get());
    MINMAXINFO asked;
    std::memset(&asked, 0, sizeof asked);
    // Four different markers stand in for the system's values. The message is sent straight to the
    // window, so whatever differs afterwards was written by the wrapper.
    asked.ptMinTrackSize = {11, 12};
    asked.ptMaxTrackSize = {13, 14};
    EXPECT_EQ(SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&asked)), 0);
    if (c.applied) {
      EXPECT_EQ(asked.ptMinTrackSize.x, 300);
      EXPECT_EQ(asked.ptMinTrackSize.y, 200);
      EXPECT_EQ(asked.ptMaxTrackSize.x, 900);
      EXPECT_EQ(asked.ptMaxTrackSize.y, 700);
      // The system applies them: the window cannot be made smaller.
      SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      RECT r = {};
      GetWindowRect(window, &r);
      EXPECT_GE(r.right - r.left, 300);
      EXPECT_GE(r.bottom - r.top, 200);
    } else {
      EXPECT_EQ(asked.ptMinTrackSize.x, 11) << "the system's values stay";
      EXPECT_EQ(asked.ptMaxTrackSize.y, 14);
    }
    EXPECT_EQ(wrapper->Destroy(), S_OK);
  }
}

TEST_F(WindowWrapperTest, AnOwnedOverlappedWindowShowsAndReturnsAndMaximises) {
  // Having an owner decides how Show behaves: with one it returns at once, without one it runs a
  // loop of its own.
  TestWindow owner(OwnerSettings());
  Ref<IWindowWrapper> wrapper = Wrapper(0);
  ASSERT_EQ(wrapper->Create(owner.Get(), nullptr, L"", true, Limits(0, 0, 0, 0)), S_OK);
  HWND window = WindowOf(wrapper.Get());
  EXPECT_EQ(GetWindow(window, GW_OWNER), owner.Get());
  EXPECT_EQ(wrapper->Show(SW_SHOWNORMAL), S_OK) << "returns at once: the owner's loop runs it";
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(wrapper->ShowWindow(SW_MAXIMIZE), S_OK);
  EXPECT_TRUE(IsZoomed(window));
  EXPECT_EQ(wrapper->SetForeground(), S_OK);
  EXPECT_EQ(wrapper->Destroy(), S_OK);
  // If destroying an owned window posted WM_QUIT, it would end the loop of the owner, which runs
  // on the same thread.
  EXPECT_FALSE(QuitWaiting()) << "an owned window ends no loop";
}

// The loop of an ownerless window registers as its thread's loop and ends on WM_QUITWINDOWLOOP (the window stays)
// or when the window goes.
TEST_F(WindowWrapperTest, AnOwnerlessWindowRunsItsLoopUntilItGoesOrTheThreadAsks) {
  for (bool byThreadMessage : {true, false}) {
    Ref<IWindowWrapper> wrapper = Wrapper(0);
    std::atomic<HWND> window{nullptr};
    // The window is created and shown on the same thread, because its messages arrive there. Its
    // handle is published before Show, which does not return until the loop ends, and it is atomic
    // because the test's thread reads it meanwhile.
    CWindowThread thread([&](HWND) -> HRESULT {
      HRESULT hr = wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0));
      if (FAILED(hr)) return hr;
      window = WindowOf(wrapper.Get());
      return wrapper->Show(SW_SHOW);
    });
    ASSERT_TRUE(WaitFor([&] { return window.load() && IsWindowVisible(window.load()); }));
    // Show has no result to wait for while it blocks, so the test checks that the thread's
    // function is still running throughout 200 milliseconds.
    EXPECT_TRUE(HoldsFor([&] { return thread.IsOpen(); }, 200)) << "Show blocks in the window's loop";
    EXPECT_NE(WTL::GetAppModule()->GetMessageLoop(thread.threadId), nullptr) << "the loop is the thread's";
    if (byThreadMessage) {
      // The message is addressed to the thread and not to a window. The loop ends without the
      // window being touched.
      ASSERT_TRUE(PostThreadMessageW(thread.threadId, WM_QUITWINDOWLOOP, 0, 0));
      ASSERT_TRUE(thread.WaitOpened());
      EXPECT_TRUE(IsWindow(window.load())) << "the window stays";
      // The loop left the window open, and only the thread that created a window can destroy it.
      ASSERT_TRUE(thread.Run([&] { EXPECT_EQ(wrapper->Destroy(), S_OK); }));
    } else {
      // Here the window goes first, and its going ends the loop.
      PostMessageW(window.load(), WM_CLOSE, 0, 0);
      ASSERT_TRUE(thread.WaitOpened());
      EXPECT_FALSE(IsWindow(window.load()));
    }
    EXPECT_EQ(thread.hr.load(), S_OK);
    // A WM_QUIT left behind would end the next loop of the thread, so the loop that caused it has
    // to take it out.
    EXPECT_FALSE(thread.quitAfter.load()) << "the loop took its own quit";
    EXPECT_EQ(WTL::GetAppModule()->GetMessageLoop(thread.threadId), nullptr) << "the thread had no loop before";
    thread.Stop();
  }
}

TEST_F(WindowWrapperTest, TheWindowLoopStandsInForTheThreadsLoopAndGivesItBack) {
  WTL::CMessageLoop outer;
  ASSERT_TRUE(WTL::GetAppModule()->AddMessageLoop(&outer));
  {
    // The loop keeps a pointer to the filter. Declared first, the filter is destroyed last and
    // outlives the loop.
    CQuitLoopFilter filter;
    CModalMessageLoop loop(&filter);
    EXPECT_EQ(WTL::GetAppModule()->GetMessageLoop(), &loop);
    // Posted before Run, so the loop finds its end already waiting. Run would otherwise block the
    // test.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUITWINDOWLOOP, 0, 0));
    EXPECT_EQ(loop.Run(), 0);
  }
  // The inner loop is registered as soon as it is constructed, and by the end of the block the
  // outer one must be the thread's loop again.
  EXPECT_EQ(WTL::GetAppModule()->GetMessageLoop(), &outer);
  // `outer` lives on the stack, so it has to be taken off the module's list before it goes.
  EXPECT_TRUE(WTL::GetAppModule()->RemoveMessageLoop());
}

TEST_F(WindowWrapperTest, TheQuitFilterTakesOnlyTheThreadMessage) {
  CQuitLoopFilter filter;
  TestWindow owner(OwnerSettings());
  // The filter takes a message only when both the number and the missing window match. Each of the
  // first two messages breaks one of these conditions, and neither may post a quit.
  MSG toWindow = {owner.Get(), WM_QUITWINDOWLOOP, 0, 0, 0, {}};
  EXPECT_FALSE(filter.PreTranslateMessage(&toWindow));
  MSG other = {nullptr, WM_QUITWINDOWLOOP + 1, 0, 0, 0, {}};
  EXPECT_FALSE(filter.PreTranslateMessage(&other));
  EXPECT_FALSE(QuitWaiting());
  MSG thread = {nullptr, WM_QUITWINDOWLOOP, 0, 0, 0, {}};
  // Taking the message means posting WM_QUIT with exit code 0, which the peek below then finds.
  EXPECT_TRUE(filter.PreTranslateMessage(&thread));
  MSG quit;
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 0u);
}

TEST_F(WindowWrapperTest, ThePageMayRefuseTheCloseOfAnOverlappedWindow) {
  Content content;
  Ref<IHtmlPageHost> page = Make(content);
  Ref<IWindowWrapper> wrapper = Wrapper(0);
  TestWindow owner(OwnerSettings());
  // With an owner, the window's end posts no WM_QUIT to the test's thread.
  ASSERT_EQ(wrapper->Create(owner.Get(), nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
  uint32_t id = AttachAndComplete(wrapper.Get(), page.Get());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(PageInfo(id).surface, static_cast<uint32_t>(VELHTML_SURFACE_VIEW));
  HWND window = WindowOf(wrapper.Get());
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(id, TRUE));
  // 1 says that the page refused and the window stays. 0, further down, says that the close was
  // carried out. The message is sent and not posted, so the outcome is settled when the call
  // returns.
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 1);
  EXPECT_TRUE(IsWindow(window)) << "refused";
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(id, FALSE));
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(content.Last().detaches, 1u) << "the page went with the window";
}

TEST_F(WindowWrapperTest, APopupWindowHasItsStylesAndTakesShowCommandsItsOwnWay) {
  TestWindow owner(OwnerSettings());
  Ref<IWindowWrapper> wrapper = Wrapper(1);
  RECT rect = {10, 20, 410, 320};
  ASSERT_EQ(wrapper->Create(owner.Get(), &rect, L"Popup", true, Limits(300, 200, 900, 700)), S_OK);
  HWND window = WindowOf(wrapper.Get());
  ASSERT_TRUE(IsWindow(window));
  EXPECT_EQ(ClassOf(window), VELHTML_VIEW_CLASS) << "the view's own window";
  // 0x860A0000 is a popup with a system menu and a minimize box, with siblings and children
  // clipped. WS_VISIBLE is masked out because it is not part of what is tested. Create was told
  // that the window is resizable, yet a popup gets no sizing border.
  EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & 0xFFFF0000 & ~WS_VISIBLE, static_cast<LONG>(0x860A0000));
  EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_EQ(GetWindow(window, GW_OWNER), owner.Get());
  EXPECT_EQ(wrapper->ShowWindow(100), S_OK);
  EXPECT_FALSE(IsWindowVisible(window)) << "command 100 does nothing";
  // An overlapped window maximises on this command, whereas a popup is only shown.
  EXPECT_EQ(wrapper->ShowWindow(SW_MAXIMIZE), S_OK);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(IsZoomed(window)) << "shown normally";
  EXPECT_EQ(wrapper->IsGone(), 0);
  EXPECT_EQ(wrapper->Destroy(), S_OK);
  EXPECT_EQ(wrapper->IsGone(), 1);
  // The overlapped wrapper answers S_FALSE for a window that is gone. The popup treats the same
  // call as done.
  EXPECT_EQ(wrapper->ShowWindow(SW_SHOW), S_OK) << "no window: nothing to do";
}

TEST_F(WindowWrapperTest, APopupShowCentresItOverItsOwnerAndItsCloseAsksNoPage) {
  Content content;
  Ref<IHtmlPageHost> page = Make(content);
  WindowSettings settings = OwnerSettings();
  // An owner at 100, 100 with 600 by 400 has its centre at 400, 300. A popup of 200 by 100 centred
  // on it has its corner at 300, 250, far from the 0, 0 it is created at.
  settings.x = 100;
  settings.y = 100;
  settings.width = 600;
  settings.height = 400;
  TestWindow owner(settings);
  Ref<IWindowWrapper> wrapper = Wrapper(1);
  RECT rect = {0, 0, 200, 100};
  ASSERT_EQ(wrapper->Create(owner.Get(), &rect, L"", false, Limits(0, 0, 0, 0)), S_OK);
  uint32_t id = AttachAndComplete(wrapper.Get(), page.Get());
  HWND window = WindowOf(wrapper.Get());
  EXPECT_EQ(wrapper->Show(SW_SHOW), S_OK) << "owned: returns at once";
  EXPECT_TRUE(IsWindowVisible(window));
  RECT placed = {}, around = {};
  GetWindowRect(window, &placed);
  GetWindowRect(owner.Get(), &around);
  EXPECT_EQ((placed.left + placed.right) / 2, (around.left + around.right) / 2);
  EXPECT_EQ((placed.top + placed.bottom) / 2, (around.top + around.bottom) / 2);
  // The same refusal keeps an overlapped window open. Here it must make no difference, because the
  // popup closes without asking.
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(id, TRUE));
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window)) << "the popup's close does not ask the page";
  EXPECT_EQ(wrapper->IsGone(), 1);
}

// Command 100 is ignored by the popup's Show as by its ShowWindow: the window neither moves nor shows, and Show
// returns at once even without an owner.
TEST_F(WindowWrapperTest, APopupShowIgnoresCommand100) {
  Ref<IWindowWrapper> wrapper = Wrapper(1);
  std::atomic<HWND> window{nullptr};
  RECT rect = {5, 7, 205, 107};
  // Show runs on a thread of its own, because a loop started by mistake would hang the test. The
  // wait below would report it after three seconds instead.
  CWindowThread thread([&](HWND) -> HRESULT {
    HRESULT hr = wrapper->Create(nullptr, &rect, L"", false, Limits(0, 0, 0, 0));
    if (FAILED(hr)) return hr;
    window = WindowOf(wrapper.Get());
    return wrapper->Show(100);
  });
  ASSERT_TRUE(thread.WaitOpened(3000)) << "Show(100) ran no loop";
  EXPECT_EQ(thread.hr.load(), S_OK);
  EXPECT_FALSE(IsWindowVisible(window.load()));
  RECT placed = {};
  GetWindowRect(window.load(), &placed);
  EXPECT_EQ(placed.left, 5) << "not centred";
  EXPECT_EQ(placed.top, 7);
  // The popup belongs to that thread and has to be destroyed there.
  ASSERT_TRUE(thread.Run([&] { EXPECT_EQ(wrapper->Destroy(), S_OK); }));
  EXPECT_FALSE(thread.quitAfter.load());
  thread.Stop();
}

// The owner is known before the window exists: a window whose creation fails posts no WM_QUIT when it has an
// owner, and an ownerless one takes its quit back, so no loop of the thread ends.
TEST_F(WindowWrapperTest, AWindowWhoseCreationFailsEndsNoLoop) {
  TestWindow owner(OwnerSettings());
  // Creation can fail before the view exists or when the view is attached to the window. Both are
  // tried with and without an owner, since the owner decides whether a quit is posted at all.
  struct Case {
    uint32_t operation;
    HWND owner;
  } const cases[] = {{VELHTML_OP_CREATE_VIEW, owner.Get()},
                     {VELHTML_OP_ATTACH_TO_WINDOW, owner.Get()},
                     {VELHTML_OP_CREATE_VIEW, nullptr},
                     {VELHTML_OP_ATTACH_TO_WINDOW, nullptr}};
  for (const Case& c : cases) {
    // The view's creation fails with a framework result and the attaching with an HRESULT. The
    // wrapper answers E_FAIL for both, so callers don't see which step failed.
    VelHtmlTestSetFailure(c.operation,
                          c.operation == VELHTML_OP_CREATE_VIEW ? VELRESULT_FAIL : static_cast<uint32_t>(E_ACCESSDENIED));
    Ref<IWindowWrapper> wrapper = Wrapper(0);
    EXPECT_EQ(wrapper->Create(c.owner, nullptr, L"", false, Limits(0, 0, 0, 0)), E_FAIL) << c.operation;
    EXPECT_EQ(wrapper->IsGone(), 1);
    EXPECT_EQ(WindowsOfClass(nullptr), 0) << "no window left";
    EXPECT_FALSE(QuitWaiting()) << c.operation << (c.owner ? " owned" : " ownerless");
    // A failure stays set until it is cleared, and would otherwise spill into the next row.
    VelHtmlTestSetFailure(c.operation, 0);
  }
  // The popup has three places to fail: making the view, making the view's window and asking for
  // that window.
  for (uint32_t operation : {VELHTML_OP_CREATE_VIEW, VELHTML_OP_CREATE_VIEW_WINDOW, VELHTML_OP_VIEW_GET_WINDOW}) {
    Ref<IWindowWrapper> popup = Wrapper(1);
    VelHtmlTestSetFailure(operation, operation == VELHTML_OP_CREATE_VIEW ? VELRESULT_FAIL
                                                                        : static_cast<uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(popup->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), E_FAIL) << operation;
    EXPECT_EQ(popup->IsGone(), 1);
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(popup->GetHwnd(&window), S_FALSE);
    EXPECT_FALSE(QuitWaiting());
    VelHtmlTestSetFailure(operation, 0);
    // A view that made its window but did not hand it out keeps it: the test ends it itself.
    if (operation == VELHTML_OP_VIEW_GET_WINDOW) {
      EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 1);
      // The enumeration covers the top-level windows of this thread, which is also the thread
      // allowed to destroy them.
      EnumThreadWindows(
          GetCurrentThreadId(),
          [](HWND window, LPARAM) -> BOOL {
            if (ClassOf(window) == VELHTML_VIEW_CLASS) DestroyWindow(window);
            return TRUE;
          },
          0);
    }
    EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 0);
  }
}

// Creating a frame wrapper prepares only its root. The document given to Attach is kept, and Show
// opens the frame with it and stays inside until the frame closes.
TEST_F(WindowWrapperTest, AModalFrameShowsThePendingDocumentUntilItClosesWithItsResult) {
  struct Case {
    int64_t closeWith;
    HRESULT shown;
  } const cases[] = {{7, S_OK}, {0, S_OK}, {-1, E_FAIL}};
  for (const Case& c : cases) {
    Content content(hosting_test::kFramePage, VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS);
    Ref<IHtmlPageHost> page = Make(content);
    Ref<IWindowWrapper> wrapper = Wrapper(2);
    ASSERT_EQ(wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
    // A wrapper has one root for its life, so a second Create is refused and the first remains
    // usable.
    EXPECT_EQ(wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), E_FAIL) << "one root";
    EXPECT_EQ(wrapper->IsGone(), 1) << "no frame before Show";
    EXPECT_EQ(wrapper->Attach(page.Get()), S_FALSE) << "kept for the show";
    int64_t result = 0;
    // A frame has a result from the start, -1, whereas the overlapped window answers S_FALSE when
    // asked.
    EXPECT_EQ(wrapper->GetResult(&result), S_OK);
    EXPECT_EQ(result, -1);
    // A modal Show returns only when the frame closes. It runs on a second thread so that this one
    // can complete the page and close it.
    CWindowThread thread([&](HWND) { return wrapper->Show(SW_SHOW); });
    uint32_t id = CompletePage(L"Sample.ui");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(PageInfo(id).surface, static_cast<uint32_t>(VELHTML_SURFACE_MODAL));
    EXPECT_EQ(wrapper->IsGone(), 0);
    EXPECT_EQ(WindowOf(wrapper.Get()), PageInfo(id).window);
    BOOL closed = FALSE;
    ASSERT_TRUE(VelHtmlTestClosePage(id, c.closeWith, &closed));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(thread.WaitOpened());
    // Only the close value -1 turns Show's answer into a failure: 7 and 0 both give S_OK.
    // GetResult tells them apart, as it hands back the exact value even after the frame has
    // closed.
    EXPECT_EQ(thread.hr.load(), c.shown) << c.closeWith;
    EXPECT_EQ(wrapper->GetResult(&result), S_OK);
    EXPECT_EQ(result, c.closeWith);
    thread.Stop();
  }
}

// A framework call that fails answers its failure.
TEST_F(WindowWrapperTest, AModalFrameWhoseShowFailsAnswersTheFailure) {
  Content content(hosting_test::kFramePage, VELHTML_CONTENT_FRAME_HOST);
  Ref<IHtmlPageHost> page = Make(content);
  Ref<IWindowWrapper> wrapper = Wrapper(2);
  ASSERT_EQ(wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
  // Without a document there is nothing to show, and the wrapper answers E_FAIL by itself. The two
  // failures further down come from the framework and from the page host, and are passed on
  // unchanged.
  EXPECT_EQ(wrapper->Show(SW_SHOW), E_FAIL) << "nothing pending";
  EXPECT_EQ(wrapper->Attach(page.Get()), S_FALSE);
  VelHtmlTestSetFailure(VELHTML_OP_SHOW_MODAL, static_cast<uint32_t>(E_ACCESSDENIED));
  EXPECT_EQ(wrapper->Show(SW_SHOW), E_ACCESSDENIED);
  // Cleared so that the next Show gets past this step and meets the page's own failure.
  VelHtmlTestSetFailure(VELHTML_OP_SHOW_MODAL, 0);
  // A content takes its answers when it is made.
  content.Answer(VELHTML_CONTENT_OP_BUILD_EVENT_MAPS, static_cast<uint32_t>(E_UNEXPECTED));
  Ref<IHtmlPageHost> failing = Make(content);
  EXPECT_EQ(wrapper->Attach(failing.Get()), S_FALSE);
  EXPECT_EQ(wrapper->Show(SW_SHOW), E_UNEXPECTED) << "the page host's failure";
  EXPECT_FALSE(QuitWaiting());
}

TEST_F(WindowWrapperTest, AFrameWithoutItsFrameworkIsNotCreated) {
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, VELRESULT_NOTFOUND);
  // Both frame kinds depend on the framework and behave alike without it: Create fails and nothing
  // is left to destroy, show or hand out. Each later call still answers with a code of its own, so
  // a caller may make it after a failed Create.
  for (int32_t kind : {2, 3}) {
    Ref<IWindowWrapper> wrapper = Wrapper(kind);
    EXPECT_EQ(wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), E_FAIL);
    EXPECT_EQ(wrapper->Destroy(), E_HANDLE);
    EXPECT_EQ(wrapper->Attach(nullptr), S_FALSE);
    EXPECT_EQ(wrapper->Show(SW_SHOW), E_FAIL);
    EXPECT_EQ(wrapper->ShowWindow(SW_SHOW), S_FALSE);
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(wrapper->GetHwnd(&window), S_FALSE);
    // The out value is cleared although there is no frame, so a caller never keeps an old handle.
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(wrapper->GetHwnd(nullptr), E_INVALIDARG);
  }
}

TEST_F(WindowWrapperTest, AModelessFrameShowsAndReturnsAndEndsOnDestroy) {
  Content content(hosting_test::kFramePage, VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS);
  Ref<IHtmlPageHost> page = Make(content);
  Ref<IWindowWrapper> wrapper = Wrapper(3);
  ASSERT_EQ(wrapper->Create(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
  EXPECT_EQ(wrapper->Attach(page.Get()), S_FALSE);
  // The frame is made on this thread, which must stay alive after Show has returned, since it goes
  // on handling the frame's messages until Stop.
  CWindowThread thread([&](HWND) { return wrapper->Show(SW_SHOW); });
  ASSERT_TRUE(thread.WaitOpened()) << "returns once the frame exists";
  EXPECT_EQ(thread.hr.load(), S_OK);
  uint32_t id = CompletePage(L"Sample.ui");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(PageInfo(id).surface, static_cast<uint32_t>(VELHTML_SURFACE_MODELESS));
  HWND frame = WindowOf(wrapper.Get());
  EXPECT_EQ(frame, PageInfo(id).window);
  EXPECT_EQ(wrapper->SetForeground(), S_OK) << "no owner: the frame itself";
  EXPECT_EQ(wrapper->ShowWindow(SW_HIDE), S_OK);
  EXPECT_FALSE(IsWindowVisible(frame));
  // Another document into the open frame, through the root's view.
  Content other(hosting_test::kSearchPage);
  Ref<IHtmlPageHost> next = Make(other);
  // S_OK here, where the first Attach gave S_FALSE: with the frame open the document goes in at
  // once and is not kept for a later show.
  EXPECT_EQ(wrapper->Attach(next.Get()), S_OK);
  EXPECT_NE(CompletePage(L"Search.ui"), 0u);
  EXPECT_EQ(wrapper->Destroy(), S_OK);
  // The frame belongs to the other thread, so its end is waited for rather than expected at once.
  EXPECT_TRUE(WaitFor([&] { return wrapper->IsGone() == 1; }));
  thread.Stop();
}

TEST_F(WindowWrapperTest, TheHolderMakesOneWrapperAndDropsItOnDestroy) {
  CWindowWrapperHolder holder;
  EXPECT_EQ(holder.Kind(), kWindowKindNone);
  HWND window = nullptr;
  // Without a wrapper, these first calls answer E_POINTER and the ones from SetForeground on
  // answer E_FAIL. A null out value is noticed before the missing wrapper and gives E_INVALIDARG.
  EXPECT_EQ(holder.CreateWrapperWindow(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), E_POINTER);
  EXPECT_EQ(holder.Attach(nullptr), E_POINTER);
  EXPECT_EQ(holder.GetHwnd(&window), E_POINTER);
  EXPECT_EQ(holder.GetHwnd(nullptr), E_INVALIDARG);
  EXPECT_EQ(holder.SetForeground(), E_FAIL);
  EXPECT_EQ(holder.IsGone(), E_FAIL);
  EXPECT_EQ(holder.Show(SW_SHOW), E_FAIL);
  EXPECT_EQ(holder.Destroy(), E_FAIL);
  // An unknown kind leaves the holder as empty as before, with no kind and its signal unset, so
  // Create can be tried again.
  EXPECT_EQ(holder.Create(7), E_FAIL);
  EXPECT_EQ(holder.Kind(), kWindowKindNone);
  EXPECT_FALSE(holder.ReadySignal().GetValue());

  ASSERT_EQ(holder.Create(kWindowKindPopup), S_OK);
  // The signal follows the wrapper and not the window: it is set as soon as Create has succeeded,
  // before any window exists, and is reset by Destroy.
  EXPECT_TRUE(holder.ReadySignal().Wait(0) && holder.ReadySignal().GetValue());
  // A holder that already has a wrapper keeps it. S_FALSE tells the caller that the kind it asked
  // for was not made.
  EXPECT_EQ(holder.Create(kWindowKindOverlapped), S_FALSE) << "the first kind stays";
  EXPECT_EQ(holder.Kind(), kWindowKindPopup);
  ASSERT_EQ(holder.CreateWrapperWindow(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
  ASSERT_EQ(holder.GetHwnd(&window), S_OK);
  EXPECT_EQ(holder.Destroy(), S_OK);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(holder.ReadySignal().GetValue());
  EXPECT_EQ(holder.Kind(), kWindowKindNone);
  // The wrapper went with its window: the next one is made afresh, of any kind.
  EXPECT_EQ(holder.Create(kWindowKindOverlapped), S_OK);
  EXPECT_EQ(holder.Kind(), kWindowKindOverlapped);
  ASSERT_EQ(holder.CreateWrapperWindow(nullptr, nullptr, L"", false, Limits(0, 0, 0, 0)), S_OK);
  EXPECT_EQ(holder.Destroy(), S_OK);
  // Both windows were ownerless and neither ran a loop, yet destroying them must leave no WM_QUIT
  // for the test's thread.
  EXPECT_FALSE(QuitWaiting());
}

}  // namespace
