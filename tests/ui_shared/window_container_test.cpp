// The window container on window threads of its own: the kind a request or a content chooses, sizes and limits,
// history, closes (refused, by the thread's message, by Close), a child kept while its window lives, a container
// shown again after Close, z-order requests, and what failures at each step leave behind.
#include "HostingTest.h"

#include <memory>

namespace {

using hosting_test::CompletePage;
using hosting_test::Content;
using hosting_test::CWindowThread;
using hosting_test::HostingTest;
using hosting_test::NewContainer;
using hosting_test::PageInfo;
using hosting_test::WindowsOfClass;
using ostra::test::HoldsFor;
using ostra::test::WaitFor;
using suite::Ref;

// The flags of content that can host a frame. Without any request this combination opens as a
// modal frame, while VELHTML_CONTENT_CLIENTS alone opens as an overlapped window.
constexpr uint32_t kFrameFlags = VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS;

// The result of GetWindow is dropped on purpose: a container without a window yields null here,
// which the tests on closing and on failures compare against.
HWND WindowOf(CWindowContainer* container) {
  HWND window = nullptr;
  static_cast<void>(container->GetWindow(&window));
  return window;
}

// Measures the whole window with its frame, the same measure that the size tests give to SetSize
// and SetRect. The rectangle starts at zero, so a window that has gone measures 0 by 0.
SIZE OuterSize(HWND window) {
  RECT r = {};
  GetWindowRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

// The bag belongs to the container: what a test sets in it, such as the kind or the z-order, is
// read by the container later, and a key that the container deletes is gone from here too.
Ref<qx::IKeyValueCollection> Request(CWindowContainer* container) {
  Ref<qx::IKeyValueCollection> bag;
  EXPECT_EQ(container->GetRequestBag(bag.Out()), S_OK);
  return bag;
}

int32_t KindOf(CWindowContainer* container) {
  // The four questions must exclude one another, so the yes answers are counted first. None means
  // kWindowKindNone, and more than one gives 99, which no test expects and which therefore fails
  // the comparison.
  int32_t kinds = (container->IsOverlapped() ? 1 : 0) + (container->IsPopup() ? 1 : 0) +
                  (container->IsModalFrame() ? 1 : 0) + (container->IsModelessFrame() ? 1 : 0);
  if (kinds != 1) return kinds == 0 ? kWindowKindNone : 99;
  return container->IsOverlapped() ? 0 : container->IsPopup() ? 1 : container->IsModalFrame() ? 2 : 3;
}

// A container opened on a window thread, released there at the end as its window thread would.
class Opened {
 public:
  Opened(const _VELGUID& id, bool withOwner, uint32_t show = SW_SHOW,
         const std::function<void(CWindowContainer*)>& before = nullptr)
      : container(NewContainer()) {
    // Runs before the window thread exists, so a kind or size that is set here is in place when
    // Open reads it. Setting it after construction would race with Open.
    if (before) before(container.Get());
    // Open runs on the window thread and may block there for as long as its window lives. The
    // constructor does not wait for it; tests call WaitOpened, or close the page first when the
    // kind blocks.
    thread = std::make_unique<CWindowThread>(
        [this, id, show](HWND owner) { return container->Open(owner, id, show); }, withOwner);
  }
  ~Opened() {
    if (thread) {
      // Windows lets only the thread that created a window destroy it, so the last reference is
      // dropped over there. While Open is still running that thread cannot take the work, so only
      // Stop is left.
      if (!thread->IsOpen()) thread->Run([this] { container.Reset(); });
      thread->Stop();
    }
    // Covers the path on which Open was still running; after a release on the window thread the
    // reference is already empty and this does nothing.
    container.Reset();
  }
  // The function given to the thread captures this, so a copy would leave the thread working on
  // the original object.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  HWND Window() { return WindowOf(container.Get()); }

  Ref<CWindowContainer> container;
  std::unique_ptr<CWindowThread> thread;
};

class WindowContainerTest : public HostingTest {};

TEST_F(WindowContainerTest, TheRequestOrTheContentChoosesTheKind) {
  struct Case {
    // Wider than the uint32_t stored in the bag, so that -1 can mean "no request" without taking
    // up a value that could be requested.
    int64_t requested;  // -1: none
    uint32_t flags;
    int32_t kind;
    // Overlapped and popup windows answer S_FALSE, because they return with their window still
    // open and have no result. Both frame kinds answer S_OK.
    HRESULT opened;
  } const cases[] = {
      {-1, VELHTML_CONTENT_CLIENTS, 0, S_FALSE}, {-1, kFrameFlags, 2, S_OK}, {7, kFrameFlags, 2, S_OK},
      {7, VELHTML_CONTENT_CLIENTS, 0, S_FALSE},  {1, kFrameFlags, 1, S_FALSE}, {0, kFrameFlags, 0, S_FALSE},
      {3, VELHTML_CONTENT_CLIENTS, 3, S_OK},
  };
  // A known kind in the request outranks the content: frame content asked for kind 1 opens as a
  // popup. The 7 is no known kind and counts as no request, so the content decides, giving 2 for
  // frame content and 0 for plain content.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested << ", flags " << c.flags);
    Content content(c.flags & VELHTML_CONTENT_FRAME_HOST ? hosting_test::kFramePage : hosting_test::kPlainPage,
                    c.flags);
    Opened opened(content.id, true, SW_SHOW, [&](CWindowContainer* container) {
      if (c.requested >= 0) Request(container)->SetUInt32(kContainerRequestKind, static_cast<uint32_t>(c.requested));
    });
    uint32_t page = CompletePage();
    ASSERT_NE(page, 0u);
    // Open is still running for a modal frame, so the page has to be closed before WaitOpened
    // below, which would otherwise wait for a window that nobody closes.
    if (c.kind == kWindowKindModalFrame) {
      EXPECT_TRUE(opened.thread->IsOpen()) << "a modal frame blocks its Open";
      BOOL closed = FALSE;
      ASSERT_TRUE(VelHtmlTestClosePage(page, 5, &closed));
    }
    ASSERT_TRUE(opened.thread->WaitOpened());
    EXPECT_EQ(opened.thread->hr.load(), c.opened);
    EXPECT_EQ(KindOf(opened.container.Get()), c.kind);
    EXPECT_EQ(content.Last().hasContainer, TRUE) << "the document knows its container";
    // A closed modal frame has nothing left to end: the framework's answer may say so.
    ASSERT_TRUE(opened.thread->Run([&] { EXPECT_TRUE(SUCCEEDED(opened.container->Close())); }));
    EXPECT_EQ(KindOf(opened.container.Get()), kWindowKindNone);
  }
}

TEST_F(WindowContainerTest, ANewWindowHasTheDefaultSizeAndSizesChangeOnlyWhatTheyMay) {
  Content content;
  {
    Opened opened(content.id, true);
    ASSERT_TRUE(opened.thread->WaitOpened());
    HWND window = opened.Window();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(OuterSize(window).cx, kContainerDefaultWidth);
    EXPECT_EQ(OuterSize(window).cy, kContainerDefaultHeight);
    // The mask keeps the high word, which holds the general window styles, and leaves out
    // WS_VISIBLE because that depends on the show command. WS_THICKFRAME is not part of the
    // expected value, so the border cannot be dragged.
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & 0xFFFF0000 & ~WS_VISIBLE, 0x06CA0000) << "not resizable";
    EXPECT_EQ(content.Last().window, window) << "the document was given its window";
    ASSERT_TRUE(opened.thread->Run([&] {
      EXPECT_EQ(opened.container->SetSize(640, 480), S_OK);
      // The larger size is accepted with S_OK but has no effect: the window stays at 640 by 480. A
      // caller cannot tell from the result whether the size was applied.
      EXPECT_EQ(opened.container->SetSize(1000, 900), S_OK) << "never grows";
      EXPECT_EQ(opened.container->SetTitle(L"Sized"), S_OK);
    }));
    EXPECT_EQ(OuterSize(window).cx, 640);
    EXPECT_EQ(OuterSize(window).cy, 480);
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    EXPECT_STREQ(title, L"Sized");
  }
  // A range before the window exists: the window starts at its low end, resizable within it.
  Opened ranged(content.id, true, SW_SHOW, [](CWindowContainer* container) {
    // The first pair is the smallest size and the second pair the largest. The two differ, which
    // makes this a range and gives the window its sizing border.
    EXPECT_EQ(container->SetRect(400, 300, 1000, 700), S_OK);
  });
  ASSERT_TRUE(ranged.thread->WaitOpened());
  HWND window = ranged.Window();
  EXPECT_EQ(OuterSize(window).cx, 400);
  EXPECT_EQ(OuterSize(window).cy, 300);
  EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME);
  ASSERT_TRUE(ranged.thread->Run([&] {
    // Asks for far more than the range allows; the window itself must cut the 2000 by 2000 down to
    // the upper limit of 1000 by 700.
    SetWindowPos(window, nullptr, 0, 0, 2000, 2000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }));
  EXPECT_EQ(OuterSize(window).cx, 1000);
  EXPECT_EQ(OuterSize(window).cy, 700);
}

