// Frames: the page-host protocol in its order, the modal loop, DOM events and script calls through the controls,
// closing with a result, refused closes, failures at each slot of a page host, and what a frame leaves behind.
#include "VelHtmlTest.h"

namespace velhtml_test {
namespace {

using Step = std::pair<uint32_t, uint32_t>;
// Follows frames from the show to their disappearance, and checks what the page host, the caller
// and the window system see on the way. A modeless frame lives on the test's thread, which has to
// run its messages for the page to complete. A modal show returns only when its frame ends, so
// either the show or the code that closes the page gets another thread. Contents script what the
// host answers, page ids name the target of each control call, and the log gives the order of
// steps. Cases that show two pages in turn close the first and wait until it has gone.
constexpr uint32_t kHost = VELHTML_OBJECT_PAGE_HOST;
constexpr uint32_t kFrameHost = VELHTML_OBJECT_FRAME_HOST;
constexpr uint32_t kPage = VELHTML_OBJECT_PAGE;

// Reads the first STATIC child, at most 511 characters of it, and gives an empty string when there
// is no such child. The frame must be a real window: with null, FindWindowExW would search the
// top-level windows of the desktop instead.
std::wstring Shown(HWND frame) {
  HWND text = FindWindowExW(frame, nullptr, L"STATIC", nullptr);
  wchar_t buffer[512] = {};
  GetWindowTextW(text, buffer, 512);
  return buffer;
}

TEST_F(VelHtmlTest, AFramedPageHostIsDrivenInTheProtocolsOrder) {
  Content content;
  auto host = content.Create();
  int64_t window = 0;
  uint32_t page = ShowModeless(host.Get(), &window);
  ASSERT_NE(page, 0u);
  // The show hands the window out as a 64-bit number; going through INT_PTR makes the cast to a
  // handle valid on 32-bit builds too.
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  EXPECT_TRUE(IsWindowVisible(frame));

  // Each pair is an object and a slot, except that for the page itself the second number is an
  // event. The order carries meaning: script values reach the host before its address is read,
  // site and styles come before the window event, and placement waits until the document is
  // complete.
  const std::vector<Step> expected = {
      {kHost, 0},  // QueryInterface: IHtmlFrameHost
      {kHost, 0},  // QueryInterface: IHtmlTimerHost
      {kHost, 5},  // event maps
      {kHost, 21},  // script values
      {kHost, 3},  // address
      {kPage, VELHTML_PAGE_EVENT_STARTED},
      {kPage, VELHTML_PAGE_EVENT_LOADED},
      {kFrameHost, 3},  // site
      {kFrameHost, 4},  // window styles
      {kPage, VELHTML_PAGE_EVENT_WINDOW},
      {kHost, 6},  // document complete
      {kFrameHost, 5},  // placement
      {kPage, VELHTML_PAGE_EVENT_SHOWN},
  };
  // Sequence keeps only this page's records of these three objects. Comparing whole lists means
  // that an additional or repeated call fails as well as a missing one.
  EXPECT_EQ(Sequence(page, {kHost, kFrameHost, kPage}), expected);

  VelHtmlContentInfo info = content.Info();
  EXPECT_TRUE(info.hasDocument);
  EXPECT_TRUE(info.hasSite);
  EXPECT_TRUE(info.hasScriptValues);
  VelHtmlPageInfo p = PageInfo(page);
  EXPECT_EQ(p.surface, VELHTML_SURFACE_MODELESS);
  EXPECT_EQ(p.window, frame);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.functions, 2u);
  EXPECT_STREQ(p.title, L"Functions page");

