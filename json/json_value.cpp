/*
 * Holds a JSON document as a tree of tagged values: a Value keeps a type, a payload and a flag
 * telling whether its string buffer is its own. Arrays and objects share one container, a
 * MemberMap sorted by Key, whose entries and names are carved from an Arena inside it. Subscripts
 * go through resolve, which adds a missing entry, while find and get only look. Copies are deep;
 * moves and assignment hand over the payload together with its type and flag, because
 * releasePayload reads those two to decide what to free.
 */
#include <json/value.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <utility>

namespace Json {

namespace {

// With a two-byte wchar_t the largest buffer is 4 + 0x7FFFFFFA + 2 = 0x80000000 bytes, so the size
// sum does not wrap even in a 32-bit size_t.
constexpr std::size_t kMaxPrefixedLength = 0x3FFFFFFD;
constexpr std::size_t kMaxNameLength = 0x3FFFFFFF;  // refused from this length on
constexpr std::size_t kPrefixBytes = sizeof(std::uint32_t);
// Room inside a member map for its first entries (a map entry takes 64 bytes): small arrays and
// objects need no chunk of their own. Later chunks double up to the largest size.
constexpr std::size_t kInlineBytes = 192;
constexpr std::size_t kFirstChunkBytes = 512;
constexpr std::size_t kLargestChunkBytes = 64 * 1024;

// One key type serves arrays and objects. The name is borrowed: a lookup key points at the
// caller's text, a stored key at a copy in the arena.
struct Key {
  const wchar_t* name;   // a member name (not NUL-terminated in a lookup key)
  std::uint32_t number;  // the array index, or the name's length in units
  bool isIndex;
};

struct KeyLess {
  // Names compare unit by unit as unsigned 16-bit numbers, and a name sorts before a longer one
  // that begins with it: "ab" and "abc" agree over two units, then 2 < 3 decides. An index and a
  // name have no order between them, so mixing them throws.
  bool operator()(const Key& a, const Key& b) const {
    if (a.isIndex != b.isIndex) throw LogicError("assert json failed");
    if (a.isIndex) return a.number < b.number;
    const std::uint32_t common = std::min(a.number, b.number);
    for (std::uint32_t i = 0; i < common; ++i) {
      const auto unitA = static_cast<std::uint16_t>(a.name[i]);
      const auto unitB = static_cast<std::uint16_t>(b.name[i]);
      if (unitA != unitB) return unitA < unitB;
    }
    return a.number < b.number;
  }
};

// The layout is a 32-bit length, the text, then a terminator: "abc" with two-byte units takes 4 +
// 6 + 2 = 12 bytes. The stored length lets the text contain NUL units, and the terminator lets
// asCString hand it out as a C string. The caller owns the buffer and must free it with ::operator
// delete.
char* duplicateAndPrefix(const wchar_t* text, std::size_t length) {
  if (length > kMaxPrefixedLength)
    throw LogicError("in Json::Value::duplicateAndPrefixStringValue(): length too big for prefixing");
  const std::size_t bytes = kPrefixBytes + length * sizeof(wchar_t) + sizeof(wchar_t);
  auto* buffer = static_cast<char*>(::operator new(bytes, std::nothrow));
  if (!buffer)
    throw RuntimeError("in Json::Value::duplicateAndPrefixStringValue(): Failed to allocate string value buffer");
  const auto prefix = static_cast<std::uint32_t>(length);
  std::memcpy(buffer, &prefix, kPrefixBytes);
  std::memcpy(buffer + kPrefixBytes, text, length * sizeof(wchar_t));
  std::memset(buffer + kPrefixBytes + length * sizeof(wchar_t), 0, sizeof(wchar_t));
  return buffer;
}

std::uint32_t prefixedLength(const char* buffer) {
  std::uint32_t length;
  std::memcpy(&length, buffer, kPrefixBytes);
  return length;
}

const wchar_t* prefixedText(const char* buffer) {
  return reinterpret_cast<const wchar_t*>(buffer + kPrefixBytes);
}

template <typename Number>
std::wstring formatNumber(Number number) {
  char text[32];
  // A 64-bit integer needs at most 20 characters, so the buffer cannot run short. The digits are
  // ASCII and are widened one char at a time.
  const auto result = std::to_chars(text, text + sizeof text, number);
  return std::wstring(text, result.ptr);
}

std::wstring formatReal(double real) {
  // JSON has no literal for NaN or infinity. An exponent of 9999 is still valid number syntax but
  // lies far beyond the range of a double.
  if (std::isnan(real)) return L"null";
  if (std::isinf(real)) return real < 0 ? L"-1e+9999" : L"1e+9999";
  // 17 significant digits in the shorter of fixed and exponent form, never a locale's decimal comma.
  char text[32];
  // Seventeen digits are enough to read the same double back: 0.1 becomes 0.10000000000000001,
  // while 1.0 becomes just 1.
  const auto result = std::to_chars(text, text + sizeof text, real, std::chars_format::general, 17);
  return std::wstring(text, result.ptr);
}

bool realIsInt(double real) {
  // NaN fails the range comparisons and so counts as no integer. 3.0 passes; 3.5 fails because it
  // truncates to 3.
  return real >= -2147483648.0 && real <= 2147483647.0 && std::trunc(real) == real;
}

// Memory for the entries and names of one member map, freed all at once with the map.
class Arena {
 public:
  // The initial block belongs to the caller and must outlive the arena; the destructor frees only
  // the chunks added by grow.
  Arena(void* initial, std::size_t size) noexcept
      : m_cursor(static_cast<char*>(initial)), m_limit(m_cursor + size) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  ~Arena() {
    while (m_chunks) {
      Chunk* next = m_chunks->next;
      ::operator delete(m_chunks);
      m_chunks = next;
    }
  }