TEST_F(WindowContainerTest, SizeRulesWithoutAWindow) {
  Ref<CWindowContainer> container = NewContainer();
  EXPECT_EQ(container->SetRect(400, 300, 400, 300), S_OK) << "no range: a size";
  // The low width of 500 is above the high width of 400, and the call still answers S_OK, so the
  // order of the limits is not reported as an error.
  EXPECT_EQ(container->SetRect(500, 300, 400, 700), S_OK);
  EXPECT_EQ(container->ResetSize(), S_OK);
  Content content;
  Opened popup(content.id, true, SW_SHOW,
               [](CWindowContainer* c) { Request(c)->SetUInt32(kContainerRequestKind, kWindowKindPopup); });
  ASSERT_TRUE(popup.thread->WaitOpened());
  EXPECT_TRUE(popup.container->IsPopup());
  // A popup takes neither a range nor a reset. The last call of this test succeeds because its two
  // pairs are equal, which makes it a plain size.
  EXPECT_EQ(popup.container->SetRect(400, 300, 1000, 700), E_FAIL);
  EXPECT_EQ(popup.container->ResetSize(), E_FAIL);
  EXPECT_EQ(popup.container->SetRect(400, 300, 400, 300), S_OK) << "a size still applies";
}

TEST_F(WindowContainerTest, HistoryWalksBackAndForwardAndNavigateDropsTheLaterEntries) {
  Content a(hosting_test::kPlainPage), b(hosting_test::kSearchPage), c(hosting_test::kSplashPage);
  Opened opened(a.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  CWindowContainer* container = opened.container.Get();
  // Completing the page by its file name proves that this document was really loaded, which the
  // history flags alone would not show.
  auto shown = [](const wchar_t* url) { return CompletePage(url) != 0; };
  ASSERT_TRUE(shown(L"SamplePage.ui"));
  EXPECT_FALSE(container->CanGoBack());
  EXPECT_EQ(container->Back(), S_FALSE);
  ASSERT_TRUE(opened.thread->Run([&] {
    EXPECT_EQ(container->Navigate(b.id), S_OK);
    // The history is now a, b, c with c as the current entry, so there is nothing to go forward
    // to.
    EXPECT_EQ(container->Navigate(c.id), S_OK);
  }));
  EXPECT_TRUE(shown(L"Splash.ui"));
  EXPECT_FALSE(container->CanGoForward());
  EXPECT_EQ(container->Forward(), S_FALSE) << "at the last entry";
  ASSERT_TRUE(opened.thread->Run([&] {
    EXPECT_EQ(container->Back(), S_OK);
    // Two steps back from c reach a, the first entry. Both later entries stay in the history, and
    // the Forward below therefore arrives at b.
    EXPECT_EQ(container->Back(), S_OK);
  }));
  EXPECT_TRUE(shown(L"SamplePage.ui"));
  EXPECT_FALSE(container->CanGoBack());
  EXPECT_TRUE(container->CanGoForward());
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(container->Forward(), S_OK); }));
  EXPECT_TRUE(shown(L"Search.ui"));
  // Back to the first, then a new entry: the two later ones go.
  ASSERT_TRUE(opened.thread->Run([&] {
    EXPECT_EQ(container->Back(), S_OK);
    // Back goes from b to a, and the new entry then replaces everything after a. The history
    // becomes a, c, with a new document for c; the old documents of b and c are dropped.
    EXPECT_EQ(container->Navigate(c.id), S_OK);
  }));
  EXPECT_FALSE(container->CanGoForward());
  EXPECT_TRUE(container->CanGoBack());
  // The document may be let go a little later on the window thread, so the test waits for it
  // instead of looking once.
  EXPECT_TRUE(WaitFor([&] { return b.Live().empty(); })) << "the dropped entry let its document go";
  EXPECT_EQ(c.Live().size(), 1u) << "only the new document of c";
  // An id in the history is made current; another is navigated to.
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(container->NavigateTo(a.id), S_OK); }));
  // NavigateTo moved to the existing first entry and added none. The history is still a, c, and
  // the single live document of a confirms that no second one was made.
  EXPECT_FALSE(container->CanGoBack());
  EXPECT_TRUE(shown(L"SamplePage.ui"));
  Ref<IHtmlPageHost> current;
  ASSERT_EQ(container->GetCurrentDocument(current.Out()), S_OK);
  EXPECT_EQ(a.Live().size(), 1u);
  // The id of b was dropped from the history earlier, so this is a new navigation from a: c goes,
  // and the history becomes a, b with b as the last entry.
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(container->NavigateTo(b.id), S_OK); }));
  EXPECT_TRUE(container->CanGoBack());
  EXPECT_FALSE(container->CanGoForward());
  EXPECT_TRUE(shown(L"Search.ui"));
}

