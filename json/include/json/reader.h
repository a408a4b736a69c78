// Reads UTF-16 JSON text, with C-style and line comments skipped, into a Json::Value tree.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace Json {

class Reader {
 public:
  struct Switches {
    bool commentsPermitted = true;
    bool strictRoot = false;
    bool missingValuesAsNull = false;
    bool numbersAsMemberNames = false;
  };

  enum TokenType {
    tokenEndOfStream = 0,
    tokenObjectBegin = 1,
    tokenObjectEnd = 2,
    tokenArrayBegin = 3,
    tokenArrayEnd = 4,
    tokenString = 5,
    tokenNumber = 6,
    tokenTrue = 7,
    tokenFalse = 8,
    tokenNull = 9,
    tokenArraySeparator = 10,
    tokenMemberSeparator = 11,
    tokenComment = 12,
    tokenError = 13,
  };

  static constexpr std::size_t noPosition = static_cast<std::size_t>(-1);

  // Positions are offsets in code units from the start of the document.
  struct ErrorInfo {
    TokenType tokenType;
    std::size_t tokenStart;
    std::size_t tokenEnd;
    std::wstring message;
    std::size_t extra;  // noPosition when there is none
  };

  Reader();
  explicit Reader(const Switches& switches);

  // True when the root value was read without error. Throws RuntimeError when values nest deeper than
  // the limit, and whatever Value throws.
  bool parse(const std::wstring& document, Value& root);

  // The errors of the last parse, in the order they were found.
  const std::deque<ErrorInfo>& errors() const noexcept { return m_errors; }

 private:
  struct Token {
    TokenType type;
    const wchar_t* start;
    const wchar_t* end;
  };

  bool readToken(Token& token);
  bool readTokenSkippingComments(Token& token);
  void skipSpaces();
  bool match(const wchar_t* pattern, std::size_t length);
  bool readString();
  bool readComment();
  void readNumber();

  // The recursion: each nesting level costs one frame of each of these, kept small on purpose.
  bool readValue();
  bool readObject();
  bool readArray();
  [[gnu::noinline]] bool readScalar(const Token& token);
  [[gnu::noinline]] bool decodeNumberName(const Token& token, const wchar_t*& begin, const wchar_t*& end);
  bool decodeNumber(const Token& token, Value& decoded);
  bool decodeReal(const Token& token, Value& decoded);
  bool decodeString(const Token& token, const wchar_t*& begin, const wchar_t*& end);
  bool decodeCodePoint(const Token& token, const wchar_t*& current, const wchar_t* end, unsigned& codePoint);
  bool decodeCodeUnitEscape(const Token& token, const wchar_t*& current, const wchar_t* end, unsigned& unit);

  // Error paths stay out of line, off the recursion's frames.
  [[gnu::noinline]] bool addError(const wchar_t* message, const Token& token, const wchar_t* extra = nullptr);
  [[gnu::noinline]] bool addError(std::wstring message, const Token& token, const wchar_t* extra = nullptr);
  [[gnu::noinline]] bool recoverFromError(TokenType skipUntil);
  [[gnu::noinline]] bool addErrorAndRecover(const wchar_t* message, const Token& token, TokenType skipUntil);
  Value& currentValue() { return *m_nodes.back(); }

  std::vector<Value*> m_nodes;
  std::deque<ErrorInfo> m_errors;
  std::wstring m_document;
  const wchar_t* m_begin = nullptr;
  const wchar_t* m_end = nullptr;
  const wchar_t* m_current = nullptr;
  Switches m_switches;
  // Each reader counts its own nesting, so readers on different threads never disturb each other.
  unsigned m_depth = 0;
  std::wstring m_decoded;  // scratch for strings with escapes
  std::string m_number;    // scratch for real-number text
};

}  // namespace Json