  void* allocate(std::size_t bytes, std::size_t alignment) {
    // Rounds the cursor up to the alignment, which must be a power of two: 0x1003 with alignment 8
    // becomes 0x1008.
    const auto at = (reinterpret_cast<std::uintptr_t>(m_cursor) + alignment - 1) & ~(alignment - 1);
    if (at + bytes > reinterpret_cast<std::uintptr_t>(m_limit)) return grow(bytes, alignment);
    m_cursor = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

 private:
  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
  };

  void* grow(std::size_t bytes, std::size_t alignment) {
    // The extra alignment bytes cover the worst padding after the header, so the allocate call
    // below fits and does not come back here. A request larger than the next chunk size gets a
    // chunk made to its measure. Whatever was left in the previous block is abandoned.
    const std::size_t size = std::max(m_nextChunkBytes, sizeof(Chunk) + bytes + alignment);
    auto* chunk = static_cast<Chunk*>(::operator new(size));
    chunk->next = m_chunks;
    m_chunks = chunk;
    m_cursor = reinterpret_cast<char*>(chunk + 1);
    m_limit = reinterpret_cast<char*>(chunk) + size;
    // Sizes run 512, 1024, 2048 and so on, and stay at 65536 once they reach it.
    m_nextChunkBytes = std::min(m_nextChunkBytes * 2, kLargestChunkBytes);
    return allocate(bytes, alignment);
  }

  char* m_cursor;
  char* m_limit;
  Chunk* m_chunks = nullptr;
  std::size_t m_nextChunkBytes = kFirstChunkBytes;
};

// Nothing is ever erased from a member map, so its allocator never gives memory back on its own.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(Arena* arena) noexcept : m_arena(arena) {}
  // The map rebinds the allocator from Entry to its own node type; the converted allocator must
  // draw on the same arena.
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : m_arena(other.arena()) {}

  T* allocate(std::size_t count) { return static_cast<T*>(m_arena->allocate(count * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}
  Arena* arena() const noexcept { return m_arena; }

  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) noexcept { return a.m_arena == b.m_arena; }

 private:
  Arena* m_arena;
};

}  // namespace

Exception::Exception(std::string message) : m_message(std::move(message)) {}

const char* Exception::what() const noexcept { return m_message.c_str(); }

// Entries and stored member names live in the map's own arena, so a document costs about one heap
// block per container instead of two per entry.
class Value::MemberMap {
 public:
  MemberMap() : m_arena(m_initial, sizeof m_initial), m_entries(ArenaAllocator<Entry>(&m_arena)) {}