// An ownerless window's Open blocks until the window goes; the page may refuse the close meanwhile, and the
// thread's message ends the loop with the window left for Close.
TEST_F(WindowContainerTest, AnOwnerlessOpenEndsWithItsWindowOrTheThreadsMessage) {
  Content content;
  for (bool byThreadMessage : {false, true}) {
    Opened opened(content.id, false);
    uint32_t page = CompletePage();
    ASSERT_NE(page, 0u);
    HWND window = opened.Window();
    ASSERT_TRUE(IsWindow(window));
    // Watches for 200 ms that Open does not return by itself; a single look could come before a
    // wrong return.
    EXPECT_TRUE(HoldsFor([&] { return opened.thread->IsOpen(); }, 200));
    if (byThreadMessage) {
      // Posted to the thread and not to the window, so the loop ends without the window being
      // asked to close. The window is then the caller's to close.
      ASSERT_TRUE(PostThreadMessageW(opened.thread->threadId, WM_QUITWINDOWLOOP, 0, 0));
      ASSERT_TRUE(opened.thread->WaitOpened());
      EXPECT_TRUE(IsWindow(window)) << "the window stays";
      ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(opened.container->Close(), S_OK); }));
      EXPECT_FALSE(IsWindow(window));
    } else {
      // The refusal is set before WM_CLOSE is posted. Both the window and the blocked Open must
      // outlast the message, and only the second WM_CLOSE, after the refusal is lifted, ends them.
      ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));
      PostMessageW(window, WM_CLOSE, 0, 0);
      EXPECT_TRUE(HoldsFor([&] { return IsWindow(window) && opened.thread->IsOpen(); }, 300)) << "refused";
      ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, FALSE));
      PostMessageW(window, WM_CLOSE, 0, 0);
      ASSERT_TRUE(opened.thread->WaitOpened());
      EXPECT_FALSE(IsWindow(window));
    }
    EXPECT_EQ(opened.thread->hr.load(), S_FALSE) << "an overlapped window keeps no result";
    EXPECT_FALSE(opened.thread->quitAfter.load()) << "the thread's own loop goes on";
  }
}