  CloseAndPump(page);
  EXPECT_FALSE(IsWindow(frame));
  // Info looks only at live contents, so the count can be read here because this case still holds
  // the host after the frame has gone.
  EXPECT_EQ(content.Info().detaches, 1u);
  EXPECT_FALSE(content.Info().hasDocument) << "the detached host dropped its document";
}

TEST_F(VelHtmlTest, TheFrameShowsThePagesTitleAndAddress) {
  Content content(L"res://%MUIDIR%/cssbase.loc/Search.ui");
  auto host = content.Create();
  int64_t window = 0;
  uint32_t page = ShowModeless(host.Get(), &window);
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  wchar_t caption[128] = {};
  GetWindowTextW(frame, caption, 128);
  EXPECT_STREQ(caption, L"Search");
  // One text carries the title, the address and the load state, so each part is searched for
  // separately.
  std::wstring shown = Shown(frame);
  EXPECT_NE(shown.find(L"Search\r\n"), std::wstring::npos);
  EXPECT_NE(shown.find(L"res://%MUIDIR%/cssbase.loc/Search.ui"), std::wstring::npos);
  EXPECT_NE(shown.find(L"(complete)"), std::wstring::npos);
  wchar_t cls[64] = {};
  GetClassNameW(frame, cls, 64);
  EXPECT_STREQ(cls, L"VelHTMLDialog");
  EXPECT_EQ(PageInfo(page).functions, 7u);
  CloseAndPump(page);

  Content missing(L"res://%MUIDIR%/cssbase.loc/NoSuchPage.ui");
  auto other = missing.Create();
  page = ShowModeless(other.Get(), &window);
  frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  // A page that cannot be found still completes and gets a frame, so the show itself succeeds. The
  // failure is visible in the page's info, in the frame's text and in the result logged with the
  // loaded event.
  EXPECT_FALSE(PageInfo(page).found);
  EXPECT_NE(Shown(frame).find(L"(not found)"), std::wstring::npos);
  // Starts as S_OK so that a result which was never filled in fails the comparison below.
  HRESULT loaded = S_OK;
  EXPECT_TRUE(Logged(kPage, VELHTML_PAGE_EVENT_LOADED, page, &loaded));
  EXPECT_EQ(loaded, HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  CloseAndPump(page);
}

TEST_F(VelHtmlTest, AModalFrameRunsItsLoopUntilThePageClosesItWithAResult) {
  Content content;
  const char* kFunction = "fileRequest";
  // The answer 5 is a success code other than S_OK, which shows that the host's code comes back
  // unchanged.
  ASSERT_TRUE(VelHtmlTestSetContentScript(&content.id, kFunction, 0x5, L"{\"answer\":[1,\"two\"]}"));
  content.Answer(VELHTML_CONTENT_OP_DOM_EVENT, S_OK);
  auto host = content.Create();
  ModalShow show(root.Get(), host.Get());
  uint32_t page = CompletePage(L"Functions.ui");
  ASSERT_NE(page, 0u);
  // ModalShow stores hr as the last act of its thread, so E_PENDING means that the show has not
  // returned.
  EXPECT_EQ(show.hr.load(), E_PENDING) << "still in its loop";
  EXPECT_EQ(PageInfo(page).surface, VELHTML_SURFACE_MODAL);
  DWORD frameThread = GetWindowThreadProcessId(PageInfo(page).window, nullptr);
  EXPECT_EQ(frameThread, show.threadId) << "the frame belongs to the caller's thread";

  VelHtmlDomEventResult event = {};
  ASSERT_TRUE(VelHtmlTestFireDomEvent(page, 0x8001, L"send", TRUE, &event));
  EXPECT_EQ(event.answer, S_OK);
  EXPECT_TRUE(event.handled);

  VelHtmlScriptCallResult call = {};
  // After both levels of escaping the first argument is the text C:\file.txt, and the second is
  // the number 3.
  ASSERT_TRUE(VelHtmlTestCallScript(page, kFunction, L"[\"C:\\\\file.txt\", 3]", &call));
  EXPECT_EQ(call.answer, 0x5);
  EXPECT_TRUE(call.handled);
  EXPECT_STREQ(call.result, L"{\"answer\":[1,\"two\"]}");
  // The answer is S_OK even without a handler, so only the handled flag tells the two situations
  // apart.
  ASSERT_TRUE(VelHtmlTestCallScript(page, "unknown", nullptr, &call));
  EXPECT_EQ(call.answer, S_OK);
  EXPECT_FALSE(call.handled) << "a call without a handler is left to the page";
  // The arguments have to be a JSON list. An object is valid JSON but no list, so the control call
  // itself is refused, unlike a call that merely finds no handler.
  EXPECT_FALSE(VelHtmlTestCallScript(page, kFunction, L"{\"not\":\"a list\"}", &call));

  BOOL closed = FALSE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 7, &closed));
  EXPECT_TRUE(closed);
  show.Join();
  EXPECT_EQ(show.hr.load(), S_OK);
  EXPECT_EQ(show.result.load(), 7);
  // The modal loop has to end without leaving WM_QUIT in the queue, or the caller's own message
  // loop would stop along with the dialog.
  EXPECT_FALSE(show.quitAfter.load()) << "the owner's loop goes on";
  EXPECT_FALSE(VelHtmlTestCallScript(page, kFunction, nullptr, &call)) << "the page has gone";
}

