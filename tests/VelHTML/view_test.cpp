// Views: a window of the view's own or inside a caller's window, documents shown in them, the close guard, and the
// root's view and frame window acting on its last frame.
#include "VelHtmlTest.h"

namespace velhtml_test {
namespace {

// A plain top-level window of the test's, as the module's frame window is to a view.
class ParentWindow {
 public:
  ParentWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelHtmlTestParent";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, L"parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400,
                             nullptr, nullptr, wc.hInstance, nullptr);
  }
  ParentWindow(const ParentWindow&) = delete;
  ParentWindow& operator=(const ParentWindow&) = delete;
  ~ParentWindow() {
    // A test may already have destroyed the window itself. The window has to be gone before the
    // class is unregistered, which fails while a window of the class exists.
    if (IsWindow(window)) DestroyWindow(window);
    UnregisterClassW(L"VelHtmlTestParent", GetModuleHandleW(nullptr));
  }
  HWND window;
};

TEST_F(VelHtmlTest, AViewInsideACallersWindowShowsDocumentsOneAfterAnother) {
  ParentWindow parent;
  auto view = Create<IHtmlView>(CLSID_VelHtmlView, IID_IHtmlView);
  ASSERT_TRUE(view);
  RECT screen = {};
  GetWindowRect(parent.window, &screen);
  // The rectangle is the whole window in screen coordinates, yet the view ends up filling the
  // parent's client area, as the size checks below show.
  ASSERT_EQ(view->AttachToWindow(parent.window, &screen), S_OK);
  EXPECT_EQ(view->AttachToWindow(parent.window, &screen), E_UNEXPECTED) << "one window per view";
  HWND own = nullptr;
  ASSERT_EQ(view->GetWindow(&own), S_OK);
  EXPECT_EQ(GetParent(own), parent.window);
  RECT client = {}, inside = {};
  GetClientRect(parent.window, &client);
  GetClientRect(own, &inside);
  EXPECT_EQ(inside.right, client.right);
  EXPECT_EQ(inside.bottom, client.bottom);

  Content first, second(L"res://%MUIDIR%/VelHtmlTest.loc/Plain.ui", VELHTML_CONTENT_CLIENTS);
  auto a = first.Create(), b = second.Create();
  ASSERT_EQ(view->ShowDocument(a.Get()), S_OK);
  // Page number 0 means that no page came up, so it is ruled out before the number is used to look
  // anything up.
  uint32_t pageA = 0;
  ASSERT_NE(pageA = PumpForPage(L"Functions"), 0u);
  EXPECT_EQ(PageInfo(pageA).surface, VELHTML_SURFACE_VIEW);
  // A view's document has no window steps of its own: no styles, no placement.
  EXPECT_FALSE(Logged(VELHTML_OBJECT_FRAME_HOST, 4, pageA));
  EXPECT_FALSE(Logged(VELHTML_OBJECT_FRAME_HOST, 5, pageA));
  EXPECT_TRUE(Logged(VELHTML_OBJECT_FRAME_HOST, 3, pageA)) << "a frame host gets the view as its site";

  ASSERT_EQ(view->ShowDocument(b.Get()), S_OK);
  EXPECT_TRUE(VelHtmlTestWaitPageGone(pageA, 0)) << "the next document replaces the first";
  // The content is told once that its document was detached, although a still holds the host.
  EXPECT_EQ(first.Info().detaches, 1u);
  uint32_t pageB = 0;
  ASSERT_NE(pageB = PumpForPage(L"Plain"), 0u);

  // The site is the top-level window the view lives in.
  auto site = Ref<IHtmlFrameWindow>::Query(view.Get(), IID_IHtmlFrameWindow);
  HWND top = nullptr;
  // GetWindow answers differently by interface on the same object: IHtmlView gives the view's own
  // child window, IHtmlFrameWindow the top-level window around it.
  ASSERT_EQ(site->GetWindow(&top), S_OK);
  EXPECT_EQ(top, parent.window);
  // SWP_NOZORDER makes the null window argument ignored. The client width then equals the 200
  // asked for, so the view's window has no side borders.
  EXPECT_EQ(view->SetWindowPos(nullptr, 0, 0, 200, 100, SWP_NOZORDER), S_OK);
  GetClientRect(own, &inside);
  EXPECT_EQ(inside.right, 200);
  // Focus given to the parent is passed on to the view's own window, where the page can get the
  // keys.
  EXPECT_EQ(view->OnFocus(parent.window, WM_SETFOCUS, 0), S_OK);
  EXPECT_EQ(GetFocus(), own);

  // Destroying the parent takes the child window and its page along. The view object outlives them
  // and answers the later calls with errors instead of using the dead window.
  DestroyWindow(parent.window);
  EXPECT_TRUE(VelHtmlTestWaitPageGone(pageB, 0));
  EXPECT_EQ(view->GetWindow(&own), E_FAIL);
  EXPECT_EQ(view->ShowDocument(a.Get()), HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(VelHtmlTest, AViewsOwnPopupWindowAndItsCloseGuard) {
  auto view = Create<IHtmlView>(CLSID_VelHtmlView, IID_IHtmlView);
  RECT r = {100, 100, 500, 400};
  constexpr DWORD kPopup = 0x860A0000, kAppWindow = 0x00040000;
  // The last argument must be 0 here. The refused call leaves no window behind, so the same view
  // can still create one in the next line.
  EXPECT_EQ(view->CreateViewWindow(nullptr, &r, L"popup", kPopup, kAppWindow, 1), E_INVALIDARG);
  ASSERT_EQ(view->CreateViewWindow(nullptr, &r, L"popup", kPopup, kAppWindow, 0), S_OK);
  HWND own = nullptr;
  ASSERT_EQ(view->GetWindow(&own), S_OK);
  // The style is compared through a mask because the window may carry further bits. The cast to
  // DWORD is needed since the top bit of kPopup would make the LONG negative.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(own, GWL_STYLE)) & kPopup, kPopup);
  EXPECT_FALSE(IsWindowVisible(own)) << "the caller shows it";

  Content content;
  auto host = content.Create();
  ASSERT_EQ(view->ShowDocument(host.Get()), S_OK);
  uint32_t page = 0;
  ASSERT_NE(page = PumpForPage(), 0u);

  Ref<IHtmlCloseGuard> guard;
  // The guard is fetched before the page refuses anything. Its answer then goes from 0 to 1
  // without fetching it again.
  ASSERT_EQ(view->GetCloseGuard(guard.Out()), S_OK);
  EXPECT_EQ(guard->RefusesClose(), 0u);
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));
  EXPECT_EQ(guard->RefusesClose(), 1u) << "the guard answers for the page as it is now";
  // Starts as TRUE so that the FALSE checked below must come from the call: closing was attempted
  // and the page stayed.
  BOOL closed = TRUE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 0, &closed));
  EXPECT_FALSE(closed);
  // The refusal has to be lifted first, or the close below would be turned down like the one
  // before.
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, FALSE));
  guard.Reset();
  CloseAndPump(page);
  // Closing the page also destroys the popup window that the view made for itself.
  EXPECT_FALSE(IsWindow(own));
}