TEST_F(WindowContainerTest, AModalFrameThatRefusesItsCloseStaysAndAResultOfMinusOneFailsTheOpen) {
  Content content(hosting_test::kFramePage, kFrameFlags);
  Opened opened(content.id, true);
  uint32_t page = CompletePage(L"Sample.ui");
  ASSERT_NE(page, 0u);
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));
  // Starts as TRUE so that the FALSE checked below must have been written by the call. The call
  // itself succeeds even when the page refuses; only this value tells of the refusal.
  BOOL closed = TRUE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 3, &closed));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(opened.thread->IsOpen());
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, FALSE));
  // The result passed on closing decides what Open returns: -1 becomes E_FAIL, whereas the 5 used
  // in the test of the kinds gives S_OK.
  ASSERT_TRUE(VelHtmlTestClosePage(page, -1, &closed));
  EXPECT_TRUE(closed);
  ASSERT_TRUE(opened.thread->WaitOpened());
  EXPECT_EQ(opened.thread->hr.load(), E_FAIL);
  EXPECT_FALSE(opened.thread->quitAfter.load());
}

// The child lives as long as its window: its Open over the parent's window returns at once, and OpenChild keeps it
// until the window has gone.
TEST_F(WindowContainerTest, OpenChildKeepsTheChildUntilItsWindowIsGone) {
  Content parent, child(hosting_test::kSearchPage);
  Opened opened(parent.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  HWND parentWindow = opened.Window();
  // E_PENDING marks a call that has not returned yet. The value is atomic because the window
  // thread writes it while the test thread reads it.
  std::atomic<HRESULT> childResult{E_PENDING};
  // Posted and not run, because OpenChild returns only after the child's window has gone, and the
  // test has to close that window itself in the meantime.
  ASSERT_TRUE(opened.thread->Post([&] { childResult = opened.container->OpenChild(child.id, nullptr); }));
  uint32_t page = CompletePage(L"Search.ui");
  ASSERT_NE(page, 0u);
  HWND childWindow = PageInfo(page).window;
  // The page's window may lie inside the container's window, so the top-level window is looked up
  // first. That is the one that has an owner and takes the WM_CLOSE.
  HWND top = GetAncestor(childWindow, GA_ROOT);
  EXPECT_EQ(GetWindow(top, GW_OWNER), parentWindow) << "owned by the parent's window";
  EXPECT_TRUE(HoldsFor([&] { return IsWindow(top) && childResult.load() == E_PENDING; }, 300))
      << "the child and its window stay";
  EXPECT_EQ(child.Live().size(), 1u);
  // Closing the top-level window is what lets OpenChild return. Its S_FALSE is the usual answer of
  // an overlapped window, and the parent's window must outlast the child.
  PostMessageW(top, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return childResult.load() != E_PENDING; }));
  EXPECT_EQ(childResult.load(), S_FALSE);
  EXPECT_TRUE(WaitFor([&] { return child.Live().empty(); })) << "dropped once its window went";
  EXPECT_TRUE(IsWindow(parentWindow));
}

