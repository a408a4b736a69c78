// The search window of the module's sources over the framework stand-in, with the feature service and the
// file-reputation service stand-ins underneath: the test plays the page's part from its own thread while the
// window runs on the window's thread, and the services answer from theirs.
#include <ContextualFeedback.h>
#include <FileCallback.h>
#include <Input.h>
#include <SearchDialog.h>
#include <Splash.h>

#include <VelHTML/VelHTML.h>
#include <qxFeature/qxFeature.h>
#include <qxFileRep/qxFileRep.h>
#include <qxLib/qxLib.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>
#include <TestWindow.h>
#include <Waits.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostra::test::BinFolder;
using ostra::test::WaitFor;
using suite::Ref;

constexpr _VELGUID kFeatureA = {0x7A5E0C11, 0x2B9D, 0x4E61, {0x9A, 0x10, 0x31, 0x4C, 0x55, 0x6E, 0x01, 0xA1}};
constexpr _VELGUID kFeatureB = {0x7A5E0C11, 0x2B9D, 0x4E61, {0x9A, 0x10, 0x31, 0x4C, 0x55, 0x6E, 0x01, 0xB2}};
constexpr wchar_t kFeatureAText[] = L"{7A5E0C11-2B9D-4E61-9A10-314C556E01A1}";
constexpr wchar_t kFeatureBText[] = L"{7A5E0C11-2B9D-4E61-9A10-314C556E01B2}";

// Page script's JSON text of a path.
std::wstring JsonText(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) out += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
  return out + L"\"";
}

// The page functions the window called, in order, as "name(arguments)".
std::vector<std::wstring> PageCalls() {
  std::vector<std::wstring> calls;
  for (DWORD i = 0, n = VelHtmlTestCallCount(); i < n; ++i) {
    VelHtmlCallRecord r;
    if (VelHtmlTestCallGet(i, &r) && r.object == VELHTML_OBJECT_DOCUMENT && (r.slot == 96 || r.slot == 97))
      calls.push_back(r.text);
  }
  return calls;
}

bool Called(const std::wstring& call) {
  for (const auto& c : PageCalls())
    if (c == call) return true;
  return false;
}

size_t CallsStartingWith(const std::wstring& prefix) {
  size_t n = 0;
  for (const auto& c : PageCalls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

// A visible top-level window of the test's own to anchor the search window to.
class COwner {
 public:
  COwner(int x, int y) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    window = CreateWindowExW(0, kClass, L"owner", WS_POPUP | WS_VISIBLE, x, y, 300, 200, nullptr, nullptr,
                             wc.hInstance, nullptr);
  }
  COwner(const COwner&) = delete;
  COwner& operator=(const COwner&) = delete;
  ~COwner() {
    DestroyWindow(window);
    UnregisterClassW(kClass, GetModuleHandleW(nullptr));
  }
  HWND window = nullptr;

 private:
  static constexpr wchar_t kClass[] = L"SearchTest.Owner";
};

class SearchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    VelHtmlTestReset();
    qxFeatureTestReset();
    qxFileRepTestReset();
    ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
    ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", (BinFolder() + L"\\fixtures").c_str()));
    qxTestBrokerSetMapping(&IID_IFeatureManager, (BinFolder() + L"\\qxFeature.dll").c_str());
    qxTestBrokerSetMapping(&CLSID_FileReputation, (BinFolder() + L"\\qxFileRep.dll").c_str());
    ASSERT_TRUE(VelSucceeded(ostra::CreateInternalObject(dialog.Receive(), nullptr, nullptr)));
  }
  void TearDown() override {
    if (dialog) dialog->Close();
    dialog.Reset();
    EXPECT_EQ(VelHtmlTestPageCount(), 0u) << "a page outlived Close";
    EXPECT_EQ(CSearchDialog::Window(), nullptr);
    qxFileRepTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_FileReputation, nullptr);
    qxTestSetPathMacro(L"INSTALLDIR64", nullptr);
    qxTestSetPathMacro(L"MUIDIR", nullptr);
    qxFeatureTestReset();
    VelHtmlTestReset();
  }

  // Shows the window and waits for its page to complete.
  uint32_t Open(HWND owner = nullptr) {
    dialog->Show(owner);
    uint32_t page = VelHtmlTestWaitForPage(kSearchPageUrl, VELHTML_PAGE_COMPLETE, 10000);
    EXPECT_NE(page, 0u);
    EXPECT_TRUE(WaitFor([] { return CSearchDialog::Window() && IsWindowVisible(CSearchDialog::Window()); }, 5000));
    return page;
  }

  VelHtmlScriptCallResult Call(uint32_t page, const char* function, const std::wstring& arguments) {
    VelHtmlScriptCallResult out = {};
    EXPECT_TRUE(VelHtmlTestCallScript(page, function, arguments.c_str(), &out)) << function;
    return out;
  }

  CVelPtr<CSearchDialog> dialog;
};

