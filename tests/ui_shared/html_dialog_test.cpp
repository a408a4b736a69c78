// The base of the module's HTML dialogs, shown by the framework stand-in in a frame on a thread of its own: its
// DOM events and script calls as page script raises them, its identity, document and maps, its message hook and
// the resources it finds.
#include <ModuleLoader.h>
#include <VelHTMLDocumentImpl.h>
#include <VelHTMLLoader.h>

#include "HostingTest.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using hosting_test::CWindowThread;
using hosting_test::HostingTest;
using hosting_test::kPlainPage;
using suite::Ref;

// A dialog whose entries each case gives; it keeps what its handlers saw.
class CTestDialog final : public CHtmlDialogImpl<CTestDialog> {
 public:
  ~CTestDialog() = default;

  using CHtmlDialogBase::AddDomEvent;
  using CHtmlDialogBase::AddScriptCall;
  using CHtmlDialogBase::CurrentEvent;
  using CHtmlDialogBase::CurrentFirst;
  using CHtmlDialogBase::CurrentSecond;
  using CHtmlDialogBase::ScriptValues;
  using CHtmlDialogBase::SetHandled;
  using CHtmlDialogBase::Site;

  // The pointer leads into url and holds only until that string changes, so a test sets url before
  // it shows the dialog.
  const wchar_t* GetUrl() override { return url.c_str(); }
  // With fillNow set, the test's fill adds its entries first and the base then returns the map.
  // Script calls are added in the same step. The exception thrown for failFilling leaves through
  // this method, and the callers in the base turn it into their own codes.
  CHtmlDomEventMap& GetDomEventMap(bool fillNow) override {
    if (fillNow) {
      if (failFilling) throw std::bad_alloc();
      if (fill) fill(*this);
    }
    return CHtmlDialogBase::GetDomEventMap(fillNow);
  }
  HRESULT OnDocumentComplete() override {
    ++completed;
    return S_OK;
  }
  // Takes a single message and answers 77, a result the sender can recognise. FALSE for the others
  // leaves them to the window's normal handling, and they are not recorded.
  BOOL ProcessWindowMessage(HWND, UINT message, WPARAM, LPARAM, LRESULT& result, DWORD) override {
    if (message != WM_USER + 7) return FALSE;
    hooked.push_back(message);
    result = 77;
    return TRUE;
  }

  // Needs two arguments and leaves the result untouched if there are fewer. With "hi" and
  // {"list":[1,"two",3]} it copies "hi" to text and, as GetAt counts from zero, "two" to inner.
  long Echo(unsigned int argc, json::value* args, json::value& result, bool&) {
    if (argc < 2) return E_INVALIDARG;
    result.SetMember("text", json::value(args[0].AsString()));
    result.SetMember("inner", args[1].GetMember(L"list").GetAt(1));
    return S_OK;
  }

  std::wstring url = kPlainPage;
  // Set it before the dialog is shown or Init is called. It can run more than once for one dialog,
  // so whatever it captures by reference must live as long as the dialog is in use.
  std::function<void(CTestDialog&)> fill;
  bool failFilling = false;
  int completed = 0;
  std::vector<UINT> hooked;
  // The names of the handlers in the order they ran, which lets a case check both the choice and
  // the sequence.
  std::vector<std::string> ran;
};

// As with the component, the added reference passes to the Ref, and the test keeps the dialog
// alive beyond its frame.
Ref<CTestDialog> NewDialog() {
  auto* dialog = new CTestDialog();
  dialog->AddRef();
  return Ref<CTestDialog>::Attach(dialog);
}

