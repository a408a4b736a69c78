// The typed helpers on key-value collections, copies by type, key lists and the text form of ids.
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <qxLib/qxLib.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the helpers that read, write and copy typed values in key-value collections, and those
// that turn ids into text and back. Most tests build a collection, call a helper and then look at
// both its result code and the out-parameter. Reference ownership runs through all of it: creators
// return a reference the test must take over, and object getters release what the out-pointer held
// before the call. Leaks are found by comparing the library's count of live objects before and
// after. The refused-write cases use a list seen as a collection, which rejects keys beyond its
// end.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

using suite::Ref;

// Wraps a raw pointer from a create function. The new object already carries one reference, which
// is taken over here without adding another; sharing it instead would leak the object.
template <class T>
Ref<T> Made(T* created) {
  return Ref<T>::Attach(created);
}

// A collection that refuses every write, as a full one does: the collection view of a list, which takes keys
// 0..n only.
Ref<qx::IKeyValueCollection> RefusingCollection(const Ref<qx::IValueList>& list) {
  return Ref<qx::IKeyValueCollection>::Query(list.Get(), qx::IID_IKeyValueCollection);
}

TEST(CollectionHelpers, CodesWithoutACollectionForAnAbsentKeyAndForARefusedWrite) {
  bool b = false;
  uint32_t u = 0;
  uint64_t q = 0;
  _VELGUID g = {};
  Ref<qx::IStringObject> s;
  Ref<qx::IValueList> l;
  Ref<qx::IKeyValueCollection> n;
  EXPECT_EQ(GetCollectionBool(nullptr, 1, &b), E_POINTER);
  EXPECT_EQ(GetCollectionU32(nullptr, 1, &u), E_POINTER);
  EXPECT_EQ(GetCollectionU64(nullptr, 1, &q), E_POINTER);
  EXPECT_EQ(GetCollectionGuid(nullptr, 1, &g), E_POINTER);
  EXPECT_EQ(GetCollectionId(nullptr, &g), E_POINTER);
  EXPECT_EQ(GetCollectionObject(nullptr, 1, s.Out()), E_POINTER);
  EXPECT_EQ(GetCollectionList(nullptr, 1, l.Out()), E_POINTER);
  EXPECT_EQ(GetNestedCollection(nullptr, n.Out()), E_POINTER);
  EXPECT_EQ(SetCollectionBool(nullptr, 1, true), E_POINTER);
  EXPECT_EQ(SetCollectionU32(nullptr, 1, 1), E_POINTER);
  EXPECT_EQ(SetCollectionGuid(nullptr, 1, g), E_POINTER);
  // The one helper in this group that reports a missing collection with a different code, so
  // callers can't treat all the setters alike.
  EXPECT_EQ(SetCollectionStringObject(nullptr, 2, L"x"), E_INVALIDARG) << "not E_POINTER";

  auto c = Made(qx::CreateKeyValueCollection());
  // The stored 5 would fit both a bool and an unsigned read, but the getters don't convert: a
  // value of another type is reported just like an absent key.
  c->SetInt32(1, 5);  // another kind of 32-bit value
  EXPECT_EQ(GetCollectionBool(c.Get(), 1, &b), kNotFound);
  EXPECT_EQ(GetCollectionU32(c.Get(), 1, &u), kNotFound);
  EXPECT_EQ(GetCollectionU64(c.Get(), 9, &q), kNotFound);
  EXPECT_EQ(GetCollectionGuid(c.Get(), 9, &g), kNotFound);
  EXPECT_EQ(GetCollectionList(c.Get(), 9, l.Out()), kNotFound);
  EXPECT_EQ(GetNestedCollection(c.Get(), n.Out()), kNotFound);

  auto list = Made(qx::CreateValueList());
  // The list is empty, so its collection view would accept key 0 at most. Key 7 is therefore
  // refused, and each setter has to turn that refusal into an error code.
  auto full = RefusingCollection(list);
  ASSERT_TRUE(full);
  EXPECT_EQ(SetCollectionBool(full.Get(), 7, true), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionU32(full.Get(), 7, 1), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionGuid(full.Get(), 7, g), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionStringObject(full.Get(), 7, L"x"), E_OUTOFMEMORY);
}

