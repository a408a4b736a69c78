// The key-value collection: typed values, their sizes, positions, limits and the operation table.
#include "CollectionTest.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using collection_test::CollectionTest;
using suite::Ref;
using suite_test::TablePosition;
using qx::IKeyValueCollection;

// All sixteen bytes differ from one another, so a read that swaps, truncates or reorders fields
// cannot compare equal.
constexpr _VELGUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr qx::Bytes16 kBytes = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
// As a whole this differs from kBytes, so a collection that answered one 16-byte type with the
// value written for the other would fail the comparison.
constexpr qx::Bytes16 kBytesB = {{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E,
                                  0x0F}};
// The zero in the middle is there on purpose: a copy that treated the buffer as text would stop
// after two bytes and lose the 4 and 5.
constexpr uint8_t kBuffer[] = {1, 2, 0, 4, 5};

// Compares raw bytes. On a reference, sizeof gives the size of the object referred to, so the
// whole value is compared and not just a pointer's width.
bool Same(const qx::Bytes16& a, const qx::Bytes16& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Each type with a value that fills its width, its size, a setter and a check that reads the same value back.
struct TypeCase {
  uint32_t type;
  // In bytes, as GetValueSize reports it. Texts count their terminator: "narrow" is 6 + 1 = 7, and
  // L"wide" is (4 + 1) * 2 = 10.
  uint32_t size;
  // Writes this case's fixed value under the given key and passes on the setter's own answer, so a
  // test can tell a refused write from a wrong read.
  std::function<bool(IKeyValueCollection*, uint32_t)> set;
  // True when the matching getter succeeds and the value equals the one `set` wrote.
  std::function<bool(IKeyValueCollection*, uint32_t)> readsBack;
};

// Builds the check for types that compare with ==. T is deduced from both the getter and the
// expected value and the two must agree, which is why the table spells out casts such as
// int8_t{-128}; a plain -128 would deduce int and not compile.
template <class T>
std::function<bool(IKeyValueCollection*, uint32_t)> ReadsBack(bool (IKeyValueCollection::*get)(uint32_t, T*),
                                                               T expected) {
  // Captures by copy because the returned function is stored in the static table and runs long
  // after `get` and `expected` have gone out of scope.
  return [=](IKeyValueCollection* c, uint32_t key) {
    // Starts at zero, which is no case's expected value, so a getter that answers true without
    // writing still fails.
    T value{};
    return (c->*get)(key, &value) && value == expected;
  };
}

// The table is built on the first call and then shared, so tests must not rely on state inside the
// cases. Values are chosen to expose a wrong width or sign: 0xFEDC has its top bit set, so passing
// it through a signed 16-bit value would read back negative, and -32000 does not fit in 8 bits.
const std::vector<TypeCase>& TypeCases() {
  static const std::vector<TypeCase> cases = {
      {qx::kTypeBool, 1, [](auto* c, uint32_t k) { return c->SetBool(k, true); },
       ReadsBack(&IKeyValueCollection::GetBool, true)},
      {qx::kTypeInt8, 1, [](auto* c, uint32_t k) { return c->SetInt8(k, -128); },
       ReadsBack(&IKeyValueCollection::GetInt8, int8_t{-128})},
      {qx::kTypeUInt8, 1, [](auto* c, uint32_t k) { return c->SetUInt8(k, 0xFE); },
       ReadsBack(&IKeyValueCollection::GetUInt8, uint8_t{0xFE})},
      {qx::kTypeInt16, 2, [](auto* c, uint32_t k) { return c->SetInt16(k, -32000); },
       ReadsBack(&IKeyValueCollection::GetInt16, int16_t{-32000})},
      {qx::kTypeUInt16, 2, [](auto* c, uint32_t k) { return c->SetUInt16(k, 0xFEDC); },
       ReadsBack(&IKeyValueCollection::GetUInt16, uint16_t{0xFEDC})},
      {qx::kTypeInt32, 4, [](auto* c, uint32_t k) { return c->SetInt32(k, -2000000000); },
       ReadsBack(&IKeyValueCollection::GetInt32, int32_t{-2000000000})},
      {qx::kTypeUInt32, 4, [](auto* c, uint32_t k) { return c->SetUInt32(k, 0xFEDCBA98u); },
       ReadsBack(&IKeyValueCollection::GetUInt32, uint32_t{0xFEDCBA98u})},
      {qx::kTypeInt64, 8, [](auto* c, uint32_t k) { return c->SetInt64(k, INT64_MIN + 3); },
       ReadsBack(&IKeyValueCollection::GetInt64, int64_t{INT64_MIN + 3})},
      {qx::kTypeUInt64, 8, [](auto* c, uint32_t k) { return c->SetUInt64(k, 0xFEDCBA9876543210ull); },
       ReadsBack(&IKeyValueCollection::GetUInt64, uint64_t{0xFEDCBA9876543210ull})},
      {qx::kTypeDouble, 8, [](auto* c, uint32_t k) { return c->SetDouble(k, -1.0 / 3); },
       ReadsBack(&IKeyValueCollection::GetDouble, -1.0 / 3)},
      {qx::kTypeGuid, 16, [](auto* c, uint32_t k) { return c->SetGuid(k, kGuid); },
       [](auto* c, uint32_t k) {
         _VELGUID v = {};
         return c->GetGuid(k, &v) && IsSameVelGuid(v, kGuid);
       }},
      {qx::kTypeBytes16, 16, [](auto* c, uint32_t k) { return c->SetBytes16(k, kBytes); },
       [](auto* c, uint32_t k) {
         qx::Bytes16 v = {};
         return c->GetBytes16(k, &v) && Same(v, kBytes);
       }},
      {qx::kTypeNarrowText, 7, [](auto* c, uint32_t k) { return c->SetNarrowText(k, "narrow"); },
       [](auto* c, uint32_t k) {
         std::string v;
         return qx::GetCollectionNarrowString(c, k, v) && v == "narrow";
       }},
      {qx::kTypeWideText, 10, [](auto* c, uint32_t k) { return c->SetWideText(k, L"wide"); },
       [](auto* c, uint32_t k) {
         std::wstring v;
         return qx::GetCollectionString(c, k, v) && v == L"wide";
       }},
      {qx::kTypeBuffer, sizeof kBuffer, [](auto* c, uint32_t k) { return c->SetBuffer(k, kBuffer, sizeof kBuffer); },
       [](auto* c, uint32_t k) {
         // Sized exactly to the stored value, since GetBuffer refuses any other size.
         uint8_t v[sizeof kBuffer] = {};
         return c->GetBuffer(k, v, sizeof v) && memcmp(v, kBuffer, sizeof v) == 0;
       }},
      {qx::kTypeBytes16b, 16, [](auto* c, uint32_t k) { return c->SetBytes16b(k, kBytesB); },
       [](auto* c, uint32_t k) {
         qx::Bytes16 v = {};
         return c->GetBytes16b(k, &v) && Same(v, kBytesB);
       }},
      {qx::kTypeObject, sizeof(void*),
       [](auto* c, uint32_t k) {
         // The local reference is released when this lambda returns. A later successful read
         // therefore shows that the collection took a reference of its own.
         auto text = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(L"object"));
         return text && c->SetObjectValue(k, text.Get());
       },
       [](auto* c, uint32_t k) {
         // The value comes back as a plain IVelUnknown, so the check has to query for the text
         // interface before it can compare. A true answer with a null object counts as a failure.
         Ref<IVelUnknown> object;
         if (!c->GetObjectValue(k, object.Out()) || !object) return false;
         auto text = Ref<qx::IStringObject>::Query(object.Get(), qx::IID_IStringObject);
         return text && std::wstring(text->GetText()) == L"object";
       }},
  };
  return cases;
}