TEST_F(SearchWindow, ShowsThePageWithItsLaunchSourceAsAPopupAndCloseLeavesNoWindow) {
  dialog->SetLaunchSource(7);
  uint32_t page = Open();
  EXPECT_TRUE(Called(L"Search.updateParam({\"launchSource\":7})"));
  HWND window = CSearchDialog::Window();
  LONG style = GetWindowLongW(window, GWL_STYLE), exStyle = GetWindowLongW(window, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU));
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
  EXPECT_FALSE(exStyle & (WS_EX_DLGMODALFRAME | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE));

  // A second show while the window is open brings the same window forward; no second page starts.
  dialog->Show(nullptr);
  EXPECT_TRUE(ostra::test::HoldsFor([&] { return VelHtmlTestPageCount() == 1u; }, 300));
  EXPECT_EQ(CSearchDialog::Window(), window);

  dialog->Close();
  EXPECT_FALSE(dialog->IsRunning());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));

  // Closed by the page itself, the window is shown anew by the next show.
  page = Open();
  BOOL closed = FALSE;
  ASSERT_TRUE(VelHtmlTestClosePage(page, 0, &closed));
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 5000));
  EXPECT_TRUE(WaitFor([&] { return !dialog->IsRunning(); }, 5000));
  EXPECT_NE(Open(), page);
}

// The page loads while Close runs: Close ends the thread anyway, and a page that completes later never shows.
TEST_F(SearchWindow, CloseWhileThePageLoadsEndsTheThread) {
  VelHtmlTestHoldDocuments(TRUE);
  dialog->Show(nullptr);
  uint32_t page = VelHtmlTestWaitForPage(kSearchPageUrl, VELHTML_PAGE_LOADING, 10000);
  ASSERT_NE(page, 0u);
  dialog->Close();
  EXPECT_FALSE(dialog->IsRunning());
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));
  EXPECT_EQ(CSearchDialog::Window(), nullptr);
  VelHtmlTestHoldDocuments(FALSE);
}

struct Placement {
  const char* where;
  int x, y;  // the owner's; negative from the screen's right or bottom edge
  bool global;
};

TEST_F(SearchWindow, IsPlacedJustInsideItsOwnerOnEveryEdgeUnlessGlobal) {
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  const Placement cases[] = {
      {"inside", 100, 200, false},   {"top-left corner", 0, 0, false},     {"right edge", -300, 120, false},
      {"bottom edge", 140, -200, false}, {"past the left edge", -150, 60, false}, {"global", 100, 200, true},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.where);
    int x = c.x < 0 && c.where != std::string("past the left edge") ? cx + c.x : c.x;
    int y = c.y < 0 ? cy + c.y : c.y;
    COwner owner(x, y);
    dialog->SetGlobal(c.global);
    Open(owner.window);
    RECT r = {};
    GetWindowRect(CSearchDialog::Window(), &r);
    // 96 DPI here: the offset is 10 in both directions.
    if (c.global)
      EXPECT_FALSE(r.left == x + 10 && r.top == y + 10);
    else
      EXPECT_TRUE(r.left == x + 10 && r.top == y + 10) << r.left << "," << r.top;
    dialog->Close();
  }
}