TEST(CollectionHelpers, ValuesRoundTripAsTheModuleStoresThem) {
  Ref<qx::IKeyValueCollection> c;
  ASSERT_EQ(NewKeyValueCollection(c.Out()), S_OK);
  // Has leading zeros in several parts and differing bytes, so a swapped or shortened part would
  // show.
  const _VELGUID id = {0x0000ABCD, 0x0001, 0x00EF, {0, 1, 2, 3, 4, 5, 6, 0xA7}};
  ASSERT_EQ(SetCollectionBool(c.Get(), 1, true), S_OK);
  // The largest 32-bit value would come back changed if it passed through a signed or narrower
  // type on the way.
  ASSERT_EQ(SetCollectionU32(c.Get(), 2, 0xFFFFFFFF), S_OK);
  // Key 0 matters: it is the key GetCollectionId reads further down, where no key is passed.
  ASSERT_EQ(SetCollectionGuid(c.Get(), 0, id), S_OK);
  ASSERT_EQ(SetCollectionStringObject(c.Get(), 3, L"text"), S_OK);
  // Needs more than 32 bits, so a getter that cut the value short would return something else.
  c->SetUInt64(4, 0x1234567890ULL);
  EXPECT_EQ(c->GetValueType(2), qx::kTypeUInt32);
  // Text goes in as a string object and not as plain wide text, so it has to be read back through
  // the object getter.
  EXPECT_EQ(c->GetValueType(3), qx::kTypeObject);
  bool b = false;
  uint32_t u = 0;
  uint64_t q = 0;
  _VELGUID g = {}, got = {};
  EXPECT_EQ(GetCollectionBool(c.Get(), 1, &b), S_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(GetCollectionU32(c.Get(), 2, &u), S_OK);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(GetCollectionU64(c.Get(), 4, &q), S_OK);
  EXPECT_EQ(q, 0x1234567890ULL);
  EXPECT_EQ(GetCollectionGuid(c.Get(), 0, &g), S_OK);
  EXPECT_EQ(g, id);
  EXPECT_EQ(GetCollectionId(c.Get(), &got), S_OK);
  EXPECT_EQ(got, id);
  Ref<qx::IStringObject> s;
  ASSERT_EQ(GetCollectionObject(c.Get(), 3, s.Out()), S_OK);
  EXPECT_STREQ(s->GetText(), L"text");
}

TEST(CollectionHelpers, ObjectGettersReplaceTheOutReferenceAndNeedTheirInterface) {
  auto c = Made(qx::CreateKeyValueCollection());
  auto nested = Made(qx::CreateKeyValueCollection());
  // Key 0 is where GetNestedCollection looks, as it takes no key either.
  c->SetObjectValue(0, nested.Get());
  c->SetObjectValue(5, nested.Get());  // a collection, not a string object
  qx::IStringObject* held = qx::CreateStringObject(L"held before");
  // The key exists and holds an object, but not one with the interface asked for. That counts as
  // not found, and the string passed in must still be released.
  EXPECT_EQ(GetCollectionObject(c.Get(), 5, &held), kNotFound);
  // Takes over whatever the call left behind, so that a failing check doesn't leak the object as
  // well. The raw pointer keeps its value and can still be compared.
  auto left = Ref<qx::IStringObject>::Attach(held);
  EXPECT_EQ(held, nullptr) << "what the out-pointer held is released, and nothing stored";
  Ref<qx::IKeyValueCollection> got;
  ASSERT_EQ(GetNestedCollection(c.Get(), got.Out()), S_OK);
  // The getter hands out the stored object itself, not a copy of it.
  EXPECT_EQ(got.Get(), nested.Get());

  auto list = Made(qx::CreateValueList());
  c->SetObjectValue(6, list.Get());
  Ref<qx::IValueList> gotList;
  ASSERT_EQ(GetCollectionList(c.Get(), 6, gotList.Out()), S_OK);
  EXPECT_EQ(gotList.Get(), list.Get());
}

// The out-pointer comes in holding a reference of the caller's: a getter that finds nothing must still release
// it and leave null, or the caller keeps an object from an earlier read and takes it for this one's answer.
TEST(CollectionHelpers, ObjectGettersThatFindNothingReleaseWhatTheOutPointerHeld) {
  auto c = Made(qx::CreateKeyValueCollection());
  c->SetUInt32(0, 1);  // key 0 holds no object: no nested collection
  // Two ways of finding nothing, with different result codes but the same duty to release and
  // clear the out-pointer.
  struct Case {
    const char* what;
    qx::IKeyValueCollection* collection;
    HRESULT expected;
  } cases[] = {{"absent key", c.Get(), kNotFound}, {"no collection", nullptr, E_POINTER}};
  for (const Case& k : cases) {
    // Counted before the three objects are made. An equal number afterwards shows that all three
    // are gone, even if the pointers were correctly nulled.
    const DWORD live = qxTestLiveCollectionObjects(qx::kLiveAll);
    // Each pointer goes into its getter holding the only reference to a live object, so releasing
    // it must destroy that object.
    qx::IStringObject* object = qx::CreateStringObject(L"earlier");
    qx::IValueList* list = qx::CreateValueList();
    qx::IKeyValueCollection* nestedOut = qx::CreateKeyValueCollection();
    EXPECT_EQ(GetCollectionObject(k.collection, 9, &object), k.expected) << k.what;
    EXPECT_EQ(GetCollectionList(k.collection, 9, &list), k.expected) << k.what;
    EXPECT_EQ(GetNestedCollection(k.collection, &nestedOut), k.expected) << k.what;
    // Whatever the calls left belongs to the test now.
    auto leftObject = Ref<qx::IStringObject>::Attach(object);
    auto leftList = Ref<qx::IValueList>::Attach(list);
    auto leftNested = Ref<qx::IKeyValueCollection>::Attach(nestedOut);
    EXPECT_EQ(object, nullptr) << k.what;
    EXPECT_EQ(list, nullptr) << k.what;
    EXPECT_EQ(nestedOut, nullptr) << k.what;
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), live) << k.what << ": the earlier objects are gone";
  }
}

