// Object values and the library's small objects: references taken and given back, the value list and its
// collection view, string objects, text items and the live-object counts.
#include "CollectionTest.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using collection_test::CollectionTest;
using suite::Ref;
using collection_test::RefCount;
using qx::IKeyValueCollection;

using ObjectTest = CollectionTest;

// Takes over the reference the object was created with, so a fresh text has a count of 1.
Ref<qx::IStringObject> NewText(const wchar_t* text) {
  return Ref<qx::IStringObject>::Attach(qx::CreateStringObject(text));
}

TEST_F(ObjectTest, ASetterTakesItsOwnReferenceAndAGetterGivesANewOne) {
  auto text = NewText(L"held");
  auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  ASSERT_TRUE(c->SetObjectValue(1, text.Get()));
  ASSERT_TRUE(c->SetObjectValue(2, text.Get()));
  // One reference is the test's, and each of the two keys holds another, although both name the
  // same object.
  EXPECT_EQ(RefCount(text.Get()), 3u);
  {
    Ref<IVelUnknown> read;
    ASSERT_TRUE(c->GetObjectValue(1, read.Out()));
    EXPECT_EQ(read.Get(), static_cast<IVelUnknown*>(text.Get()));
    // The fourth reference belongs to the handle just read and goes with it at the end of this
    // block.
    EXPECT_EQ(RefCount(text.Get()), 4u);
  }
  EXPECT_EQ(RefCount(text.Get()), 3u);
  c.Reset();
  EXPECT_EQ(RefCount(text.Get()), 1u) << "the collection's end released its references";
}

// Every way an object value goes away gives its references back, and only those.
TEST_F(ObjectTest, EveryWayOfDroppingAnObjectReleasesIt) {
  // The object is stored under keys 5 and 6, which with the test's own reference makes 3. Dropping
  // key 5 must bring that to 2, and clearing both must bring it to 1. A lower count would mean a
  // release of something still held.
  const struct {
    const char* name;
    std::function<void(IKeyValueCollection*)> drop;
    uint64_t refsAfter;  // ours, and the one under key 6 unless that went too
  } cases[] = {
      {"replaced by another object", [](auto* c) { EXPECT_TRUE(c->SetObjectValue(5, NewText(L"new").Get())); }, 2},
      {"replaced by a number", [](auto* c) { EXPECT_TRUE(c->SetUInt32(5, 1)); }, 2},
      {"replaced by a null object", [](auto* c) { EXPECT_TRUE(c->SetObjectValue(5, nullptr)); }, 2},
      {"deleted", [](auto* c) { EXPECT_TRUE(c->DeleteKey(5)); }, 2},
      {"cleared", [](auto* c) { c->Clear(); }, 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto text = NewText(L"dropped");
    auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    ASSERT_TRUE(c->SetObjectValue(5, text.Get()));
    ASSERT_TRUE(c->SetObjectValue(6, text.Get()));
    EXPECT_EQ(RefCount(text.Get()), 3u);
    t.drop(c.Get());
    EXPECT_EQ(RefCount(text.Get()), t.refsAfter);
  }
}

TEST_F(ObjectTest, ANullObjectIsAnObjectEntryThatReadsAsNull) {
  auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  ASSERT_TRUE(c->SetObjectValue(1, nullptr));
  EXPECT_EQ(c->GetValueType(1), uint32_t{qx::kTypeObject});
  // A null entry has the size of a pointer, not 0, so size cannot be used to detect it.
  EXPECT_EQ(c->GetValueSize(1), sizeof(void*));
  // Not null beforehand, so the null found afterwards must have been written by the getter.
  IVelUnknown* out = reinterpret_cast<IVelUnknown*>(1);
  EXPECT_TRUE(c->GetObjectValue(1, &out));
  EXPECT_EQ(out, nullptr);

  ASSERT_TRUE(c->SetUInt32(2, 3));
  out = reinterpret_cast<IVelUnknown*>(1);
  EXPECT_FALSE(c->GetObjectValue(2, &out));
  EXPECT_EQ(out, nullptr) << "a failed read leaves no stale pointer";
}

TEST_F(ObjectTest, NestedCollectionsAreFreedWithTheirOuterOne) {
  auto outer = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  {
    // This handle ends with the block. From then on the outer collection alone keeps the inner one
    // alive, and the inner one the text.
    auto inner = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    ASSERT_TRUE(inner->SetObjectValue(0, NewText(L"deep").Get()));
    ASSERT_TRUE(outer->SetObjectValue(0, inner.Get()));
  }
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveCollections), 2u);
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveStringObjects), 1u);
  Ref<IVelUnknown> object;
  ASSERT_TRUE(outer->GetObjectValue(0, object.Out()));
  // The stored object comes back as the base interface and has to be queried to be used as a
  // collection again.
  auto inner = Ref<IKeyValueCollection>::Query(object.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetValueType(0), uint32_t{qx::kTypeObject});
}

