// The history of a window container: order, index, ends, ids, and the references it holds.
#include <Ostra/UI/DocumentList.h>

#include "HostingTest.h"

namespace {

using hosting_test::Content;
using hosting_test::HostingTest;
using suite::Ref;

class DocumentListTest : public HostingTest {
 protected:
  Ref<IHtmlPageHost> Make(const Content& content) {
    Ref<IHtmlPageHost> page;
    EXPECT_EQ(VelHtmlTestCreateContent(&content.id, &IID_IHtmlPageHost, page.Out()), VELRESULT_OK);
    return page;
  }
  // The reference taken here ends on return, so the raw pointer is only good for comparing while
  // the list or the test still holds the page.
  static IHtmlPageHost* Current(CDocumentList& list, HRESULT expected = S_OK) {
    Ref<IHtmlPageHost> out;
    EXPECT_EQ(list.Current(out.Out()), expected);
    return out.Get();
  }
  Content a{hosting_test::kPlainPage}, b{hosting_test::kSearchPage}, c{hosting_test::kSplashPage};
};

// Adding moves nothing: after three adds the index is still 0. Forward then goes to 1 and 2, and
// Back returns to 1, which is pb.
TEST_F(DocumentListTest, AddKeepsTheIndexAndForwardWalksToTheLast) {
  Ref<IHtmlPageHost> pa = Make(a), pb = Make(b), pc = Make(c);
  CDocumentList list;
  list.Reset();
  ASSERT_EQ(list.Add(pa.Get(), a.id), S_OK);
  ASSERT_EQ(list.Add(pb.Get(), b.id), S_OK);
  ASSERT_EQ(list.Add(pc.Get(), c.id), S_OK);
  EXPECT_EQ(list.Index(), 0u);
  EXPECT_EQ(Current(list), pa.Get());
  EXPECT_FALSE(list.CanGoBack());
  Ref<IHtmlPageHost> out;
  ASSERT_EQ(list.Forward(out.Out()), S_OK);
  EXPECT_EQ(out.Get(), pb.Get());
  ASSERT_EQ(list.Forward(out.Out()), S_OK) << "what out held is released first";
  EXPECT_EQ(out.Get(), pc.Get());
  EXPECT_FALSE(list.CanGoForward());
  EXPECT_TRUE(list.CanGoBack());
  ASSERT_EQ(list.Back(out.Out()), S_OK);
  EXPECT_EQ(out.Get(), pb.Get());
}

// With one entry, index 0 is both ends, so a failed Back or Forward must leave the index and the
// empty out reference alone.
TEST_F(DocumentListTest, TheEndsKeepTheIndexAndANullOutIsRefused) {
  Ref<IHtmlPageHost> pa = Make(a);
  CDocumentList list;
  Current(list, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(list.Add(pa.Get(), a.id), S_OK);
  Ref<IHtmlPageHost> out;
  EXPECT_EQ(list.Back(out.Out()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(list.Forward(out.Out()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_FALSE(out);
  EXPECT_EQ(list.Index(), 0u);
  EXPECT_EQ(list.Current(nullptr), E_INVALIDARG);
  EXPECT_EQ(Current(list), pa.Get());
}

// The reset happens at index 1. If it dropped the entries but kept that index, the page added next
// would sit at 0 and not be current.
TEST_F(DocumentListTest, AResetThenAnAddMakesTheNewDocumentCurrent) {
  Ref<IHtmlPageHost> pa = Make(a), pb = Make(b);
  CDocumentList list;
  ASSERT_EQ(list.Add(pa.Get(), a.id), S_OK);
  ASSERT_EQ(list.Add(pb.Get(), b.id), S_OK);
  Ref<IHtmlPageHost> out;
  ASSERT_EQ(list.Forward(out.Out()), S_OK);
  list.Reset();
  EXPECT_EQ(list.Count(), 0u);
  ASSERT_EQ(list.Add(pb.Get(), b.id), S_OK);
  EXPECT_EQ(Current(list), pb.Get());
}

// The order is b, a, a, so looking up a.id must stop at index 1 and not 2. An unknown id leaves
// the index there.
TEST_F(DocumentListTest, TheSameIdTwiceIsKeptTwiceAndTheFirstIsFound) {
  Ref<IHtmlPageHost> first = Make(a), second = Make(a), other = Make(b);
  CDocumentList list;
  ASSERT_EQ(list.Add(other.Get(), b.id), S_OK);
  ASSERT_EQ(list.Add(first.Get(), a.id), S_OK);
  ASSERT_EQ(list.Add(second.Get(), a.id), S_OK);
  EXPECT_EQ(list.Count(), 3u);
  ASSERT_TRUE(list.MakeCurrent(a.id));
  EXPECT_EQ(list.Index(), 1u);
  EXPECT_EQ(Current(list), first.Get());
  EXPECT_FALSE(list.MakeCurrent(c.id));
  EXPECT_EQ(list.Index(), 1u);
}

TEST_F(DocumentListTest, EntriesHoldAReferenceUntilTheyAreRemoved) {
  Ref<IHtmlPageHost> pa = Make(a), pb = Make(b), pc = Make(c);
  auto references = [](const Content& content) { return content.Last().references; };
  {
    CDocumentList list;
    ASSERT_EQ(list.Add(pa.Get(), a.id), S_OK);
    ASSERT_EQ(list.Add(pb.Get(), b.id), S_OK);
    ASSERT_EQ(list.Add(pc.Get(), c.id), S_OK);
    EXPECT_EQ(references(a), 2u);
    Ref<IHtmlPageHost> out;
    ASSERT_EQ(list.Forward(out.Out()), S_OK);
    // Forward left a reference to b in out; without this release b would count 3 below instead of
    // 2.
    out.Reset();
    list.RemoveAfterCurrent();
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(references(c), 1u) << "the removed entry let its document go";
    EXPECT_EQ(references(b), 2u);
  }
  EXPECT_EQ(references(a), 1u) << "the list's destruction released every entry";
  EXPECT_EQ(references(b), 1u);
}

}  // namespace