TEST(CollectionHelpers, CopyByTypeSharesObjectsAndKeepsEveryType) {
  auto s = Made(qx::CreateKeyValueCollection());
  auto d = Made(qx::CreateKeyValueCollection());
  auto object = Made(qx::CreateKeyValueCollection());
  qx::Bytes16 bytes = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const unsigned char buffer[3] = {7, 8, 9};
  // One entry for each of the setters used, under keys 1 to 18. Signed types get negative values
  // and unsigned ones get values above their signed range, such as 200 for 8 bits, so a copy
  // through the wrong type would alter them.
  s->SetBool(1, true);
  s->SetInt8(2, -2);
  s->SetUInt8(3, 200);
  s->SetInt16(4, -300);
  s->SetUInt16(5, 60000);
  s->SetInt32(6, -70000);
  s->SetUInt32(7, 4000000000u);
  s->SetInt64(8, -5000000000LL);
  s->SetUInt64(9, 9000000000ULL);
  s->SetDouble(10, 2.5);
  s->SetGuid(11, {1, 2, 3, {4}});
  s->SetBytes16(12, bytes);
  s->SetNarrowText(13, "narrow");
  s->SetWideText(14, L"wide");
  s->SetBuffer(15, buffer, 3);
  // Same bytes as key 12 but written by another setter, so the copy has to keep the two apart by
  // type and not by content.
  s->SetBytes16b(16, bytes);
  s->SetObjectValue(17, object.Get());
  // A buffer of no bytes with a null pointer is a valid entry. The copy must create the key and
  // not skip it.
  s->SetBuffer(18, nullptr, 0);

  auto empty = Made(qx::CreateKeyValueCollection());
  // The destination comes first and the source second.
  CopyKeyValueCollection(d.Get(), empty.Get());
  EXPECT_EQ(d->GetCount(), 0u) << "an empty copy changes nothing";

  CopyKeyValueCollection(d.Get(), s.Get());
  // Checked before the loop, which compares type and size for all 18 keys. The values themselves
  // are sampled after it.
  ASSERT_EQ(d->GetCount(), s->GetCount());
  for (uint32_t key = 1; key <= 18; ++key) {
    EXPECT_EQ(d->GetValueType(key), s->GetValueType(key)) << key;
    EXPECT_EQ(d->GetValueSize(key), s->GetValueSize(key)) << key;
  }
  // A value below the 32-bit range, which would be damaged if only half of it were copied.
  int64_t i64 = 0;
  d->GetInt64(8, &i64);
  EXPECT_EQ(i64, -5000000000LL);
  std::wstring wide;
  EXPECT_TRUE(qx::GetCollectionString(d.Get(), 14, wide));
  EXPECT_EQ(wide, L"wide");
  std::string narrow;
  EXPECT_TRUE(qx::GetCollectionNarrowString(d.Get(), 13, narrow));
  EXPECT_EQ(narrow, "narrow");
  unsigned char copied[3] = {};
  EXPECT_TRUE(d->GetBuffer(15, copied, 3));
  EXPECT_EQ(memcmp(copied, buffer, 3), 0);
  // Objects are shared and not cloned, so a later change to a nested collection is visible through
  // both.
  Ref<IVelUnknown> shared;
  ASSERT_TRUE(d->GetObjectValue(17, shared.Out()));
  EXPECT_EQ(shared.Get(), static_cast<IVelUnknown*>(object.Get())) << "the same object in both";
  EXPECT_EQ(d->GetValueSize(18), 0u) << "an empty buffer is copied as one";

  CopyKeyValueEntry(99, d.Get(), s.Get());  // absent: nothing written
  EXPECT_FALSE(d->HasKey(99));
  // A missing destination or source is accepted silently. The helpers return no code, so the check
  // is simply that these calls return.
  CopyKeyValueCollection(nullptr, s.Get());
  CopyKeyValueEntry(1, d.Get(), nullptr);
}