TEST_F(SearchWindow, WatchesTheObservedFeaturesAndTellsThePageWhichListChanged) {
  ASSERT_TRUE(qxFeatureTestAddComponent(&kFeatureA, L"feature A", 1));
  ASSERT_TRUE(qxFeatureTestAddComponent(&kFeatureB, L"feature B", 1));
  uint32_t page = Open();
  // A twice (its first list wins), B as an item of list 2, texts that are no GUID skipped.
  std::wstring items = std::wstring(L"[[{\"list\":1,\"guid\":\"") + kFeatureAText +
                       L"\",\"itemguid\":\"itemguid\"},{\"list\":2,\"guid\":\"not a guid\",\"itemguid\":\"" +
                       kFeatureBText + L"\"},{\"list\":3,\"guid\":\"" + kFeatureAText +
                       L"\",\"itemguid\":\"{0000\"}]]";
  EXPECT_EQ(Call(page, "observe", items).answer, S_OK);
  EXPECT_EQ(dialog->WatchedIds().size(), 3u) << "only GUID texts are watched";
  for (const _VELGUID& id : dialog->WatchedIds()) EXPECT_FALSE(IsSameVelGuid(id, VELGUID_NULL));
  // The fetch and subscriptions come with the refresh timer; duplicates make one subscription.
  ASSERT_TRUE(WaitFor([] { return qxFeatureTestSubscriberCount(&kFeatureA) == 1; }, 5000));
  ASSERT_TRUE(WaitFor([] { return qxFeatureTestSubscriberCount(&kFeatureB) == 1; }, 5000));

  const DWORD key = 5;
  ASSERT_TRUE(qxFeatureTestBumpVersion(&kFeatureB));
  ASSERT_TRUE(qxFeatureTestFireChange(&kFeatureB, QX_FEATURE_CONFIGURATION, &key, 1));
  EXPECT_TRUE(WaitFor([] { return Called(L"Search.updateFeature({\"selector\":2})"); }, 5000));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&kFeatureA));
  ASSERT_TRUE(qxFeatureTestFireChange(&kFeatureA, QX_FEATURE_CONFIGURATION, &key, 1));
  EXPECT_TRUE(WaitFor([] { return Called(L"Search.updateFeature({\"selector\":1})"); }, 5000));

  // A package that no helper of the window put in flight is not taken.
  size_t before = CallsStartingWith(L"Search.updateFeature");
  PostMessageW(CSearchDialog::Window(), WM_CALLBACK_PACKAGE, 0, 0x1234);
  EXPECT_TRUE(ostra::test::HoldsFor([&] { return CallsStartingWith(L"Search.updateFeature") == before; }, 300));

  // Close ends the subscriptions.
  dialog->Close();
  EXPECT_EQ(qxFeatureTestSubscriberCount(&kFeatureA), 0u);
  EXPECT_EQ(qxFeatureTestSubscriberCount(&kFeatureB), 0u);
}

TEST_F(SearchWindow, RefreshAndPrefetchMessagesReachThePage) {
  Open();
  EXPECT_EQ(SendMessageW(CSearchDialog::Window(), WM_SEARCH_UPDATE, 0, 0), 0);
  EXPECT_EQ(SendMessageW(CSearchDialog::Window(), WM_SEARCH_PREFETCH, 0, 0), 0);
  EXPECT_TRUE(Called(L"Search.updateSearch()"));
  EXPECT_TRUE(Called(L"Search.updatePrefetch()"));
}

// A temporary file on the local drive.
class CTempFile {
 public:
  CTempFile() {
    wchar_t folder[MAX_PATH] = {}, name[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"srh", 0, name);
    path = name;
  }
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;
  ~CTempFile() { DeleteFileW(path.c_str()); }
  std::wstring path;
};

Ref<qx::IKeyValueCollection> NewCollection() {
  return Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
}

