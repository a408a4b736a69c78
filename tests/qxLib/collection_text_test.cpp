// Text values read whole: sizes with the terminator, embedded NULs, buffers too small, and the inline readers.
#include "CollectionTest.h"
#include "QxLibOrdinals.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

using collection_test::CollectionTest;
using suite::Ref;
using qx::IKeyValueCollection;

// Declared without a body, so using a character type that has no specialisation fails to compile.
template <class Char>
struct Text;

// Gives the wide functions the same names as the narrow ones below, so each typed test is written
// once and runs for both character types.
template <>
struct Text<wchar_t> {
  static constexpr uint32_t kType = qx::kTypeWideText;
  static constexpr uint32_t kOtherType = qx::kTypeNarrowText;
  // Takes an explicit length, so NULs inside the source survive. Widening character by character
  // is right for ASCII input, which is what the tests pass.
  static std::wstring Make(const char* ascii, size_t length) { return std::wstring(ascii, ascii + length); }
  // Has no length argument, so the text ends at its first NUL. SetLength is the way to store a
  // text that contains one.
  static bool SetTerminated(IKeyValueCollection* c, uint32_t key, const wchar_t* text) {
    return c->SetWideText(key, text);
  }
  static bool SetOther(IKeyValueCollection* c, uint32_t key) { return c->SetNarrowText(key, "other"); }
  static BOOL SetLength(IKeyValueCollection* c, uint32_t key, const wchar_t* text, uint32_t length) {
    return qxSetCollectionString(c, key, text, length);
  }
  static BOOL Get(IKeyValueCollection* c, uint32_t key, wchar_t* buffer, uint32_t* chars) {
    return qxGetCollectionString(c, key, buffer, chars);
  }
  // The collection's own getter, next to the library function in Get. The short-buffer test runs
  // both through the same checks.
  static bool GetSlot(IKeyValueCollection* c, uint32_t key, wchar_t* buffer, uint32_t* chars) {
    return c->GetWideText(key, buffer, chars);
  }
  static bool Read(IKeyValueCollection* c, uint32_t key, std::wstring& out) {
    return qx::GetCollectionString(c, key, out);
  }
};

template <>
struct Text<char> {
  static constexpr uint32_t kType = qx::kTypeNarrowText;
  static constexpr uint32_t kOtherType = qx::kTypeWideText;
  // The constructor with a length is needed here: the one taking just a pointer would stop at the
  // first NUL.
  static std::string Make(const char* ascii, size_t length) { return std::string(ascii, length); }
  static bool SetTerminated(IKeyValueCollection* c, uint32_t key, const char* text) {
    return c->SetNarrowText(key, text);
  }
  static bool SetOther(IKeyValueCollection* c, uint32_t key) { return c->SetWideText(key, L"other"); }
  static BOOL SetLength(IKeyValueCollection* c, uint32_t key, const char* text, uint32_t length) {
    return qxSetCollectionNarrowString(c, key, text, length);
  }
  static BOOL Get(IKeyValueCollection* c, uint32_t key, char* buffer, uint32_t* chars) {
    return qxGetCollectionNarrowString(c, key, buffer, chars);
  }
  static bool GetSlot(IKeyValueCollection* c, uint32_t key, char* buffer, uint32_t* chars) {
    return c->GetNarrowText(key, buffer, chars);
  }
  static bool Read(IKeyValueCollection* c, uint32_t key, std::string& out) {
    return qx::GetCollectionNarrowString(c, key, out);
  }
};

template <class Char>
class TextValueTest : public CollectionTest {
 protected:
  using T = Text<Char>;
  using String = std::basic_string<Char>;

  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // collection.
  Ref<IKeyValueCollection> m_c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // "ab", a NUL, "cd": five characters, six with the terminator.
  const String m_withNul = T::Make("ab\0cd", 5);

 public:
  void TearDown() override {
    // Members are destroyed only after TearDown has returned. Releasing the collection here makes
    // sure it is gone before the base class does its own work.
    m_c.Reset();
    CollectionTest::TearDown();
  }
};

using CharTypes = ::testing::Types<wchar_t, char>;
TYPED_TEST_SUITE(TextValueTest, CharTypes);