// The roles are swapped here: ShowModal runs on the test's thread, which also created the owner,
// and the helper thread observes and closes the page.
TEST_F(VelHtmlTest, AModalFrameDisablesItsOwnerUntilItCloses) {
  HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_TRUE(owner);
  Content content;
  auto host = content.Create();
  std::atomic<bool> disabledMeanwhile{false};
  // Both values are written on the helper thread and checked only after it has been joined.
  std::atomic<HWND> frameOwner{nullptr};
  // The page is played from another thread while this one runs the frame's loop.
  std::thread page([&] {
    uint32_t id = CompletePage();
    // Sampled before the close, since the owner is enabled again by the time ShowModal returns.
    disabledMeanwhile = !IsWindowEnabled(owner);
    frameOwner = GetWindow(PageInfo(id).window, GW_OWNER);
    BOOL closed = FALSE;
    VelHtmlTestClosePage(id, 4, &closed);
  });
  int64_t result = 0;
  EXPECT_EQ(root->ShowModal(owner, host.Get(), &result), S_OK);
  page.join();
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_EQ(frameOwner.load(), owner);
  EXPECT_TRUE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

TEST_F(VelHtmlTest, ARefusedCloseKeepsTheFrameAndItsResult) {
  Content content;
  auto host = content.Create();
  ModalShow show(root.Get(), host.Get());
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  HWND frame = PageInfo(page).window;
  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, TRUE));

  // Starts as TRUE so that the refusal has to write FALSE. The call's own return value says that
  // the request was carried out, and this flag says whether the frame closed.
  BOOL closed = TRUE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 3, &closed));
  EXPECT_FALSE(closed);
  // SendMessageW returns only after the frame's thread has handled the message, so the window
  // check that follows cannot run too early.
  SendMessageW(frame, WM_CLOSE, 0, 0);  // as the user's close box does
  EXPECT_TRUE(IsWindow(frame));
  EXPECT_EQ(PageInfo(page).result, 0) << "a refused close keeps the result";
  EXPECT_TRUE(Logged(kPage, VELHTML_PAGE_EVENT_CLOSE_REFUSED, page));

  ASSERT_TRUE(VelHtmlTestSetRefuseClose(page, FALSE));
  // The 3 of the refused attempt was dropped; this 9 is what the show returns.
  ASSERT_TRUE(VelHtmlTestClosePage(page, 9, &closed));
  EXPECT_TRUE(closed);
  show.Join();
  EXPECT_EQ(show.hr.load(), S_OK);
  EXPECT_EQ(show.result.load(), 9);
}