TEST_F(VelHtmlTest, TheRootsViewAndFrameWindowActOnItsLastFrame) {
  auto frameWindow = Ref<IHtmlFrameWindow>::Query(root.Get(), IID_IHtmlFrameWindow);
  auto rootView = Ref<IHtmlView>::Query(root.Get(), IID_IHtmlView);
  ASSERT_TRUE(frameWindow && rootView);
  // A value that is neither null nor a window, so the null checked below proves that the call
  // writes its result even when it answers S_FALSE for "no frame yet".
  HWND window = reinterpret_cast<HWND>(1);
  EXPECT_EQ(frameWindow->GetWindow(&window), S_FALSE);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(frameWindow->GetWindow(nullptr), E_INVALIDARG);
  EXPECT_EQ(frameWindow->ShowWindow(SW_SHOW), S_FALSE);

  Content first, second(L"res://%MUIDIR%/VelHtmlTest.loc/Plain.ui");
  auto a = first.Create(), b = second.Create();
  int64_t shown = 0;
  uint32_t pageA = ShowModeless(a.Get(), &shown);
  // A modeless show hands its frame window back as a 64-bit number. INT_PTR brings it to pointer
  // width before it becomes a handle.
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(shown));
  ASSERT_EQ(frameWindow->GetWindow(&window), S_OK);
  EXPECT_EQ(window, frame);
  EXPECT_EQ(frameWindow->ShowWindow(SW_HIDE), S_OK);
  EXPECT_FALSE(IsWindowVisible(frame));
  EXPECT_EQ(frameWindow->ShowWindow(SW_SHOW), S_OK);

  // A container going back or forward on a frame shows another document in the same frame.
  ASSERT_EQ(rootView->ShowDocument(b.Get()), S_OK);
  EXPECT_TRUE(VelHtmlTestWaitPageGone(pageA, 0));
  uint32_t pageB = 0;
  ASSERT_NE(pageB = PumpForPage(L"Plain"), 0u);
  // Only the page changed: the new document has its own page number but sits in the frame window
  // of the first, and the caption follows the new title.
  EXPECT_EQ(PageInfo(pageB).window, frame);
  wchar_t caption[64] = {};
  GetWindowTextW(frame, caption, 64);
  EXPECT_STREQ(caption, L"Plain page");
  // The root's view works on frames that exist and can't be given a window of its own, unlike a
  // view created by itself.
  EXPECT_EQ(rootView->CreateViewWindow(nullptr, nullptr, L"", 0, 0, 0), E_UNEXPECTED);
  CloseAndPump(pageB);
}