TYPED_TEST(TextValueTest, EmbeddedNulsAreKeptAndCounted) {
  using T = typename TestFixture::T;
  auto* c = this->m_c.Get();
  ASSERT_TRUE(T::SetLength(c, 1, this->m_withNul.data(), 5));
  EXPECT_EQ(c->GetValueType(1), T::kType);
  // Five characters and the terminator: 12 bytes for wide text, 6 for narrow.
  EXPECT_EQ(c->GetValueSize(1), 6 * sizeof(TypeParam));

  typename TestFixture::String read;
  ASSERT_TRUE(T::Read(c, 1, read));
  EXPECT_EQ(read, this->m_withNul);

  // A terminated write stops at the first NUL.
  ASSERT_TRUE(T::SetTerminated(c, 2, this->m_withNul.c_str()));
  // "ab" and its terminator: 6 bytes wide, 3 narrow.
  EXPECT_EQ(c->GetValueSize(2), 3 * sizeof(TypeParam));
  // The string still holds the five characters of the first read, so this also checks that a read
  // replaces the old contents.
  ASSERT_TRUE(T::Read(c, 2, read));
  EXPECT_EQ(read, T::Make("ab", 2));
}

// The rule both readers share: no buffer or one too small answers false with the size needed, NUL included.
TYPED_TEST(TextValueTest, AShortBufferAnswersTheSizeNeeded) {
  using T = typename TestFixture::T;
  auto* c = this->m_c.Get();
  ASSERT_TRUE(T::SetLength(c, 1, this->m_withNul.data(), 5));
  using Getter = BOOL (*)(IKeyValueCollection*, uint32_t, TypeParam*, uint32_t*);
  // The lambda turns the slot's bool into BOOL, and because it captures nothing it converts to the
  // same function pointer type as the library's getter.
  const Getter getters[] = {T::Get, [](IKeyValueCollection* c, uint32_t key, TypeParam* buffer, uint32_t* chars) {
                              return BOOL{T::GetSlot(c, key, buffer, chars)};
                            }};
  for (Getter get : getters) {
    // 99 is neither the size needed nor zero, so a call that leaves the count alone is caught.
    uint32_t chars = 99;
    EXPECT_FALSE(get(c, 1, nullptr, &chars));
    EXPECT_EQ(chars, 6u);

    TypeParam buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), TypeParam('#'));
    // Room for the five characters but not for the terminator, which is the closest size that must
    // still be refused.
    chars = 5;
    EXPECT_FALSE(get(c, 1, buffer, &chars));
    EXPECT_EQ(chars, 6u);
    EXPECT_EQ(buffer[0], TypeParam('#')) << "a refused read wrote";

    chars = 6;
    EXPECT_TRUE(get(c, 1, buffer, &chars));
    EXPECT_EQ(chars, 6u);
    // Built from six characters rather than from a terminated pointer, so the embedded NUL and the
    // terminator are both compared.
    EXPECT_EQ(typename TestFixture::String(buffer, 6), this->m_withNul + TypeParam(0));
    EXPECT_EQ(buffer[6], TypeParam('#'));

    chars = 8;
    EXPECT_TRUE(get(c, 1, buffer, &chars));
    EXPECT_EQ(chars, 6u) << "a larger buffer gets the size used";
  }
}

TYPED_TEST(TextValueTest, AbsentOrOtherValuesNeedNoSize) {
  using T = typename TestFixture::T;
  auto* c = this->m_c.Get();
  ASSERT_TRUE(T::SetOther(c, 1));
  ASSERT_TRUE(c->SetUInt32(2, 7));
  // Key 1 holds a text of the other width, key 2 a number, and key 3 is absent; all three must
  // look the same to a reader.
  for (uint32_t key : {1u, 2u, 3u}) {
    uint32_t chars = 99;
    EXPECT_FALSE(T::Get(c, key, nullptr, &chars)) << "key " << key;
    // Zero separates "no such text" from "buffer too small", because even an empty text needs one
    // character for its terminator.
    EXPECT_EQ(chars, 0u) << "key " << key;
    typename TestFixture::String out = T::Make("kept", 4);
    EXPECT_FALSE(T::Read(c, key, out)) << "key " << key;
    // A failed read leaves the caller's string as it was, so a default put there beforehand
    // survives.
    EXPECT_EQ(out, T::Make("kept", 4));
  }
  uint32_t chars = 99;
  // A null collection is answered like an absent key, with the size set to 0. With no place to
  // write the size, the call just fails.
  EXPECT_FALSE(T::Get(nullptr, 1, nullptr, &chars));
  EXPECT_EQ(chars, 0u);
  EXPECT_FALSE(T::Get(c, 1, nullptr, nullptr));
}