// An object whose last Release calls back into the collection that drops it: the collection must not hold its
// lock while it releases.
class CCallingBack final : public IVelUnknown {
 public:
  // Keeps a plain pointer. A counted one would form a cycle with the collection that stores this
  // object, and the last Release would not come.
  explicit CCallingBack(IKeyValueCollection* collection) : m_collection(collection) {}
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Calls the collection on the way to 0 but does not delete the object, which the test owns
  // through a unique_ptr and reads afterwards.
  uint64_t Release() override {
    uint64_t n = --m_refs;
    if (n == 0) m_countSeen = m_collection->GetCount();
    return n;
  }
  uint32_t CountSeen() const { return m_countSeen; }

 private:
  IKeyValueCollection* m_collection;
  std::atomic<uint64_t> m_refs{1};
  // No collection in the test has this many entries, so if the last release does not happen the
  // comparison fails.
  std::atomic<uint32_t> m_countSeen{UINT32_MAX};
};

TEST_F(ObjectTest, AReleasedObjectMayCallBackIntoItsCollection) {
  const struct {
    const char* name;
    std::function<void(IKeyValueCollection*)> drop;
    // The entry count seen from inside the last Release. It equals the final count, so the
    // collection must finish its change before it lets the object go.
    uint32_t countAfter;
  } cases[] = {
      {"replaced", [](auto* c) { c->SetUInt32(1, 0); }, 2},
      {"deleted", [](auto* c) { c->DeleteKey(1); }, 1},
      {"cleared", [](auto* c) { c->Clear(); }, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // The object outlives the collection's last reference to it.
    std::unique_ptr<CCallingBack> object;
    auto c = suite::Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    // Made after the collection, which its constructor needs, but declared before it so that it is
    // destroyed later.
    object = std::make_unique<CCallingBack>(c.Get());
    {
      // The reference the object was made with goes once the collection holds its own.
      auto made = suite::Ref<CCallingBack>::Attach(object.get());
      ASSERT_TRUE(c->SetObjectValue(1, made.Get()));
    }
    // The second entry keeps the outcomes apart: 2 entries after a replacement, 1 after a
    // deletion, 0 after a clear.
    ASSERT_TRUE(c->SetUInt32(2, 0));
    // A deadlock would never return: wait on another thread, and on time-out leave everything it might touch.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Everything is captured by value for the same reason: a reference to a local would dangle
    // once the test has returned.
    std::thread([done, drop = t.drop, collection = c.Get()] {
      drop(collection);
      done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      (void)c.Detach();
      (void)object.release();
      FAIL() << "deadlocked";
    }
    // The object is read only after the future is ready, so the other thread has finished its work
    // on the collection.
    EXPECT_EQ(object->CountSeen(), t.countAfter);
  }
}

TEST_F(ObjectTest, AValueListIsACollectionKeyedByPosition) {
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  ASSERT_TRUE(list);
  auto text = NewText(L"item");
  ASSERT_TRUE(list->AppendUInt32(8));
  ASSERT_TRUE(list->AppendUInt32(9));
  ASSERT_TRUE(list->AppendObject(text.Get()));
  // Unlike a keyed collection, a list refuses a null object, and the item count stays at 3.
  EXPECT_FALSE(list->AppendObject(nullptr));
  EXPECT_EQ(list->GetItemCount(), 3u);
  // The test's reference and the list's; the refused append added none.
  EXPECT_EQ(RefCount(text.Get()), 2u);

  auto view = Ref<IKeyValueCollection>::Query(list.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t key = 99;
    EXPECT_TRUE(view->GetKeyAt(i, &key));
    EXPECT_EQ(key, i);
  }
  uint32_t value = 0;
  EXPECT_TRUE(view->GetUInt32(1, &value));
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(view->GetValueType(0), uint32_t{qx::kTypeUInt32});
  EXPECT_EQ(view->GetValueType(2), uint32_t{qx::kTypeObject});

  Ref<IVelUnknown> item;
  EXPECT_FALSE(list->GetItemObject(0, item.Out())) << "a number is no object";
  EXPECT_FALSE(item);
  ASSERT_TRUE(list->GetItemObject(2, item.Out()));
  EXPECT_EQ(item.Get(), static_cast<IVelUnknown*>(text.Get()));
  // Gives the reference back, since the count is compared with 1 at the end.
  item.Reset();

  // Writes through the view: key n appends, a key past it is refused, a delete renumbers what follows.
  EXPECT_TRUE(view->SetUInt32(3, 10));
  EXPECT_FALSE(view->SetUInt32(5, 11));
  EXPECT_TRUE(view->SetWideText(0, L"first"));
  EXPECT_EQ(list->GetItemCount(), 4u);
  EXPECT_TRUE(view->DeleteKey(1));
  EXPECT_EQ(list->GetItemCount(), 3u);
  ASSERT_TRUE(list->GetItemObject(1, item.Out()));
  EXPECT_EQ(item.Get(), static_cast<IVelUnknown*>(text.Get()));
  item.Reset();
  EXPECT_TRUE(view->GetUInt32(2, &value));
  EXPECT_EQ(value, 10u);
  EXPECT_FALSE(view->HasKey(3));

  // Clearing through the list interface must show in the view, as both work on the same items.
  list->ClearItems();
  EXPECT_EQ(view->GetCount(), 0u);
  EXPECT_EQ(RefCount(text.Get()), 1u);
}

TEST_F(ObjectTest, AValueListIsOneObjectBehindBothInterfaces) {
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  auto view = Ref<IKeyValueCollection>::Query(list.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(view);
  // Both interfaces share one count, so a reference taken through either keeps the whole object.
  EXPECT_EQ(RefCount(list.Get()), 2u);
  EXPECT_EQ(Ref<qx::IValueList>::Query(view.Get(), qx::IID_IValueList).Get(), list.Get());
  // Asked for the base interface, either side must give the same pointer; comparing such pointers
  // is how identity is tested.
  EXPECT_EQ(Ref<IVelUnknown>::Query(view.Get(), VELGUID_NULL).Get(), static_cast<IVelUnknown*>(list.Get()));
  EXPECT_FALSE(Ref<qx::IStringObject>::Query(list.Get(), qx::IID_IStringObject));

  ASSERT_TRUE(list->AppendObject(NewText(L"kept").Get()));
  // The list handle goes first, so the remaining view is what has to keep the items alive.
  list.Reset();
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveValueLists), 1u) << "the view keeps the list alive";
  EXPECT_EQ(view->GetCount(), 1u);
  view.Reset();
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveValueLists), 0u);
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveStringObjects), 0u);
}

