// The contract's slot order, and the library's objects as callers create them.
#include "VelHtmlTest.h"

#include <Slots.h>

#include <cstring>

namespace velhtml_test {
namespace {

using ostra::test::SlotOf;

// Pins the library's binary contract from two sides. A table compares the slot that SlotOf reports
// for each listed method with a number written by hand, which needs no library object. The fixture
// cases then create objects from the library file and check which interfaces they answer and which
// codes a refusal gives. Create hands the creation code out through an optional pointer, so a case
// can tell an empty reference from its reason. References taken here have to be gone when a case
// ends, because TearDown expects a live object count of 0.
struct SlotCase {
  const char* name;
  size_t slot;
  // Counted from 0 over the whole table, inherited operations included, so an interface with a
  // QueryInterface base starts its own operations at 3.
  size_t expected;
};

// The numbers are literals on purpose: callers reach an operation by its position, so a method
// inserted or moved in a declaration has to fail here. One added just before ShowUrl would move
// ShowUrl from 7 to 8 and ShowModal from 8 to 9. IHtmlMessageHook and IHtmlResourceFinder have
// their operation in slot 0, as they have no leading QueryInterface and reference-count slots.
TEST(VelHtmlContract, EveryCalledOperationSitsInItsSlot) {
  const SlotCase cases[] = {
      {"IHtmlFramework::ShowModeless", SlotOf(&IHtmlFramework::ShowModeless), 5},
      {"IHtmlFramework::ShowUrl", SlotOf(&IHtmlFramework::ShowUrl), 7},
      {"IHtmlFramework::ShowModal", SlotOf(&IHtmlFramework::ShowModal), 8},
      {"IHtmlFramework::EndFrame", SlotOf(&IHtmlFramework::EndFrame), 10},
      {"IHtmlFramework::SetPageParameters", SlotOf(&IHtmlFramework::SetPageParameters), 13},
      {"IHtmlApplication::Start", SlotOf(&IHtmlApplication::Start), 3},
      {"IHtmlDocumentPreloader::PreloadDocument", SlotOf(&IHtmlDocumentPreloader::PreloadDocument), 8},
      {"IHtmlView::CreateViewWindow", SlotOf(&IHtmlView::CreateViewWindow), 9},
      {"IHtmlView::AttachToWindow", SlotOf(&IHtmlView::AttachToWindow), 10},
      {"IHtmlView::GetCloseGuard", SlotOf(&IHtmlView::GetCloseGuard), 16},
      {"IHtmlView::GetWindow", SlotOf(&IHtmlView::GetWindow), 19},
      {"IHtmlView::ShowDocument", SlotOf(&IHtmlView::ShowDocument), 27},
      {"IHtmlView::OnFocus", SlotOf(&IHtmlView::OnFocus), 29},
      {"IHtmlView::SetWindowPos", SlotOf(&IHtmlView::SetWindowPos), 32},
      {"IHtmlCloseGuard::RefusesClose", SlotOf(&IHtmlCloseGuard::RefusesClose), 4},
      {"IHtmlFrameWindow::SetMessageHook", SlotOf(&IHtmlFrameWindow::SetMessageHook), 3},
      {"IHtmlFrameWindow::GetWindow", SlotOf(&IHtmlFrameWindow::GetWindow), 12},
      {"IHtmlFrameWindow::ShowWindow", SlotOf(&IHtmlFrameWindow::ShowWindow), 25},
      {"IHtmlDocument::CallFunction", SlotOf(&IHtmlDocument::CallFunction), 96},
      {"IHtmlDocument::CallFunctionWithArguments", SlotOf(&IHtmlDocument::CallFunctionWithArguments), 97},
      {"IHtmlDomEvent::GetEventId", SlotOf(&IHtmlDomEvent::GetEventId), 3},
      {"IHtmlDomEvent::IsMarked", SlotOf(&IHtmlDomEvent::IsMarked), 5},
      {"IHtmlDomEvent::GetElementId", SlotOf(&IHtmlDomEvent::GetElementId), 9},
      {"IHtmlScriptCall::GetName", SlotOf(&IHtmlScriptCall::GetName), 3},
      {"IHtmlScriptCall::GetArgumentCount", SlotOf(&IHtmlScriptCall::GetArgumentCount), 4},
      {"IHtmlScriptCall::GetArguments", SlotOf(&IHtmlScriptCall::GetArguments), 5},
      {"IHtmlScriptCall::GetResult", SlotOf(&IHtmlScriptCall::GetResult), 6},
      {"IHtmlPageHost::GetUrl", SlotOf(&IHtmlPageHost::GetUrl), 3},
      {"IHtmlPageHost::Detach", SlotOf(&IHtmlPageHost::Detach), 4},
      {"IHtmlPageHost::BuildEventMaps", SlotOf(&IHtmlPageHost::BuildEventMaps), 5},
      {"IHtmlPageHost::SetDocument", SlotOf(&IHtmlPageHost::SetDocument), 6},
      {"IHtmlPageHost::GetDocument", SlotOf(&IHtmlPageHost::GetDocument), 7},
      {"IHtmlPageHost::CreateAndRegister", SlotOf(&IHtmlPageHost::CreateAndRegister), 8},
      {"IHtmlPageHost::RegisterResourceFinder", SlotOf(&IHtmlPageHost::RegisterResourceFinder), 9},
      {"IHtmlPageHost::OnDomEvent", SlotOf(&IHtmlPageHost::OnDomEvent), 13},
      {"IHtmlPageHost::OnScriptCall", SlotOf(&IHtmlPageHost::OnScriptCall), 17},
      {"IHtmlPageHost::SetScriptValues", SlotOf(&IHtmlPageHost::SetScriptValues), 21},
      {"IHtmlPageHost::FindResource", SlotOf(&IHtmlPageHost::FindResource), 22},
      {"IHtmlResourceRegistry::RegisterResourceFinder", SlotOf(&IHtmlResourceRegistry::RegisterResourceFinder), 11},
      {"IHtmlResourceSource::CreateRegistry", SlotOf(&IHtmlResourceSource::CreateRegistry), 3},
      {"IHtmlTimerHost::OnTimer", SlotOf(&IHtmlTimerHost::OnTimer), 5},
      {"IHtmlFrameHost::SetSite", SlotOf(&IHtmlFrameHost::SetSite), 3},
      {"IHtmlFrameHost::AdjustWindowStyles", SlotOf(&IHtmlFrameHost::AdjustWindowStyles), 4},
      {"IHtmlFrameHost::PositionWindow", SlotOf(&IHtmlFrameHost::PositionWindow), 5},
      {"IHtmlMessageHook::ProcessWindowMessage", SlotOf(&IHtmlMessageHook::ProcessWindowMessage), 0},
      {"IHtmlResourceFinder::FindResource", SlotOf(&IHtmlResourceFinder::FindResource), 0},
      // Script-value operation k sits in slot k + 2.
      {"IHtmlScriptValues::InitValue", SlotOf(&IHtmlScriptValues::InitValue), 1 + 2},
      {"IHtmlScriptValues::ClearValue", SlotOf(&IHtmlScriptValues::ClearValue), 2 + 2},
      {"IHtmlScriptValues::CopyValue", SlotOf(&IHtmlScriptValues::CopyValue), 4 + 2},
      {"IHtmlScriptValues::GetString", SlotOf(&IHtmlScriptValues::GetString), 7 + 2},
      {"IHtmlScriptValues::SetString", SlotOf(&IHtmlScriptValues::SetString), 8 + 2},
      {"IHtmlScriptValues::GetInt", SlotOf(&IHtmlScriptValues::GetInt), 9 + 2},
      {"IHtmlScriptValues::SetNumber", SlotOf(&IHtmlScriptValues::SetNumber), 10 + 2},
      {"IHtmlScriptValues::GetLength", SlotOf(&IHtmlScriptValues::GetLength), 17 + 2},
      {"IHtmlScriptValues::GetAt", SlotOf(&IHtmlScriptValues::GetAt), 18 + 2},
      {"IHtmlScriptValues::SetMember", SlotOf(&IHtmlScriptValues::SetMember), 22 + 2},
      {"IHtmlScriptValues::GetMember", SlotOf(&IHtmlScriptValues::GetMember), 23 + 2},
      {"IHtmlScriptValues::ConvertToString", SlotOf(&IHtmlScriptValues::ConvertToString), 24 + 2},
      {"IHtmlScriptValues::ParseJson", SlotOf(&IHtmlScriptValues::ParseJson), 29 + 2},
      {"IContainerClient::SetContainer", SlotOf(&IContainerClient::SetContainer), 3},
      {"IWindowClient::SetWindow", SlotOf(&IWindowClient::SetWindow), 3},
      {"IZOrderClient::SendToBack", SlotOf(&IZOrderClient::SendToBack), 3},
      {"IZOrderClient::BringToFront", SlotOf(&IZOrderClient::BringToFront), 4},
      {"IRequestTarget::SetRequest", SlotOf(&IRequestTarget::SetRequest), 3},
  };
  // EXPECT lets the loop go on, so one run lists every displaced operation; the name is needed
  // because two slot numbers alone would not say which one moved.
  for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

TEST_F(VelHtmlTest, EachObjectIdAnswersItsInterfacesThroughTheVerifiedLoader) {
  struct Case {
    const _VELGUID& objectId;
    // Interfaces that one and the same object has to answer, asked for after it exists.
    std::vector<const _VELGUID*> answered;
  };
  const Case cases[] = {
      {CLSID_VelHtmlFramework, {&IID_IHtmlFramework, &IID_IHtmlFrameWindow, &IID_IHtmlView}},
      {CLSID_VelHtmlApplication, {&IID_IHtmlApplication, &IID_IHtmlDocumentPreloader}},
      {CLSID_VelHtmlView, {&IID_IHtmlView, &IID_IHtmlFrameWindow}},
      {CLSID_VelHtmlScriptValues, {&IID_IHtmlScriptValues}},
  };
  for (const auto& c : cases) {
    VELRESULT code = 0;
    // The null interface id asks for no particular interface, so success here proves only that the
    // object id is known. The interfaces are proved one by one by the queries that follow.
    auto object = Create<IVelUnknown>(c.objectId, VELGUID_NULL, &code);
    // Ends the whole case, not just this round of the loop, since without an object there is
    // nothing to query.
    ASSERT_EQ(code, VELRESULT_OK);
    for (const _VELGUID* iid : c.answered) EXPECT_TRUE(Ref<IVelUnknown>::Query(object.Get(), *iid)) << IdText(*iid);
    // The counter-check: an object that said yes to any id would pass the loop above. A page host
    // is what contents implement, so none of these four may answer it.
    EXPECT_FALSE(Ref<IVelUnknown>::Query(object.Get(), IID_IHtmlPageHost));
  }
}

// Each refusal has its own code, and each comes with an empty reference: an id nobody serves, a
// served id without the wanted interface, and a creation made to fail.
TEST_F(VelHtmlTest, UnknownIdsAndInjectedCreationFailuresAnswerTheirCodes) {
  VELRESULT code = 0;
  constexpr _VELGUID kUnknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_FALSE(Create<IVelUnknown>(kUnknown, VELGUID_NULL, &code));
  EXPECT_EQ(code, VELRESULT_NOTFOUND);
  // The framework's id is known, so this gets past the lookup that failed above and is refused
  // only for the interface.
  EXPECT_FALSE(Create<IVelUnknown>(CLSID_VelHtmlFramework, IID_IHtmlPageHost, &code));
  EXPECT_EQ(code, VELRESULT_NOINTERFACE);
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_VIEW, VELRESULT_OUTOFMEMORY);
  EXPECT_FALSE(Create<IHtmlView>(CLSID_VelHtmlView, IID_IHtmlView, &code));
  EXPECT_EQ(code, VELRESULT_OUTOFMEMORY);
  // Zero withdraws the injected code. The same request then succeeds, which shows that the failure
  // came from the injection and not from the ids passed.
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_VIEW, 0);
  EXPECT_TRUE(Create<IHtmlView>(CLSID_VelHtmlView, IID_IHtmlView, &code));
}

// Contents come out of the same creation path as the library's own objects. The two built-in
// samples differ in their interfaces: the sample content answers IHtmlFrameHost, the sample page
// does not but answers IWindowClient.
TEST_F(VelHtmlTest, DefinedContentsAreServedByTheFactoryAndForgottenAgain) {
  VELRESULT code = 0;
  auto sample = Create<IHtmlPageHost>(CLSID_VelHtmlSampleContent, IID_IHtmlPageHost, &code);
  ASSERT_EQ(code, VELRESULT_OK);
  EXPECT_STREQ(sample->GetUrl(), L"res://%MUIDIR%/cssbase.loc/Sample.ui");
  EXPECT_TRUE(Ref<IVelUnknown>::Query(sample.Get(), IID_IHtmlFrameHost));
  auto page = Create<IHtmlPageHost>(CLSID_VelHtmlSamplePage, IID_IHtmlPageHost);
  ASSERT_TRUE(page);
  EXPECT_FALSE(Ref<IVelUnknown>::Query(page.Get(), IID_IHtmlFrameHost));
  EXPECT_TRUE(Ref<IVelUnknown>::Query(page.Get(), IID_IWindowClient));

  // Kept outside the block because it is used once more after the Content that made it has gone.
  _VELGUID id;
  {
    // No address and no flags: this content is only created, never shown.
    Content content(nullptr, 0);
    id = content.id;
    // VELRESULT_FALSE is a success code other than OK, so the object has to be delivered all the
    // same. Only the failure code set next may withhold it.
    content.Answer(VELHTML_CONTENT_OP_CREATE, VELRESULT_FALSE);
    EXPECT_TRUE(Create<IHtmlPageHost>(id, IID_IHtmlPageHost, &code));
    content.Answer(VELHTML_CONTENT_OP_CREATE, VELRESULT_ACCESSDENIED);
    EXPECT_FALSE(Create<IHtmlPageHost>(id, IID_IHtmlPageHost, &code));
    EXPECT_EQ(code, VELRESULT_ACCESSDENIED);
  }
  // The end of the block ran Content's destructor, which forgets the definition, so the id now
  // gets the same answer as one that was never defined.
  EXPECT_FALSE(Create<IHtmlPageHost>(id, IID_IHtmlPageHost, &code));
  EXPECT_EQ(code, VELRESULT_NOTFOUND);
}

}  // namespace
}  // namespace velhtml_test
