// The module's HTML dialog component: a content of the framework stand-in, named by the show request and created
// by the object broker, shown in a modeless frame over the desktop; and every way a show fails.
#include <Ostra/UI/HtmlDialogComponent.h>

#include "HostingTest.h"

#include <functional>
#include <string>

namespace {

using hosting_test::Content;
using hosting_test::CWindowThread;
using hosting_test::HostingTest;
using hosting_test::kFramePage;
using hosting_test::kPlainPage;
using suite::Ref;

using KeyValues = Ref<qx::IKeyValueCollection>;

// The explicit AddRef supplies the reference that Attach then hands to the returned Ref, so the
// caller holds the component from the start and lets it go with Reset or by leaving scope.
Ref<CHtmlDialogComponent> NewComponent() {
  auto* component = new CHtmlDialogComponent();
  component->AddRef();
  return Ref<CHtmlDialogComponent>::Attach(component);
}

// A null content leaves the collection empty instead of storing a null id. That gives the "no key
// 1" case its request, and the wrong-type case a base to which it adds its own value.
KeyValues Request(const _VELGUID* content) {
  auto request = KeyValues::Attach(qx::CreateKeyValueCollection());
  if (content) {
    EXPECT_TRUE(request->SetGuid(kHtmlDialogRequestContent, *content));
  }
  return request;
}

// A content the broker creates in-process: a frame host that takes requests but is no page host.
class CNoPageContent final : public IHtmlFrameHost, public IRequestTarget {
 public:
  // Each cast matters: the two bases have tables of their own, so the pointer handed out must be
  // the one of the interface asked for. The null id answers with the frame host pointer. For an
  // unknown id, a page host's included, the out value becomes null and no reference is taken.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = IsSameVelGuid(iid, IID_IHtmlFrameHost) || IsSameVelGuid(iid, VELGUID_NULL)
               ? static_cast<IHtmlFrameHost*>(this)
           : IsSameVelGuid(iid, IID_IRequestTarget) ? static_cast<void*>(static_cast<IRequestTarget*>(this))
                                                    : nullptr;
    if (!*out) return VELRESULT_NOINTERFACE;
    AddRef();
    return VELRESULT_OK;
  }
  // The count never deletes the object, because it is a member of the fixture and not on the heap.
  // It only records whether the callers balanced their references.
  uint64_t AddRef() override { return ++references; }
  uint64_t Release() override { return --references; }
  HRESULT SetSite(IHtmlFrameSite*) override { return S_OK; }
  HRESULT AdjustWindowStyles(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT PositionWindow(HWND) override { return E_NOTIMPL; }
  // Keeps only the number of keys, with 0 for a null request, so a test can tell that a request
  // arrived without holding on to it.
  HRESULT SetRequest(qx::IKeyValueCollection* request) override {
    requestKeys = request ? request->GetCount() : 0;
    return S_OK;
  }

  // Starts at zero, not one, so a final zero means that each reference given out was released.
  std::atomic<uint64_t> references{0};
  uint32_t requestKeys = 0;
};

// Creators the broker calls for ids of the tests' own.
constexpr _VELGUID kNoPageId = {0x05715C0E, 0x0001, 0x0002, {0x90, 0, 0, 0, 0, 0, 0, 1}};
constexpr _VELGUID kDecliningId = {0x05715C0E, 0x0001, 0x0002, {0x90, 0, 0, 0, 0, 0, 0, 2}};
// The fixture registers no creator for this id, which is what the "no such content" case needs.
constexpr _VELGUID kUnmappedId = {0x05715C0E, 0x0001, 0x0002, {0x90, 0, 0, 0, 0, 0, 0, 3}};

// The context is the pointer given to RegisterCreator, the fixture's m_noPage. Each creation
// therefore hands out the same object, and its key count and references can be read after the
// show.
VELRESULT CreateNoPage(const _VELGUID& iid, void** out, void* context) {
  return static_cast<CNoPageContent*>(context)->QueryInterface(iid, out);
}
// Answers with a success code but no object. A caller that tests only for failure would go on with
// a null pointer; the table below expects Show to return S_FALSE instead.
VELRESULT Decline(const _VELGUID&, void** out, void*) {
  *out = nullptr;
  return VELRESULT_FALSE;
}

// Registers the two creators for the length of one test, as the broker is reached through a global
// function and outlives the fixture.
class HtmlDialogComponentTest : public HostingTest {
 protected:
  HtmlDialogComponentTest() {
    EXPECT_EQ(qx::GetObjectBroker()->RegisterCreator(kNoPageId, &CreateNoPage, &m_noPage), VELRESULT_OK);
    EXPECT_EQ(qx::GetObjectBroker()->RegisterCreator(kDecliningId, &Decline, nullptr), VELRESULT_OK);
  }
  // This body runs before m_noPage is destroyed, so the broker does not keep a context pointer to
  // an object that is gone.
  ~HtmlDialogComponentTest() override {
    qx::GetObjectBroker()->UnregisterCreator(kNoPageId);
    qx::GetObjectBroker()->UnregisterCreator(kDecliningId);
  }