TEST_F(ObjectTest, AListTakesNoMoreItemsThanTheEntryLimit) {
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  // Fills the list exactly to the limit: keys 0 to 65535 are all accepted, and the next append
  // must fail without changing the count.
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_TRUE(list->AppendUInt32(i)) << "item " << i;
  EXPECT_FALSE(list->AppendUInt32(0));
  EXPECT_EQ(list->GetItemCount(), 65536u);
}

TEST_F(ObjectTest, AStringObjectHoldsItsText) {
  auto text = NewText(L"abc");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::wstring(text->GetText()), L"abc");
  EXPECT_EQ(text->GetLength(), 3u);
  EXPECT_FALSE(text->IsEmpty());
  EXPECT_TRUE(text->SetText(L""));
  EXPECT_TRUE(text->IsEmpty());
  EXPECT_EQ(std::wstring(text->GetText()), L"");

  auto empty = NewText(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsEmpty());
  // A text made from null still answers a readable empty string, so callers need no null check.
  ASSERT_NE(empty->GetText(), nullptr);

  std::wstring tooLong(8u << 20, L'x');  // 16 MiB, and the terminator over it
  // Eight Mi characters of two bytes each make 16 MiB before the terminator. The refused call must
  // leave the former, empty text in place.
  EXPECT_FALSE(empty->SetText(tooLong.c_str()));
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_FALSE(Ref<qx::IStringObject>::Attach(qx::CreateStringObject(tooLong.c_str())));

  for (VELRESULT r : {text->Reserved7(), text->Reserved8(), text->Reserved9(), text->Reserved10()})
    EXPECT_EQ(r, VELRESULT_NOTIMPL);
  EXPECT_EQ(Ref<qx::IStringObject>::Query(text.Get(), qx::IID_IStringObject).Get(), text.Get());
  EXPECT_FALSE(Ref<IKeyValueCollection>::Query(text.Get(), qx::IID_IKeyValueCollection));
}