// The dialog in a modeless frame of the framework on a thread that runs its messages, until the page goes.
class CShown {
 public:
  // Loads the framework and shows the dialog on the new thread, then waits here for the page to
  // complete. The lambda keeps a reference to the dialog, so the caller's Ref must outlive this
  // object. Tests check that page is not 0 before they use it.
  explicit CShown(CTestDialog& dialog)
      : m_thread([this, &dialog](HWND) {
          // A failed load skips the show, and its code becomes the thread's hr, which the
          // constructor checks.
          HRESULT hr = HResult(LoadVelHTML(GetQxLibInstance(), m_root.Out()));
          int64_t result = 0;
          return SUCCEEDED(hr) ? m_root->ShowModeless(GetDesktopWindow(), dialog.GetPageHost(), &result) : hr;
        }) {
    EXPECT_TRUE(m_thread.WaitOpened());
    EXPECT_EQ(m_thread.hr.load(), S_OK);
    page = hosting_test::CompletePage(dialog.url.c_str());
  }
  CShown(const CShown&) = delete;
  CShown& operator=(const CShown&) = delete;
  // The order matters: close the page, wait until it is gone, release the root on the thread that
  // loaded it, and only then stop that thread. Once the thread has stopped, nothing could run the
  // release there. Without a page, or if the close is refused, the wait is left out.
  ~CShown() {
    BOOL closed = FALSE;
    if (page && VelHtmlTestClosePage(page, 0, &closed)) {
      EXPECT_TRUE(VelHtmlTestWaitPageGone(page, 5000));
    }
    m_thread.Run([this] { m_root.Reset(); });
    m_thread.Stop();
  }

  uint32_t page = 0;

 private:
  // Keeps only success or failure; the exact code of a failed load is lost.
  static HRESULT HResult(VELRESULT code) { return VelSucceeded(code) ? S_OK : E_FAIL; }
  // Declared before m_thread because members are built in this order: the thread's function writes
  // into m_root, which has to exist before the thread starts.
  Ref<IHtmlFramework> m_root;
  CWindowThread m_thread;
};

class HtmlDialogTest : public HostingTest {};

// Event 1: a document-level handler and the button's; event 2: a link taking only plain events and one taking
// marked ones too; event 4: a plain handler that gives the event back.
void FillEvents(CTestDialog& d, bool& documentKeeps, bool& sawEvent) {
  // The handlers hold references to the dialog and to both flags, so a test can change
  // documentKeeps between events without filling the maps again. The flags must outlive the shown
  // dialog; the tests declare them first for that reason.
  CHtmlDomEntry document;
  document.handler = [&d, &documentKeeps](IVelUnknown*, IVelUnknown*, IHtmlDomEvent*, bool& handled) -> long {
    d.ran.push_back("document");
    // With true the search ends here and the event answers 7. With false the element's handler
    // runs as well, and its answer, 5 for the button, replaces the 7.
    handled = documentKeeps;
    return 7;
  };
  d.AddDomEvent(1, kDocumentElementId, document);
  CHtmlDomEntry button;
  button.plain = [&d, &sawEvent]() -> long {
    d.ran.push_back("button");
    // Bit 15 is masked off because the event may arrive with it: 0x8001 & 0x7FFF is 1. Each run
    // overwrites the flag, so it tells about the latest one.
    sawEvent = d.CurrentEvent() && (d.CurrentEvent()->GetEventId() & 0x7FFF) == 1 && d.CurrentFirst() &&
               d.CurrentSecond();
    return 5;
  };
  d.AddDomEvent(1, L"button", button);
  CHtmlDomEntry link;
  link.plain = [&d]() -> long {
    d.ran.push_back("link");
    return 0;
  };
  d.AddDomEvent(2, L"link", link);
  // A copy of the link's entry that differs in its flag and in the name it records, so the flag
  // alone explains why one runs for a marked event and the other does not.
  CHtmlDomEntry marked = link;
  marked.flags = kDomEntryTakesMarked;
  marked.plain = [&d]() -> long {
    d.ran.push_back("marked");
    return 0;
  };
  d.AddDomEvent(2, L"marked", marked);
  CHtmlDomEntry quiet;
  quiet.plain = [&d]() -> long {
    d.ran.push_back("quiet");
    // A plain handler has no handled parameter, so it gives the event back through SetHandled. Its
    // return value still reaches the caller, hence the answer 9 with handled false.
    d.SetHandled(false);
    return 9;
  };
  d.AddDomEvent(4, L"quiet", quiet);
}