  // Delegating first makes the object fully constructed, so if copying an entry throws, the
  // destructor still runs and frees what was copied. The source is already sorted, so each entry
  // is appended at the end.
  MemberMap(const MemberMap& other) : MemberMap() {
    for (const auto& [key, value] : other.m_entries) m_entries.emplace_hint(m_entries.end(), storedKey(key), value);
  }

  MemberMap& operator=(const MemberMap&) = delete;

  // Returns the entry for the key, adding a null one if it is missing. With indexes 0, 1 and 3
  // present, 4 is appended without a search; 2 makes lower_bound stop at 3 and is inserted before
  // it; 3 is found equal and returned. The name is copied only for a new entry. References stay
  // valid while the map lives, since its nodes never move.
  Value& resolve(const Key& wanted) {
    auto hint = m_entries.end();
    // Documents mostly arrive in key order (always, for arrays): append without a search.
    if (!m_entries.empty() && !m_entries.key_comp()(std::prev(hint)->first, wanted)) {
      hint = m_entries.lower_bound(wanted);
      if (hint != m_entries.end() && !m_entries.key_comp()(wanted, hint->first)) return hint->second;
    }
    return m_entries.emplace_hint(hint, storedKey(wanted), nullSingleton())->second;
  }

  const Value* find(const Key& wanted) const {
    const auto found = m_entries.lower_bound(wanted);
    if (found == m_entries.end() || m_entries.key_comp()(wanted, found->first)) return nullptr;
    return &found->second;
  }

  // The highest index plus one, not the number of entries: writing only element 5 of an empty
  // array gives size 6 with one entry stored.
  ArrayIndex arraySize() const { return m_entries.empty() ? 0 : m_entries.rbegin()->first.number + 1; }

  ArrayIndex count() const { return static_cast<ArrayIndex>(m_entries.size()); }

  std::vector<std::wstring> names() const {
    std::vector<std::wstring> names;
    names.reserve(m_entries.size());
    for (const auto& entry : m_entries) names.emplace_back(entry.first.name, entry.first.number);
    return names;
  }

 private:
  // Gives a new entry a name that lives as long as the map. Adding one for the terminator cannot
  // overflow, because resolveReference refuses names of kMaxNameLength or more.
  Key storedKey(const Key& key) {
    if (key.isIndex) return key;
    wchar_t* copy;
    try {
      copy = static_cast<wchar_t*>(m_arena.allocate((key.number + 1) * sizeof(wchar_t), alignof(wchar_t)));
    } catch (const std::bad_alloc&) {
      throw RuntimeError("in Json::Value::duplicateStringValue(): Failed to allocate string value buffer");
    }
    std::copy_n(key.name, key.number, copy);
    copy[key.number] = L'\0';
    return Key{copy, key.number, false};
  }

  using Entry = std::pair<const Key, Value>;