// Whether the getter of `type` answers true for the key (any value).
bool Reads(IKeyValueCollection* c, uint32_t type, uint32_t key) {
  // Large enough for the widest fixed-size types, which take 16 bytes. The contents are thrown
  // away; what counts is the getter's answer.
  uint8_t scratch[16] = {};
  switch (type) {
    case qx::kTypeBool: return c->GetBool(key, reinterpret_cast<bool*>(scratch));
    case qx::kTypeInt8: return c->GetInt8(key, reinterpret_cast<int8_t*>(scratch));
    case qx::kTypeUInt8: return c->GetUInt8(key, scratch);
    case qx::kTypeInt16: return c->GetInt16(key, reinterpret_cast<int16_t*>(scratch));
    case qx::kTypeUInt16: return c->GetUInt16(key, reinterpret_cast<uint16_t*>(scratch));
    case qx::kTypeInt32: return c->GetInt32(key, reinterpret_cast<int32_t*>(scratch));
    case qx::kTypeUInt32: return c->GetUInt32(key, reinterpret_cast<uint32_t*>(scratch));
    case qx::kTypeInt64: return c->GetInt64(key, reinterpret_cast<int64_t*>(scratch));
    case qx::kTypeUInt64: return c->GetUInt64(key, reinterpret_cast<uint64_t*>(scratch));
    case qx::kTypeDouble: return c->GetDouble(key, reinterpret_cast<double*>(scratch));
    case qx::kTypeGuid: return c->GetGuid(key, reinterpret_cast<_VELGUID*>(scratch));
    case qx::kTypeBytes16: return c->GetBytes16(key, reinterpret_cast<qx::Bytes16*>(scratch));
    case qx::kTypeBytes16b: return c->GetBytes16b(key, reinterpret_cast<qx::Bytes16*>(scratch));
    case qx::kTypeNarrowText: {
      char text[64];
      // The count goes in as the buffer's capacity in characters. A longer text would also answer
      // false, so values tested here must fit in 64 characters with their terminator.
      uint32_t chars = sizeof text;
      return c->GetNarrowText(key, text, &chars);
    }
    case qx::kTypeWideText: {
      wchar_t text[64];
      // Characters, not bytes: sizeof text would be twice this and overstate the room.
      uint32_t chars = 64;
      return c->GetWideText(key, text, &chars);
    }
    case qx::kTypeBuffer: {
      // The extra byte keeps data() non-null when the size is 0. Passing the value's real size
      // also removes size as a reason for refusal: a UInt32 is asked for with 4 bytes, so a false
      // answer has to come from its type.
      std::vector<uint8_t> buffer(c->GetValueSize(key) + 1);
      return c->GetBuffer(key, buffer.data(), c->GetValueSize(key));
    }
    case qx::kTypeObject: {
      Ref<IVelUnknown> object;
      bool read = c->GetObjectValue(key, object.Out());
      // Callers release what they are given only on success, so a refused read that handed out an
      // object would leak it.
      EXPECT_TRUE(read || !object) << "a failed object read left a reference";
      return read;
    }
  }
  // Without this, a type that has no case above would answer false and pass for one that was
  // correctly refused.
  ADD_FAILURE() << "no getter for type " << type;
  return false;
}

