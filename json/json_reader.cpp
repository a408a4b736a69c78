/*
 * Reads JSON text by recursive descent straight into the caller's root value. parse keeps its own
 * copy of the text, and readToken cuts it into tokens that are pointer ranges into that copy.
 * readValue hands each token to readObject, readArray or readScalar, which fill the value on top
 * of m_nodes; containers push an entry, call readValue and pop it again. Decoded names and texts
 * are ranges too, into the copy or into m_decoded, so they have to be used up before the next
 * decoding. A syntax error is listed in m_errors and returned as false through the enclosing
 * levels, and what was read before it stays in the tree.
 */
#include <json/reader.h>

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

namespace Json {

namespace {

// Counts nested values, scalars included: the root is read at depth 0, so 1000 levels pass and the
// 1001st throws.
constexpr unsigned kStackLimit = 1000;

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The double a classic-locale input stream reads from a whole number token, without building a
// stream per number: the text must be a complete number (mantissa digits, and exponent digits after
// an 'e'); an overflow is refused as the stream refuses it, an underflow gives a signed zero.
bool readReal(const char* begin, const char* end, double& real) {
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // For "123.4" it ends at 2 (hundreds), for "0.005" at -3; it is needed only to tell overflow
  // from underflow further down.
  int significantOrder = 0;  // power of ten of the first non-zero digit, relative to the point
  bool seenNonZero = false;
  std::size_t mantissaDigits = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p, ++mantissaDigits) {
    if (seenNonZero)
      ++significantOrder;
    else if (*p != '0')
      seenNonZero = true;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p, ++mantissaDigits) {
      if (!seenNonZero) {
        --significantOrder;
        if (*p != '0') seenNonZero = true;
      }
    }
  }
  // Refuses a token such as "-." that has no digit on either side of the point.
  if (mantissaDigits == 0) return false;
  long long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    const char* digits = p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      // Stops growing at seven digits, so a very long exponent cannot overflow; the remaining
      // digits are still consumed.
      if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
    }
    // Refuses "1e" and "1e+", which readNumber passes on as one token.
    if (p == digits) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (p != end) return false;

  // from_chars takes no leading '+', which a number token never has.
  const auto result = std::from_chars(begin, end, real);
  if (result.ec == std::errc() && result.ptr == end) return true;
  if (result.ec != std::errc::result_out_of_range) return false;
  // from_chars reports overflow and underflow with the same code, so the size of the number
  // decides: "1e400" gives 0 + 400 and is refused, "0.001e-400" gives -3 - 400 and becomes zero,
  // and "-1e-400" becomes -0.0.
  if (significantOrder + exponent > 0) return false;
  real = negative ? -0.0 : 0.0;
  return true;
}

// The unit a one-letter escape stands for; 0 for a letter that is no escape.
wchar_t escapedUnit(wchar_t letter) {
  switch (letter) {
    case L'"':
    case L'\\':
    case L'/':
      return letter;
    case L'b':
      return L'\b';
    case L'f':
      return L'\f';
    case L'n':
      return L'\n';
    case L'r':
      return L'\r';
    case L't':
      return L'\t';
    default:
      return L'\0';
  }
}