TEST_F(SearchWindow, FileRequestPushesTheServicesAnswersAsFileAndLineageHints) {
  CTempFile file;
  auto info = NewCollection(), lineage = NewCollection();
  info->SetWideText(QX_FILEREP_KEY_FILE_NAME, L"tool.exe");
  info->SetInt16(QX_FILEREP_KEY_PREVALENCE, -2);
  info->SetInt16(QX_FILEREP_KEY_USER_TRUST, 3);
  info->SetWideText(QX_FILEREP_KEY_VERSION, L"1.2");
  info->SetWideText(QX_FILEREP_KEY_PUBLISHER, L"Tool Co");
  lineage->SetWideText(QX_FILEREP_KEY_SOURCE, L"web");
  lineage->SetWideText(QX_FILEREP_KEY_PUBLISHER, L"Lineage Co");
  ASSERT_TRUE(qxFileRepTestSetAnswer(file.path.c_str(), info.Get(), lineage.Get()));
  uint32_t page = Open();
  EXPECT_EQ(Call(page, "fileRequest", L"[" + JsonText(file.path) + L",5]").answer, S_OK);
  ASSERT_TRUE(qxFileRepTestWaitIdle(5000));
  ASSERT_TRUE(WaitFor([] { return CallsStartingWith(L"Search.updateLineageHint") == 1; }, 5000));
  EXPECT_TRUE(Called(
      L"Search.updateLineageHint({\"listindex\":5,\"filename\":\"tool.exe\",\"source\":\"web\",\"filename2\":\"\","
      L"\"filename3\":\"\",\"filename4\":\"\"})"));
  // Missing numbers take their defaults and the sign of a 16-bit value stays. The lineage may already have been
  // merged when the first file hint is built, so its publisher is not looked at.
  EXPECT_EQ(CallsStartingWith(
                L"Search.updateFileHint({\"listindex\":5,\"filename\":\"tool.exe\",\"age\":-1,\"prevalence\":-2,"
                L"\"trust\":0,\"usertrust\":3,\"version\":\"1.2\",\"signer\":\"\",\"publisher\":"),
            1u);

  // Hints for another list index are dropped; the index is masked to 31 bits. A later file hint still has the
  // file's values, with the lineage's where both have a key.
  SendMessageW(CSearchDialog::Window(), WM_FILE_HINT_READY, 1, 6);
  EXPECT_EQ(CallsStartingWith(L"Search.updateFileHint"), 1u);
  SendMessageW(CSearchDialog::Window(), WM_FILE_HINT_READY, 1, static_cast<LPARAM>(0x80000005));
  EXPECT_EQ(PageCalls().back(),
            L"Search.updateFileHint({\"listindex\":5,\"filename\":\"tool.exe\",\"age\":-1,\"prevalence\":-2,"
            L"\"trust\":0,\"usertrust\":3,\"version\":\"1.2\",\"signer\":\"\",\"publisher\":\"Lineage Co\"})");
}

TEST_F(SearchWindow, FileRequestsForAnythingButAnExistingLocalDrivePathAreNeverSent) {
  CTempFile file;
  const std::wstring longPath = L"C:\\" + std::wstring(32766, L'a');
  struct Case {
    const char* what;
    std::wstring arguments;
  };
  const Case cases[] = {
      {"UNC path", L"[" + JsonText(L"\\\\server\\share\\tool.exe") + L",1]"},
      {"UNC with forward slashes", L"[\"//server/share/tool.exe\",1]"},
      {"device path", L"[" + JsonText(L"\\\\.\\PhysicalDrive0") + L",1]"},
      {"long-path prefix", L"[" + JsonText(L"\\\\?\\" + file.path) + L",1]"},
      {"relative path", L"[\"tool.exe\",1]"},
      {"drive-relative path", L"[\"C:tool.exe\",1]"},
      {"path over 32767 units", L"[" + JsonText(longPath) + L",1]"},
      {"file that does not exist", L"[" + JsonText(file.path + L".gone") + L",1]"},
      {"number instead of a path", L"[7,1]"},
      {"no list index", L"[" + JsonText(file.path) + L"]"},
      {"no arguments", L"[]"},
  };
  uint32_t page = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VelHtmlScriptCallResult out = Call(page, "fileRequest", c.arguments);
    EXPECT_EQ(out.answer, S_OK);
    EXPECT_TRUE(out.handled);
  }
  EXPECT_EQ(qxFileRepTestLogCount(), 0u) << "a request went to the service";
  // The same page still gets its request through for a real file.
  EXPECT_EQ(Call(page, "fileRequest", L"[" + JsonText(file.path) + L",2]").answer, S_OK);
  EXPECT_EQ(qxFileRepTestLogCount(), 1u);
}