TEST_F(HtmlDialogTest, DomEventsReachTheirHandlersDocumentLevelFirst) {
  bool documentKeeps = true, sawEvent = false;
  Ref<CTestDialog> dialog = NewDialog();
  dialog->fill = [&](CTestDialog& d) { FillEvents(d, documentKeeps, sawEvent); };
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);

  struct Case {
    const char* name;
    uint32_t id;
    const wchar_t* element;
    // Not the same as bit 15 of the id: the 0x8001 case has marked false and still runs the
    // button's entry, which lacks the flag for marked events.
    bool marked;
    bool documentKeeps;
    std::vector<std::string> ran;
    HRESULT answer;
    bool handled;
  } const cases[] = {
      {"the document handler takes it", 1, L"button", false, true, {"document"}, 7, true},
      {"the document handler passes it on", 1, L"button", false, false, {"document", "button"}, 5, true},
      {"bit 15 is looked up without it", 0x8001, L"button", false, false, {"document", "button"}, 5, true},
      {"an element without an id: document level only", 1, nullptr, false, false, {"document"}, S_FALSE, false},
      {"an id without entries", 3, L"button", false, true, {}, S_FALSE, false},
      {"an element without an entry", 2, L"other", false, true, {}, S_FALSE, false},
      {"a plain event runs either kind", 2, L"link", false, true, {"link"}, 0, true},
      {"a marked event skips entries without bit 15", 2, L"link", true, true, {}, S_FALSE, false},
      {"a marked event runs entries with bit 15", 2, L"marked", true, true, {"marked"}, 0, true},
      {"a plain handler that gives the event back", 4, L"quiet", false, true, {"quiet"}, 9, false},
  };
  for (const Case& c : cases) {
    // The document handler reads this variable through its reference, so it has to be set before
    // the event is fired.
    documentKeeps = c.documentKeeps;
    dialog->ran.clear();
    VelHtmlDomEventResult out = {};
    ASSERT_TRUE(VelHtmlTestFireDomEvent(shown.page, c.id, c.element, c.marked, &out)) << c.name;
    EXPECT_EQ(dialog->ran, c.ran) << c.name;
    EXPECT_EQ(out.answer, c.answer) << c.name;
    EXPECT_EQ(out.handled != FALSE, c.handled) << c.name;
  }
  EXPECT_TRUE(sawEvent) << "a plain handler sees the event and both companions";
  EXPECT_EQ(dialog->CurrentEvent(), nullptr) << "held only while the handler runs";
  EXPECT_EQ(dialog->CurrentFirst(), nullptr);
  EXPECT_EQ(dialog->CurrentSecond(), nullptr);
}

// The framework may hand over a flag that is already set; the document-level pass must not read it as its own.
TEST_F(HtmlDialogTest, APresetHandledFlagStillReachesTheElementsHandler) {
  // With false, the document handler clears the preset flag for event 1 itself. Event 2 has no
  // document-level entry, so no handler clears it before the link is looked up; that is the harder
  // half of the test.
  bool documentKeeps = false, sawEvent = false;
  Ref<CTestDialog> dialog = NewDialog();
  dialog->fill = [&](CTestDialog& d) { FillEvents(d, documentKeeps, sawEvent); };
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);
  for (uint32_t id : {1u, 2u}) {
    dialog->ran.clear();
    VelHtmlDomEventResult out = {};
    ASSERT_TRUE(VelHtmlTestFireDomEventPreset(shown.page, id, id == 1 ? L"button" : L"link", FALSE, TRUE, &out));
    // Only the last name is compared, since event 1 runs the document handler before the button's.
    EXPECT_EQ(dialog->ran.back(), id == 1 ? "button" : "link") << id;
    EXPECT_TRUE(out.handled);
  }
}