// Lists the keys in position order and checks on the way that positions 0 to count - 1 answer and
// that position count does not. It uses EXPECT because the ASSERT macros work only in functions
// returning void.
std::vector<uint32_t> Keys(IKeyValueCollection* c) {
  std::vector<uint32_t> keys;
  uint32_t count = c->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    EXPECT_TRUE(c->GetKeyAt(i, &key)) << "position " << i;
    keys.push_back(key);
  }
  uint32_t key = 0;
  EXPECT_FALSE(c->GetKeyAt(count, &key)) << "a position past the end";
  return keys;
}

using Collection = Ref<IKeyValueCollection>;

TEST_F(CollectionTest, EveryTypeRoundTripsAndReadsOnlyAsItself) {
  for (const TypeCase& t : TypeCases()) {
    SCOPED_TRACE(testing::Message() << "type " << t.type);
    // A new collection for each type, so the count of 1 and the key list below cannot be affected
    // by an earlier case.
    auto c = Collection::Attach(qx::CreateKeyValueCollection());
    ASSERT_TRUE(c);
    ASSERT_TRUE(t.set(c.Get(), 7));
    EXPECT_EQ(c->GetValueType(7), t.type);
    EXPECT_EQ(c->GetValueSize(7), t.size);
    EXPECT_TRUE(c->HasKey(7));
    EXPECT_EQ(c->GetCount(), 1u);
    EXPECT_EQ(Keys(c.Get()), std::vector<uint32_t>{7});
    EXPECT_TRUE(t.readsBack(c.Get(), 7));
    // Walks the type constants as one unbroken range; a number in it without a getter is reported
    // by Reads. Types of equal width are covered too: a value stored as Int32 must not be readable
    // as UInt32, nor a GUID as 16 plain bytes.
    for (uint32_t other = qx::kTypeBool; other <= qx::kTypeObject; ++other)
      if (other != t.type) {
        EXPECT_FALSE(Reads(c.Get(), other, 7)) << "read as type " << other;
      }
  }
}