TEST_F(VelHtmlTest, AHeldDocumentCompletesOnlyWhenTold) {
  VelHtmlTestHoldDocuments(TRUE);
  Content content;
  content.Answer(VELHTML_CONTENT_OP_SET_DOCUMENT, static_cast<uint32_t>(E_ABORT));
  auto host = content.Create();
  int64_t window = 0;
  // Calls the framework directly, because the fixture's ShowModeless waits for a complete page and
  // would fail while documents are held.
  ASSERT_EQ(root->ShowModeless(nullptr, host.Get(), &window), S_OK);
  // A wait of 0 is enough: the page is already listed as loading when the show returns.
  uint32_t page = VelHtmlTestWaitForPage(nullptr, VELHTML_PAGE_LOADING, 0);
  ASSERT_NE(page, 0u);
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  // The condition is never true, so this just runs messages for about 100 ms and gives a page that
  // wrongly completed by itself the time to do so.
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(PageInfo(page).state, VELHTML_PAGE_LOADING);
  EXPECT_FALSE(IsWindowVisible(frame)) << "a frame shows once its page has loaded";

  HRESULT answer = S_OK;
  ASSERT_TRUE(VelHtmlTestCompleteDocument(page, &answer));
  EXPECT_EQ(answer, E_ABORT) << "what the page host's SetDocument answered";
  EXPECT_EQ(PageInfo(page).state, VELHTML_PAGE_COMPLETE);
  EXPECT_TRUE(IsWindowVisible(frame)) << "a failed document complete leaves the frame";
  // Repeating the request is no error: the call succeeds and S_FALSE says that nothing was left to
  // complete.
  ASSERT_TRUE(VelHtmlTestCompleteDocument(page, &answer));
  EXPECT_EQ(answer, S_FALSE) << "complete once";
  CloseAndPump(page);
}

// A page host that fails at one slot: the show answers that code, leaves no window and posts nothing.
struct FailureCase {
  const char* what;
  uint32_t operation;  // VELHTML_CONTENT_OP_*, or kNoUrl
  // What the host answers and what the show must return; it is cast to HRESULT for the comparison.
  uint32_t code;
  bool detached;  // the maps were built, so the host is detached again
};
// Marks the case that has no operation to fail: the content is defined with a null address
// instead, and the code is the framework's own.
constexpr uint32_t kNoUrl = 0xFFFF;