TEST_F(HtmlDialogTest, ScriptCallsRunTheirHandlerByNameAndLeaveOthersToThePage) {
  // Starts false, so it turns true only if the handler ran and found handled already set.
  bool handledOnEntry = false;
  Ref<CTestDialog> dialog = NewDialog();
  dialog->fill = [&](CTestDialog& d) {
    // Adds up whatever arrives: [1,2,3] gives 6, and a call without arguments has argc 0 and gives
    // 0, so the result object is still written.
    d.AddScriptCall("add", [&](unsigned int argc, json::value* args, json::value& result, bool& handled) -> long {
      handledOnEntry = handled;
      int sum = 0;
      for (unsigned int i = 0; i < argc; ++i) sum += args[i].AsInt();
      result.SetMember("sum", json::value(sum));
      return 0;
    });
    // A member function can be registered in place of a lambda; it then runs on the dialog itself.
    d.AddScriptCall("echo", &CTestDialog::Echo);
    // Returns 3 where the later handler of the same name returns 4, so the answer 4 in the table
    // proves the replacement.
    d.AddScriptCall("decline", [](unsigned int, json::value*, json::value&, bool& handled) -> long {
      handled = false;
      return 3;
    });
    // A name added again keeps the last handler.
    d.AddScriptCall("decline", [](unsigned int, json::value*, json::value&, bool& handled) -> long {
      handled = false;
      return 4;
    });
  };
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);

  // Three rules sit in the table. An error code from a handler does not pass the call on: "echo"
  // with one argument answers E_INVALIDARG and stays handled. Names match by case, so "Add" finds
  // nothing. A call without a handler answers 0 with handled false and an empty result.
  struct Case {
    const char* function;
    const wchar_t* arguments;
    HRESULT answer;
    bool handled;
    const wchar_t* result;
  } const cases[] = {
      {"add", L"[1,2,3]", 0, true, L"{\"sum\":6}"},
      {"add", nullptr, 0, true, L"{\"sum\":0}"},
      {"echo", L"[\"hi\",{\"list\":[1,\"two\",3]}]", S_OK, true, L"{\"text\":\"hi\",\"inner\":\"two\"}"},
      {"echo", L"[\"hi\"]", E_INVALIDARG, true, L""},
      {"decline", L"[]", 4, false, L""},
      {"Add", L"[1]", 0, false, L""},
      {"unknown", L"[1]", 0, false, L""},
  };
  for (const Case& c : cases) {
    VelHtmlScriptCallResult out = {};
    ASSERT_TRUE(VelHtmlTestCallScript(shown.page, c.function, c.arguments, &out)) << c.function;
    EXPECT_EQ(out.answer, c.answer) << c.function;
    EXPECT_EQ(out.handled != FALSE, c.handled) << c.function;
    EXPECT_STREQ(out.result, c.result) << c.function;
  }
  EXPECT_TRUE(handledOnEntry) << "handled is set before the handler runs";
}

TEST_F(HtmlDialogTest, AHandlerThatThrowsAnswersItsCodeAndTheDialogLivesOn) {
  Ref<CTestDialog> dialog = NewDialog();
  dialog->fill = [](CTestDialog& d) {
    CHtmlDomEntry thrower;
    // The exception types differ on purpose: a runtime_error here, a bad_alloc in the plain
    // handler and a bare int in the script call. The same E_OUTOFMEMORY is expected for each, so
    // catching only std::exception would not be enough.
    thrower.handler = [](IVelUnknown*, IVelUnknown*, IHtmlDomEvent*, bool&) -> long {
      throw std::runtime_error("a handler's fault");
    };
    d.AddDomEvent(5, L"button", thrower);
    CHtmlDomEntry plainThrower;
    plainThrower.plain = []() -> long { throw std::bad_alloc(); };
    // A document-level entry, so it also runs for an event fired at the button.
    d.AddDomEvent(6, kDocumentElementId, plainThrower);
    CHtmlDomEntry fine;
    fine.plain = [&d]() -> long {
      d.ran.push_back("fine");
      return 0;
    };
    d.AddDomEvent(7, L"button", fine);
    d.AddScriptCall("boom", [](unsigned int, json::value*, json::value&, bool&) -> long { throw 42; });
    d.AddScriptCall("ok", [](unsigned int, json::value*, json::value& result, bool&) -> long {
      result.SetMember("ok", json::value(1));
      return 0;
    });
  };
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);
  for (uint32_t id : {5u, 6u}) {
    VelHtmlDomEventResult out = {};
    ASSERT_TRUE(VelHtmlTestFireDomEvent(shown.page, id, L"button", FALSE, &out)) << id;
    EXPECT_EQ(out.answer, E_OUTOFMEMORY) << id;
  }
  EXPECT_EQ(dialog->CurrentEvent(), nullptr) << "a throwing plain handler leaves no event held";
  VelHtmlScriptCallResult call = {};
  ASSERT_TRUE(VelHtmlTestCallScript(shown.page, "boom", nullptr, &call));
  EXPECT_EQ(call.answer, E_OUTOFMEMORY);

  // An ordinary event and an ordinary script call after the failures show that the maps and the
  // page still work.
  VelHtmlDomEventResult out = {};
  ASSERT_TRUE(VelHtmlTestFireDomEvent(shown.page, 7, L"button", FALSE, &out));
  EXPECT_EQ(dialog->ran, std::vector<std::string>{"fine"});
  ASSERT_TRUE(VelHtmlTestCallScript(shown.page, "ok", nullptr, &call));
  EXPECT_EQ(call.answer, 0);
  EXPECT_STREQ(call.result, L"{\"ok\":1}");
  EXPECT_EQ(hosting_test::PageInfo(shown.page).state, static_cast<uint32_t>(VELHTML_PAGE_COMPLETE));
}

