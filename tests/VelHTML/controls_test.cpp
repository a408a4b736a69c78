// The document's page functions, pages from a page host's own modules, the application object, the command line
// a host relays, and the call log.
#include "VelHtmlTest.h"

namespace velhtml_test {
namespace {

// Works on pages from outside, through the document, the preloader and the text commands, and
// checks both the answers and what the log recorded. A case that needs a page defines a Content,
// creates its host, shows it modeless on this thread or in a ModalShow, and then names the page by
// its id. DocumentOf is asked only after the show helper has seen the page complete. The call log,
// injected failures and held documents belong to the library as a whole, so the cases clear or
// undo them where a later step depends on it.
Ref<IHtmlDocument> DocumentOf(IHtmlPageHost* host) {
  Ref<IHtmlDocument> document;
  EXPECT_EQ(host->GetDocument(document.Out()), S_OK);
  return document;
}

TEST_F(VelHtmlTest, PageFunctionsAnswerForWhatThePageDefines) {
  Content content;
  auto host = content.Create();
  uint32_t page = ShowModeless(host.Get());
  auto document = DocumentOf(host.Get());
  ASSERT_TRUE(document);
  auto values = Create<IHtmlScriptValues>(CLSID_VelHtmlScriptValues, IID_IHtmlScriptValues);
  VelScriptValue argument;
  // The value is initialised before the parser writes into it, and cleared further down because
  // TearDown expects no live script values.
  values->InitValue(&argument);
  std::wstring json = L"{\"selector\":49,\"controlmask\":0}";
  ASSERT_EQ(values->ParseJson(&argument, json.c_str(), static_cast<uint32_t>(json.size())), S_OK);

  // Cleared after the show, so that the document records compared at the end come from the calls
  // below alone.
  VelHtmlTestCallClear();
  EXPECT_EQ(document->CallFunction("page.one"), S_OK);
  EXPECT_EQ(document->CallFunctionWithArguments("page.two", &argument, 1), S_OK);
  // The page defines no such function, but the attempt still counts as a call and appears in the
  // log with its argument.
  EXPECT_EQ(document->CallFunctionWithArguments("setCharacterKey", &argument, 1), DISP_E_UNKNOWNNAME);
  VelHtmlTestSetFunctionResult("page.one", E_ACCESSDENIED);
  EXPECT_EQ(document->CallFunction("page.one"), E_ACCESSDENIED);
  VelHtmlTestSetFunctionResult("page.one", S_OK);
  // This failure belongs to the operation rather than to one function: page.one is back at S_OK
  // and fails nevertheless.
  VelHtmlTestSetFailure(VELHTML_OP_CALL_FUNCTION, static_cast<uint32_t>(E_FAIL));
  EXPECT_EQ(document->CallFunction("page.one"), E_FAIL);
  VelHtmlTestSetFailure(VELHTML_OP_CALL_FUNCTION, 0);
  EXPECT_EQ(document->CallFunction(nullptr), E_POINTER);
  values->ClearValue(&argument);

  std::vector<std::wstring> texts;
  for (const auto& r : Calls())
    if (r.object == VELHTML_OBJECT_DOCUMENT) texts.push_back(r.text);
  // Six calls give six texts, the refused ones included. The argument reads exactly like the JSON
  // it was parsed from, and the call with a null name leaves an empty text.
  const std::vector<std::wstring> expected = {
      L"page.one()", L"page.two({\"selector\":49,\"controlmask\":0})",
      L"setCharacterKey({\"selector\":49,\"controlmask\":0})", L"page.one()", L"page.one()", L""};
  EXPECT_EQ(texts, expected);
  document.Reset();
  CloseAndPump(page);
}

TEST_F(VelHtmlTest, ABareModuleNameIsLookedUpByThePageHost) {
  Content content(L"res://VelHtmlHost.loc/Hosted.ui");
  ASSERT_TRUE(VelHtmlTestSetContentResources(&content.id, (Fixtures() + L"\\VelHtmlHost.loc").c_str()));
  auto host = content.Create();
  uint32_t page = ShowModeless(host.Get());
  EXPECT_TRUE(PageInfo(page).found);
  EXPECT_STREQ(PageInfo(page).title, L"Hosted page");
  // Slot 22 is FindResource, so the module was found by asking the page host.
  EXPECT_TRUE(Logged(VELHTML_OBJECT_PAGE_HOST, 22, page));
  // The first page has to be gone before the next show, because the wait without an address takes
  // the first complete page and could return this one.
  CloseAndPump(page);

  // A host that finds nothing leaves a page that was not found.
  content.Answer(VELHTML_CONTENT_OP_FIND_RESOURCE, static_cast<uint32_t>(S_FALSE));
  auto other = content.Create();
  page = ShowModeless(other.Get());
  // The page still completes, or ShowModeless would have reported no page; only its content is
  // missing.
  EXPECT_FALSE(PageInfo(page).found);
  CloseAndPump(page);
}

TEST_F(VelHtmlTest, TheApplicationStartsAtOnceAndPreloadsPages) {
  auto application = Create<IHtmlApplication>(CLSID_VelHtmlApplication, IID_IHtmlApplication);
  ASSERT_TRUE(application);
  // Never signalled, so a Start that waited on it with INFINITE would hang the case.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(application->Start(stop, INFINITE), S_OK);
  EXPECT_LT(GetTickCount() - start, 1000u) << "the stop event is never waited for";
  CloseHandle(stop);
  VelHtmlTestSetFailure(VELHTML_OP_APPLICATION_START, static_cast<uint32_t>(E_UNEXPECTED));
  EXPECT_EQ(application->Start(nullptr, INFINITE), E_UNEXPECTED);

  auto preloader = Ref<IHtmlDocumentPreloader>::Query(application.Get(), IID_IHtmlDocumentPreloader);
  ASSERT_TRUE(preloader);
  EXPECT_EQ(preloader->PreloadDocument(L"res://%MUIDIR%/UIMAIN.LOC/mainui.ui"), S_OK);
  // The two failures come from different stages: here the module exists but lacks the page, below
  // the module itself is missing.
  EXPECT_EQ(preloader->PreloadDocument(L"res://%MUIDIR%/UIMAIN.LOC/other.ui"),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(preloader->PreloadDocument(L"res://%MUIDIR%/NoModule.loc/mainui.ui"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(preloader->PreloadDocument(nullptr), E_POINTER);
}

// The buffer starts zeroed, so a command that writes no reply yields an empty string.
std::wstring Command(const wchar_t* line, BOOL* ok = nullptr) {
  wchar_t reply[4096] = {};
  BOOL answered = VelHtmlTestCommand(line, reply, 4096);
  if (ok) *ok = answered;
  return reply;
}

TEST_F(VelHtmlTest, TheCommandLineDrivesAPageAsTheControlsDo) {
  Content content;
  ASSERT_TRUE(VelHtmlTestSetContentScript(&content.id, "observe", S_OK, L"0"));
  auto host = content.Create();
  ModalShow show(root.Get(), host.Get());
  uint32_t page = CompletePage();
  ASSERT_NE(page, 0u);
  std::wstring id = std::to_wstring(page);

  BOOL ok = FALSE;
  std::wstring pages = Command(L"pages", &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(pages.find(L"page " + id + L" modal complete"), std::wstring::npos);
  EXPECT_NE(pages.find(L"\"Functions page\""), std::wstring::npos);
  // The outer brackets are the argument list, so the function gets one argument, which is itself a
  // list.
  EXPECT_EQ(Command((L"call " + id + L" observe [[{\"list\":1}]]").c_str(), &ok), L"call: 0x00000000 handled result 0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Command((L"event " + id + L" 3 button").c_str()), L"event: 0x00000001 not handled");
  EXPECT_EQ(Command((L"refuse " + id + L" on").c_str()), L"refuses to close");
  // The refused close does not use up the result: the same command succeeds once the refusal is
  // off, and its 5 becomes the show's result.
  EXPECT_EQ(Command((L"close " + id + L" 5").c_str()), L"close refused");
  EXPECT_EQ(Command((L"refuse " + id + L" off").c_str()), L"closes");
  EXPECT_EQ(Command((L"close " + id + L" 5").c_str()), L"closed");
  show.Join();
  EXPECT_EQ(show.result.load(), 5);

  // Covers an empty line, an unknown command, missing or non-numeric page ids, a word that is
  // neither on nor off, and a page that does not exist.
  const wchar_t* refused[] = {L"", L"launch", L"close", L"close x", L"event 1", L"refuse 1 maybe", L"hold sometimes",
                              L"complete 999999"};
  for (const wchar_t* line : refused) {
    Command(line, &ok);
    EXPECT_FALSE(ok) << line;
  }
  EXPECT_EQ(Command(L"hold on", &ok), L"documents held");
  EXPECT_TRUE(ok);
  Command(L"hold off");
}

TEST_F(VelHtmlTest, TheCallLogKeepsCountsAndClears) {
  VelHtmlTestCallClear();
  EXPECT_EQ(root->EndFrame(VELHTML_END_FRAME), S_FALSE);
  EXPECT_EQ(root->Reserved3(), E_NOTIMPL);
  // Both calls are logged although neither did anything. The count is asserted because the reads
  // below use indices 0 and 1, and index 2 must be refused.
  ASSERT_EQ(VelHtmlTestCallCount(), 2u);
  VelHtmlCallRecord r;
  ASSERT_TRUE(VelHtmlTestCallGet(0, &r));
  EXPECT_EQ(r.object, VELHTML_OBJECT_FRAMEWORK);
  EXPECT_EQ(r.slot, 10u);
  EXPECT_EQ(r.value, VELHTML_END_FRAME);
  EXPECT_EQ(r.result, S_FALSE);
  EXPECT_EQ(r.thread, GetCurrentThreadId());
  ASSERT_TRUE(VelHtmlTestCallGet(1, &r));
  EXPECT_EQ(r.slot, 3u);
  EXPECT_FALSE(VelHtmlTestCallGet(2, &r));
  VelHtmlTestCallClear();
  EXPECT_EQ(VelHtmlTestCallCount(), 0u);
}

}  // namespace
}  // namespace velhtml_test