TEST_F(WindowContainerTest, AContainerShowsAgainAfterClose) {
  Content content;
  Opened opened(content.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  HWND first = opened.Window();
  ASSERT_TRUE(IsWindow(first));
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(opened.container->Close(), S_OK); }));
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(WindowOf(opened.container.Get()), nullptr);
  // A second Close is harmless and answers S_OK, so callers need not remember whether the window
  // has already gone.
  EXPECT_EQ(opened.container->Close(), S_OK) << "nothing left to close";
  ASSERT_TRUE(opened.thread->Run([&] {
    // The same container object is opened again on the thread that owns its owner window. It
    // returns at once with S_FALSE, as it does for a first overlapped window with an owner.
    EXPECT_EQ(opened.container->Open(opened.thread->owner, content.id, SW_SHOW), S_FALSE);
  }));
  HWND second = opened.Window();
  EXPECT_TRUE(IsWindow(second));
  EXPECT_TRUE(IsWindowVisible(second));
  EXPECT_NE(CompletePage(), 0u);
}

TEST_F(WindowContainerTest, AZOrderRequestGoesToTheDocumentAndIsThenDeleted) {
  struct Case {
    uint32_t order;
    // Order 2 brings the document to the front and order 1 sends it to the back, each exactly
    // once. The 3 is no known order: the document is not called and the key stays in the bag.
    uint32_t toFront, toBack;
    bool deleted;
  } const cases[] = {{2, 1, 0, true}, {1, 0, 1, true}, {3, 0, 0, false}};
  for (const Case& c : cases) {
    Content content;
    Opened opened(content.id, true);
    ASSERT_TRUE(opened.thread->WaitOpened());
    Ref<qx::IKeyValueCollection> request = Request(opened.container.Get());
    // Set after Open, so it is ApplyShowCommand that reads the request. Once carried out the
    // request is deleted, or the next show command would move the window again.
    ASSERT_TRUE(request->SetUInt32(kContainerRequestZOrder, c.order));
    ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(opened.container->ApplyShowCommand(SW_SHOWNORMAL), S_OK); }));
    EXPECT_EQ(content.Last().toFront, c.toFront) << c.order;
    EXPECT_EQ(content.Last().toBack, c.toBack) << c.order;
    EXPECT_EQ(!request->HasKey(kContainerRequestZOrder), c.deleted) << c.order;
  }
}

