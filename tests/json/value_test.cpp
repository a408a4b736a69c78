// Json::Value: conversions, strings, member maps and their failures.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using jsontest::describe;
using jsontest::narrow;
using jsontest::thrown;
using Json::Value;

namespace {

// Exercises Json::Value from outside: conversions, string storage, arrays, member maps and whole
// trees. Most tests walk a table of named cases, and SCOPED_TRACE puts the case name into a
// failure. The helper thrown turns a call's outcome into text, either "no exception" or the
// exception class and message, so refusals are compared as plain strings. The helper describe
// renders a whole tree with type marks, such as i7 for an int and r2.5 for a real, so a changed
// type shows up as well as changed contents. The tests share nothing but constants and small
// builders, so they can run in any order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Built from a pointer range, because a plain literal would end at the first NUL. The value holds
// three units, with the NUL in the middle.
Value stringWithNul() {
  const wchar_t units[] = {L'a', L'\0', L'b'};
  return Value(units, units + 3);
}

// Two units long, yet it looks empty to code that stops at the first NUL. The bool conversion test
// relies on that difference.
Value stringLedByNul() {
  const wchar_t units[] = {L'\0', L'b'};
  return Value(units, units + 2);
}

// Index access grows the array by one element per step, so an empty list leaves an empty array
// rather than null.
Value arrayOf(std::initializer_list<Value> elements) {
  Value array(Json::arrayValue);
  Json::ArrayIndex i = 0;
  for (const Value& element : elements) array[i++] = element;
  return array;
}

struct IntCase {
  const char* name;
  Value value;
  std::string expected;  // the number, or the exception
};

// Real numbers are cut toward zero before the limits matter: 2147483647.9 gives 2147483647 and
// -2147483648.5 gives -2147483648, while 2147483648.0 and -2147483649.0 are refused. Strings are
// refused even when they spell a number.
TEST(JsonValueConversion, AsIntGivesTheNumberOrRefusesOutOfRange) {
  const IntCase cases[] = {
      {"null", Value(), "0"},
      {"true", Value(true), "1"},
      {"false", Value(false), "0"},
      {"int min", Value(Json::Int64(-2147483648LL)), "-2147483648"},
      {"int max", Value(Json::Int64(2147483647)), "2147483647"},
      {"int64 above", Value(Json::Int64(2147483648LL)), "LogicError: LargestInt out of Int range"},
      {"int64 below", Value(Json::Int64(-2147483649LL)), "LogicError: LargestInt out of Int range"},
      {"uint max int", Value(Json::UInt(2147483647u)), "2147483647"},
      {"uint above", Value(Json::UInt(2147483648u)), "LogicError: LargestUInt out of Int range"},
      {"uint64 max", Value(Json::UInt64(~0ULL)), "LogicError: LargestUInt out of Int range"},
      {"real below max", Value(2147483647.9), "2147483647"},
      {"real max", Value(2147483647.0), "2147483647"},
      {"real above", Value(2147483648.0), "LogicError: double out of Int range"},
      {"real min", Value(-2147483648.0), "-2147483648"},
      {"real just below min", Value(-2147483648.5), "-2147483648"},
      {"real below min", Value(-2147483649.0), "LogicError: double out of Int range"},
      {"real truncates toward zero", Value(-1.9), "-1"},
      {"NaN", Value(kNaN), "LogicError: double out of Int range"},
      {"infinity", Value(kInfinity), "LogicError: double out of Int range"},
      {"string", Value(L"5"), "LogicError: Value is not convertible to Int."},
      {"array", Value(Json::arrayValue), "LogicError: Value is not convertible to Int."},
      {"object", Value(Json::objectValue), "LogicError: Value is not convertible to Int."},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    // The number is stored only if asInt returns, so after a refusal result stays empty and error
    // carries the text to compare.
    const std::string error = thrown([&] { result = std::to_string(c.value.asInt()); });
    EXPECT_EQ(error == "no exception" ? result : error, c.expected);
  }
}

// Stricter than asInt: 1.5, null and true all convert to a number there, but none of them counts
// as an int here. A real qualifies only when it is whole and in range, as -2147483648.0 is.
TEST(JsonValueConversion, IsIntIsTrueExactlyForThe32BitRange) {
  const struct {
    const char* name;
    Value value;
    bool expected;
  } cases[] = {
      {"int min", Value(Json::Int64(-2147483648LL)), true},
      {"int64 below", Value(Json::Int64(-2147483649LL)), false},
      {"uint max int", Value(Json::UInt(2147483647u)), true},
      {"uint above", Value(Json::UInt(2147483648u)), false},
      {"whole real", Value(-2147483648.0), true},
      {"fraction", Value(1.5), false},
      {"real above", Value(2147483648.0), false},
      {"NaN", Value(kNaN), false},
      {"null", Value(), false},
      {"bool", Value(true), false},
      {"string", Value(L"1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.isInt(), c.expected);
  }
}

// Numbers are false only when equal to zero, so -0.0 is false and NaN is true. The value 1 << 40
// has its low 32 bits clear and would turn false if it were narrowed to 32 bits first. Text is not
// parsed, so "0" is true, while a string that starts with NUL is false although it holds two
// units.
TEST(JsonValueConversion, AsBoolFollowsTheTypeRules) {
  const struct {
    const char* name;
    Value value;
    std::string expected;
  } cases[] = {
      {"null", Value(), "false"},
      {"int 0", Value(0), "false"},
      {"int -1", Value(-1), "true"},
      {"uint", Value(Json::UInt64(1) << 40), "true"},
      {"real 0.0", Value(0.0), "false"},
      {"real -0.0", Value(-0.0), "false"},
      {"real 0.5", Value(0.5), "true"},
      {"NaN", Value(kNaN), "true"},
      {"empty string", Value(L""), "false"},
      {"string 0", Value(L"0"), "true"},
      {"string led by NUL", stringLedByNul(), "false"},
      {"false", Value(false), "false"},
      {"array", Value(Json::arrayValue), "LogicError: Value is not convertible to bool."},
      {"object", Value(Json::objectValue), "LogicError: Value is not convertible to bool."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    const std::string error = thrown([&] { result = c.value.asBool() ? "true" : "false"; });
    EXPECT_EQ(error == "no exception" ? result : error, c.expected);
  }
}

TEST(JsonValueConversion, AsStringGivesTheTextOfEveryScalar) {
  const struct {
    const char* name;
    Value value;
    std::wstring expected;
  } cases[] = {
      {"null", Value(), L""},
      {"int", Value(5), L"5"},
      {"negative int", Value(-42), L"-42"},
      {"int64 min", Value(std::numeric_limits<Json::Int64>::min()), L"-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<Json::UInt64>::max()), L"18446744073709551615"},
      {"0.1", Value(0.1), L"0.10000000000000001"},
      {"1e300", Value(1e300), L"1.0000000000000001e+300"},
      {"1e-5", Value(1e-5), L"1.0000000000000001e-05"},
      {"1.5", Value(1.5), L"1.5"},
      {"whole real", Value(100.0), L"100"},
      {"1e17", Value(1e17), L"1e+17"},
      {"negative zero", Value(-0.0), L"-0"},
      {"NaN", Value(kNaN), L"null"},
      {"infinity", Value(kInfinity), L"1e+9999"},
      {"negative infinity", Value(-kInfinity), L"-1e+9999"},
      {"true", Value(true), L"true"},
      {"false", Value(false), L"false"},
      {"string", Value(L"text"), L"text"},
      {"string with NUL", stringWithNul(), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.asString(), c.expected);
  }
  // Arrays and objects throw instead of giving an empty text, so a caller can tell them from null,
  // which converts to L"".
  EXPECT_EQ(thrown([] { Value(Json::arrayValue).asString(); }), "LogicError: Type is not convertible to string");
  EXPECT_EQ(thrown([] { Value(Json::objectValue).asString(); }), "LogicError: Type is not convertible to string");
}

// Unlike asString, this call returns a pointer to text the value already holds, so it does not
// turn a number or bool into text. Even null is refused, although asString gives an empty string
// for it.
TEST(JsonValueConversion, AsCStringNeedsAString) {
  for (const Value& value : {Value(), Value(1), Value(1.0), Value(true), Value(Json::arrayValue)}) {
    EXPECT_EQ(thrown([&] { value.asCString(); }), "LogicError: in Json::Value::asCString(): requires stringValue");
  }
  const Value text(L"abc");
  EXPECT_STREQ(text.asCString(), L"abc");
}

TEST(JsonValueConversion, ExceptionsShareOneBaseWithTheirMessage) {
  // Checked at compile time: a handler for Json::Exception or std::exception catches both kinds.
  static_assert(std::is_base_of_v<std::exception, Json::Exception>);
  static_assert(std::is_base_of_v<Json::Exception, Json::LogicError>);
  static_assert(std::is_base_of_v<Json::Exception, Json::RuntimeError>);
  try {
    Value(Json::arrayValue).asInt();
    // FAIL records the failure and returns from the test. By default it throws nothing, so the
    // handler below does not hide it.
    FAIL() << "no exception";
  } catch (const Json::Exception& e) {
    EXPECT_STREQ(e.what(), "Value is not convertible to Int.");
  }
}

// The length has to travel with the text. Code that measured the string by its terminator would
// keep only "a" out of the three units.
TEST(JsonValueStrings, OwnedStringsKeepEmbeddedNulThroughCopyAndAssignment) {
  const Value original = stringWithNul();
  const Value copy(original);  // NOLINT: the copy is the subject
  Value assigned;
  // Assigning to an existing null value is tested apart from copy construction, since the two are
  // separate operations.
  assigned = original;
  const Value* const values[] = {&original, &copy, &assigned};
  for (const Value* value : values) {
    EXPECT_EQ(value->type(), Json::stringValue);
    EXPECT_EQ(value->asString(), std::wstring(L"a\0b", 3));
    EXPECT_EQ(value->asCString()[3], L'\0');  // NUL-terminated after its length
  }
  // Different addresses show that the copy has a buffer of its own and does not depend on the
  // original's lifetime.
  EXPECT_NE(copy.asCString(), original.asCString());
}

// A StaticString is kept by address, so its text must outlive the value; the static array here
// guarantees that.
TEST(JsonValueStrings, NotOwnedStringIsReferencedAndItsCopyOwned) {
  static const wchar_t text[] = L"static text";
  const Value referenced{Json::StaticString(text)};
  // Compares addresses, not contents: the same pointer has to come back.
  EXPECT_EQ(referenced.asCString(), text);
  EXPECT_EQ(referenced.asString(), L"static text");

  // Copying ends the dependence on the outside text, because the copy gets its own buffer with the
  // same contents.
  const Value copy(referenced);
  EXPECT_NE(copy.asCString(), text);
  EXPECT_EQ(copy.asString(), L"static text");
}

// Units such as 0x8000 and 0xFFFF would be negative as signed 16-bit numbers. The zero among them
// also shows that the length comes from the pointer range and not from a terminator.
TEST(JsonValueStrings, UnitsAboveTheSignedRangeStayIntact) {
  const wchar_t units[] = {0xD834, 0xDD1E, 0xFFFF, 0x0000, 0x8000};
  const Value value(units, units + 5);
  EXPECT_EQ(value.asString(), std::wstring(units, 5));
}

// Address space that is reserved but never touched: a length check that read the text would fault.
class ReservedText {
 public:
  // MEM_RESERVE claims addresses without committing memory, so a range of about 2 GB costs almost
  // nothing. The reservation can still fail, and then get returns null, which a caller has to
  // check.
  explicit ReservedText(std::size_t units)
      : m_base(static_cast<wchar_t*>(VirtualAlloc(nullptr, (units + 1) * sizeof(wchar_t), MEM_RESERVE, PAGE_NOACCESS))) {}
  ~ReservedText() {
    // MEM_RELEASE requires a size of zero and the exact base address, and gives back the whole
    // reservation.
    if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
  }
  wchar_t* get() const { return m_base; }

 private:
  wchar_t* m_base;
};

// Uses texts too long to store to show that the length alone decides. Any read of the reserved
// range would fault and end the test process.
TEST(JsonValueStrings, OverLongTextsAreRefusedBeforeAnyCopy) {
  // Larger than the longest range used below, 0x3FFFFFFF units, so the pointer arithmetic stays
  // inside the reservation.
  ReservedText reserved(0x40000000);
  ASSERT_NE(reserved.get(), nullptr);
  const wchar_t* text = reserved.get();

  // At two bytes per unit this is 0x7FFFFFFC bytes, just below the signed 32-bit maximum of
  // 0x7FFFFFFF. String values report the excess as a LogicError, whereas member names below give a
  // RuntimeError.
  EXPECT_EQ(thrown([&] { Value(text, text + 0x3FFFFFFE); }),
            "LogicError: in Json::Value::duplicateAndPrefixStringValue(): length too big for prefixing");

  Value object;
  EXPECT_EQ(thrown([&] { object.resolveReference(text, text + 0x3FFFFFFF); }), "RuntimeError: Length is too long");
  // The inserting access had already made the null value an object; nothing else changed.
  EXPECT_EQ(object.type(), Json::objectValue);
  EXPECT_EQ(object.size(), 0u);

  // Gives the object one member, so that the lookup below runs against a map that is not empty.
  object[L"a"] = 1;
  // A lookup with an over-long name reports "not found" instead of throwing, since no such name
  // could have been inserted.
  EXPECT_EQ(object.find(text, text + 0x3FFFFFFF), nullptr);
}

// The size is the highest index used plus one, not the number of assignments: index 5 gives 6,
// then index 9 gives 10.
TEST(JsonValueArrays, IndexAccessTurnsNullIntoAnArrayWithGaps) {
  Value value;
  value[5] = 7;
  EXPECT_EQ(value.type(), Json::arrayValue);
  EXPECT_EQ(value.size(), 6u);
  // Reading a gap through the non-const access yields null and must not change the size, which the
  // next line confirms.
  EXPECT_EQ(value[2].type(), Json::nullValue);
  EXPECT_EQ(value.size(), 6u);
  EXPECT_EQ(value[5].asInt(), 7);
  // Takes the unsigned overload, while the plain literals above take the int one; both must grow
  // the array alike.
  value[Json::ArrayIndex(9)] = true;
  EXPECT_EQ(value.size(), 10u);
  EXPECT_EQ(describe(value), L"[null,null,null,null,null,i7,null,null,null,true]");
}

// The int overload tests the sign first, as a negative index would otherwise become a huge
// unsigned one. Index 0 passes that test, and the message then comes from the ArrayIndex overload,
// which checks the type.
TEST(JsonValueArrays, IndexAccessRefusesOtherTypesAndNegativeIndexes) {
  Value array(Json::arrayValue);
  EXPECT_EQ(thrown([&] { array[-1]; }), "LogicError: in Json::Value::operator[](int index): index cannot be negative");
  const struct {
    const char* name;
    Value value;
  } cases[] = {{"object", Value(Json::objectValue)}, {"string", Value(L"x")}, {"int", Value(0)}, {"bool", Value(false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because the table is const, and the untouched original then serves as the
    // expected state after the refusal.
    Value value = c.value;
    EXPECT_EQ(thrown([&] { value[0]; }), "LogicError: in Json::Value::operator[](ArrayIndex): requires arrayValue");
    EXPECT_EQ(describe(value), describe(c.value));
  }
}

// Size counts elements or members, never characters, so L"abc" gives 0 just like null or a number.
TEST(JsonValueArrays, SizeOfOtherTypesIsZero) {
  for (const Value& value : {Value(), Value(3), Value(L"abc"), Value(2.5), Value(true), Value(Json::arrayValue)}) {
    EXPECT_EQ(value.size(), 0u);
  }
}

// Callers may hold a reference to an element while adding more. Storage that moved its elements on
// growth, as std::vector does, would leave first dangling here.
TEST(JsonValueArrays, ElementReferencesStayValidWhileTheArrayGrows) {
  Value array;
  Value& first = array[0];
  first = L"first";
  for (int i = 1; i < 5000; ++i) array[i] = i;
  EXPECT_EQ(first.asString(), L"first");
  EXPECT_EQ(&first, &array[0]);
  EXPECT_EQ(array.size(), 5000u);
  EXPECT_EQ(array[4999].asInt(), 4999);
}

// Comparison goes unit by unit, and a name that is a prefix of another comes first. So "B" (0x42)
// precedes "a" (0x61), "10" precedes "9", and "a" followed by NUL precedes "ab". A signed
// comparison would put 0xFFFF ahead of "z".
TEST(JsonValueObjects, MembersAreOrderedByUnsignedCodeUnitsShorterFirst) {
  const struct {
    const char* name;
    std::vector<std::wstring> inserted;
    std::vector<std::wstring> expected;
  } cases[] = {
      {"case and prefix", {L"b", L"B", L"ab", L"a"}, {L"B", L"a", L"ab", L"b"}},
      {"units above 0x7FFF sort last",
       {L"\xFFFF", L"\x8000", L"z", L"\x00E9"},
       {L"z", L"\x00E9", L"\x8000", L"\xFFFF"}},
      {"embedded NUL is a unit like any other",
       {std::wstring(L"ab"), std::wstring(L"a\0b", 3), std::wstring(L"a\0", 2), std::wstring(L"a")},
       {std::wstring(L"a"), std::wstring(L"a\0", 2), std::wstring(L"a\0b", 3), std::wstring(L"ab")}},
      {"empty name first", {L"x", L""}, {L"", L"x"}},
      {"numbers as text", {L"10", L"9", L"100", L"1"}, {L"1", L"10", L"100", L"9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value object;
    for (const std::wstring& name : c.inserted) object[name] = 1;
    EXPECT_EQ(object.memberNames(), c.expected);
    // Catches names that were wrongly merged, for example if "a" and "a" followed by NUL were
    // taken for the same member.
    EXPECT_EQ(object.size(), c.expected.size());
  }
}

TEST(JsonValueObjects, MemberAccessInsertsOnceAndFindsByExactName) {
  Value object;
  object[L"name"] = L"first";
  // The end pointer gives the name's length, and the result is the member made one line earlier,
  // so its text is replaced and no second member appears.
  object.resolveReference(L"name", L"name" + 4) = L"second";
  const std::wstring withNul(L"name\0x", 6);
  object[withNul] = 3;
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(describe(object), L"{\"name\":\"second\",\"name\\u0000x\":i3}");

  // One buffer serves three lookups: the first 4 units are "name" and match, while 5 units
  // ("namex") and 3 units ("nam") must not match by prefix.
  const wchar_t* key = L"namex";
  EXPECT_EQ(object.find(key, key + 4)->asString(), L"second");
  EXPECT_EQ(object.find(key, key + 5), nullptr);
  EXPECT_EQ(object.find(key, key + 3), nullptr);
  EXPECT_EQ(object.find(withNul.data(), withNul.data() + 6)->asInt(), 3);
}

// Null is missing from the table because name access accepts it: inserting turns it into an object
// and find treats it as empty. The get call fails with find's message, which shows that it relies
// on find.
TEST(JsonValueObjects, NameAccessRefusesOtherTypes) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {{"array", Value(Json::arrayValue)}, {"string", Value(L"x")}, {"real", Value(1.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = c.value;
    EXPECT_EQ(thrown([&] { value[L"a"]; }),
              "LogicError: in Json::Value::resolveReference(key, end): requires objectValue");
    EXPECT_EQ(thrown([&] { value.find(L"a", L"a" + 1); }),
              "LogicError: in Json::Value::find(key, end, found): requires objectValue or nullValue");
    EXPECT_EQ(thrown([&] { value.get(L"a", Value()); }),
              "LogicError: in Json::Value::find(key, end, found): requires objectValue or nullValue");
  }
}

// The value is const, so only the non-inserting calls are available, and a missing member comes
// back as a null pointer or as the caller's default.
TEST(JsonValueObjects, FindAndGetOnNullChangeNothing) {
  const Value null;
  EXPECT_EQ(null.find(L"a", L"a" + 1), nullptr);
  EXPECT_EQ(null.get(L"a", Value(9)).asInt(), 9);
  EXPECT_EQ(null.type(), Json::nullValue);
}

TEST(JsonValueObjects, GetCopiesTheMemberOrTheDefault) {
  Value object;
  // Two steps on a null member: the name creates "list", and index 1 makes it an array whose
  // element 0 is a null gap.
  object[L"list"][1] = L"x";
  Value found = object.get(L"list", Value());
  // Fills the gap in the copy only; the object must still show null at that place.
  found[0] = 5;
  EXPECT_EQ(describe(found), L"[i5,\"x\"]");
  EXPECT_EQ(describe(object), L"{\"list\":[null,\"x\"]}");
  EXPECT_EQ(object.get(L"missing", Value(L"default")).asString(), L"default");
  EXPECT_EQ(object.size(), 1u);  // get never inserts
}

// Both series of names sort before "m", so the map grows heavily in front of the kept member. The
// final size is 2000 + 2000 + 1 = 4001.
TEST(JsonValueObjects, MemberReferencesStayValidWhileTheObjectGrows) {
  Value object;
  Value& kept = object[L"m"];
  kept = 1;
  for (int i = 0; i < 2000; ++i) object[L"k" + std::to_wstring(i)] = i;
  for (int i = 0; i < 2000; ++i) object[L"a" + std::to_wstring(i)] = i;  // inserted before "m"
  EXPECT_EQ(&kept, &object[L"m"]);
  EXPECT_EQ(kept.asInt(), 1);
  EXPECT_EQ(object.size(), 4001u);
}

TEST(JsonValueTree, CopyIsDeepAndIndependent) {
  Value original;
  // Each step converts a null on the way: the root becomes an object, "items" an array and its
  // element 0 an object.
  original[L"items"][0][L"label"] = 911;
  original[L"items"][1] = L"-";
  original[L"flag"] = true;
  Value copy(original);
  // Changes a member three levels down. A copy that shared any level would show 912 in the
  // original too.
  copy[L"items"][0][L"label"] = 912;
  copy[L"new"] = 1;
  EXPECT_EQ(describe(original), L"{\"flag\":true,\"items\":[{\"label\":i911},\"-\"]}");
  EXPECT_EQ(describe(copy), L"{\"flag\":true,\"items\":[{\"label\":i912},\"-\"],\"new\":i1}");
}

TEST(JsonValueTree, AssignmentReplacesContentsIncludingSelfAssignment) {
  Value value;
  value[L"a"][0] = 1;
  // Releasing the old contents before copying would destroy the source here, as both sides are the
  // same value.
  value = value;
  EXPECT_EQ(describe(value), L"{\"a\":[i1]}");
  // The source lives inside the tree being replaced, so its contents must be secured before the
  // old tree is released.
  value = value[L"a"];  // assigning a part of the value to the whole
  EXPECT_EQ(describe(value), L"[i1]");
  value = 2.5;
  EXPECT_EQ(describe(value), L"r2.5");
}

TEST(JsonValueTree, SwapPayloadExchangesTypeAndContents) {
  Value a(L"text");
  Value b;
  b[L"k"] = 1;
  // Taken before the swap, so the pointer can be looked for in the other value afterwards.
  const wchar_t* text = a.asCString();
  a.swapPayload(b);
  EXPECT_EQ(describe(a), L"{\"k\":i1}");
  EXPECT_EQ(b.type(), Json::stringValue);
  EXPECT_EQ(b.asCString(), text);  // moved, not copied
}

// Building from a type alone gives that type's zero or empty value. The shared null is one object,
// so its address is the same at each call.
TEST(JsonValueTree, TypeOnlyConstructionAndTheSharedNull) {
  EXPECT_EQ(describe(Value(Json::nullValue)), L"null");
  EXPECT_EQ(describe(Value(Json::intValue)), L"i0");
  EXPECT_EQ(describe(Value(Json::uintValue)), L"u0");
  EXPECT_EQ(describe(Value(Json::arrayValue)), L"[]");
  EXPECT_EQ(describe(Value(Json::objectValue)), L"{}");
  EXPECT_EQ(Value::nullSingleton().type(), Json::nullValue);
  EXPECT_EQ(&Value::nullSingleton(), &Value::nullSingleton());
  EXPECT_EQ(describe(arrayOf({Value(1), Value(L"s")})), L"[i1,\"s\"]");
}

}  // namespace
