// The typed helpers on key-value collections, copies by type, key lists and the text form of ids.
#include <zulLib/ZUL_ProductUtils.h>

#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The getters answer this same code for a key that is missing, for a value stored under another
// type and for an object that lacks the wanted interface, so a caller cannot tell the three apart.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Takes over a reference it is given and does not add one. The pointer is public so that &x.p can
// serve as an out parameter. It must not be copied: both copies would release the same reference.
// Assigning p directly drops whatever it held without a release.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// A collection that refuses every write, as a full one does.
qx::IKeyValueCollection* RefusingCollection(qx::IValueList*& list) {
  // The caller gets two references to release: the list's own through the parameter, and the one
  // the query adds for the returned view.
  list = qx::CreateValueList();  // its collection view takes keys 0..n only
  void* view = nullptr;
  list->QueryInterface(qx::IID_IKeyValueCollection, &view);
  return static_cast<qx::IKeyValueCollection*>(view);
}

TEST(CollectionHelpers, CodesWithoutACollectionForAnAbsentKeyAndForARefusedWrite) {
  bool b = false;
  uint32_t u = 0;
  uint64_t q = 0;
  _VELGUID g = {};
  Ref<qx::IStringObject> s;
  Ref<qx::IValueList> l;
  Ref<qx::IKeyValueCollection> n;
  // A null collection has to be reported even though every out pointer here is valid.
  EXPECT_EQ(GetCollectionBool(nullptr, 1, &b), E_POINTER);
  EXPECT_EQ(GetCollectionU32(nullptr, 1, &u), E_POINTER);
  EXPECT_EQ(GetCollectionU64(nullptr, 1, &q), E_POINTER);
  EXPECT_EQ(GetCollectionGuid(nullptr, 1, &g), E_POINTER);
  EXPECT_EQ(GetCollectionId(nullptr, &g), E_POINTER);
  EXPECT_EQ(GetCollectionObject(nullptr, 1, &s.p), E_POINTER);
  EXPECT_EQ(GetCollectionList(nullptr, 1, &l.p), E_POINTER);
  EXPECT_EQ(GetNestedCollection(nullptr, &n.p), E_POINTER);
  EXPECT_EQ(SetCollectionBool(nullptr, 1, true), E_POINTER);
  EXPECT_EQ(SetCollectionU32(nullptr, 1, 1), E_POINTER);
  EXPECT_EQ(SetCollectionGuid(nullptr, 1, g), E_POINTER);
  EXPECT_EQ(SetCollectionStringObject(nullptr, 2, L"x"), E_INVALIDARG) << "not E_POINTER";

  Ref<qx::IKeyValueCollection> c;
  c.p = qx::CreateKeyValueCollection();
  // The key exists, so the two lookups that follow fail on type alone: a signed 32-bit 5 is
  // converted neither to bool nor to unsigned.
  c->SetInt32(1, 5);  // another kind of 32-bit value
  EXPECT_EQ(GetCollectionBool(c.p, 1, &b), kNotFound);
  EXPECT_EQ(GetCollectionU32(c.p, 1, &u), kNotFound);
  EXPECT_EQ(GetCollectionU64(c.p, 9, &q), kNotFound);
  EXPECT_EQ(GetCollectionGuid(c.p, 9, &g), kNotFound);
  EXPECT_EQ(GetCollectionList(c.p, 9, &l.p), kNotFound);
  // This getter takes no key because it looks under key 0, which is absent here.
  EXPECT_EQ(GetNestedCollection(c.p, &n.p), kNotFound);

  Ref<qx::IValueList> list;
  Ref<qx::IKeyValueCollection> full;
  full.p = RefusingCollection(list.p);
  // The list is empty, so key 7 lies outside what its view takes. The helpers have to turn that
  // refusal into E_OUTOFMEMORY. A view that came back null would show up here as E_POINTER
  // instead.
  EXPECT_EQ(SetCollectionBool(full.p, 7, true), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionU32(full.p, 7, 1), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionGuid(full.p, 7, g), E_OUTOFMEMORY);
  EXPECT_EQ(SetCollectionStringObject(full.p, 7, L"x"), E_OUTOFMEMORY);
}