TEST_F(ObjectTest, ATextItemHoldsAnIdAndAText) {
  auto item = Ref<qx::ITextItem>::Attach(qx::CreateTextItem());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetId(), 0u);
  ASSERT_NE(item->GetText(), nullptr);
  EXPECT_EQ(std::wstring(item->GetText()), L"");
  EXPECT_TRUE(item->SetId(42));
  EXPECT_EQ(item->GetId(), 42u);
  EXPECT_TRUE(item->SetText(L"name"));
  EXPECT_EQ(std::wstring(item->GetText()), L"name");
  EXPECT_FALSE(item->SetText(std::wstring(8u << 20, L'x').c_str()));
  // A refused text does not cost the item the one it had.
  EXPECT_EQ(std::wstring(item->GetText()), L"name");
  // Null is accepted here and empties the text, in contrast to a text that is too long.
  EXPECT_TRUE(item->SetText(nullptr));
  EXPECT_EQ(std::wstring(item->GetText()), L"");

  for (VELRESULT r : {item->Reserved6(), item->Reserved7(), item->Reserved8(), item->Reserved9(), item->Reserved10()})
    EXPECT_EQ(r, VELRESULT_NOTIMPL);
  EXPECT_EQ(Ref<qx::ITextItem>::Query(item.Get(), VELGUID_NULL).Get(), item.Get());
  EXPECT_FALSE(Ref<qx::IStringObject>::Query(item.Get(), qx::IID_IStringObject));
}

TEST_F(ObjectTest, LiveCountsFollowEachKind) {
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), 0u);
  {
    auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    auto text = NewText(L"t");
    auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
    auto item = Ref<qx::ITextItem>::Attach(qx::CreateTextItem());
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveCollections), 1u);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveStringObjects), 1u);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveValueLists), 1u);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveTextItems), 1u);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), 4u);
    // A kind the library does not know counts as 0 objects rather than as all of them.
    EXPECT_EQ(qxTestLiveCollectionObjects(99), 0u);
  }
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), 0u);
}

}  // namespace