TEST_F(WindowContainerTest, AFailedZOrderIsReported) {
  Content content;
  // Only the call that brings the document to the front is made to fail. Opening makes no z-order
  // request, so Open itself still succeeds.
  content.Answer(VELHTML_CONTENT_OP_BRING_TO_FRONT, static_cast<uint32_t>(E_ACCESSDENIED));
  Opened opened(content.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  ASSERT_TRUE(Request(opened.container.Get())->SetUInt32(kContainerRequestZOrder, 2));
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(opened.container->ApplyShowCommand(SW_SHOW), E_ACCESSDENIED); }));
  bool reported = false;
  // The whole list is searched, since the position of the report among others is not fixed.
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord record;
    if (qxTestErrorReportGet(i, &record) && record.reportId == 175) reported = true;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(Request(opened.container.Get())->HasKey(kContainerRequestZOrder)) << "kept for another try";
}

TEST_F(WindowContainerTest, WaitUntilReadyAnswersTheWindowOrTheStop) {
  Ref<CWindowContainer> container = NewContainer();
  // A manual-reset event that is already signalled, so the wait ends at once with S_FALSE,
  // although this container never gets a window.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(container->WaitUntilReady(stop), S_FALSE) << "stopped";
  CloseHandle(stop);
  Content content;
  Opened opened(content.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  // Never signalled, so S_OK can only mean that the window was found ready.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(opened.container->WaitUntilReady(never), S_OK);
  CloseHandle(never);
  EXPECT_EQ(opened.container->ApplyShowCommand(SW_SHOW), S_OK);
  // The first container was never opened, and a show command without a window answers E_POINTER.
  EXPECT_EQ(container->ApplyShowCommand(SW_SHOW), E_POINTER) << "no window";
}

TEST_F(WindowContainerTest, AttachContentTakesOnlyPageHosts) {
  Content content, other(hosting_test::kSearchPage);
  Opened opened(content.id, true);
  ASSERT_TRUE(opened.thread->WaitOpened());
  Ref<IHtmlPageHost> page;
  ASSERT_EQ(VelHtmlTestCreateContent(&other.id, &IID_IHtmlPageHost, page.Out()), VELRESULT_OK);
  ASSERT_TRUE(opened.thread->Run([&] { EXPECT_EQ(opened.container->AttachContent(page.Get()), S_OK); }));
  EXPECT_NE(CompletePage(L"Search.ui"), 0u);
  // A real object that is not a page host, so the refusal comes from the missing interface. The
  // null pointer below gets the same code and not one of its own.
  Ref<qx::IKeyValueCollection> notAPage = Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
  EXPECT_EQ(opened.container->AttachContent(notAPage.Get()), E_NOINTERFACE);
  EXPECT_EQ(opened.container->AttachContent(nullptr), E_NOINTERFACE);
}

// Bad input: each failure answers its code, leaves no window and ends no loop of the thread.
TEST_F(WindowContainerTest, FailuresAnswerTheirCodeAndLeaveNothing) {
  struct Case {
    const char* what;
    uint32_t flags;
    uint32_t contentOperation;  // VELHTML_CONTENT_OP_COUNT: none
    uint32_t frameworkOperation;  // VELHTML_OP_COUNT: none
    uint32_t code;
    // Kept apart from the code that is set, because not every failure is passed on unchanged: a
    // view that refuses the window with E_ACCESSDENIED makes Open answer E_FAIL, while a failed
    // event map returns its own code.
    HRESULT opened;
    bool reported = true;  // a failed show is reported; a document that is not had is only traced
  } const cases[] = {
      {"content not created", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_CREATE, VELHTML_OP_COUNT, VELRESULT_FAIL,
       E_FAIL, false},
      {"container refused", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_SET_CONTAINER, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_ACCESSDENIED), E_ACCESSDENIED, false},
      {"no view", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_COUNT, VELHTML_OP_CREATE_VIEW, VELRESULT_FAIL, E_FAIL},
      {"view refuses the window", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_COUNT, VELHTML_OP_ATTACH_TO_WINDOW,
       static_cast<uint32_t>(E_ACCESSDENIED), E_FAIL},
      {"event maps", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_BUILD_EVENT_MAPS, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_UNEXPECTED), E_UNEXPECTED},
      {"script values", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_SET_SCRIPT_VALUES, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_ABORT), E_ABORT},
      {"view shows no document", VELHTML_CONTENT_CLIENTS, VELHTML_CONTENT_OP_COUNT, VELHTML_OP_SHOW_DOCUMENT,
       static_cast<uint32_t>(E_OUTOFMEMORY), E_OUTOFMEMORY},
      {"frame: no framework", kFrameFlags, VELHTML_CONTENT_OP_COUNT, VELHTML_OP_CREATE_FRAMEWORK, VELRESULT_FAIL,
       E_FAIL},
      {"frame: event maps", kFrameFlags, VELHTML_CONTENT_OP_BUILD_EVENT_MAPS, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_UNEXPECTED), E_UNEXPECTED},
      {"frame: site", kFrameFlags, VELHTML_CONTENT_OP_SET_SITE, VELHTML_OP_COUNT, static_cast<uint32_t>(E_ABORT),
       E_ABORT},
      {"frame: styles", kFrameFlags, VELHTML_CONTENT_OP_ADJUST_STYLES, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_INVALIDARG), E_INVALIDARG},
      {"frame: position", kFrameFlags, VELHTML_CONTENT_OP_POSITION, VELHTML_OP_COUNT,
       static_cast<uint32_t>(E_ACCESSDENIED), E_ACCESSDENIED},
      {"frame: shown", kFrameFlags, VELHTML_CONTENT_OP_COUNT, VELHTML_OP_SHOW_MODAL,
       static_cast<uint32_t>(E_ACCESSDENIED), E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    // An ownerless Open would normally block until its window goes. After a failure no window is
    // left to end that wait, so Open must return without entering its loop.
    for (bool withOwner : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (withOwner ? ", owned" : ", ownerless"));
      Content content(c.flags & VELHTML_CONTENT_FRAME_HOST ? hosting_test::kFramePage : hosting_test::kPlainPage,
                      c.flags);
      if (c.contentOperation != VELHTML_CONTENT_OP_COUNT) content.Answer(c.contentOperation, c.code);
      if (c.frameworkOperation != VELHTML_OP_COUNT) VelHtmlTestSetFailure(c.frameworkOperation, c.code);
      // Cleared before Open, so that the report count below belongs to this row.
      qxTestErrorReportClear();
      {
        // Lives in a block of its own: the container has to be released before the test waits for
        // the page count to reach 0.
        Opened opened(content.id, withOwner);
        ASSERT_TRUE(opened.thread->WaitOpened());
        EXPECT_EQ(opened.thread->hr.load(), c.opened);
        EXPECT_FALSE(opened.thread->quitAfter.load()) << "no loop of the thread ends";
        EXPECT_EQ(WindowOf(opened.container.Get()), nullptr);
        EXPECT_EQ(WindowsOfClass(nullptr), 0);
        EXPECT_EQ(WindowsOfClass(VELHTML_FRAME_CLASS), 0);
        EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 0);
        EXPECT_EQ(qxTestErrorReportCount() != 0, c.reported);
      }
      // A framework failure is a global switch and has to be lifted before the next row. The
      // failures set through Answer are set on this row's own Content.
      if (c.frameworkOperation != VELHTML_OP_COUNT) VelHtmlTestSetFailure(c.frameworkOperation, 0);
      EXPECT_TRUE(WaitFor([] { return VelHtmlTestPageCount() == 0; }));
    }
  }
  Ref<CWindowContainer> container = NewContainer();
  _VELGUID unmapped = {0xBADC0DE5, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // No window thread is needed for these two calls, because both fail before a window would be
  // made: one id belongs to no component, and the other call has no document.
  EXPECT_EQ(container->Open(nullptr, unmapped, SW_SHOW), E_FAIL) << "no component of that id";
  EXPECT_EQ(container->OpenDocument(nullptr, nullptr, SW_SHOW), E_INVALIDARG);
}