  // Declaration order matters here. The arena is built over this buffer before the map uses it,
  // and on destruction the map destroys its values first, then the arena frees the memory they
  // stood in.
  alignas(std::max_align_t) char m_initial[kInlineBytes];
  Arena m_arena;
  std::map<Key, Value, KeyLess, ArenaAllocator<Entry>> m_entries;
};

Value::Value(ValueType type) : m_type(type), m_allocated(false) {
  m_payload.unsignedInteger = 0;
  switch (type) {
    case stringValue:
      // The literal is not owned; m_allocated stays false, so releasePayload leaves it alone.
      m_payload.text = L"";
      break;
    case arrayValue:
    case objectValue:
      m_payload.map = new MemberMap;
      break;
    default:
      break;
  }
}

Value::Value(Int value) noexcept : m_type(intValue), m_allocated(false) { m_payload.integer = value; }

Value::Value(UInt value) noexcept : m_type(uintValue), m_allocated(false) { m_payload.unsignedInteger = value; }

Value::Value(Int64 value) noexcept : m_type(intValue), m_allocated(false) { m_payload.integer = value; }

Value::Value(UInt64 value) noexcept : m_type(uintValue), m_allocated(false) { m_payload.unsignedInteger = value; }

Value::Value(double value) noexcept : m_type(realValue), m_allocated(false) { m_payload.real = value; }

Value::Value(bool value) noexcept : m_type(booleanValue), m_allocated(false) {
  // Clears the whole word first, so the bytes beside the bool have a defined value when the
  // payload is copied.
  m_payload.unsignedInteger = 0;
  m_payload.boolean = value;
}

// The text must be non-null and NUL-terminated. Text with embedded NUL units has to come through
// the range or std::wstring constructor.
Value::Value(const wchar_t* text) : Value(text, text + std::wcslen(text)) {}

Value::Value(const wchar_t* begin, const wchar_t* end) : m_type(stringValue), m_allocated(true) {
  m_payload.buffer = duplicateAndPrefix(begin, static_cast<std::size_t>(end - begin));
}

Value::Value(const std::wstring& text) : Value(text.data(), text.data() + text.size()) {}

// Keeps the pointer without copying, so the text must outlive this value and whatever it is moved
// into. A copy of the value gets its own buffer.
Value::Value(const StaticString& text) noexcept : m_type(stringValue), m_allocated(false) {
  m_payload.text = text.c_str();
}

Value::Value(const Value& other) : m_payload(other.m_payload), m_type(other.m_type), m_allocated(false) {
  switch (m_type) {
    case stringValue: {
      // The length comes from the source's own form, prefixed or terminated, so embedded NULs
      // survive. The copy owns its buffer even when the source only borrowed its text.
      const std::size_t length = other.stringLength();
      m_payload.buffer = duplicateAndPrefix(other.asCString(), length);
      m_allocated = true;
      break;
    }
    case arrayValue:
    case objectValue:
      m_payload.map = new MemberMap(*other.m_payload.map);
      break;
    default:
      break;
  }
}

Value::Value(Value&& other) noexcept
    : m_payload(other.m_payload), m_type(other.m_type), m_allocated(other.m_allocated) {
  // The source becomes null; otherwise both destructors would free the same buffer or map.
  other.m_payload.unsignedInteger = 0;
  other.m_type = nullValue;
  other.m_allocated = false;
}

Value::~Value() { releasePayload(); }

// Deleting a map destroys the values in it, so a whole subtree goes recursively. The members are
// not reset, so this may run only once per payload.
void Value::releasePayload() noexcept {
  switch (m_type) {
    case stringValue:
      if (m_allocated) ::operator delete(m_payload.buffer);
      break;
    case arrayValue:
    case objectValue:
      delete m_payload.map;
      break;
    default:
      break;
  }
}

// The parameter is already a copy or a moved value, so a failed copy leaves this object untouched.
// After the swap the parameter carries the old payload away and frees it, which also makes
// self-assignment work.
Value& Value::operator=(Value other) noexcept {
  swapPayload(other);
  return *this;
}

void Value::swapPayload(Value& other) noexcept {
  std::swap(m_payload, other.m_payload);
  std::swap(m_type, other.m_type);
  const bool allocated = m_allocated;
  m_allocated = other.m_allocated;
  other.m_allocated = allocated;
}

// Expects a string value and does not check the type. Borrowed text is measured up to its NUL on
// each call.
std::size_t Value::stringLength() const noexcept {
  return m_allocated ? prefixedLength(m_payload.buffer) : std::wcslen(m_payload.text);
}

const wchar_t* Value::asCString() const {
  if (m_type != stringValue) throw LogicError("in Json::Value::asCString(): requires stringValue");
  return m_allocated ? prefixedText(m_payload.buffer) : m_payload.text;
}

std::wstring Value::asString() const {
  switch (m_type) {
    case nullValue:
      return std::wstring();
    case intValue:
      return formatNumber(m_payload.integer);
    case uintValue:
      return formatNumber(m_payload.unsignedInteger);
    case realValue:
      return formatReal(m_payload.real);
    case stringValue:
      return std::wstring(asCString(), stringLength());
    case booleanValue:
      return m_payload.boolean ? L"true" : L"false";
    default:
      throw LogicError("Type is not convertible to string");
  }
}

Int Value::asInt() const {
  switch (m_type) {
    case nullValue:
      return 0;
    case booleanValue:
      return m_payload.boolean ? 1 : 0;
    case intValue:
      if (!isInt()) throw LogicError("LargestInt out of Int range");
      return static_cast<Int>(m_payload.integer);
    case uintValue:
      if (!isInt()) throw LogicError("LargestUInt out of Int range");
      return static_cast<Int>(m_payload.unsignedInteger);
    case realValue: {
      // The range applies to the truncated value: 2147483647.9 still gives 2147483647.
      const double truncated = std::trunc(m_payload.real);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) throw LogicError("double out of Int range");
      return static_cast<Int>(truncated);
    }
    default:
      throw LogicError("Value is not convertible to Int.");
  }
}