TEST_F(CollectionTest, AnAbsentKeyReadsAsNothing) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  // Key 1 is filled so that the lookups of key 2 run against a collection that has an entry and
  // must really compare keys.
  ASSERT_TRUE(c->SetUInt32(1, 5));
  for (uint32_t type = qx::kTypeBool; type <= qx::kTypeObject; ++type)
    EXPECT_FALSE(Reads(c.Get(), type, 2)) << "type " << type;
  EXPECT_EQ(c->GetValueType(2), uint32_t{qx::kTypeNone});
  // Size 0 alone does not prove absence, since an empty buffer also has size 0. The type and
  // HasKey tell the two apart.
  EXPECT_EQ(c->GetValueSize(2), 0u);
  EXPECT_FALSE(c->HasKey(2));
  EXPECT_FALSE(c->DeleteKey(2));
  EXPECT_EQ(c->GetCount(), 1u);
}

TEST_F(CollectionTest, NullOutPointersAreRefused) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  ASSERT_TRUE(c->SetUInt32(1, 5));
  // Key 1 does hold a UInt32, so the null pointer is the one reason this read can be refused.
  EXPECT_FALSE(c->GetUInt32(1, nullptr));
  EXPECT_FALSE(c->GetObjectValue(1, nullptr));
  EXPECT_FALSE(c->GetKeyAt(0, nullptr));
  wchar_t text[4];
  EXPECT_FALSE(c->GetWideText(1, text, nullptr));
  // A null source is refused when the length is not zero, and the failed write must not leave an
  // entry behind. With length 0 the same call is accepted, as the buffer test below shows.
  EXPECT_FALSE(c->SetBuffer(2, nullptr, 3));
  EXPECT_FALSE(c->HasKey(2));
}

// A value written over another of any type takes its place: one entry, at the same position, of the new type only.
TEST_F(CollectionTest, ReplacingAValueKeepsItsPositionWhateverTheTypes) {
  // Runs every ordered pair, including a type over itself. Pairs of different storage sizes matter
  // as much as the types: a 16 MB-capable buffer or an object may give way to a single byte and
  // the reverse.
  for (const TypeCase& from : TypeCases()) {
    for (const TypeCase& to : TypeCases()) {
      SCOPED_TRACE(testing::Message() << "type " << from.type << " replaced by type " << to.type);
      auto c = Collection::Attach(qx::CreateKeyValueCollection());
      // The keys go in as 30, 10, 20, so neither sorting by key nor moving the rewritten key to
      // the end gives the expected list. Key 10 sits in the middle, where a shift in either
      // direction shows.
      ASSERT_TRUE(c->SetUInt32(30, 1));
      ASSERT_TRUE(from.set(c.Get(), 10));
      ASSERT_TRUE(c->SetUInt32(20, 2));
      ASSERT_TRUE(to.set(c.Get(), 10));
      EXPECT_EQ(Keys(c.Get()), (std::vector<uint32_t>{30, 10, 20}));
      EXPECT_EQ(c->GetValueType(10), to.type);
      EXPECT_EQ(c->GetValueSize(10), to.size);
      EXPECT_TRUE(to.readsBack(c.Get(), 10));
      // When both types are the same, the old getter is also the new one and must succeed, so the
      // check is skipped.
      if (from.type != to.type) {
        EXPECT_FALSE(Reads(c.Get(), from.type, 10));
      }
    }
  }
}