TEST_F(VelHtmlTest, ADocumentShownFromAnotherThreadIsDrivenOnTheFramesThread) {
  Content first, second(L"res://%MUIDIR%/VelHtmlTest.loc/Plain.ui");
  auto a = first.Create(), b = second.Create();
  // The modal show runs on a thread of its own, so the ShowDocument below comes from a different
  // thread than the one that owns the frame.
  ModalShow show(root.Get(), a.Get());
  uint32_t pageA = CompletePage(L"Functions");
  ASSERT_NE(pageA, 0u);
  auto rootView = Ref<IHtmlView>::Query(root.Get(), IID_IHtmlView);
  ASSERT_EQ(rootView->ShowDocument(b.Get()), S_OK);
  uint32_t pageB = CompletePage(L"Plain");
  ASSERT_NE(pageB, 0u);
  // Looks at the page host calls of the second page alone: each must have run on the show's
  // thread, not on the one that called ShowDocument.
  for (const auto& r : Calls()) {
    if (r.page == pageB && r.object == VELHTML_OBJECT_PAGE_HOST) {
      EXPECT_EQ(r.thread, show.threadId) << r.slot;
    }
  }
  BOOL closed = FALSE;
  // The page is closed before Join, which waits for the modal show to end. The 2 given here comes
  // back as the result of the show.
  ASSERT_TRUE(VelHtmlTestClosePage(pageB, 2, &closed));
  show.Join();
  EXPECT_EQ(show.result.load(), 2);
}

TEST_F(VelHtmlTest, AFailedViewOperationAnswersItsInjectedCode) {
  auto view = Create<IHtmlView>(CLSID_VelHtmlView, IID_IHtmlView);
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_VIEW_WINDOW, static_cast<uint32_t>(E_OUTOFMEMORY));
  EXPECT_EQ(view->CreateViewWindow(nullptr, nullptr, L"", WS_POPUP, 0, 0), E_OUTOFMEMORY);
  // Preset to a non-null value, so the null below shows that GetWindow clears its result when it
  // fails.
  HWND own = reinterpret_cast<HWND>(1);
  EXPECT_EQ(view->GetWindow(&own), E_FAIL);
  EXPECT_EQ(own, nullptr);
  // The failed call must leave neither a window nor a registered window class. This also needs
  // views from earlier tests to be gone, class included.
  EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 0);
  EXPECT_FALSE(ClassRegistered(VELHTML_VIEW_CLASS));
}

}  // namespace
}  // namespace velhtml_test