TEST_F(HtmlDialogTest, WhileADialogLivesEveryValueUsesTheInterfaceItReceived) {
  Ref<CTestDialog> dialog = NewDialog();
  {
    // The inner scope ends the show before the counts below are read; values held while the dialog
    // is up would otherwise count as live.
    CShown shown(*dialog);
    ASSERT_NE(shown.page, 0u);
    ASSERT_NE(dialog->ScriptValues(), nullptr);
    EXPECT_TRUE(dialog->ScriptValues()->IsBound());
    // Asking for the service with a null argument must give the one the dialog received, since
    // code that makes values has no dialog at hand.
    EXPECT_EQ(CScriptValueService::Instance(nullptr).get(), dialog->ScriptValues());
    EXPECT_EQ(json::value(std::wstring(L"made here")).AsString(), L"made here");
    EXPECT_EQ(dialog->completed, 1);
  }
  EXPECT_EQ(VelHtmlTestLiveValues(), 0u);
  EXPECT_EQ(VelHtmlTestValueMisuse(), 0u);
}

TEST_F(HtmlDialogTest, DocumentAndMapsFollowTheFrameworksCalls) {
  Ref<CTestDialog> dialog = NewDialog();
  dialog->fill = [](CTestDialog& d) {
    d.AddScriptCall("f", [](unsigned int, json::value*, json::value&, bool&) -> long { return 0; });
  };
  // Borrowed from the dialog and not released in this test; it stays valid because the Ref above
  // keeps the dialog alive.
  IHtmlPageHost* host = dialog->GetPageHost();
  suite::Ref<IHtmlDocument> document;
  EXPECT_EQ(host->GetDocument(nullptr), E_INVALIDARG);
  EXPECT_EQ(host->GetDocument(document.Out()), E_FAIL) << "no document before the page loads";
  // Init fills the maps without any frame, so the script call is there before the show and is
  // added a second time by it.
  EXPECT_EQ(dialog->Init(), VELRESULT_OK);
  EXPECT_EQ(dialog->GetScriptCallMap().size(), 1u);
  {
    CShown shown(*dialog);
    ASSERT_NE(shown.page, 0u);
    ASSERT_EQ(host->GetDocument(document.Out()), S_OK);
    EXPECT_NE(document.Get(), nullptr);
    // A plain copy without a reference of its own, used only as a non-null out value. Writing over
    // such a pointer would lose the reference it stands for, so the call has to refuse it.
    IHtmlDocument* held = document.Get();
    EXPECT_EQ(host->GetDocument(&held), E_INVALIDARG) << "an out that already holds one";
    EXPECT_EQ(dialog->GetScriptCallMap().size(), 1u) << "filled again, the same name replaced";
  }
  EXPECT_TRUE(dialog->GetScriptCallMap().empty()) << "the framework detached the dialog";
  // The Ref must be empty again, or the next call could fail for the filled out value and not for
  // the missing document.
  document.Reset();
  EXPECT_EQ(host->GetDocument(document.Out()), E_FAIL);
  // From here on filling throws bad_alloc. The same exception gets a different code from each of
  // the two entry points.
  dialog->failFilling = true;
  EXPECT_EQ(host->BuildEventMaps(), E_OUTOFMEMORY);
  EXPECT_EQ(dialog->Init(), VELRESULT_THREADSTART);
}

