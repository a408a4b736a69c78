// The in-memory tree of a UTF-16 JSON document.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Json {

using Int = std::int32_t;
using UInt = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using ArrayIndex = std::uint32_t;

// Messages are 8-bit texts, as what() needs them.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  const char* what() const noexcept override;

 private:
  std::string m_message;
};

class RuntimeError : public Exception {
 public:
  using Exception::Exception;
};

class LogicError : public Exception {
 public:
  using Exception::Exception;
};

enum ValueType : std::uint8_t {
  nullValue = 0,
  intValue = 1,
  uintValue = 2,
  realValue = 3,
  stringValue = 4,
  booleanValue = 5,
  arrayValue = 6,
  objectValue = 7,
};

// A NUL-terminated text that a value refers to without copying or freeing it; the caller keeps it alive.
class StaticString {
 public:
  explicit constexpr StaticString(const wchar_t* text) noexcept : m_text(text) {}
  constexpr const wchar_t* c_str() const noexcept { return m_text; }

 private:
  const wchar_t* m_text;
};

class Value {
 public:
  Value(ValueType type = nullValue);
  Value(Int value) noexcept;
  Value(UInt value) noexcept;
  Value(Int64 value) noexcept;
  Value(UInt64 value) noexcept;
  Value(double value) noexcept;
  Value(bool value) noexcept;
  // Owned copies of the text; the (begin, end) and wide-string forms keep embedded NUL units.
  Value(const wchar_t* text);
  Value(const wchar_t* begin, const wchar_t* end);
  Value(const std::wstring& text);
  Value(const StaticString& text) noexcept;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  ~Value();

  Value& operator=(Value other) noexcept;
  void swapPayload(Value& other) noexcept;

  ValueType type() const noexcept { return m_type; }
  const wchar_t* asCString() const;
  std::wstring asString() const;
  Int asInt() const;
  bool asBool() const;
  bool isInt() const noexcept;
  ArrayIndex size() const noexcept;

  // Inserting accesses: a null value becomes an empty array or object, a missing entry is inserted as null.
  Value& operator[](ArrayIndex index);
  Value& operator[](int index);
  Value& operator[](const wchar_t* key);
  Value& operator[](const std::wstring& key);
  Value& resolveReference(const wchar_t* key, const wchar_t* end);

  // Non-inserting lookups by name; a null value has no members.
  const Value* find(const wchar_t* key, const wchar_t* end) const;
  Value get(const wchar_t* name, const Value& defaultValue) const;
  // The member names of an object in member order; none for any other type.
  std::vector<std::wstring> memberNames() const;

  static const Value& nullSingleton();

 private:
  class MemberMap;

  void releasePayload() noexcept;
  std::size_t stringLength() const noexcept;

  union Payload {
    Int64 integer;
    UInt64 unsignedInteger;
    double real;
    bool boolean;
    char* buffer;  // owned text: 32-bit length, the units, a NUL unit
    const wchar_t* text;  // text not owned
    MemberMap* map;
  };

  Payload m_payload;
  ValueType m_type;
  bool m_allocated : 1;
};

}  // namespace Json