bool Value::asBool() const {
  switch (m_type) {
    case nullValue:
      return false;
    case intValue:
      return m_payload.integer != 0;
    case uintValue:
      return m_payload.unsignedInteger != 0;
    case realValue:
      // Both zeros give false; NaN is unequal to zero and gives true.
      return !(m_payload.real == 0.0);
    case stringValue:
      return asCString()[0] != L'\0';
    case booleanValue:
      return m_payload.boolean;
    default:
      throw LogicError("Value is not convertible to bool.");
  }
}

// Tells whether the value is exactly an Int, which is stricter than asInt: 1.5 gives false here,
// yet asInt truncates it to 1.
bool Value::isInt() const noexcept {
  switch (m_type) {
    case intValue:
      return m_payload.integer >= -2147483648LL && m_payload.integer <= 2147483647LL;
    case uintValue:
      return m_payload.unsignedInteger <= 2147483647ULL;
    case realValue:
      return realIsInt(m_payload.real);
    default:
      return false;
  }
}

ArrayIndex Value::size() const noexcept {
  switch (m_type) {
    case arrayValue:
      return m_payload.map->arraySize();
    case objectValue:
      return m_payload.map->count();
    default:
      return 0;
  }
}

// Even a read through this operator changes the document: a null value turns into an array, and a
// missing element is added as null.
Value& Value::operator[](ArrayIndex index) {
  if (m_type == nullValue)
    *this = Value(arrayValue);
  else if (m_type != arrayValue)
    throw LogicError("in Json::Value::operator[](ArrayIndex): requires arrayValue");
  return m_payload.map->resolve(Key{nullptr, index, true});
}

Value& Value::operator[](int index) {
  if (index < 0) throw LogicError("in Json::Value::operator[](int index): index cannot be negative");
  return (*this)[static_cast<ArrayIndex>(index)];
}

Value& Value::operator[](const wchar_t* key) { return resolveReference(key, key + std::wcslen(key)); }

Value& Value::operator[](const std::wstring& key) { return resolveReference(key.data(), key.data() + key.size()); }

Value& Value::resolveReference(const wchar_t* key, const wchar_t* end) {
  if (m_type == nullValue)
    *this = Value(objectValue);
  else if (m_type != objectValue)
    throw LogicError("in Json::Value::resolveReference(key, end): requires objectValue");
  const auto length = static_cast<std::size_t>(end - key);
  // No stored name is this long, so the name would be new and its copy refused.
  if (length >= kMaxNameLength) throw RuntimeError("Length is too long");
  return m_payload.map->resolve(Key{key, static_cast<std::uint32_t>(length), false});
}

// Looks a member up without adding it. A null value acts as an empty object, whereas other
// non-object types throw. The pointer refers into the map and dies with it.
const Value* Value::find(const wchar_t* key, const wchar_t* end) const {
  if (m_type == nullValue) return nullptr;
  if (m_type != objectValue) throw LogicError("in Json::Value::find(key, end, found): requires objectValue or nullValue");
  const auto length = static_cast<std::size_t>(end - key);
  if (length >= kMaxNameLength) return nullptr;
  return m_payload.map->find(Key{key, static_cast<std::uint32_t>(length), false});
}

// Returns a copy. A member that exists but holds null is returned as null, not replaced by the
// default.
Value Value::get(const wchar_t* name, const Value& defaultValue) const {
  const Value* found = find(name, name + std::wcslen(name));
  return found ? *found : defaultValue;
}

// Names come in key order, not insertion order; anything but an object gives an empty list.
std::vector<std::wstring> Value::memberNames() const {
  if (m_type != objectValue) return {};
  return m_payload.map->names();
}

namespace {
// At namespace scope: a function-local static's guard costs an image that is unloaded again a thread handle and
// an event of the calling thread.
const Value g_nullValue;
}  // namespace

const Value& Value::nullSingleton() { return g_nullValue; }

}  // namespace Json