TYPED_TEST(TextValueTest, EmptyAndNullTextsAreEmptyValues) {
  using T = typename TestFixture::T;
  auto* c = this->m_c.Get();
  ASSERT_TRUE(T::SetTerminated(c, 1, nullptr));
  ASSERT_TRUE(T::SetLength(c, 2, nullptr, 0));
  // Null stands for an empty text only when the length is 0. With a length of 1 there would be a
  // character to read, so the write is refused and no entry appears.
  EXPECT_FALSE(T::SetLength(c, 3, nullptr, 1));
  EXPECT_FALSE(c->HasKey(3));
  for (uint32_t key : {1u, 2u}) {
    EXPECT_EQ(c->GetValueType(key), T::kType);
    // The terminator alone: 2 bytes wide, 1 narrow. That keeps an empty text distinct from an
    // absent key, whose size is 0.
    EXPECT_EQ(c->GetValueSize(key), sizeof(TypeParam));
    typename TestFixture::String out = T::Make("x", 1);
    EXPECT_TRUE(T::Read(c, key, out)) << "key " << key;
    EXPECT_TRUE(out.empty());
  }
}

// A text need not be terminated: exactly `length` characters are taken.
TYPED_TEST(TextValueTest, ALengthTakesThatManyCharacters) {
  using T = typename TestFixture::T;
  auto* c = this->m_c.Get();
  const auto source = T::Make("abcdef", 6);
  // The character after the third is 'd', not a NUL, so code that looked for a terminator would
  // store more than "abc".
  ASSERT_TRUE(T::SetLength(c, 1, source.data(), 3));
  typename TestFixture::String out;
  ASSERT_TRUE(T::Read(c, 1, out));
  EXPECT_EQ(out, T::Make("abc", 3));
  EXPECT_FALSE(T::SetLength(nullptr, 1, source.data(), 3));
}

TYPED_TEST(TextValueTest, TextsWithNulsReachAListsCollectionView) {
  using T = typename TestFixture::T;
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  // The view is a second interface of the list, and a write through it must show up as an item of
  // the list, as the count at the end confirms.
  auto view = Ref<IKeyValueCollection>::Query(list.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(view);
  ASSERT_TRUE(T::SetLength(view.Get(), 0, this->m_withNul.data(), 5));
  typename TestFixture::String out;
  ASSERT_TRUE(T::Read(view.Get(), 0, out));
  EXPECT_EQ(out, this->m_withNul);
  EXPECT_EQ(list->GetItemCount(), 1u);
}

// A collection of another copy of the library is not the library's own: it takes texts through its setters, so
// only a text without NULs can reach it whole.
TYPED_TEST(TextValueTest, ACollectionOfAnotherLibraryTakesOnlyTextsWithoutNuls) {
  using T = typename TestFixture::T;
  suite_test::LaidOutFolder folder(L"collection");
  ASSERT_TRUE(folder.CopyFromBin(L"qxLib.dll"));
  {
    suite_test::LoadedCopy copy(folder.File(L"qxLib.dll"));
    ASSERT_NE(copy.Get(), nullptr);
    auto create = copy.ByOrdinal<IKeyValueCollection* (*)()>(suite_test::kOrdinalCreateKeyValueCollection);
    ASSERT_NE(create, nullptr);
    auto foreign = Ref<IKeyValueCollection>::Attach(create());
    ASSERT_TRUE(foreign);

    const auto plain = T::Make("plain", 5);
    // The foreign setter takes no length, so the three characters have to reach it as a terminated
    // text of their own; passing the source straight on would store all of "plain".
    EXPECT_TRUE(T::SetLength(foreign.Get(), 1, plain.data(), 3));
    typename TestFixture::String out;
    ASSERT_TRUE(T::Read(foreign.Get(), 1, out));
    EXPECT_EQ(out, T::Make("pla", 3));
    // Through a terminated setter this text would arrive as "ab". The write is refused as a whole
    // instead of storing the shortened text, so key 2 stays absent.
    EXPECT_FALSE(T::SetLength(foreign.Get(), 2, this->m_withNul.data(), 5));
    EXPECT_FALSE(foreign->HasKey(2));
  }
}

}  // namespace