TEST_F(SearchWindow, ServiceFailuresAreTheAnswerOfTheRequest) {
  CTempFile file;
  uint32_t page = Open();
  qxFileRepTestSetFailure(E_ACCESSDENIED);
  EXPECT_EQ(Call(page, "fileRequest", L"[" + JsonText(file.path) + L",2]").answer, E_ACCESSDENIED);
  qxTestBrokerSetMapping(&CLSID_FileReputation, nullptr);
  EXPECT_TRUE(FAILED(Call(page, "fileRequest", L"[" + JsonText(file.path) + L",3]").answer));
}

// The page's feedback request goes through the built module's launcher: the survey opens over the search window,
// asked for as forced so that only an open survey stands in its way, and the page hears when it has ended.
TEST_F(SearchWindow, FeedbackRequestShowsTheSurveyOverTheWindowUnlessOneIsOpen) {
  const std::wstring module = BinFolder() + L"\\OstraTray.dll";
  qxTestBrokerSetMapping(&CLSID_ContextualFeedbackLauncher, module.c_str());
  qxTestBrokerSetMapping(&CLSID_ContextualFeedback, module.c_str());
  struct Case {
    const char* name;
    bool surveyOpen, launcher;
    HRESULT answer;
  } cases[] = {
      {"shown and ended with a result", false, true, S_FALSE},
      {"a survey already open", true, true, S_OK},
      {"no launcher", false, false, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.launcher) qxTestBrokerSetMapping(&CLSID_ContextualFeedbackLauncher, nullptr);
    ostra::test::WindowSettings settings;
    settings.className = kFeedbackWindowClass;
    std::optional<ostra::test::TestWindow> survey;
    if (c.surveyOpen) survey.emplace(settings);
    uint32_t page = Open();
    VelHtmlTestCallClear();
    VelHtmlScriptCallResult out = {};
    // The request waits in the survey's modal frame on the window's thread: the test plays the survey meanwhile.
    std::thread request([&] { VelHtmlTestCallScript(page, "feedbackRequest", nullptr, &out); });
    if (!c.surveyOpen && c.launcher) {
      uint32_t feedback = VelHtmlTestWaitForPage(L"contextual_feedback.UI", VELHTML_PAGE_COMPLETE, 8000);
      EXPECT_NE(feedback, 0u);
      VelHtmlPageInfo info = {};
      EXPECT_TRUE(VelHtmlTestPageInfo(feedback, &info));
      EXPECT_EQ(info.owner, CSearchDialog::Window());
      auto parameters = Ref<qx::IKeyValueCollection>::Attach(VelHtmlTestPageParameters(feedback));
      uint32_t id = 0, version = 1;
      EXPECT_TRUE(parameters && parameters->GetUInt32(kFeedbackPageId, &id) && id == 98244u);
      EXPECT_TRUE(parameters && parameters->GetUInt32(kFeedbackPageVersion, &version) && version == 0u);
      BOOL closed = FALSE;
      EXPECT_TRUE(VelHtmlTestClosePage(feedback, 1, &closed));
    }
    request.join();
    if (FAILED(c.answer))
      EXPECT_TRUE(FAILED(out.answer)) << "the broker's failure";
    else
      EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(CallsStartingWith(L"Search.feedbackReturned"), c.launcher ? 1u : 0u);
    dialog->Close();
  }
  qxTestBrokerSetMapping(&CLSID_ContextualFeedback, nullptr);
  qxTestBrokerSetMapping(&CLSID_ContextualFeedbackLauncher, nullptr);
}