TEST_F(CollectionTest, PositionsFollowFirstWritesAndCloseUpAfterDeletes) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  // Each value is its key times 100. After entries have moved up, a value that ended up under the
  // wrong key can be recognised by that rule alone.
  for (uint32_t key : {30u, 10u, 20u, 40u}) ASSERT_TRUE(c->SetUInt32(key, key * 100));
  EXPECT_EQ(Keys(c.Get()), (std::vector<uint32_t>{30, 10, 20, 40}));

  // Removes the first entry and then, from 10, 20, 40, the middle one, so closing up is tested at
  // the front and inside the list.
  ASSERT_TRUE(c->DeleteKey(30));
  EXPECT_EQ(Keys(c.Get()), (std::vector<uint32_t>{10, 20, 40}));
  ASSERT_TRUE(c->DeleteKey(20));
  EXPECT_EQ(Keys(c.Get()), (std::vector<uint32_t>{10, 40}));
  ASSERT_TRUE(c->SetUInt32(30, 3000));  // written again: a new entry at the end
  EXPECT_EQ(Keys(c.Get()), (std::vector<uint32_t>{10, 40, 30}));
  // Looks the survivors up by key as well as by position, because a delete that moves entries must
  // keep both ways of finding them in step.
  for (uint32_t key : {10u, 40u, 30u}) {
    uint32_t value = 0;
    EXPECT_TRUE(c->GetUInt32(key, &value));
    EXPECT_EQ(value, key * 100) << "key " << key;
  }

  // Clearing leaves a usable collection: the next write starts again at position 0.
  c->Clear();
  EXPECT_EQ(c->GetCount(), 0u);
  EXPECT_FALSE(c->HasKey(10));
  ASSERT_TRUE(c->SetBool(5, true));
  EXPECT_EQ(Keys(c.Get()), std::vector<uint32_t>{5});
}

// A long run of writes and deletes against a plain ordered model: every lookup and every position must agree.
TEST_F(CollectionTest, WritesAndDeletesMatchAnOrderedModel) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  std::vector<std::pair<uint32_t, uint32_t>> model;  // key, value in walking order
  // A fixed seed gives the same sequence on every run, so the step number in a failure message is
  // enough to find the failing operation again.
  uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps without undefined behaviour. The result is taken from the upper
    // bits, as the low bits of this kind of generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int step = 0; step < 3000; ++step) {
    // With 48 keys and 3000 steps the same keys keep coming back, so replacing, deleting and
    // writing again after a delete all occur many times.
    uint32_t key = next() % 48;
    auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == key; });
    if (next() % 3 == 0) {
      // About a third of the steps delete. The key may be absent, and then the collection must
      // answer false and change nothing.
      EXPECT_EQ(c->DeleteKey(key), it != model.end()) << "step " << step;
      if (it != model.end()) model.erase(it);
    } else {
      uint32_t value = next();
      ASSERT_TRUE(c->SetUInt32(key, value));
      // The model states the ordering rule: a replaced value stays where it is, a new key goes to
      // the end, and the erase above closes the gap.
      if (it != model.end()) it->second = value;
      else model.emplace_back(key, value);
    }
    // ASSERT stops at the first difference; once the two have diverged, later steps would report
    // nothing but consequences.
    ASSERT_EQ(c->GetCount(), model.size()) << "step " << step;
    for (uint32_t i = 0; i < model.size(); ++i) {
      uint32_t k = 0, v = 0;
      ASSERT_TRUE(c->GetKeyAt(i, &k));
      ASSERT_EQ(k, model[i].first) << "step " << step << " position " << i;
      ASSERT_TRUE(c->GetUInt32(k, &v));
      ASSERT_EQ(v, model[i].second) << "step " << step << " key " << k;
    }
  }
}

// A buffer is read whole or not at all: a caller never gets part of a value, or bytes past it.
TEST_F(CollectionTest, ABufferIsReadOnlyIntoItsExactSize) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  ASSERT_TRUE(c->SetBuffer(1, kBuffer, sizeof kBuffer));
  // One byte longer than the value, and filled with a byte that kBuffer does not contain, so both
  // a partial write and a write past the end can be seen.
  uint8_t out[sizeof kBuffer + 1];
  memset(out, 0xAA, sizeof out);
  // The stored size is 5, so 4 and 6 are both refused. A larger buffer is not accepted either,
  // unlike the text getters, which take one and report the size used.
  EXPECT_FALSE(c->GetBuffer(1, out, sizeof kBuffer - 1));
  EXPECT_FALSE(c->GetBuffer(1, out, sizeof kBuffer + 1));
  EXPECT_EQ(out[0], 0xAA) << "a refused read wrote";
  EXPECT_FALSE(c->GetBuffer(1, nullptr, sizeof kBuffer));
  EXPECT_TRUE(c->GetBuffer(1, out, sizeof kBuffer));
  EXPECT_EQ(memcmp(out, kBuffer, sizeof kBuffer), 0);
  EXPECT_EQ(out[sizeof kBuffer], 0xAA);

  // An empty buffer is a real value: it has a type and a size of 0, and a read of 0 bytes succeeds
  // even with a null pointer.
  ASSERT_TRUE(c->SetBuffer(2, nullptr, 0));
  EXPECT_EQ(c->GetValueType(2), uint32_t{qx::kTypeBuffer});
  EXPECT_EQ(c->GetValueSize(2), 0u);
  EXPECT_TRUE(c->GetBuffer(2, nullptr, 0));
  EXPECT_FALSE(c->GetBuffer(2, out, 1));
}