TEST(CollectionHelpers, KeyListsAndNewObjects) {
  Ref<qx::IValueList> list;
  ASSERT_EQ(NewObjectList(list.Out()), S_OK);
  // The search must cope with a list that has no entries, and further down with no list at all,
  // and answer false for both.
  EXPECT_FALSE(CollectionContainsU32(list.Get(), 9)) << "an empty list";
  list->AppendUInt32(8);
  list->AppendUInt32(9);
  EXPECT_TRUE(CollectionContainsU32(list.Get(), 9));
  EXPECT_FALSE(CollectionContainsU32(list.Get(), 5));
  EXPECT_FALSE(CollectionContainsU32(nullptr, 9));

  const DWORD live = qxTestLiveCollectionObjects(qx::kLiveTextItems);
  qx::ITextItem* item = nullptr;
  ASSERT_EQ(NewStringItem(&item, L"inbox"), S_OK);
  // Adds a second reference while item keeps the first one. This holds the first object alive
  // across the next call, so its address can't be reused for the new one.
  auto first = Ref<qx::ITextItem>::Share(item);
  EXPECT_STREQ(item->GetText(), L"inbox");
  // The pointer still holds the first item on entry. The helper must release that reference before
  // it stores the new item.
  ASSERT_EQ(NewStringItem(&item, L"again"), S_OK);
  auto second = Ref<qx::ITextItem>::Attach(item);
  EXPECT_NE(item, first.Get());
  first.Reset();
  // With the test's extra reference dropped, the second item alone should remain. Had the helper
  // kept the old reference, the count would be two higher.
  EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveTextItems), live + 1)
      << "the object the out-pointer held was released";
}

TEST(IdText, FormatAndParse) {
  // Each case is checked in both directions, from id to text and from text to id.
  struct Case {
    _VELGUID id;
    const wchar_t* text;
  } cases[] = {
      {{0x0000000A, 0x000B, 0x000C, {0, 1, 0xAB, 0xCD, 0xEF, 0x0F, 0xF0, 0x09}}, L"{0000000A-000B-000C-0001-ABCDEF0FF009}"},
      {GUID_MainComponent, L"{FEE14933-F06C-4CEF-95DA-12B8882CB587}"},
  };
  for (const auto& c : cases) {
    std::wstring text;
    ASSERT_EQ(GuidToString(c.id, text), S_OK);
    EXPECT_EQ(text, c.text);
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters. The first case shows the
    // padding: 0x0A becomes 0000000A.
    EXPECT_EQ(text.size(), 38u);
    _VELGUID parsed = {};
    ASSERT_EQ(StringToGuid(c.text, &parsed), S_OK);
    EXPECT_EQ(parsed, c.id);
  }
  // Recognisable contents, to show that a refused empty or null text leaves the caller's id alone.
  _VELGUID untouched = {1, 2, 3, {4}};
  EXPECT_EQ(StringToGuid(L"", &untouched), E_INVALIDARG);
  EXPECT_EQ(StringToGuid(nullptr, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched.Data1, 1u);
  // Asks for a failure of some kind but leaves the code open, and says nothing about the id
  // afterwards.
  EXPECT_TRUE(FAILED(StringToGuid(L"{not-an-id}", &untouched)));
}

TEST(IdText, ApplicationIdIsTheExpansionOfAppId) {
  qxTestSetPathMacro(L"APPID", L"Veltorin.Ostra.Test");
  std::wstring id;
  EXPECT_EQ(GetAppId(id), S_OK);
  EXPECT_EQ(id, L"Veltorin.Ostra.Test");
  // An expansion to nothing is reported as a failure, so callers don't go on with an empty
  // application id.
  qxTestSetPathMacro(L"APPID", L"");
  EXPECT_EQ(GetAppId(id), E_FAIL);
  qxTestSetPathMacro(L"APPID", nullptr);
}

}  // namespace