  CNoPageContent m_noPage;
};

TEST_F(HtmlDialogComponentTest, ShowPutsTheContentInAFrameOverTheDesktopAndKeepsItsRoot) {
  Content content(kFramePage, VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS);
  Ref<CHtmlDialogComponent> component = NewComponent();
  KeyValues request = Request(&content.id);
  // A second key beside the content id brings the request to two, the count the content must
  // report below.
  ASSERT_TRUE(request->SetUInt32(6, 1));
  HWND first = nullptr, second = nullptr;
  CWindowThread thread(
      [&](HWND owner) { return component->Show(owner, request.Get(), &first); }, /*withOwner=*/true);
  ASSERT_TRUE(thread.WaitOpened());
  ASSERT_EQ(thread.hr.load(), S_OK);
  uint32_t page = hosting_test::CompletePage(kFramePage);
  ASSERT_NE(page, 0u);
  VelHtmlPageInfo info = hosting_test::PageInfo(page);
  EXPECT_EQ(info.surface, static_cast<uint32_t>(VELHTML_SURFACE_MODELESS));
  EXPECT_EQ(first, info.window) << "the frame's window";
  EXPECT_EQ(info.owner, nullptr) << "over the desktop, whatever the caller's window";
  EXPECT_TRUE(hosting_test::WaitFor([&] { return IsWindowVisible(info.window) != FALSE; }, 5000))
      << "shown once its page has loaded";
  EXPECT_EQ(content.Last().requestKeys, 2u) << "the content saw the whole request";

  // The root stays with the component: a second show needs no new one.
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, VELRESULT_NOTFOUND);
  // A value that Show is not expected to give, so the check fails if the call never ran on the
  // window thread.
  HRESULT again = E_PENDING;
  ASSERT_TRUE(thread.Run([&] { again = component->Show(nullptr, request.Get(), &second); }));
  EXPECT_EQ(again, S_OK);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first) << "a frame of its own";
  EXPECT_EQ(VelHtmlTestPageCount(), 2u);

  // Goes from the last index down, so a page that leaves the list while the loop runs does not
  // shift the ones still to be visited.
  for (DWORD i = VelHtmlTestPageCount(); i-- > 0;) {
    VelHtmlPageInfo shown = {};
    BOOL closed = FALSE;
    if (VelHtmlTestPageAt(i, &shown)) {
      EXPECT_TRUE(VelHtmlTestClosePage(shown.page, 0, &closed));
    }
  }
  EXPECT_TRUE(hosting_test::WaitFor([] { return VelHtmlTestPageCount() == 0; }, 5000));
  // The component is released on the thread that ran its Show calls, while that thread is still
  // there to do it.
  thread.Run([&] { component.Reset(); });
}

TEST_F(HtmlDialogComponentTest, EachFailureAnswersItsCodeAndShowsNothing) {
  Content frameContent(kFramePage, VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS);
  Content plainContent(kPlainPage, VELHTML_CONTENT_CLIENTS);
  const _VELGUID frameId = frameContent.id, plainId = plainContent.id;
  struct Case {
    const char* name;
    // A function rather than a finished collection, so that each case gets a fresh request inside
    // the loop.
    std::function<KeyValues()> request;
    std::function<void()> before;
    HRESULT answer;
  } const cases[] = {
      {"no request", [] { return KeyValues(); }, nullptr, E_POINTER},
      {"no key 1", [] { return Request(nullptr); }, nullptr, E_INVALIDARG},
      {"key 1 is no GUID",
       [] {
         KeyValues r = Request(nullptr);
         EXPECT_TRUE(r->SetUInt32(kHtmlDialogRequestContent, 5));
         return r;
       },
       nullptr, E_INVALIDARG},
      {"no such content", [] { return Request(&kUnmappedId); }, nullptr, E_NOINTERFACE},
      {"a content without a frame host", [&] { return Request(&plainId); }, nullptr, E_NOINTERFACE},
      {"the broker's false answer", [] { return Request(&kDecliningId); }, nullptr, S_FALSE},
      {"a content without a page host", [] { return Request(&kNoPageId); }, nullptr, E_NOINTERFACE},
      {"no framework root", [&] { return Request(&frameId); },
       [] { VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, VELRESULT_NOTFOUND); },
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"the framework refuses to show", [&] { return Request(&frameId); },
       [] { VelHtmlTestSetFailure(VELHTML_OP_SHOW_MODELESS, static_cast<uint32_t>(E_ACCESSDENIED)); },
       E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    // Both injected failures are cleared before the case sets its own; otherwise the missing root
    // of one case would also decide the next.
    VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, 0);
    VelHtmlTestSetFailure(VELHTML_OP_SHOW_MODELESS, 0);
    if (c.before) c.before();
    DWORD contentsBefore = VelHtmlTestContentCount();
    DWORD createdBefore = qxTestBrokerRequestCount(&frameId) + qxTestBrokerRequestCount(&plainId);
    Ref<CHtmlDialogComponent> component = NewComponent();
    KeyValues request = c.request();
    // An arbitrary non-null value that is never used as a window. Any write shows against it, even
    // a write of null.
    const HWND untouched = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x5A5A));
    HWND result = untouched;
    EXPECT_EQ(component->Show(nullptr, request.Get(), &result), c.answer) << c.name;
    EXPECT_EQ(result, untouched) << c.name << ": the out value is written only for a frame shown";
    EXPECT_EQ(VelHtmlTestPageCount(), 0u) << c.name;
    EXPECT_EQ(VelHtmlTestContentCount(), contentsBefore) << c.name << ": no content left behind";
    // Only faults of the request itself must be found before the broker is asked. The later cases
    // may create a content first, and then have to release it.
    if (c.answer == E_POINTER || c.answer == E_INVALIDARG) {
      EXPECT_EQ(qxTestBrokerRequestCount(&frameId) + qxTestBrokerRequestCount(&plainId), createdBefore)
          << c.name << ": nothing was created";
    }
  }
  // One key, because Request stored just the content id for this case.
  EXPECT_EQ(m_noPage.requestKeys, 1u) << "a content without a page host still received the request";
  EXPECT_EQ(m_noPage.references.load(), 0u) << "and was let go";
  // The last case leaves its show failure set, and it must not reach the tests that run
  // afterwards.
  VelHtmlTestSetFailure(VELHTML_OP_SHOW_MODELESS, 0);
}

}  // namespace