TEST(LocalDrivePath, TakesOnlyAbsoluteDrivePaths) {
  struct Case {
    const wchar_t* path;
    bool local;
  };
  const Case cases[] = {
      {L"C:\\Windows\\notepad.exe", true}, {L"z:/tmp/x", true},     {L"C:\\", true},
      {L"C:", false},                      {L"C:x", false},         {L"1:\\x", false},
      {L"\\\\server\\share", false},       {L"\\\\.\\COM1", false}, {L"\\\\?\\C:\\x", false},
      {L"\\x", false},                     {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalDrivePath(c.path), c.local) << c.path;
  EXPECT_TRUE(IsLocalDrivePath(L"C:\\" + std::wstring(32764, L'a')));
  EXPECT_FALSE(IsLocalDrivePath(L"C:\\" + std::wstring(32765, L'a')));
  EXPECT_FALSE(IsLocalDrivePath(std::wstring(L"C:\\a\0b", 6)));
}

class HotkeyHint : public SearchWindow {};

TEST_F(HotkeyHint, TellsThePageTheHotkeyAndCloseEndsIt) {
  CVelPtr<CSplashDialog> hint;
  ASSERT_TRUE(VelSucceeded(ostra::CreateInternalObject(hint.Receive(), nullptr, nullptr)));
  // Without a thread, Close only clears the handle.
  hint->Close();
  EXPECT_EQ(CSplashDialog::Window(), nullptr);

  hint->Show();
  uint32_t page = VelHtmlTestWaitForPage(kSplashPageUrl, VELHTML_PAGE_COMPLETE, 10000);
  ASSERT_NE(page, 0u);
  EXPECT_TRUE(Called(L"setCharacterKey({\"selector\":49,\"controlmask\":0})"));
  ASSERT_TRUE(WaitFor([] { return CSplashDialog::Window() != nullptr; }, 5000));
  HWND window = CSplashDialog::Window();
  hint->Close();
  EXPECT_FALSE(hint->IsRunning());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));
}

// A page without the function keeps its window.
TEST_F(HotkeyHint, APageThatTakesNoKeyStays) {
  VelHtmlTestSetFunctionResult("setCharacterKey", DISP_E_UNKNOWNNAME);
  CVelPtr<CSplashDialog> hint;
  ASSERT_TRUE(VelSucceeded(ostra::CreateInternalObject(hint.Receive(), nullptr, nullptr)));
  hint->Show();
  uint32_t page = VelHtmlTestWaitForPage(kSplashPageUrl, VELHTML_PAGE_COMPLETE, 10000);
  ASSERT_NE(page, 0u);
  EXPECT_TRUE(ostra::test::HoldsFor([&] { return VelHtmlTestPageCount() == 1u; }, 200));
  hint->Close();
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));
}

// The tray's show-search request reaches the watcher's thread, which opens the window with the launch source the
// tray handed over; the watcher's end takes the window with it.
TEST_F(SearchWindow, TheHotkeyWatcherOpensTheWindowForShowSearchRequests) {
  CVelPtr<CInput> watcher;
  ASSERT_TRUE(VelSucceeded(ostra::CreateInternalObject(watcher.Receive(), nullptr, nullptr)));
  EXPECT_FALSE(watcher->SetSearchLaunchSource(9)) << "no search window before the start";
  ASSERT_EQ(watcher->Start(GetModuleHandleW(nullptr), nullptr), S_OK);
  EXPECT_TRUE(watcher->SetSearchLaunchSource(9));
  ASSERT_TRUE(SetEvent(watcher->GetShowSearchEvent()));
  uint32_t page = VelHtmlTestWaitForPage(kSearchPageUrl, VELHTML_PAGE_COMPLETE, 10000);
  ASSERT_NE(page, 0u);
  EXPECT_TRUE(Called(L"Search.updateParam({\"launchSource\":9})"));
  ASSERT_TRUE(SetEvent(watcher->GetShowSearchEvent()));
  EXPECT_TRUE(ostra::test::HoldsFor([] { return VelHtmlTestPageCount() == 1u; }, 300));
  watcher.Reset();
  EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 0));
  EXPECT_EQ(CSearchDialog::Window(), nullptr);
}

}  // namespace