// Writes past the limits are refused and leave the value that was there; the module reports them as out of memory.
TEST_F(CollectionTest, OversizedValuesAreRefusedAndKeepTheOldValue) {
  // 16 * 1,048,576 = 16,777,216 bytes. For texts the terminator counts towards it.
  constexpr uint32_t kLimit = 16u << 20;
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  // Holds one byte more than the limit, so the refused write below still points at that many valid
  // bytes.
  std::vector<uint8_t> buffer(kLimit + 1, 0x5A);
  EXPECT_TRUE(c->SetBuffer(1, buffer.data(), kLimit));
  EXPECT_FALSE(c->SetBuffer(1, buffer.data(), kLimit + 1));
  EXPECT_EQ(c->GetValueSize(1), kLimit);
  // The vector is far shorter than this length, so the call has to refuse by the number alone,
  // before it reads the source or adds anything to the length.
  EXPECT_FALSE(c->SetBuffer(1, buffer.data(), UINT32_MAX));

  ASSERT_TRUE(c->SetUInt32(2, 9));
  // 8,388,607 characters plus the terminator, at 2 bytes each, come to 16,777,216 bytes.
  std::wstring wide(kLimit / 2 - 1, L'w');  // with its terminator: exactly the limit
  EXPECT_TRUE(c->SetWideText(3, wide.c_str()));
  EXPECT_EQ(c->GetValueSize(3), kLimit);
  wide.push_back(L'w');
  EXPECT_FALSE(c->SetWideText(2, wide.c_str()));
  EXPECT_FALSE(qx::SetCollectionString(c.Get(), 2, wide));
  // As many characters as the limit has bytes, so the terminator takes it one byte over. Dropping
  // one character below makes it fit exactly.
  std::string narrow(kLimit, 'n');
  EXPECT_FALSE(c->SetNarrowText(2, narrow.c_str()));
  EXPECT_FALSE(qx::SetCollectionNarrowString(c.Get(), 2, narrow));
  narrow.pop_back();
  EXPECT_TRUE(c->SetNarrowText(4, narrow.c_str()));
  EXPECT_EQ(c->GetValueSize(4), kLimit);

  // Key 2 was the target of the four refused text writes and must still hold its number.
  uint32_t value = 0;
  EXPECT_TRUE(c->GetUInt32(2, &value));
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(c->GetCount(), 4u);
}

TEST_F(CollectionTest, NewKeysPastTheEntryLimitAreRefused) {
  constexpr uint32_t kMaxEntries = 65536;
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  // Keys are multiples of 3, from 0 to 196,605, which leaves key 1 free for the refused writes and
  // makes key 3 one that can be replaced.
  for (uint32_t key = 0; key < kMaxEntries; ++key) ASSERT_TRUE(c->SetUInt32(key * 3, key)) << "key " << key * 3;
  EXPECT_FALSE(c->SetUInt32(1, 1));
  EXPECT_FALSE(c->SetWideText(1, L"one more"));
  EXPECT_FALSE(c->HasKey(1));
  EXPECT_TRUE(c->SetWideText(3, L"replaced")) << "a replacement adds no entry";
  // The limit counts present entries, not writes made so far: deleting one makes room for key 1,
  // and the count is back at 65,536.
  ASSERT_TRUE(c->DeleteKey(0));
  EXPECT_TRUE(c->SetUInt32(1, 1));
  EXPECT_EQ(c->GetCount(), kMaxEntries);
}