class ShowFailures : public VelHtmlTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs on the test's thread without a helper, because a failing show must return before it enters
// its loop. One that wrongly succeeded would stay here, as nothing closes the page.
TEST_P(ShowFailures, EndTheShowWithTheHostsCode) {
  const FailureCase& c = GetParam();
  Content content(c.operation == kNoUrl ? nullptr : L"res://%MUIDIR%/VelHtmlTest.loc/Plain.ui");
  if (c.operation != kNoUrl) content.Answer(c.operation, c.code);
  auto host = content.Create();
  int64_t result = -1;
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread has its queue
  HRESULT hr = root->ShowModal(nullptr, host.Get(), &result);
  EXPECT_EQ(hr, static_cast<HRESULT>(c.code));
  // The result starts at -1, a value that shows whether the failing call wrote to it.
  EXPECT_EQ(result, -1) << "nothing written on failure";
  EXPECT_EQ(WindowsOfClass(VELHTML_FRAME_CLASS), 0);
  EXPECT_EQ(VelHtmlTestPageCount(), 0u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the owner's loop is not ended";
  // Building the event maps is the dividing line: a failure before or in that step leaves nothing
  // to detach, and a later one must detach exactly once.
  EXPECT_EQ(content.Info().detaches, c.detached ? 1u : 0u);
}

// Listed in the order in which the steps run, so the detached flag turns from false to true once,
// after the event maps.
INSTANTIATE_TEST_SUITE_P(
    EachSlot, ShowFailures,
    ::testing::Values(FailureCase{"frame host query", VELHTML_CONTENT_OP_QUERY, VELRESULT_OUTOFMEMORY, false},
                      FailureCase{"event maps", VELHTML_CONTENT_OP_BUILD_EVENT_MAPS, 0x8007000E, false},
                      FailureCase{"script values", VELHTML_CONTENT_OP_SET_SCRIPT_VALUES, 0x8007000E, true},
                      FailureCase{"no address", kNoUrl, static_cast<uint32_t>(E_INVALIDARG), true},
                      FailureCase{"site", VELHTML_CONTENT_OP_SET_SITE, static_cast<uint32_t>(E_FAIL), true},
                      FailureCase{"styles", VELHTML_CONTENT_OP_ADJUST_STYLES, static_cast<uint32_t>(E_ACCESSDENIED),
                                  true},
                      FailureCase{"placement", VELHTML_CONTENT_OP_POSITION, static_cast<uint32_t>(E_UNEXPECTED),
                                  true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "frame host query" becomes
      // "frame_host_query".
      std::string name = info.param.what;
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(VelHtmlTest, AFrameHostsStylesAndPlacementShapeTheFrame) {
  Content content;
  ASSERT_TRUE(VelHtmlTestSetContentStyles(&content.id, WS_POPUP | WS_VISIBLE, WS_EX_TOOLWINDOW));
  ASSERT_TRUE(VelHtmlTestSetContentPosition(&content.id, 120, 90));
  content.Answer(VELHTML_CONTENT_OP_ADJUST_STYLES, S_OK);
  content.Answer(VELHTML_CONTENT_OP_POSITION, S_OK);
  auto host = content.Create();
  int64_t window = 0;
  uint32_t page = ShowModeless(host.Get(), &window);
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  LONG style = GetWindowLongW(frame, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  // WS_CAPTION is made of two style bits, so this demands that neither is set: the host's styles
  // replace the default ones rather than add to them.
  EXPECT_FALSE(style & WS_CAPTION);
  EXPECT_TRUE(GetWindowLongW(frame, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  RECT r = {};
  GetWindowRect(frame, &r);
  // GetWindowRect gives screen coordinates, so 120 and 90 are the outer corner of the frame, not
  // of its client area.
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.top, 90);
  CloseAndPump(page);
}

TEST_F(VelHtmlTest, TheHookTakesMessagesFirstAndTimersReachTheTimerHost) {
  Content content;
  // A registered message gets a number that no other registered name shares, so no ordinary window
  // message can produce the 0x1234 answer.
  const UINT kAsk = RegisterWindowMessageW(L"VelHTML test message");
  ASSERT_TRUE(VelHtmlTestSetContentMessage(&content.id, kAsk, 0x1234));
  ASSERT_TRUE(VelHtmlTestSetContentMessage(&content.id, WM_CLOSE, 0));
  auto host = content.Create();
  int64_t window = 0;
  uint32_t page = ShowModeless(host.Get(), &window);
  HWND frame = reinterpret_cast<HWND>(static_cast<INT_PTR>(window));
  EXPECT_EQ(SendMessageW(frame, kAsk, 0, 0), 0x1234);
  SendMessageW(frame, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(frame)) << "the hook took the close";

  SetTimer(frame, 101, 10, nullptr);
  // The timer arrives as a posted message, so this thread has to run its queue before the host can
  // be told about it.
  EXPECT_TRUE(PumpUntil([&] { return content.Info().timers > 0; }));
  KillTimer(frame, 101);
  EXPECT_EQ(content.Info().lastTimer, 101u);
  // The hook swallows WM_CLOSE, so the frame is destroyed directly. That works because a modeless
  // frame belongs to this thread, and the page has gone without any further messages.
  DestroyWindow(frame);
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));
}

TEST_F(VelHtmlTest, QuitInTheModalLoopEndsTheFrameAndReachesTheLoopOutside) {
  Content content;
  auto host = content.Create();
  ModalShow show(root.Get(), host.Get());
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  // Posted to the thread, not to the window, just as an application ends its message loop; 4 is
  // the exit code.
  ASSERT_TRUE(PostThreadMessageW(show.threadId, WM_QUIT, 4, 0));
  show.Join();
  EXPECT_EQ(show.hr.load(), S_OK);
  // The frame's loop takes WM_QUIT out of the queue to end itself, so it has to post it again.
  // Otherwise the loop around the show would never learn that the thread should stop.
  EXPECT_TRUE(show.quitAfter.load());
  EXPECT_EQ(VelHtmlTestPageCount(), 0u);
}

TEST_F(VelHtmlTest, EndFrameEndsTheRootsFrameFromAnotherThread) {
  EXPECT_EQ(root->EndFrame(VELHTML_END_FRAME), S_FALSE) << "no frame yet";
  Content content;
  auto host = content.Create();
  ModalShow show(root.Get(), host.Get());
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  // An argument other than VELHTML_END_FRAME is refused and leaves the frame up, which the
  // successful call on the next line confirms.
  EXPECT_EQ(root->EndFrame(7), E_INVALIDARG);
  EXPECT_EQ(root->EndFrame(VELHTML_END_FRAME), S_OK);
  show.Join();
  EXPECT_EQ(show.hr.load(), S_OK);
  // A frame ended this way was given no result, so the show reports 0 and not the -1 that
  // ModalShow starts with.
  EXPECT_EQ(show.result.load(), 0);
  auto frameWindow = Ref<IHtmlFrameWindow>::Query(root.Get(), IID_IHtmlFrameWindow);
  // A dummy non-null handle, so that the check for null proves the call cleared it.
  HWND window = reinterpret_cast<HWND>(1);
  EXPECT_EQ(frameWindow->GetWindow(&window), S_FALSE) << "the frame has gone";
  EXPECT_EQ(window, nullptr);
}

TEST_F(VelHtmlTest, AnAddressShownWithItsParametersReturnsThePagesResult) {
  auto parameters = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  parameters->SetUInt32(0, 105691);
  parameters->SetObjectValue(6, root.Get());  // as the feedback launcher hands the root itself
  // The parameters are set on the root ahead of the show, and the page that is shown next receives
  // them.
  ASSERT_EQ(root->SetPageParameters(parameters.Get()), S_OK);
  // From here on the collection lives only through the library's references, so reading it back
  // from the page shows that the library kept one.
  parameters.Reset();
  ModalShow show(root.Get(), nullptr, nullptr, L"res://%MUIDIR%/cssbase.loc/contextual_feedback.UI");
  uint32_t page = CompletePage(L"contextual_feedback");
  ASSERT_NE(page, 0u);
  EXPECT_EQ(PageInfo(page).surface, VELHTML_SURFACE_URL);
  EXPECT_STREQ(PageInfo(page).title, L"Tell us what you think");
  auto given = Ref<qx::IKeyValueCollection>::Attach(VelHtmlTestPageParameters(page));
  ASSERT_TRUE(given);
  uint32_t id = 0;
  EXPECT_TRUE(given->GetUInt32(0, &id));
  EXPECT_EQ(id, 105691u);
  // Released before the close, because the collection holds the root and this reference would keep
  // it alive beyond the page.
  given.Reset();
  BOOL closed = FALSE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 1, &closed));
  show.Join();
  EXPECT_EQ(show.hr.load(), S_OK);
  EXPECT_EQ(show.result.load(), 1);
  // The parameters went with the page: the root they held is not kept alive by them (TearDown counts objects).
}

TEST_F(VelHtmlTest, AClosedFrameLeavesNoWindowThreadOrHandle) {
  // One complete modal show. Locals go in reverse order, so the show's thread is joined before the
  // host and the definition are released. A failed ASSERT leaves only this lambda, not the case.
  auto cycle = [&] {
    Content content;
    auto host = content.Create();
    ModalShow show(root.Get(), host.Get());
    uint32_t page = CompletePage();
    ASSERT_NE(page, 0u);
    BOOL closed = FALSE;
    ASSERT_TRUE(VelHtmlTestClosePage(page, 0, &closed));
    show.Join();
  };
  cycle();  // the first pays for what stays for the process
  // Taken after the warm-up cycle, so that the comparison covers only what the repeated cycles
  // add.
  DWORD threads = ostra::test::ForeignThreadCount(), handles = ostra::test::HandleCount();
  constexpr int kCycles = 8;
  for (int i = 0; i < kCycles; ++i) cycle();
  EXPECT_EQ(ostra::test::ForeignThreadCount(), threads);
  // A lock of the threading runtime makes its event the first time two threads meet at it, which can happen in
  // any cycle; a handle left by each cycle would show as kCycles more.
  EXPECT_LE(ostra::test::HandleCount(), handles + 2);
  EXPECT_EQ(WindowsOfClass(VELHTML_FRAME_CLASS), 0);
  // The root is still alive here, so the class goes with the last frame and not with the framework
  // object.
  EXPECT_FALSE(ClassRegistered(VELHTML_FRAME_CLASS));
  EXPECT_EQ(LiveObjects(), 2u) << "only the root and the frame object it showed last";
}

}  // namespace
}  // namespace velhtml_test