TEST_F(WindowContainerTest, NothingIsLeftAfterTheLastRelease) {
  Content content, frame(hosting_test::kFramePage, kFrameFlags);
  auto round = [&](const _VELGUID& id, int32_t kind) {
    // One round opens a container of the given kind and drops it again at the end of the lambda,
    // through the destructor of Opened.
    Opened opened(id, true, SW_SHOW,
                  [&](CWindowContainer* c) { Request(c)->SetUInt32(kContainerRequestKind, static_cast<uint32_t>(kind)); });
    // The modal frame must be closed first, since its Open, and with it WaitOpened, would not end
    // otherwise.
    if (kind == kWindowKindModalFrame) {
      uint32_t page = CompletePage();
      BOOL closed = FALSE;
      EXPECT_TRUE(VelHtmlTestClosePage(page, 1, &closed));
    }
    ASSERT_TRUE(opened.thread->WaitOpened());
    // At least one window must exist at this point, or the later check that none is left would
    // prove nothing. The closed modal frame has no window any more, so 1 is added to let that kind
    // pass.
    EXPECT_NE(WindowsOfClass(nullptr) + WindowsOfClass(VELHTML_VIEW_CLASS) + WindowsOfClass(VELHTML_FRAME_CLASS) +
                  (kind == kWindowKindModalFrame ? 1 : 0),
              0);
    // Released on its window thread without a Close: the last release destroys the window.
  };
  // Each kind runs once before the counts are taken, so that threads and handles which are created
  // once and then kept are part of the baseline.
  for (int32_t kind : {0, 1, 3}) round(kind == 3 ? frame.id : content.id, kind);
  round(frame.id, kWindowKindModalFrame);
  DWORD threads = ostra::test::ForeignThreadCount(), handles = ostra::test::HandleCount();
  // Three times four kinds make twelve rounds. One handle leaked per round would add 12, well
  // above the allowance of 2, which leaves room for a few unrelated handles.
  for (int i = 0; i < 3; ++i)
    for (int32_t kind : {0, 1, 2, 3}) round(kind >= 2 ? frame.id : content.id, kind);
  EXPECT_TRUE(WaitFor([] { return VelHtmlTestPageCount() == 0; }));
  EXPECT_EQ(WindowsOfClass(nullptr), 0);
  // Every Opened has gone by now, so a count above 0 would mean that some object still holds a
  // reference.
  EXPECT_EQ(ostra::GetLiveObjectCount(), 0u);
  EXPECT_TRUE(content.Live().empty());
  EXPECT_TRUE(frame.Live().empty());
  EXPECT_LE(ostra::test::ForeignThreadCount(), threads);
  EXPECT_LE(ostra::test::HandleCount(), handles + 2) << "no handle per round";
}

}  // namespace