TEST_F(CollectionTest, AnswersItsOwnInterfacesOnlyAndReservedSlotsAreNotImplemented) {
  auto c = Collection::Attach(qx::CreateKeyValueCollection());
  struct {
    const _VELGUID& iid;
    VELRESULT expected;
  } const cases[] = {
      {VELGUID_NULL, VELRESULT_OK},
      {qx::IID_IKeyValueCollection, VELRESULT_OK},
      {qx::IID_IValueList, VELRESULT_NOINTERFACE},
      {qx::IID_IStringObject, VELRESULT_NOINTERFACE},
      {qx::IID_ITextItem, VELRESULT_NOINTERFACE},
      {IID_IComponentHost, VELRESULT_NOINTERFACE},
  };
  for (const auto& t : cases) {
    // Starts as a non-null junk value, so a refused query passes only if it sets the pointer to
    // null itself.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c->QueryInterface(t.iid, &out), t.expected);
    // Attach takes over the reference that a successful query added and releases it at the end of
    // the round. The count of 1 checked below depends on that.
    auto answered = suite::Ref<IVelUnknown>::Attach(static_cast<IVelUnknown*>(out));
    // Both accepted identifiers must give the same pointer, so callers can compare IVelUnknown
    // pointers to tell whether two interfaces belong to one object.
    EXPECT_EQ(answered.Get(), t.expected == VELRESULT_OK ? static_cast<IVelUnknown*>(c.Get()) : nullptr);
  }
  EXPECT_EQ(c->QueryInterface(VELGUID_NULL, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(collection_test::RefCount(c.Get()), 1u);

  // These fill the gaps in the position table of the next test: 10 to 13, 16, 20 and 21. Removing
  // one would shift the operations after it.
  for (VELRESULT r : {c->Reserved10(), c->Reserved11(), c->Reserved12(), c->Reserved13(), c->Reserved16(),
                      c->Reserved20(), c->Reserved21()})
    EXPECT_EQ(r, VELRESULT_NOTIMPL);
}

// Callers in other modules call by position (QueryInterface is 1): the header's table must keep these positions.
TEST(CollectionLayout, OperationsSitAtTheirPositions) {
  using C = IKeyValueCollection;
  // Needs no collection, as it looks only at the interface declarations. For the types covered by
  // the formula below, getter and setter lie 17 apart: GetDouble at 24 and SetDouble at 41 both
  // give t = 10.
  struct {
    const char* name;
    size_t actual;
    size_t expected;
  } const cases[] = {
#define AT(member, position) {#member, TablePosition(&C::member), position}
      AT(GetCount, 4), AT(HasKey, 5), AT(GetValueSize, 6), AT(GetValueType, 7), AT(DeleteKey, 8), AT(Clear, 9),
      AT(GetObjectValue, 14), AT(GetBytes16b, 15), AT(GetBuffer, 17), AT(GetWideText, 18), AT(GetNarrowText, 19),
      // The getter of type t (1 <= t <= 12) is at 34 - t, the setter of type t at 51 - t.
      AT(GetBytes16, 22), AT(GetGuid, 23), AT(GetDouble, 24), AT(GetUInt64, 25), AT(GetInt64, 26),
      AT(GetUInt32, 27), AT(GetInt32, 28), AT(GetUInt16, 29), AT(GetInt16, 30), AT(GetUInt8, 31), AT(GetInt8, 32),
      AT(GetBool, 33), AT(SetObjectValue, 34), AT(SetBytes16b, 35), AT(SetBuffer, 36), AT(SetWideText, 37),
      AT(SetNarrowText, 38), AT(SetBytes16, 39), AT(SetGuid, 40), AT(SetDouble, 41), AT(SetUInt64, 42),
      AT(SetInt64, 43), AT(SetUInt32, 44), AT(SetInt32, 45), AT(SetUInt16, 46), AT(SetInt16, 47), AT(SetUInt8, 48),
      AT(SetInt8, 49), AT(SetBool, 50), AT(GetKeyAt, 51),
#undef AT
  };
  for (const auto& t : cases) EXPECT_EQ(t.actual, t.expected) << t.name;
  // One operation from each related interface is checked too, so an insertion ahead of it in that
  // table is noticed.
  EXPECT_EQ(TablePosition(&qx::IStringObject::GetText), 11u);
  EXPECT_EQ(TablePosition(&qx::ITextItem::SetText), 12u);
  EXPECT_EQ(TablePosition(&qx::IValueList::GetItemObject), 7u);
}

}  // namespace