TEST_F(HtmlDialogTest, OneIdentityAndOneCountBehindThreeInterfaces) {
  Ref<CTestDialog> dialog = NewDialog();
  IHtmlPageHost* page = dialog->GetPageHost();
  suite::Ref<IHtmlFrameHost> frame;
  suite::Ref<IHtmlTimerHost> timer;
  // The timer interface is asked for through the frame interface, not the page, so the chain
  // already crosses two tables.
  ASSERT_EQ(page->QueryInterface(IID_IHtmlFrameHost, frame.Out()), VELRESULT_OK);
  ASSERT_EQ(frame->QueryInterface(IID_IHtmlTimerHost, timer.Out()), VELRESULT_OK);
  struct Case {
    _VELGUID iid;
    void* expected;
  } const cases[] = {{VELGUID_NULL, page}, {IID_IHtmlPageHost, page}, {IID_IHtmlFrameHost, frame.Get()},
                     {IID_IHtmlTimerHost, timer.Get()}};
  // Asks from each of the three interfaces for each of the four ids, twelve queries in all. The
  // null id must always lead to the page pointer, because comparing that pointer is how two
  // interfaces are known to belong to one object.
  for (IVelUnknown* from : {static_cast<IVelUnknown*>(page), static_cast<IVelUnknown*>(frame.Get()),
                            static_cast<IVelUnknown*>(timer.Get())})
    for (const Case& c : cases) {
      void* out = nullptr;
      ASSERT_EQ(from->QueryInterface(c.iid, &out), VELRESULT_OK);
      EXPECT_EQ(out, c.expected);
      // Gives back the reference the query added; otherwise the dialog would outlive the test.
      static_cast<IVelUnknown*>(out)->Release();
    }
  // AddRef returns the new count, so if this gives n, the timer's AddRef must give n + 1. Separate
  // counters would not line up. The two releases restore the count.
  uint64_t before = page->AddRef();
  EXPECT_EQ(timer->AddRef(), before + 1) << "one count";
  timer->Release();
  page->Release();
  // A non-null start value, so the check below shows that a refused query clears the out value.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(timer->QueryInterface(IID_IHtmlDocument, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(page->QueryInterface(IID_IHtmlPageHost, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(timer->OnTimer(1), E_NOTIMPL);
  EXPECT_EQ(page->Reserved10(), S_FALSE);
  EXPECT_EQ(timer->Reserved10(), E_NOTIMPL) << "slots of one name in two tables keep their own answers";
}

TEST_F(HtmlDialogTest, TheFramesSiteTakesTheDialogsMessageHook) {
  Ref<CTestDialog> dialog = NewDialog();
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);
  EXPECT_NE(dialog->Site(), nullptr);
  HWND window = hosting_test::PageInfo(shown.page).window;
  ASSERT_TRUE(IsWindow(window));
  // SendMessageW to another thread's window returns only once that thread has handled the message,
  // so hooked can be read right after it. The 77 is the result set by ProcessWindowMessage.
  EXPECT_EQ(SendMessageW(window, WM_USER + 7, 0, 0), 77);
  EXPECT_EQ(dialog->hooked, std::vector<UINT>{WM_USER + 7});
}

// A page of a module without a folder is one of the dialog's own: the dialog finds it in the module's resources.
TEST_F(HtmlDialogTest, APageOfTheDialogsOwnModuleComesFromItsResources) {
  Ref<CTestDialog> dialog = NewDialog();
  // Names the test executable itself with no folder in front. It has to be set before the show,
  // which reads it through GetUrl.
  dialog->url = L"res://html_dialog_tests.exe/TESTS.UI";
  VelHtmlResourceLocation where = {};
  // The lookup works through the page host alone, before any frame exists.
  EXPECT_TRUE(dialog->GetPageHost()->FindResource(L"TESTS.UI", MAKEINTRESOURCEW(23), 0, &where));
  // GetModuleHandleW with null gives the running executable, the module that holds the page.
  EXPECT_EQ(where.module, GetModuleHandleW(nullptr));
  EXPECT_FALSE(dialog->GetPageHost()->FindResource(L"NOSUCH.UI", MAKEINTRESOURCEW(23), 0, &where));
  CShown shown(*dialog);
  ASSERT_NE(shown.page, 0u);
  VelHtmlPageInfo info = hosting_test::PageInfo(shown.page);
  EXPECT_TRUE(info.found);
  EXPECT_STREQ(info.title, L"A dialog of the tests");
}

}  // namespace