void appendCodePoint(std::wstring& text, unsigned codePoint) {
  if (codePoint <= 0xFFFF) {
    text.push_back(static_cast<wchar_t>(codePoint));
  } else {
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    text.push_back(static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
    text.push_back(static_cast<wchar_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
  }
}

}  // namespace

Reader::Reader() : Reader(Switches()) {}

Reader::Reader(const Switches& switches) : m_switches(switches) {}

bool Reader::parse(const std::wstring& document, Value& root) {
  // Tokens and the m_begin, m_end and m_current pointers refer to this copy, so the caller's
  // string may change or go away after the call.
  m_document = document;
  m_begin = m_document.data();
  m_end = m_begin + m_document.size();
  m_current = m_begin;
  m_errors.clear();
  m_nodes.clear();
  // The root is the bottom of the stack; currentValue needs at least this one entry.
  m_nodes.push_back(&root);
  // A parse that threw at the nesting limit left its count behind, so a reused reader has to start
  // again from zero.
  m_depth = 0;

  const bool successful = readValue();
  Token token;
  readTokenSkippingComments(token);
  // Tested after reading, when the root's type is known. A scalar root fails here even though it
  // was read without error, and the error spans the whole text.
  if (m_switches.strictRoot && root.type() != arrayValue && root.type() != objectValue) {
    addError(L"A valid JSON document must be either an array or an object value.", Token{tokenError, m_begin, m_end});
    return false;
  }
  return successful;
}

bool Reader::readValue() {
  if (m_depth >= kStackLimit) throw RuntimeError("Exceeded stackLimit in readValue().");
  ++m_depth;
  Token token;
  readTokenSkippingComments(token);
  bool successful;
  // Tokens that cannot start a value, such as a stray ':' or the end of the text, also go to
  // readScalar, which reports them.
  switch (token.type) {
    case tokenObjectBegin:
      successful = readObject();
      break;
    case tokenArrayBegin:
      successful = readArray();
      break;
    default:
      successful = readScalar(token);
      break;
  }
  --m_depth;
  return successful;
}

bool Reader::readScalar(const Token& token) {
  // Starts as null, so the null token and a missing value need no assignment.
  Value decoded;
  switch (token.type) {
    case tokenNumber:
      if (!decodeNumber(token, decoded)) return false;
      break;
    case tokenString: {
      const wchar_t* begin;
      const wchar_t* end;
      if (!decodeString(token, begin, end)) return false;
      decoded = Value(begin, end);
      break;
    }
    case tokenTrue:
    case tokenFalse:
      decoded = Value(token.type == tokenTrue);
      break;
    case tokenNull:
      break;
    case tokenArraySeparator:
    case tokenObjectEnd:
    case tokenArrayEnd:
      // With this switch "[1,,2]" gets a null in the middle and "[1,]" a null as its second entry;
      // without it both are errors.
      if (m_switches.missingValuesAsNull) {
        // The enclosing array or object reads this token again.
        m_current = token.start;
        break;
      }
      [[fallthrough]];
    default:
      return addError(L"Syntax error: value, object or array expected.", token);
  }
  currentValue().swapPayload(decoded);
  return true;
}

bool Reader::readObject() {
  Value emptyObject(objectValue);
  // The node becomes an object before any member is read, so "{}" leaves an empty object rather
  // than null.
  currentValue().swapPayload(emptyObject);
  // Starts true so that "{}" may close at once; after a named member it is false, which makes the
  // '}' in {"a":1,} an error.
  bool previousNameEmpty = true;
  Token token;
  for (;;) {
    readTokenSkippingComments(token);
    if (token.type == tokenObjectEnd && previousNameEmpty) return true;
    const wchar_t* name;
    const wchar_t* nameEnd;
    if (token.type == tokenString) {
      if (!decodeString(token, name, nameEnd)) return recoverFromError(tokenObjectEnd);
    } else if (token.type == tokenNumber && m_switches.numbersAsMemberNames) {
      if (!decodeNumberName(token, name, nameEnd)) return recoverFromError(tokenObjectEnd);
    } else {
      return addErrorAndRecover(L"Missing '}' or object member name", token, tokenObjectEnd);
    }
    previousNameEmpty = name == nameEnd;

    // Read without skipping comments: a comment between a name and its ':' is an error even where
    // comments are permitted.
    readToken(token);
    if (token.type != tokenMemberSeparator)
      return addErrorAndRecover(L"Missing ':' after object member name", token, tokenObjectEnd);
    // The name is used here, before readValue can overwrite m_decoded with a nested string. A
    // repeated name yields the existing member, so {"a":1,"a":2} ends with 2. The pointer stays
    // good on the stack because this object gains no other member until it is popped.
    m_nodes.push_back(&currentValue().resolveReference(name, nameEnd));
    const bool successful = readValue();
    m_nodes.pop_back();
    if (!successful) return recoverFromError(tokenObjectEnd);

    readToken(token);
    // Comments after a member's value are passed over only when permitted; otherwise the token
    // falls into the error below.
    const bool comment = token.type == tokenComment && m_switches.commentsPermitted;
    if (token.type != tokenObjectEnd && token.type != tokenArraySeparator && !comment)
      return addErrorAndRecover(L"Missing ',' or '}' in object declaration", token, tokenObjectEnd);
    while (token.type == tokenComment) readToken(token);
    if (token.type == tokenObjectEnd) return true;
  }
}

bool Reader::readArray() {
  Value emptyArray(arrayValue);
  currentValue().swapPayload(emptyArray);
  skipSpaces();
  Token token;
  // Only peeks for the ']', since a token read here would be lost to readValue, which reads the
  // first entry's token itself.
  if (m_current != m_end && *m_current == L']') {
    readToken(token);
    return true;
  }
  for (ArrayIndex index = 0;; ++index) {
    // The entry is inserted as null first and filled in place, so an entry that fails to read
    // remains in the array.
    m_nodes.push_back(&currentValue()[index]);
    const bool successful = readValue();
    m_nodes.pop_back();
    if (!successful) return recoverFromError(tokenArrayEnd);

    readTokenSkippingComments(token);
    if (token.type != tokenArraySeparator && token.type != tokenArrayEnd)
      return addErrorAndRecover(L"Missing ',' or ']' in array declaration", token, tokenArrayEnd);
    if (token.type == tokenArrayEnd) return true;
  }
}

// The name is the text asString gives for the decoded number, not the token's characters. It is
// kept in m_decoded because the returned range has to outlive the local value.
bool Reader::decodeNumberName(const Token& token, const wchar_t*& begin, const wchar_t*& end) {
  Value number;
  if (!decodeNumber(token, number)) return false;
  m_decoded = number.asString();
  begin = m_decoded.data();
  end = begin + m_decoded.size();
  return true;
}

bool Reader::decodeNumber(const Token& token, Value& decoded) {
  const wchar_t* current = token.start;
  const bool negative = current != token.end && *current == L'-';
  if (negative) ++current;
  // The largest magnitude that still fits: 2^63 for a negative number, 2^64 - 1 for the others.
  const UInt64 limit = negative ? UInt64(1) << 63 : ~UInt64(0);
  const UInt64 threshold = limit / 10;
  const unsigned lastDigitLimit = static_cast<unsigned>(limit % 10);
  UInt64 value = 0;
  while (current != token.end) {
    const wchar_t c = *current++;
    // A point or exponent sends the whole token, from its start, to decodeReal.
    if (!isDigit(c)) return decodeReal(token, decoded);
    const auto digit = static_cast<unsigned>(c - L'0');
    // Tested before multiplying, so the value cannot wrap. For positive numbers the threshold is
    // 1844674407370955161 and the last digit limit 5: 18446744073709551615 stays an integer, while
    // 18446744073709551616 becomes a real.
    if (value >= threshold && (value > threshold || current != token.end || digit > lastDigitLimit))
      return decodeReal(token, decoded);
    value = value * 10 + digit;
  }
  // Negating in unsigned arithmetic lets -9223372036854775808 through, whose magnitude does not
  // fit Int64. Negative numbers become Int64, positive ones Int up to 2147483647 and UInt64 above
  // it.
  if (negative)
    decoded = Value(static_cast<Int64>(UInt64(0) - value));
  else if (value <= 2147483647u)
    decoded = Value(static_cast<Int>(value));
  else
    decoded = Value(value);
  return true;
}

bool Reader::decodeReal(const Token& token, Value& decoded) {
  // A number token holds only digits, signs, '.', 'e' and 'E'.
  m_number.assign(token.start, token.end);
  double real = 0;
  if (!readReal(m_number.data(), m_number.data() + m_number.size(), real))
    return addError(L"'" + std::wstring(token.start, token.end) + L"' is not a number.", token);
  decoded = Value(real);
  return true;
}

// Gives back a range instead of a string, so that text without escapes is not copied here. The
// range is good until the next string or number name is decoded.
bool Reader::decodeString(const Token& token, const wchar_t*& begin, const wchar_t*& end) {
  const wchar_t* current = token.start + 1;  // past the opening quotation mark
  const wchar_t* const last = token.end - 1;  // the closing quotation mark
  const auto nextEscape = [last](const wchar_t* from) {
    while (from != last && *from != L'\\') ++from;
    return from;
  };
  const wchar_t* run = nextEscape(current);
  if (run == last) {
    // No escape: the text stands in the document as it is.
    begin = current;
    end = last;
    return true;
  }

  m_decoded.clear();
  // Each round appends the plain run up to a backslash, then the one character its escape stands
  // for; for "a\nb" these are "a", a line feed and "b".
  for (;;) {
    m_decoded.append(current, run);
    if (run == last) break;
    current = run + 1;  // past the backslash
    if (current == last) return addError(L"Empty escape sequence in string", token, current);
    const wchar_t escape = *current++;
    if (escape == L'u') {
      unsigned codePoint;
      if (!decodeCodePoint(token, current, last, codePoint)) return false;
      appendCodePoint(m_decoded, codePoint);
    } else if (const wchar_t unit = escapedUnit(escape)) {
      m_decoded.push_back(unit);
    } else {
      // The extra position is just past the letter that is no escape.
      return addError(L"Bad escape sequence in string", token, current);
    }
    run = nextEscape(current);
  }
  begin = m_decoded.data();
  end = begin + m_decoded.size();
  return true;
}

bool Reader::decodeCodePoint(const Token& token, const wchar_t*& current, const wchar_t* end, unsigned& codePoint) {
  if (!decodeCodeUnitEscape(token, current, end, codePoint)) return false;
  // Units outside the high-surrogate range are complete as they are; a low surrogate standing
  // alone passes unchanged too.
  if (codePoint < 0xD800 || codePoint > 0xDBFF) return true;
  if (end - current < 6)
    return addError(L"additional six characters expected to parse unicode surrogate pair.", token, current);
  if (current[0] != L'\\' || current[1] != L'u') {
    return addError(L"expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                    current);
  }
  current += 2;
  unsigned second;
  if (!decodeCodeUnitEscape(token, current, end, second)) return false;
  // The second half is taken as it comes, in range or not.
  codePoint = 0x10000 + ((codePoint & 0x3FF) << 10) + (second & 0x3FF);
  return true;
}

bool Reader::decodeCodeUnitEscape(const Token& token, const wchar_t*& current, const wchar_t* end, unsigned& unit) {
  // The end is the string's closing quotation mark, so the four digits cannot be taken from the
  // text behind it.
  if (end - current < 4)
    return addError(L"Bad unicode escape sequence in string: four digits expected.", token, current);
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const wchar_t c = *current++;
    unit *= 16;
    if (c >= L'0' && c <= L'9')
      unit += c - L'0';
    else if (c >= L'a' && c <= L'f')
      unit += c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      unit += c - L'A' + 10;
    else
      return addError(L"Bad unicode escape sequence in string: hexadecimal digit expected.", token, current);
  }
  return true;
}

// Consumes at least one unit unless the text is at its end, where it keeps answering
// tokenEndOfStream; the loops that skip tokens rely on this to finish.
bool Reader::readToken(Token& token) {
  skipSpaces();
  token.start = m_current;
  // The end of the text and a NUL unit both end the stream.
  const wchar_t c = m_current != m_end ? *m_current++ : L'\0';
  bool ok = true;
  switch (c) {
    case L'{':
      token.type = tokenObjectBegin;
      break;
    case L'}':
      token.type = tokenObjectEnd;
      break;
    case L'[':
      token.type = tokenArrayBegin;
      break;
    case L']':
      token.type = tokenArrayEnd;
      break;
    case L'"':
      token.type = tokenString;
      // The readers called from this switch start behind the token's first unit, while token.start
      // still points at it.
      ok = readString();
      break;
    case L'/':
      token.type = tokenComment;
      ok = readComment();
      break;
    case L'-':
    case L'0':
    case L'1':
    case L'2':
    case L'3':
    case L'4':
    case L'5':
    case L'6':
    case L'7':
    case L'8':
    case L'9':
      token.type = tokenNumber;
      readNumber();
      break;
    case L't':
      token.type = tokenTrue;
      // Only the word itself is matched: "truex" yields tokenTrue, and the 'x' is left to fail as
      // the next token.
      ok = match(L"rue", 3);
      break;
    case L'f':
      token.type = tokenFalse;
      ok = match(L"alse", 4);
      break;
    case L'n':
      token.type = tokenNull;
      ok = match(L"ull", 3);
      break;
    case L',':
      token.type = tokenArraySeparator;
      break;
    case L':':
      token.type = tokenMemberSeparator;
      break;
    case L'\0':
      token.type = tokenEndOfStream;
      break;
    default:
      ok = false;
      break;
  }
  // A malformed token keeps the range scanned so far; an unterminated string thus reaches to the
  // end of the text.
  if (!ok) token.type = tokenError;
  token.end = m_current;
  return ok;
}

bool Reader::readTokenSkippingComments(Token& token) {
  bool ok = readToken(token);
  // When comments are not permitted the comment token is handed to the caller, which refuses it as
  // unexpected.
  if (m_switches.commentsPermitted) {
    while (token.type == tokenComment) ok = readToken(token);
  }
  return ok;
}

void Reader::skipSpaces() {
  while (m_current != m_end) {
    const wchar_t c = *m_current;
    if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') break;
    ++m_current;
  }
}

bool Reader::match(const wchar_t* pattern, std::size_t length) {
  // The remaining length is checked first, so a text that ends in "tr" is not read past its end.
  if (static_cast<std::size_t>(m_end - m_current) < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (m_current[i] != pattern[i]) return false;
  }
  m_current += length;
  return true;
}

bool Reader::readString() {
  while (m_current != m_end) {
    const wchar_t c = *m_current++;
    // A backslash takes the next unit with it, so \" does not close the string. Whether the escape
    // is valid is left to decodeString.
    if (c == L'\\') {
      if (m_current == m_end) return false;
      ++m_current;
    } else if (c == L'"') {
      return true;
    }
  }
  return false;
}

bool Reader::readComment() {
  if (m_current == m_end) return false;
  const wchar_t kind = *m_current++;
  if (kind == L'*') {
    for (; m_end - m_current >= 2; ++m_current) {
      if (m_current[0] == L'*' && m_current[1] == L'/') {
        m_current += 2;
        return true;
      }
    }
    m_current = m_end;
    return false;
  }
  if (kind == L'/') {
    while (m_current != m_end) {
      const wchar_t c = *m_current++;
      if (c == L'\n') break;
      // A line comment ends at LF, CR or CR LF, the pair taken as one, or at the end of the text.
      if (c == L'\r') {
        if (m_current != m_end && *m_current == L'\n') ++m_current;
        break;
      }
    }
    return true;
  }
  return false;
}

// Scans loosely and cannot fail: it takes "1e+" as one token and leaves the judgement to
// decodeNumber and readReal.
void Reader::readNumber() {
  while (m_current != m_end && isDigit(*m_current)) ++m_current;
  if (m_current != m_end && *m_current == L'.') {
    ++m_current;
    while (m_current != m_end && isDigit(*m_current)) ++m_current;
  }
  if (m_current != m_end && (*m_current == L'e' || *m_current == L'E')) {
    ++m_current;
    if (m_current != m_end && (*m_current == L'+' || *m_current == L'-')) ++m_current;
    while (m_current != m_end && isDigit(*m_current)) ++m_current;
  }
}

bool Reader::addError(const wchar_t* message, const Token& token, const wchar_t* extra) {
  return addError(std::wstring(message), token, extra);
}

// Stores offsets rather than pointers, so listed errors do not depend on the text copy. The
// constant false lets callers report and fail in one return statement.
bool Reader::addError(std::wstring message, const Token& token, const wchar_t* extra) {
  m_errors.push_back(ErrorInfo{token.type, static_cast<std::size_t>(token.start - m_begin),
                               static_cast<std::size_t>(token.end - m_begin), std::move(message),
                               extra ? static_cast<std::size_t>(extra - m_begin) : noPosition});
  return false;
}

// Stops behind the first token of the wanted type, without counting nested brackets, or at the end
// of the stream. It does not resume reading: the false result ends the enclosing levels in turn,
// each skipping to its own closing token.
bool Reader::recoverFromError(TokenType skipUntil) {
  // Errors met while skipping are dropped; the tokenizer itself never lists one.
  Token skip;
  do {
    readToken(skip);
  } while (skip.type != skipUntil && skip.type != tokenEndOfStream);
  return false;
}

bool Reader::addErrorAndRecover(const wchar_t* message, const Token& token, TokenType skipUntil) {
  addError(message, token);
  return recoverFromError(skipUntil);
}

}  // namespace Json