TEST(CollectionHelpers, ValuesRoundTripAsTheModuleStoresThem) {
  Ref<qx::IKeyValueCollection> c;
  ASSERT_EQ(NewKeyValueCollection(&c.p), S_OK);
  const _VELGUID id = {0x0000ABCD, 0x0001, 0x00EF, {0, 1, 2, 3, 4, 5, 6, 0xA7}};
  ASSERT_EQ(SetCollectionBool(c.p, 1, true), S_OK);
  // All 32 bits are set, so storing this as a signed value would make it -1. The type check below
  // pins the unsigned kind.
  ASSERT_EQ(SetCollectionU32(c.p, 2, 0xFFFFFFFF), S_OK);
  // Key 0 matters: GetCollectionId is given no key and must find this same value.
  ASSERT_EQ(SetCollectionGuid(c.p, 0, id), S_OK);
  ASSERT_EQ(SetCollectionStringObject(c.p, 3, L"text"), S_OK);
  // The value needs more than 32 bits; a getter that cut it short would return 0x34567890.
  c->SetUInt64(4, 0x1234567890ULL);
  EXPECT_EQ(c->GetValueType(2), qx::kTypeUInt32);
  // Text set through the helper is stored as a string object, not as wide text, so it has to be
  // read back with GetCollectionObject.
  EXPECT_EQ(c->GetValueType(3), qx::kTypeObject);
  bool b = false;
  uint32_t u = 0;
  uint64_t q = 0;
  _VELGUID g = {}, got = {};
  EXPECT_EQ(GetCollectionBool(c.p, 1, &b), S_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(GetCollectionU32(c.p, 2, &u), S_OK);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(GetCollectionU64(c.p, 4, &q), S_OK);
  EXPECT_EQ(q, 0x1234567890ULL);
  EXPECT_EQ(GetCollectionGuid(c.p, 0, &g), S_OK);
  EXPECT_EQ(g, id);
  EXPECT_EQ(GetCollectionId(c.p, &got), S_OK);
  EXPECT_EQ(got, id);
  Ref<qx::IStringObject> s;
  ASSERT_EQ(GetCollectionObject(c.p, 3, &s.p), S_OK);
  EXPECT_STREQ(s->GetText(), L"text");
}

TEST(CollectionHelpers, ObjectGettersReplaceTheOutReferenceAndNeedTheirInterface) {
  Ref<qx::IKeyValueCollection> c, nested;
  c.p = qx::CreateKeyValueCollection();
  nested.p = qx::CreateKeyValueCollection();
  c->SetObjectValue(0, nested.p);
  c->SetObjectValue(5, nested.p);  // a collection, not a string object
  Ref<qx::IStringObject> s;
  // The out-pointer starts out filled, to show that the getter disposes of the old reference even
  // when it then fails. The null it leaves keeps the Ref destructor from releasing that object
  // twice.
  s.p = qx::CreateStringObject(L"held before");
  EXPECT_EQ(GetCollectionObject(c.p, 5, &s.p), kNotFound);
  EXPECT_EQ(s.p, nullptr) << "what the out-pointer held is released, and nothing stored";
  Ref<qx::IKeyValueCollection> got;
  ASSERT_EQ(GetNestedCollection(c.p, &got.p), S_OK);
  EXPECT_EQ(got.p, nested.p);

  Ref<qx::IValueList> list;
  list.p = qx::CreateValueList();
  c->SetObjectValue(6, list.p);
  Ref<qx::IValueList> gotList;
  ASSERT_EQ(GetCollectionList(c.p, 6, &gotList.p), S_OK);
  EXPECT_EQ(gotList.p, list.p);
}

// The copy functions return no result, so everything is judged from the destination afterwards.
TEST(CollectionHelpers, CopyByTypeSharesObjectsAndKeepsEveryType) {
  Ref<qx::IKeyValueCollection> s, d, object;
  s.p = qx::CreateKeyValueCollection();
  d.p = qx::CreateKeyValueCollection();
  object.p = qx::CreateKeyValueCollection();
  qx::Bytes16 bytes = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const unsigned char buffer[3] = {7, 8, 9};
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
  // Keys 12 and 16 hold the same bytes under two different types, so only the type comparison can
  // show that a copy mixed them up.
  s->SetBytes16(12, bytes);
  s->SetNarrowText(13, "narrow");
  s->SetWideText(14, L"wide");
  s->SetBuffer(15, buffer, 3);
  s->SetBytes16b(16, bytes);
  s->SetObjectValue(17, object.p);
  // A buffer of no bytes is still an entry; a copy that skipped it would leave the destination one
  // short of the source.
  s->SetBuffer(18, nullptr, 0);

  Ref<qx::IKeyValueCollection> empty;
  empty.p = qx::CreateKeyValueCollection();
  CopyKeyValueCollection(d.p, empty.p);
  EXPECT_EQ(d->GetCount(), 0u) << "an empty copy changes nothing";

  CopyKeyValueCollection(d.p, s.p);
  ASSERT_EQ(d->GetCount(), s->GetCount());
  // The range must cover each key stored above, so a new value type needs the upper bound raised.
  // Only type and size are compared here; the contents of keys 8, 13, 14, 15 and 17 are read back
  // below.
  for (uint32_t key = 1; key <= 18; ++key) {
    EXPECT_EQ(d->GetValueType(key), s->GetValueType(key)) << key;
    EXPECT_EQ(d->GetValueSize(key), s->GetValueSize(key)) << key;
  }
  // The getter's result is not checked: a failed read would leave 0 and fail the comparison.
  int64_t i64 = 0;
  d->GetInt64(8, &i64);
  EXPECT_EQ(i64, -5000000000LL);
  std::wstring wide;
  EXPECT_TRUE(qx::GetCollectionString(d.p, 14, wide));
  EXPECT_EQ(wide, L"wide");
  std::string narrow;
  EXPECT_TRUE(qx::GetCollectionNarrowString(d.p, 13, narrow));
  EXPECT_EQ(narrow, "narrow");
  unsigned char copied[3] = {};
  EXPECT_TRUE(d->GetBuffer(15, copied, 3));
  EXPECT_EQ(memcmp(copied, buffer, 3), 0);
  // GetObjectValue hands out a reference of its own, hence the Release after the comparison.
  IVelUnknown* shared = nullptr;
  ASSERT_TRUE(d->GetObjectValue(17, &shared));
  EXPECT_EQ(shared, static_cast<IVelUnknown*>(object.p)) << "the same object in both";
  shared->Release();
  EXPECT_EQ(d->GetValueSize(18), 0u) << "an empty buffer is copied as one";

  CopyKeyValueEntry(99, d.p, s.p);  // absent: nothing written
  EXPECT_FALSE(d->HasKey(99));
  // A null on either side has to be tolerated. Nothing is asserted afterwards; returning without a
  // crash is the whole test.
  CopyKeyValueCollection(nullptr, s.p);
  CopyKeyValueEntry(1, d.p, nullptr);
}

TEST(CollectionHelpers, KeyListsAndNewObjects) {
  Ref<qx::IValueList> list;
  ASSERT_EQ(NewObjectList(&list.p), S_OK);
  EXPECT_FALSE(CollectionContainsU32(list.p, 9)) << "an empty list";
  list->AppendUInt32(8);
  list->AppendUInt32(9);
  EXPECT_TRUE(CollectionContainsU32(list.p, 9));
  EXPECT_FALSE(CollectionContainsU32(list.p, 5));
  EXPECT_FALSE(CollectionContainsU32(nullptr, 9));

  Ref<qx::ITextItem> item;
  ASSERT_EQ(NewStringItem(&item.p, L"inbox"), S_OK);
  EXPECT_STREQ(item->GetText(), L"inbox");
  qx::ITextItem* before = item.p;
  // The extra reference keeps the first item alive while the helper replaces it. That makes the
  // address comparison meaningful, since the new item cannot reuse the memory, and it lets the
  // count be read: 2 here, 1 once the helper has released its share, 0 after the Release below. A
  // leaked reference would give 1.
  before->AddRef();
  ASSERT_EQ(NewStringItem(&item.p, L"again"), S_OK);
  EXPECT_NE(item.p, before);
  EXPECT_EQ(before->Release(), 0u) << "the object the out-pointer held was released";
}

TEST(IdText, FormatAndParse) {
  // The first id has leading zeros in each of its first three fields, which must be padded: 0x000B
  // prints as 000B. The first two of the eight bytes form the fourth group, 0001, and the other
  // six form the last, ABCDEF0FF009.
  struct Case {
    _VELGUID id;
    const wchar_t* text;
  } cases[] = {
      {{0x0000000A, 0x000B, 0x000C, {0, 1, 0xAB, 0xCD, 0xEF, 0x0F, 0xF0, 0x09}}, L"{0000000A-000B-000C-0001-ABCDEF0FF009}"},
      {{0xFEE14933, 0xF06C, 0x4CEF, {0x95, 0xDA, 0x12, 0xB8, 0x88, 0x2C, 0xB5, 0x87}},
       L"{FEE14933-F06C-4CEF-95DA-12B8882CB587}"},
  };
  for (const auto& c : cases) {
    std::wstring text;
    ASSERT_EQ(GuidToString(c.id, text), S_OK);
    EXPECT_EQ(text, c.text);
    // 32 hex digits, 4 hyphens and 2 braces make 38; the terminator is not part of the string's
    // length.
    EXPECT_EQ(text.size(), 38u);
    _VELGUID parsed = {};
    ASSERT_EQ(StringToGuid(c.text, &parsed), S_OK);
    EXPECT_EQ(parsed, c.id);
  }
  // Starts out nonzero so that a parser which cleared its output before rejecting the input would
  // be noticed.
  _VELGUID untouched = {1, 2, 3, {4}};
  EXPECT_EQ(StringToGuid(L"", &untouched), E_INVALIDARG);
  EXPECT_EQ(StringToGuid(nullptr, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched.Data1, 1u);
  // Malformed text only has to fail: the exact code is left open, and the output is not examined
  // after this call.
  EXPECT_TRUE(FAILED(StringToGuid(L"{not-an-id}", &untouched)));
}

TEST(IdText, ApplicationIdIsTheExpansionOfAppId) {
  qxTestSetPathMacro(L"APPID", L"Veltorin.Ostra.Test");
  std::wstring id;
  EXPECT_EQ(GetAppId(id), S_OK);
  EXPECT_EQ(id, L"Veltorin.Ostra.Test");
  // An expansion to nothing counts as failure, not as an empty id.
  qxTestSetPathMacro(L"APPID", L"");
  EXPECT_EQ(GetAppId(id), E_FAIL);
  // The macro outlives the test's own objects and has to be reset by hand. The checks above are
  // EXPECT, not ASSERT, so this line is reached even when one of them fails.
  qxTestSetPathMacro(L"APPID", nullptr);
}

}  // namespace
