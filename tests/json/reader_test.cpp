// Json::Reader: the texts it accepts, the ones it refuses with their first error, and number and string decoding.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <string>

using jsontest::describe;
using jsontest::narrow;
using jsontest::thrown;
using Json::Reader;
using Json::Value;

namespace {

struct Accepted {
  std::wstring text;
  std::wstring tree;  // describe() of the root
};

// The tree text carries type tags, so 1 read as an integer (i1) and as a real (r1) do not compare
// equal. Members are expected in name order, not in the order of the text.
void expectAccepted(const Accepted& c, const Reader::Switches& switches = {}) {
  SCOPED_TRACE(narrow(c.text));
  Reader reader(switches);
  Value root;
  EXPECT_TRUE(reader.parse(c.text, root));
  EXPECT_TRUE(reader.errors().empty());
  EXPECT_EQ(describe(root), c.tree);
}

// Offsets count wide characters from the start of the text; an error at the end of the text has
// the text's length as its offset, as "[1" with 2.
struct Refused {
  std::wstring text;
  std::wstring firstError;
  std::size_t tokenStart;  // offset of the token the error names
};

void expectRefused(const Refused& c, const Reader::Switches& switches = {}) {
  SCOPED_TRACE(narrow(c.text));
  Reader reader(switches);
  Value root;
  EXPECT_FALSE(reader.parse(c.text, root));
  // A failed construct skips to its end without listing more: one error per failed parse.
  ASSERT_EQ(reader.errors().size(), 1u);
  // The count was asserted above because `front` on an empty list is undefined.
  EXPECT_EQ(reader.errors().front().message, c.firstError);
  EXPECT_EQ(reader.errors().front().tokenStart, c.tokenStart);
}

// The error wherever a value should start and something else stands there, including the end of
// the text and a token that cannot be read.
const wchar_t kValueExpected[] = L"Syntax error: value, object or array expected.";

TEST(JsonReaderGrammar, AcceptsStandardTextsAndComments) {
  const Accepted cases[] = {
      {L"{}", L"{}"},
      {L"[]", L"[]"},
      {L"[ \t\r\n]", L"[]"},
      {L" \r\n\t{ \"a\" : 1 } ", L"{\"a\":i1}"},
      {L"/*saving in unicode*/{\"a\":1}", L"{\"a\":i1}"},
      {L"/*comment: saving unicode*/\r\n{\"context_menu\":[\"-\"]}", L"{\"context_menu\":[\"-\"]}"},
      {L"{\"a\":1}// last line without a break", L"{\"a\":i1}"},
      {L"// first\r{\"a\": // after the colon\r\n 2}", L"{\"a\":i2}"},
      {L"[1, /* a */ 2 // b\n, 3 /**/]", L"[i1,i2,i3]"},
      {L"{\"a\":1 /* c */ , \"b\":2}", L"{\"a\":i1,\"b\":i2}"},
      {L"{\"a\":1 /* c */ }", L"{\"a\":i1}"},
      {L"/***/ /*/ still the comment */ 7", L"i7"},
      {L"{\"\":1,}", L"{\"\":i1}"},
      {L"{\"b\":[true,false,null],\"a\":{\"c\":{}}}", L"{\"a\":{\"c\":{}},\"b\":[true,false,null]}"},
      {L"{\"a\":1,\"a\":[2]}", L"{\"a\":[i2]}"},
      {L"{\"a\":{\"x\":1},\"a\":{\"y\":2}}", L"{\"a\":{\"y\":i2}}"},
      {L"{\"a\":1} trailing words", L"{\"a\":i1}"},
      {L"[1]]", L"[i1]"},
      {L"[1] /* never closed", L"[i1]"},
      {L"5", L"i5"},
      {L"\"text\"", L"\"text\""},
      {L"true", L"true"},
      {L"null", L"null"},
      {L"[[[]],[{}]]", L"[[[]],[{}]]"},
      {std::wstring(L"[1]\0[", 5), L"[i1]"},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST(JsonReaderGrammar, RefusesMalformedTextsWithTheFirstError) {
  // The offset is that of the token where reading went wrong: in "[1,]" it is the bracket at 3,
  // not the comma. For a bad string or number it is the start of the whole token, even if the
  // fault lies further in. Texts holding a NUL are built with an explicit length, as the literal
  // would otherwise end there.
  const Refused cases[] = {
      {L"", kValueExpected, 0},
      {L"   ", kValueExpected, 3},
      {L"]", kValueExpected, 0},
      {L",", kValueExpected, 0},
      {L"[1,]", kValueExpected, 3},
      {L"[,1]", kValueExpected, 1},
      {L"[/* c */]", kValueExpected, 8},
      {L"{\"a\":}", kValueExpected, 5},
      {L"{\"a\":1,}", L"Missing '}' or object member name", 7},
      {L"{,}", L"Missing '}' or object member name", 1},
      {L"{1:2}", L"Missing '}' or object member name", 1},
      {L"{", L"Missing '}' or object member name", 1},
      {L"{\"a\":1,", L"Missing '}' or object member name", 7},
      {L"{\"a\" /*x*/ :1}", L"Missing ':' after object member name", 5},
      {L"{\"a\" 1}", L"Missing ':' after object member name", 5},
      {L"{\"a\":1 \"b\":2}", L"Missing ',' or '}' in object declaration", 7},
      {L"{\"a\":1]", L"Missing ',' or '}' in object declaration", 6},
      // After a comment the next token stands in for the separator, so the name position sees ':'.
      {L"{\"a\":1 /*c*/ \"b\":2}", L"Missing '}' or object member name", 16},
      {L"[1 2]", L"Missing ',' or ']' in array declaration", 3},
      {L"[1", L"Missing ',' or ']' in array declaration", 2},
      {L"[\"a\":1]", L"Missing ',' or ']' in array declaration", 4},
      {L"[1}", L"Missing ',' or ']' in array declaration", 2},
      {L"{\"a\":[1,}", kValueExpected, 8},
      {L"tru", kValueExpected, 0},
      {L"True", kValueExpected, 0},
      {L"nul", kValueExpected, 0},
      {L"falsy", kValueExpected, 0},
      {L"'a'", kValueExpected, 0},
      {L"\"abc", kValueExpected, 0},
      {L"\"abc\\\"", kValueExpected, 0},
      {L"/* unterminated", kValueExpected, 0},
      {L"/x 1", kValueExpected, 0},
      {L"/", kValueExpected, 0},
      {L"\xFEFF{}", kValueExpected, 0},
      {L"+1", kValueExpected, 0},
      {L".5", kValueExpected, 0},
      {std::wstring(L"\0[1]", 4), kValueExpected, 0},
      {std::wstring(L"[1\0]", 4), L"Missing ',' or ']' in array declaration", 2},
      {L"1e", L"'1e' is not a number.", 0},
      {L"[1E+]", L"'1E+' is not a number.", 1},
      {L"-e5", L"'-e5' is not a number.", 0},
      {L"-.", L"'-.' is not a number.", 0},
      {L"{\"a\":1e400}", L"'1e400' is not a number.", 5},
      {L"\"\\x\"", L"Bad escape sequence in string", 0},
      {L"\"\\U0041\"", L"Bad escape sequence in string", 0},
      {L"\"\\u12\"", L"Bad unicode escape sequence in string: four digits expected.", 0},
      {L"\"\\u12G4\"", L"Bad unicode escape sequence in string: hexadecimal digit expected.", 0},
      {L"\"\\uD834\"", L"additional six characters expected to parse unicode surrogate pair.", 0},
      {L"\"\\uD834\\uDD1\"", L"additional six characters expected to parse unicode surrogate pair.", 0},
      {L"\"\\uD834abcdef\"", L"expecting another \\u token to begin the second half of a unicode surrogate pair", 0},
      {L"\"\\uDBFF\\nabcde\"", L"expecting another \\u token to begin the second half of a unicode surrogate pair", 0},
      {L"\"\\uD834\\uXYZW\"", L"Bad unicode escape sequence in string: hexadecimal digit expected.", 0},
      {L"{\"\\q\":1}", L"Bad escape sequence in string", 1},
  };
  for (const Refused& c : cases) expectRefused(c);
}

TEST(JsonReaderGrammar, StringErrorsCarryThePositionInTheString) {
  Reader reader;
  Value root;
  // The string token covers offsets 1 to 6, both quotes included, and `tokenEnd` is one past it.
  // The backslash is at 4 and the x at 5, so `extra` is 6.
  ASSERT_FALSE(reader.parse(L"[\"ab\\x\"]", root));
  ASSERT_EQ(reader.errors().size(), 1u);
  const Reader::ErrorInfo& error = reader.errors().front();
  EXPECT_EQ(error.tokenType, Reader::tokenString);
  EXPECT_EQ(error.tokenStart, 1u);
  EXPECT_EQ(error.tokenEnd, 7u);
  EXPECT_EQ(error.extra, 6u);  // just past the bad escape
}

TEST(JsonReaderGrammar, TreeReadBeforeAnErrorStaysInTheRoot) {
  Reader reader;
  // Starting with a value shows which failures touch the root: the first parse leaves it alone,
  // the second replaces it.
  Value root(L"kept");
  EXPECT_FALSE(reader.parse(L"]", root));
  EXPECT_EQ(describe(root), L"\"kept\"");  // no value at all: the root is untouched
  EXPECT_FALSE(reader.parse(L"{\"a\":1,\"b\":[2,x]}", root));
  // The element that failed keeps its place in the array and reads as null, so a caller that
  // ignores the return value sees two elements.
  EXPECT_EQ(describe(root), L"{\"a\":i1,\"b\":[i2,null]}");
}

// One reader is used twice: the error of the first parse must be gone after the second, not added
// to.
TEST(JsonReaderGrammar, ErrorListBelongsToTheLastParse) {
  Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse(L"[1,]", root));
  EXPECT_EQ(reader.errors().size(), 1u);
  EXPECT_TRUE(reader.parse(L"[1]", root));
  EXPECT_TRUE(reader.errors().empty());
}

TEST(JsonReaderNumbers, IntegersAtTheRangeEdges) {
  // Without a minus sign, numbers are i up to 2147483647, then u up to 18446744073709551615, and
  // reals beyond. With one they stay i down to -9223372036854775808, then become reals. Leading
  // zeros do not mean octal, and a lone minus reads as 0.
  const Accepted cases[] = {
      {L"-", L"i0"},
      {L"0", L"i0"},
      {L"-0", L"i0"},
      {L"01", L"i1"},
      {L"00000000000000000000000000001", L"i1"},
      {L"2147483647", L"i2147483647"},
      {L"2147483648", L"u2147483648"},
      {L"4294967296", L"u4294967296"},
      {L"9223372036854775807", L"u9223372036854775807"},
      {L"1844674407370955161", L"u1844674407370955161"},
      {L"18446744073709551615", L"u18446744073709551615"},
      {L"18446744073709551616", L"r1.8446744073709552e+19"},
      {L"18446744073709551620", L"r1.8446744073709552e+19"},
      {L"99999999999999999999", L"r1e+20"},
      {L"-2147483648", L"i-2147483648"},
      {L"-2147483649", L"i-2147483649"},
      {L"-9223372036854775800", L"i-9223372036854775800"},
      {L"-9223372036854775808", L"i-9223372036854775808"},
      {L"-9223372036854775809", L"r-9.2233720368547758e+18"},
      {L"-92233720368547758080", L"r-9.2233720368547758e+19"},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST(JsonReaderNumbers, RealForms) {
  // A point or an exponent makes a real even when the value is whole: 1e2 is r100, not i100. The
  // expected text has up to 17 significant digits, hence 0.10000000000000001 for 0.1. Values too
  // small for a double become zero and keep their sign.
  const Accepted cases[] = {
      {L"1.0", L"r1"},
      {L"1.", L"r1"},
      {L"-.5", L"r-0.5"},
      {L"0.1", L"r0.10000000000000001"},
      {L"1e2", L"r100"},
      {L"1E+2", L"r100"},
      {L"1.5e-3", L"r0.0015"},
      {L"-0.0", L"r-0"},
      {L"1e-400", L"r0"},
      {L"-1e-400", L"r-0"},
      {L"1.7976931348623157e308", L"r1.7976931348623157e+308"},
      {L"4.9406564584124654e-324", L"r4.9406564584124654e-324"},
      {L"1e-99999999999999999999", L"r0"},
      {L"0e99999999999999999999", L"r0"},
  };
  for (const Accepted& c : cases) expectAccepted(c);
  // Too large is an error where too small is not. A zero mantissa stays zero under any exponent,
  // so 0e99999999999999999999 is accepted above while the same exponent on 1 is refused.
  expectRefused({L"1e99999999999999999999", L"'1e99999999999999999999' is not a number.", 0});
  // The literal ending in 157 in the table above is the largest double; this one lies more than
  // half a step beyond it and so rounds out of range.
  expectRefused({L"1.7976931348623159e308", L"'1.7976931348623159e308' is not a number.", 0});
}

// What a classic-locale wide input stream reads from the token, which is what a real number is.
struct StreamReading {
  // False when the extraction failed, for instance on "1e" or on overflow; `value` matters only
  // when this is true.
  bool ok;
  double value;
};

StreamReading readWithStream(const std::wstring& token) {
  std::wistringstream stream(token);
  // The global locale could use another decimal separator; the classic one fixes it to a point.
  stream.imbue(std::locale::classic());
  double value = 0;
  const bool ok = static_cast<bool>(stream >> value);
  return {ok, value};
}

// Uses the stream as the reference: the parser must accept and refuse the same tokens and reach
// the same bits. The token has to contain a point or an exponent, as otherwise the reader may
// return an integer and the type check fails.
void expectRealAsTheStreamReadsIt(const std::wstring& token) {
  SCOPED_TRACE(narrow(token));
  const StreamReading expected = readWithStream(token);
  Reader reader;
  Value root;
  const bool parsed = reader.parse(L"[" + token + L"]", root);
  ASSERT_EQ(parsed, expected.ok);
  // Both sides refused. The message must quote the token, which shows that it was taken whole as a
  // number and then rejected.
  if (!parsed) {
    ASSERT_EQ(reader.errors().size(), 1u);
    EXPECT_EQ(reader.errors().front().message, L"'" + token + L"' is not a number.");
    return;
  }
  ASSERT_EQ(root[0].type(), Json::realValue);
  // 17 significant digits give the double back exactly.
  const std::string text = narrow(root[0].asString());
  double real = 0;
  // `from_chars` ignores locales, so reading the text back adds no dependence of its own.
  ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), real).ec, std::errc()) << text;
  // Comparing bytes tells -0.0 from 0.0, which == would call equal.
  EXPECT_EQ(std::memcmp(&real, &expected.value, sizeof real), 0) << text;
}

TEST(JsonReaderNumbers, RealsAreReadAsAClassicStreamReadsThem) {
  // Many of these sit on rounding edges. 9007199254740993.0 is 2^53 + 1, halfway between two
  // doubles. The long token ending in 125 is exactly halfway between 1 and the next double, and
  // the one ending in 126 lies just above. The 2.47e-324 pair lies on either side of half the
  // smallest denormal.
  const wchar_t* const tokens[] = {
      L"1.0", L"1.", L"1e", L"1e+", L"1e-", L"-e5", L"-.5", L"-.", L"-.e1", L"1.e5", L"1e400", L"-1e400", L"1e-400",
      L"-1e-400", L"1e-310", L"2.2250738585072011e-308", L"2.4703282292062327e-324", L"2.4703282292062328e-324",
      L"9007199254740993.0", L"1.00000000000000011102230246251565404236316680908203125",
      L"1.00000000000000011102230246251565404236316680908203126", L"123456789012345678901234567890e-30",
      L"0.000000000000000000000000000000000000000000001e45", L"-0.0e0", L"00.5", L"1E5", L"3.14159265358979323846",
      L"1e-99999999999999999999", L"0e99999999999999999999", L"1e99999999999999999999",
  };
  for (const wchar_t* token : tokens) expectRealAsTheStreamReadsIt(token);

  // Random tokens of the number shape, each leaving the integer path.
  std::mt19937 random(20240601);
  // Gives between 0 and `most` digits. An empty result is wanted: it produces forms such as "1."
  // and "1e".
  auto digits = [&](int most) {
    std::wstring text;
    const int count = static_cast<int>(random() % (most + 1));
    for (int i = 0; i < count; ++i) text.push_back(static_cast<wchar_t>(L'0' + random() % 10));
    return text;
  };
  for (int i = 0; i < 3000; ++i) {
    std::wstring token = (random() % 3 == 0) ? L"-" : L"";
    // About one in four gets up to 30 digits, more than a double can hold, so that rounding is
    // tested as well.
    token += digits(random() % 4 == 0 ? 30 : 6);
    // Empty means neither minus nor digit. A token starting with a point is no number to this
    // reader, which refuses ".5" as a missing value, so one digit is put in front.
    if (token.empty()) token = std::wstring(1, static_cast<wchar_t>(L'0' + random() % 10));  // a number starts so
    const bool fraction = random() % 2 == 0;
    if (fraction) token += L"." + digits(random() % 4 == 0 ? 25 : 5);
    // A token without a fraction always gets an exponent, so none is a plain integer.
    if (!fraction || random() % 2 == 0) {
      token += (random() % 2) ? L"e" : L"E";
      const unsigned sign = random() % 3;
      if (sign == 1) token += L"+";
      if (sign == 2) token += L"-";
      // Up to three digits reach 999, well past the range of a double in both directions.
      token += digits(3);
    }
    expectRealAsTheStreamReadsIt(token);
  }
}

TEST(JsonReaderStrings, EscapesAndSurrogates) {
  const Accepted cases[] = {
      {L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", L"\"\\u0022\\u005C/\\u0008\\u000C\\u000A\\u000D\\u0009\""},
      {L"\"\\u0041\\u00e9\\u00E9\"", L"\"A\\u00E9\\u00E9\""},
      {L"\"\\uD834\\uDD1E\"", L"\"\\uD834\\uDD1E\""},
      {L"\"\\uDBFF\\uDFFF\"", L"\"\\uDBFF\\uDFFF\""},
      {L"\"\\uDC00\"", L"\"\\uDC00\""},
      {L"\"\\uD834\\u0041\"", L"\"\\uD834\\uDC41\""},  // the second half is taken as it comes
      {L"\"\\uFFFF\"", L"\"\\uFFFF\""},
      {L"\"\xD834\xDD1E raw pair\"", L"\"\\uD834\\uDD1E raw pair\""},
      {L"\"tab\tand\x0001 copied\"", L"\"tab\\u0009and\\u0001 copied\""},
      {L"{\"\\u0041\\n\":1}", L"{\"A\\u000A\":i1}"},
      {L"{\"\\u00e9\":1,\"z\":2}", L"{\"z\":i2,\"\\u00E9\":i1}"},
  };
  for (const Accepted& c : cases) expectAccepted(c);
}

TEST(JsonReaderStrings, EmbeddedNulUnitsAreKept) {
  // Names are compared over their full length: "k" and "k" followed by a NUL are two members, the
  // shorter one first. Outside a string a NUL is not text, as the grammar tests show.
  const Accepted cases[] = {
      {L"\"a\\u0000b\"", L"\"a\\u0000b\""},
      {std::wstring(L"\"a\0b\"", 5), L"\"a\\u0000b\""},  // inside a string a NUL unit is text
      {L"{\"k\\u0000\":1,\"k\":2}", L"{\"k\":i2,\"k\\u0000\":i1}"},
  };
  for (const Accepted& c : cases) expectAccepted(c);

  Reader reader;
  Value root;
  ASSERT_TRUE(reader.parse(L"[\"\\u0000\\u0000\"]", root));
  // The expected text is built by count, since a literal would end at its first NUL.
  EXPECT_EQ(root[0].asString(), std::wstring(2, L'\0'));
  // A string of two NULs is not empty, yet it converts to false.
  EXPECT_FALSE(root[0].asBool());
}

// Only the kind of root is restricted; empty containers still pass. The error points at the scalar
// itself.
TEST(JsonReaderSwitches, StrictRootRefusesScalarRoots) {
  Reader::Switches strict;
  strict.strictRoot = true;
  expectAccepted({L"[1]", L"[i1]"}, strict);
  expectAccepted({L"{}", L"{}"}, strict);
  expectRefused({L"5", L"A valid JSON document must be either an array or an object value.", 0}, strict);
  expectRefused({L"\"s\"", L"A valid JSON document must be either an array or an object value.", 0}, strict);
}

TEST(JsonReaderSwitches, MissingValuesAsNull) {
  Reader::Switches lenient;
  // Null stands in where a comma or a closing bracket follows directly: "[1,]" has two elements
  // and "[,,1]" three. The end of the text does not count as such a place, so "[1," is still
  // refused.
  lenient.missingValuesAsNull = true;
  expectAccepted({L"[1,]", L"[i1,null]"}, lenient);
  expectAccepted({L"[,,1]", L"[null,null,i1]"}, lenient);
  expectAccepted({L"{\"a\":}", L"{\"a\":null}"}, lenient);
  expectAccepted({L"{\"a\":,\"b\":2}", L"{\"a\":null,\"b\":i2}"}, lenient);
  expectRefused({L"[1,", kValueExpected, 3}, lenient);
}

TEST(JsonReaderSwitches, NumbersAsMemberNames) {
  Reader::Switches numeric;
  // The number becomes a string name, and members sort as text, "0.5" before "1". It must still be
  // a valid number: "1e" fails with the number error at its own offset, not with the one about a
  // missing name.
  numeric.numbersAsMemberNames = true;
  expectAccepted({L"{1:2,0.5:3}", L"{\"0.5\":i3,\"1\":i2}"}, numeric);
  expectRefused({L"{1e:2}", L"'1e' is not a number.", 1}, numeric);
}

TEST(JsonReaderSwitches, CommentsRefusedWhenNotPermitted) {
  Reader::Switches plain;
  // The slash then becomes an unreadable token, so the message depends on the place: a missing
  // value at the start, a missing separator after an element or member. The offset is that of the
  // slash.
  plain.commentsPermitted = false;
  expectAccepted({L"[1]", L"[i1]"}, plain);
  expectRefused({L"/*x*/[1]", kValueExpected, 0}, plain);
  expectRefused({L"[1 /*x*/]", L"Missing ',' or ']' in array declaration", 3}, plain);
  expectRefused({L"{\"a\":1 //x\n}", L"Missing ',' or '}' in object declaration", 7}, plain);
}

// A tray menu document as the module carries it, read the way the menu builder reads it.
TEST(JsonReaderDocuments, TrayMenuDocumentReadsBack) {
  const std::wstring document =
      L"/*saving in unicode*/\r\n"
      L"{\r\n"
      L"  \"context_menu\": [\r\n"
      L"    { \"label\": 911, \"velguid\": \"{11111111-2222-3333-4444-555555555555}\", \"launch_ui\": true,\r\n"
      L"      \"ui\": 0, \"config_key\": -1 },\r\n"
      L"    \"-\",\r\n"
      L"    { \"label\": 915, \"velguid\": \"{11111111-2222-3333-4444-555555555555}\", \"launch_ui\": true,\r\n"
      L"      \"ui\": 36, \"config_key\": 0,\r\n"
      L"      \"feature_enabled_key\": { \"component\": \"{306643AC-87C2-4C97-AA3E-748A25A062DC}\", \"feature\": 0 } },\r\n"
      L"    { \"label\": { \"enable\": 961, \"disable\": 962 }, \"velguid\": \"{A56E85B7-93E4-4a9c-868C-D3F0867B686C}\",\r\n"
      L"      \"changes_data\": true, \"ui\": 0, \"config_key\": 1, \"lockcheck_key\": 0 },\r\n"
      L"    { \"label\": 903, \"velguid\": \"{21D0C0EC-77B1-46F0-B542-8F13A31945A0}\", \"hide_when_disabled\": true,\r\n"
      L"      \"config_key\": 0, \"runtimedata_key\": 1, \"runtimedata_values\": [2] }\r\n"
      L"  ]\r\n"
      L"}\r\n";
  Reader reader;
  Value root;
  ASSERT_TRUE(reader.parse(document, root));
  Value items = root.get(L"context_menu", Value());
  // Type and size are asserted before any indexing, because element access on a Value can insert
  // entries and would hide a short array.
  ASSERT_EQ(items.type(), Json::arrayValue);
  // Four objects and the "-" string between the first two, so the objects have indices 0, 2, 3 and
  // 4.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].asString(), L"-");
  EXPECT_TRUE(items[0][L"label"].isInt());
  EXPECT_EQ(items[0][L"label"].asInt(), 911);
  EXPECT_TRUE(items[0].get(L"launch_ui", Value()).asBool());
  EXPECT_EQ(items[2][L"feature_enabled_key"].get(L"component", Value()).asString(),
            L"{306643AC-87C2-4C97-AA3E-748A25A062DC}");
  // A label is either a number, as in items 0, 2 and 4, or an object with one number per state, as
  // here. Code reading it has to check the type first.
  EXPECT_EQ(items[3][L"label"].type(), Json::objectValue);
  EXPECT_EQ(items[3][L"label"].get(L"disable", Value()).asInt(), 962);
  EXPECT_EQ(items[3].find(L"prepend_separator", L"prepend_separator" + 17), nullptr);
  EXPECT_EQ(items[4].get(L"runtimedata_values", Value())[0].asInt(), 2);
  // `velguid` holds a string, and asking it for an integer throws instead of returning 0.
  EXPECT_EQ(thrown([&] { items[0].get(L"velguid", Value()).asInt(); }),
            "LogicError: Value is not convertible to Int.");
}

}  // namespace
