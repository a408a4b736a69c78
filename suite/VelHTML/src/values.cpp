/*
 * Holds the values that pages and native code exchange, in two forms: Data, a self-contained tree,
 * and VelScriptValue, a small fixed block whose strings, arrays and objects live in a heap node
 * behind a pointer. ReadValue copies a block out to a Data and WriteValue puts one back. The set
 * g_storage knows the nodes that are alive, so a pointer is looked up there before it is followed
 * or freed. CScriptValues offers this as an interface: its operations mostly read a copy, work on
 * it and write the result back, and pass through Op, which records their outcome. JSON reading and
 * writing work on Data alone.
 */
#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <unordered_set>

namespace velhtml {

// Sets the kind and the one field that belongs to it; the other fields keep their defaults.
// Comparing, writing and storing a Data pick the field by kind, so the two must be set together.
Data Data::Bool(bool b) {
  Data d;
  d.kind = VELHTML_VALUE_BOOL;
  d.flag = b;
  return d;
}
Data Data::Int(int32_t n) {
  Data d;
  d.kind = VELHTML_VALUE_INT;
  d.integer = n;
  return d;
}
Data Data::Double(double x) {
  Data d;
  d.kind = VELHTML_VALUE_DOUBLE;
  d.number = x;
  return d;
}
Data Data::String(std::wstring s) {
  Data d;
  d.kind = VELHTML_VALUE_STRING;
  d.text = std::move(s);
  return d;
}

// Strict equality: the kinds must match first, so the int 1 and the double 1.0 differ. Objects
// compare member by member in stored order, so {"a":1,"b":2} and {"b":2,"a":1} are unequal. A
// double NaN is unequal to itself, and so is a value that contains one.
bool operator==(const Data& a, const Data& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case VELHTML_VALUE_BOOL: return a.flag == b.flag;
    case VELHTML_VALUE_INT: return a.integer == b.integer;
    case VELHTML_VALUE_DOUBLE: return a.number == b.number;
    case VELHTML_VALUE_STRING: return a.text == b.text;
    case VELHTML_VALUE_ARRAY: return a.items == b.items;
    case VELHTML_VALUE_OBJECT:
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].name != b.members[i].name || !(a.members[i].value == b.members[i].value)) return false;
      return true;
    // Empty and null carry nothing but their kind, which is already known to match.
    default: return true;
  }
}

// ---- JSON ----------------------------------------------------------------------------------------------------

namespace {

// Deep enough for any page's values, shallow enough for the stack.
constexpr int kMaxDepth = 200;

// Recursive descent over the text with a single cursor, m_at. A method that returns false may
// leave the cursor and its output half way; nothing backtracks, and the failure passes straight up
// to Document. The text is a view, so the caller keeps it alive while reading.
class CJsonReader {
 public:
  explicit CJsonReader(std::wstring_view text) : m_text(text) {}

  bool Document(Data& out) {
    if (!Value(out, 0)) return false;
    SkipSpace();
    // One value and nothing but white space after it: "1 2" fails here with the cursor on the 2.
    return m_at == m_text.size();
  }

 private:
  void SkipSpace() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == L' ' || m_text[m_at] == L'\t' || m_text[m_at] == L'\r' || m_text[m_at] == L'\n'))
      ++m_at;
  }
  bool Literal(std::wstring_view word) {
    // substr shortens at the end of the text, so a cut-off word such as "tru" just compares
    // unequal.
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }
  // Picks the reader by the first character. The outermost value has depth 0 and depth 200 still
  // passes, so 201 nested empty arrays are read and 202 are refused.
  bool Value(Data& out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (m_at >= m_text.size()) return false;
    wchar_t c = m_text[m_at];
    if (c == L'{') return Object(out, depth);
    if (c == L'[') return Array(out, depth);
    if (c == L'"') {
      out = Data();
      out.kind = VELHTML_VALUE_STRING;
      return String(out.text);
    }
    if (c == L't') {
      out = Data::Bool(true);
      return Literal(L"true");
    }
    if (c == L'f') {
      out = Data::Bool(false);
      return Literal(L"false");
    }
    if (c == L'n') {
      out = Data();
      out.kind = VELHTML_VALUE_NULL;
      return Literal(L"null");
    }
    // Whatever is left must be a number; a stray character such as ] or x fails there for want of
    // a digit.
    return Number(out);
  }
  // The items of an array or the members of an object up to `close`, each read by `item`.
  template <class Item>
  bool Items(wchar_t close, Item item) {
    // The caller has seen the bracket under the cursor, so it is skipped without a check.
    ++m_at;  // the opening bracket
    SkipSpace();
    // An empty list has to be caught before the loop, because item() insists on reading something.
    // For the same reason "[1,]" fails: after the comma item() meets the closing bracket.
    if (m_at < m_text.size() && m_text[m_at] == close) {
      ++m_at;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      SkipSpace();
      if (m_at >= m_text.size()) return false;
      if (m_text[m_at] == close) {
        ++m_at;
        return true;
      }
      if (m_text[m_at] != L',') return false;
      ++m_at;
    }
  }
  bool Object(Data& out, int depth) {
    out = Data();
    out.kind = VELHTML_VALUE_OBJECT;
    return Items(L'}', [&] {
      SkipSpace();
      Member member;
      if (m_at >= m_text.size() || m_text[m_at] != L'"' || !String(member.name)) return false;
      SkipSpace();
      if (m_at >= m_text.size() || m_text[m_at] != L':') return false;
      ++m_at;
      if (!Value(member.value, depth + 1)) return false;
      // A repeated name keeps its first position and takes the new value: {"a":1,"b":2,"a":3}
      // gives a=3, b=2. Names therefore stay unique within a parsed object. The search is linear
      // in the members read so far.
      for (auto& m : out.members)
        if (m.name == member.name) {
          m.value = std::move(member.value);  // the last of a repeated name counts
          return true;
        }
      out.members.push_back(std::move(member));
      return true;
    });
  }
  bool Array(Data& out, int depth) {
    out = Data();
    out.kind = VELHTML_VALUE_ARRAY;
    return Items(L']', [&] {
      Data item;
      if (!Value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      return true;
    });
  }
  // Reads exactly four hex digits, most significant first, shifting by four bits for each: 0041
  // gives 0x41. Checking the length up front lets the loop index without a bound test.
  bool Hex4(unsigned& out) {
    if (m_at + 4 > m_text.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      wchar_t c = m_text[m_at++];
      out <<= 4;
      if (c >= L'0' && c <= L'9')
        out |= static_cast<unsigned>(c - L'0');
      else if (c >= L'a' && c <= L'f')
        out |= static_cast<unsigned>(c - L'a' + 10);
      else if (c >= L'A' && c <= L'F')
        out |= static_cast<unsigned>(c - L'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Entered with the cursor on the opening quote, for values and member names alike. Returns true
  // only at the closing quote; running out of text is a failure.
  bool String(std::wstring& out) {
    ++m_at;  // the opening quote
    out.clear();
    while (m_at < m_text.size()) {
      wchar_t c = m_text[m_at++];
      if (c == L'"') return true;
      // JSON wants control characters escaped, so a raw line break or tab inside the quotes ends
      // the parse.
      if (c < 0x20) return false;
      if (c != L'\\') {
        out += c;
        continue;
      }
      if (m_at >= m_text.size()) return false;
      wchar_t e = m_text[m_at++];
      switch (e) {
        case L'"': out += L'"'; break;
        case L'\\': out += L'\\'; break;
        case L'/': out += L'/'; break;
        case L'b': out += L'\b'; break;
        case L'f': out += L'\f'; break;
        case L'n': out += L'\n'; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        case L'u': {
          unsigned unit = 0;
          if (!Hex4(unit)) return false;
          out += static_cast<wchar_t>(unit);  // UTF-16 units pass as they are, surrogates included
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Checks the JSON number grammar by hand before converting, since wcstod alone would also take
  // forms such as "+1", ".5" or "inf".
  bool Number(Data& out) {
    size_t start = m_at;
    bool integral = true;
    if (m_at < m_text.size() && m_text[m_at] == L'-') ++m_at;
    // Marks the first digit after an optional minus, so that the tests for a missing digit and a
    // leading zero work the same for "-" and "-01" as without the sign.
    size_t digits = m_at;
    while (m_at < m_text.size() && iswdigit(m_text[m_at])) ++m_at;
    if (m_at == digits) return false;
    // A zero may only stand alone in the whole part: "0" and "0.5" pass, "01" fails.
    if (m_text[digits] == L'0' && m_at - digits > 1) return false;
    if (m_at < m_text.size() && m_text[m_at] == L'.') {
      integral = false;
      size_t fraction = ++m_at;
      while (m_at < m_text.size() && iswdigit(m_text[m_at])) ++m_at;
      if (m_at == fraction) return false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == L'e' || m_text[m_at] == L'E')) {
      integral = false;
      ++m_at;
      if (m_at < m_text.size() && (m_text[m_at] == L'+' || m_text[m_at] == L'-')) ++m_at;
      size_t exponent = m_at;
      while (m_at < m_text.size() && iswdigit(m_text[m_at])) ++m_at;
      if (m_at == exponent) return false;
    }
    // wcstod needs a terminated string, which a view into the middle of the text is not.
    std::wstring literal(m_text.substr(start, m_at - start));
    double value = wcstod(literal.c_str(), nullptr);
    // Int only when the literal has neither fraction nor exponent and fits 32 bits: "7" becomes
    // Int 7, while "7.0", "7e0" and "2147483648" become Double. The range test must come before
    // the cast, and a double holds both limits exactly.
    if (integral && value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      out = Data::Int(static_cast<int32_t>(value));
    else
      out = Data::Double(value);
    return true;
  }

  std::wstring_view m_text;
  size_t m_at = 0;
};

// Text of a double, for JSON or for plain display. JSON has no NaN or infinity, so those become
// null there. A whole number comes out without a fraction: 5.0 gives "5", which ParseJson reads
// back as an Int.
std::wstring NumberText(double x, bool json) {
  if (std::isnan(x)) return json ? L"null" : L"NaN";
  if (std::isinf(x)) return json ? L"null" : (x > 0 ? L"Infinity" : L"-Infinity");
  wchar_t text[40];
  // The shortest form that reads back as the same number.
  for (int precision = 15; precision <= 17; ++precision) {
    // 17 significant digits are enough for any double to read back unchanged, so the loop always
    // ends with an exact text. 0.1 stops at 15 digits as "0.1"; 0.1 + 0.2 needs all 17 and gives
    // "0.30000000000000004".
    swprintf(text, std::size(text), L"%.*g", precision, x);
    if (wcstod(text, nullptr) == x) break;
  }
  return text;
}

// Quotes a string so that CJsonReader::String gives the same text back. Characters from 0x20 up,
// other than the quote and the backslash, pass as they are, lone surrogates included.
void AppendJsonString(std::wstring& out, const std::wstring& s) {
  out += L'"';
  for (wchar_t c : s) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      case L'\b': out += L"\\b"; break;
      case L'\f': out += L"\\f"; break;
      default:
        if (c < 0x20) {
          wchar_t escape[8];
          swprintf(escape, std::size(escape), L"\\u%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += L'"';
}

// Appends to one shared buffer while recursing, with no white space. Members keep their stored
// order, so equal values give equal text. There is no depth limit here, unlike in the reader.
void AppendJson(std::wstring& out, const Data& v) {
  switch (v.kind) {
    case VELHTML_VALUE_BOOL: out += v.flag ? L"true" : L"false"; break;
    case VELHTML_VALUE_INT: out += std::to_wstring(v.integer); break;
    case VELHTML_VALUE_DOUBLE: out += NumberText(v.number, true); break;
    case VELHTML_VALUE_STRING: AppendJsonString(out, v.text); break;
    case VELHTML_VALUE_ARRAY:
      out += L'[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += L',';
        AppendJson(out, v.items[i]);
      }
      out += L']';
      break;
    case VELHTML_VALUE_OBJECT:
      out += L'{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += L',';
        AppendJsonString(out, v.members[i].name);
        out += L':';
        AppendJson(out, v.members[i].value);
      }
      out += L'}';
      break;
    default: out += L"null"; break;  // empty and null alike
  }
}

}  // namespace

// Parses into a local first, so `out` stays untouched when the text is refused.
bool ParseJson(std::wstring_view text, Data& out) {
  Data parsed;
  if (!CJsonReader(text).Document(parsed)) return false;
  out = std::move(parsed);
  return true;
}

std::wstring ToJson(const Data& value) {
  std::wstring out;
  AppendJson(out, value);
  return out;
}

// Display text rather than JSON: a string comes back without quotes and an empty value as
// "undefined". Inside an array or object the JSON rules apply instead, so an array of the string a
// and an empty value gives ["a",null].
std::wstring ToText(const Data& value) {
  switch (value.kind) {
    case VELHTML_VALUE_EMPTY: return L"undefined";
    case VELHTML_VALUE_NULL: return L"null";
    case VELHTML_VALUE_BOOL: return value.flag ? L"true" : L"false";
    case VELHTML_VALUE_INT: return std::to_wstring(value.integer);
    case VELHTML_VALUE_DOUBLE: return NumberText(value.number, false);
    case VELHTML_VALUE_STRING: return value.text;
    default: return ToJson(value);
  }
}

// ---- storage ---------------------------------------------------------------------------------------------------

namespace {

// Storage of strings, arrays and objects. The set tells storage the framework made from bytes that only look
// like it (a value copied byte by byte and cleared twice, or never initialised).
std::mutex g_storageLock;
// Holds one node per block with storage, not one per nested item: the items inside an array are
// plain Data owned by its node. Guarded by g_storageLock.
std::unordered_set<const Data*> g_storage;
// Counts blocks found to hold an unknown kind or storage that is not in the set. Atomic because
// some paths raise it without holding the lock.
std::atomic<DWORD> g_misuses{0};

// The payload starts four bytes into `data`, at an offset with no promise of alignment for a
// pointer or a double; that is why it is moved with memcpy and not through a cast.
constexpr size_t kPayload = 4;

bool HasStorage(uint32_t kind) {
  return kind == VELHTML_VALUE_STRING || kind == VELHTML_VALUE_ARRAY || kind == VELHTML_VALUE_OBJECT;
}

template <class T>
T Payload(const VelScriptValue* v) {
  static_assert(sizeof(T) <= sizeof(v->data) - kPayload);
  T x;
  memcpy(&x, v->data + kPayload, sizeof x);
  return x;
}

// Zeroes the whole area first, so that no bytes of an earlier, wider payload remain beside a
// narrower one.
template <class T>
void SetPayload(VelScriptValue* v, T x) {
  memset(v->data, 0, sizeof v->data);
  memcpy(v->data + kPayload, &x, sizeof x);
}

// The storage behind a value of a kind with storage; null (and a misuse counted) when the framework has none.
const Data* StorageOf(const VelScriptValue* v) {
  // The pointer may be any bytes at all, so it is only compared with the set and not followed
  // until it is found there. The lock covers the lookup alone: the caller must make sure nobody
  // clears the value while it uses the node.
  const Data* node = Payload<const Data*>(v);
  std::lock_guard<std::mutex> guard(g_storageLock);
  if (g_storage.count(node)) return node;
  ++g_misuses;
  return nullptr;
}

// Takes the storage out of the set; false when it was not there.
bool Release(const Data* node) {
  // Finding and erasing happen under one lock. When two byte copies of a value are cleared at
  // once, one caller gets true and deletes the node, and the other gets false.
  std::lock_guard<std::mutex> guard(g_storageLock);
  if (!g_storage.erase(node)) return false;
  // Undoes the count made in WriteValue; nodes are counted together with the live objects.
  --g_liveObjects;
  return true;
}

}  // namespace

// Overwrites without looking, so it suits memory of unknown content. A value that owns storage
// needs ClearValue instead, or its node stays in the set.
void InitValue(VelScriptValue* value) {
  value->kind = VELHTML_VALUE_EMPTY;
  memset(value->data, 0, sizeof value->data);
}

// Frees the storage if the set knows it, and leaves the value empty in either case. After a byte
// copy from A to B, clearing A frees the node; clearing B then finds it gone, counts a misuse and
// returns E_HANDLE, and clearing B once more gives S_OK.
HRESULT ClearValue(VelScriptValue* value) {
  if (!value) return E_POINTER;
  HRESULT hr = S_OK;
  if (value->kind > VELHTML_VALUE_OBJECT) {
    ++g_misuses;
    hr = E_HANDLE;
  } else if (HasStorage(value->kind)) {
    const Data* node = Payload<const Data*>(value);
    if (Release(node)) {
      delete node;
    } else {
      ++g_misuses;
      hr = E_HANDLE;
    }
  }
  InitValue(value);
  return hr;
}

// Gives a full copy, nested items included, so the result no longer depends on the value. On
// failure `out` is left as it was.
HRESULT ReadValue(const VelScriptValue* value, Data& out) {
  if (!value) return E_POINTER;
  switch (value->kind) {
    case VELHTML_VALUE_EMPTY:
    case VELHTML_VALUE_NULL:
      out = Data();
      out.kind = value->kind;
      return S_OK;
    // Any payload other than zero counts as true; WriteValue itself stores 1 or 0.
    case VELHTML_VALUE_BOOL: out = Data::Bool(Payload<int32_t>(value) != 0); return S_OK;
    case VELHTML_VALUE_INT: out = Data::Int(Payload<int32_t>(value)); return S_OK;
    case VELHTML_VALUE_DOUBLE: out = Data::Double(Payload<double>(value)); return S_OK;
    case VELHTML_VALUE_STRING:
    case VELHTML_VALUE_ARRAY:
    case VELHTML_VALUE_OBJECT: {
      const Data* node = StorageOf(value);
      if (!node) return E_HANDLE;
      out = *node;
      return S_OK;
    }
    default: ++g_misuses; return E_HANDLE;
  }
}

// Takes `data` by value, so the new content is independent of the block before the old content is
// freed. That lets a caller store something read from the same value, such as an array's element
// over the array itself.
HRESULT WriteValue(VelScriptValue* value, Data data) {
  if (!value) return E_POINTER;
  // What the value held goes first; storage it does not know is left alone (and counted).
  ClearValue(value);
  value->kind = data.kind;
  switch (data.kind) {
    case VELHTML_VALUE_BOOL: SetPayload<int32_t>(value, data.flag ? 1 : 0); break;
    case VELHTML_VALUE_INT: SetPayload<int32_t>(value, data.integer); break;
    case VELHTML_VALUE_DOUBLE: SetPayload<double>(value, data.number); break;
    case VELHTML_VALUE_STRING:
    case VELHTML_VALUE_ARRAY:
    case VELHTML_VALUE_OBJECT: {
      auto* node = new Data(std::move(data));
      {
        std::lock_guard<std::mutex> guard(g_storageLock);
        // A node outside the set could be neither read nor freed later. If the insert throws, the
        // node is deleted and the value goes back to empty, since its kind already names storage
        // by now.
        try {
          g_storage.insert(node);
        } catch (...) {
          delete node;
          InitValue(value);
          throw;
        }
        ++g_liveObjects;
      }
      SetPayload<const Data*>(value, node);
      break;
    }
    // Empty and null have no payload, so zeroed data and the kind are the whole value.
    default: InitValue(value); value->kind = data.kind; break;
  }
  return S_OK;
}

// Counts blocks that own storage: an array of a hundred strings counts as one, a number as none.
DWORD LiveValues() {
  std::lock_guard<std::mutex> guard(g_storageLock);
  return static_cast<DWORD>(g_storage.size());
}

DWORD ValueMisuses() { return g_misuses.load(); }

// The values must be empty before the first WriteValue, because that clears what it finds and
// would take stray bytes for storage.
CValueArray::CValueArray(const std::vector<Data>& items) : m_values(items.size()) {
  for (auto& v : m_values) velhtml::InitValue(&v);
  for (size_t i = 0; i < items.size(); ++i) WriteValue(&m_values[i], items[i]);
}

// An element that its user has already cleared is empty by now, so clearing it again does nothing.
CValueArray::~CValueArray() {
  for (auto& v : m_values) ClearValue(&v);
}

// ---- the script-value object ----------------------------------------------------------------------------------

namespace {

constexpr HRESULT kMismatch = DISP_E_TYPEMISMATCH;

// Early return of a failed step inside an operation's body.
#define RETURN(expression)                   \
  do {                                       \
    HRESULT returned_ = (expression);        \
    if (FAILED(returned_)) return returned_; \
  } while (0)

// The object `value` and the text of the string value `name`; an empty value counts as an empty object when
// `orEmpty` is set.
HRESULT ObjectAndName(const VelScriptValue* value, const VelScriptValue* name, Data& object, std::wstring& key,
                      bool orEmpty = false) {
  // The name is read and checked before the object, so a bad name decides the result when both are
  // wrong.
  Data n;
  RETURN(ReadValue(name, n));
  if (n.kind != VELHTML_VALUE_STRING) return kMismatch;
  key = std::move(n.text);
  RETURN(ReadValue(value, object));
  // Used by SetMember, which can thus start an object from an empty value. A null value is still a
  // mismatch.
  if (orEmpty && object.kind == VELHTML_VALUE_EMPTY) object.kind = VELHTML_VALUE_OBJECT;
  return object.kind == VELHTML_VALUE_OBJECT ? S_OK : kMismatch;
}

// Exact, case-sensitive search for the first match. The iterator points into `object` and is void
// once its members are added to or removed.
std::vector<Member>::iterator FindMember(Data& object, const std::wstring& key) {
  return std::find_if(object.members.begin(), object.members.end(), [&](const Member& m) { return m.name == key; });
}

// The interface over the functions above. It keeps no state of its own; the values belong to the
// caller. Each operation gives Op its number, the value to record and a body. Those that change an
// array or object copy it out, change the copy and write it back, so a failure before the write
// leaves the value as it was.
class CScriptValues final : public suite::CCounted<IHtmlScriptValues> {
 public:
  CScriptValues() : CCounted(g_liveObjects) {}
  CScriptValues(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*) : CCounted(live) {}

  // The null id matches as well as the object's own interface.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlScriptValues), this,
                              out);
  }

  HRESULT InitValue(VelScriptValue* value) override {
    return Op(1, value, [&] {
      if (!value) return E_POINTER;
      velhtml::InitValue(value);
      return S_OK;
    });
  }
  HRESULT ClearValue(VelScriptValue* value) override {
    return Op(2, value, [&] { return velhtml::ClearValue(value); });
  }
  HRESULT GetKind(const VelScriptValue* value, uint32_t* kind) override {
    return Op(3, value, [&]() -> HRESULT {
      if (!kind) return E_POINTER;
      // Reading the whole value also checks its storage: a string kind over unknown bytes gives
      // E_HANDLE and not a kind.
      Data d;
      RETURN(ReadValue(value, d));
      *kind = d.kind;
      return S_OK;
    });
  }
  HRESULT CopyValue(VelScriptValue* destination, const VelScriptValue* source) override {
    return Op(4, destination, [&]() -> HRESULT {
      if (destination == source) return source ? S_OK : E_POINTER;
      Data d;
      RETURN(ReadValue(source, d));
      return WriteValue(destination, std::move(d));
    });
  }
  HRESULT MoveValue(VelScriptValue* destination, VelScriptValue* source) override {
    return Op(5, destination, [&]() -> HRESULT {
      // Without this test a move onto itself would write the value and then clear it, losing the
      // content.
      if (destination == source) return source ? S_OK : E_POINTER;
      Data d;
      RETURN(ReadValue(source, d));
      // The source is cleared only after the write succeeded; with a null destination it keeps its
      // value. The destination gets a node of its own, so text pointers taken from the source do
      // not carry over.
      RETURN(WriteValue(destination, std::move(d)));
      return velhtml::ClearValue(source);
    });
  }
  HRESULT SetNull(VelScriptValue* value) override {
    return Op(6, value, [&] {
      Data d;
      d.kind = VELHTML_VALUE_NULL;
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT GetString(const VelScriptValue* value, const wchar_t** text, uint32_t* length) override {
    return Op(7, value, [&]() -> HRESULT {
      if (!value || !text || !length) return E_POINTER;
      if (value->kind != VELHTML_VALUE_STRING) return kMismatch;
      // Goes to the node itself, because a copy from ReadValue would be gone on return. The
      // pointer given out stays good until this value is cleared or written again. The text may
      // contain zero characters, so `length` is what bounds it.
      const Data* node = StorageOf(value);
      if (!node) return E_HANDLE;
      *text = node->text.c_str();
      *length = static_cast<uint32_t>(node->text.size());
      return S_OK;
    });
  }
  HRESULT SetString(VelScriptValue* value, const wchar_t* text, uint32_t length, uint32_t flag) override {
    return Op(8, value, [&]() -> HRESULT {
      // A null text is allowed with length 0 and gives an empty string.
      if (!text && length) return E_POINTER;
      if (flag != 0 && flag != 0xFFFF) return E_INVALIDARG;
      // The text is copied before WriteValue frees the old storage, so it may come from GetString
      // on this same value.
      return WriteValue(value, Data::String(std::wstring(text ? text : L"", length)));
    });
  }
  HRESULT GetInt(const VelScriptValue* value, int32_t* number) override {
    return Op(9, value, [&]() -> HRESULT {
      if (!number) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind == VELHTML_VALUE_INT) {
        *number = d.integer;
        return S_OK;
      }
      // A double is accepted when it is whole and fits: 3.0 gives 3, while 3.5 is a mismatch. NaN
      // fails the first comparison and infinity the range, so the cast sees only numbers it can
      // hold.
      if (d.kind == VELHTML_VALUE_DOUBLE && std::trunc(d.number) == d.number &&
          d.number >= std::numeric_limits<int32_t>::min() && d.number <= std::numeric_limits<int32_t>::max()) {
        *number = static_cast<int32_t>(d.number);
        return S_OK;
      }
      return kMismatch;
    });
  }
  // One integer stored as the kind asked for: 5 becomes Int 5, Double 5.0 or true. Other kinds are
  // refused before the value is touched.
  HRESULT SetNumber(VelScriptValue* value, int32_t number, uint32_t kind, uint32_t flags) override {
    return Op(10, value, [&]() -> HRESULT {
      if (flags != 0) return E_INVALIDARG;
      if (kind == VELHTML_VALUE_INT) return WriteValue(value, Data::Int(number));
      if (kind == VELHTML_VALUE_DOUBLE) return WriteValue(value, Data::Double(number));
      if (kind == VELHTML_VALUE_BOOL) return WriteValue(value, Data::Bool(number != 0));
      return E_INVALIDARG;
    });
  }
  HRESULT GetBool(const VelScriptValue* value, uint32_t* flag) override {
    return Op(11, value, [&]() -> HRESULT {
      if (!flag) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind != VELHTML_VALUE_BOOL) return kMismatch;
      *flag = d.flag ? 1 : 0;
      return S_OK;
    });
  }
  HRESULT SetBool(VelScriptValue* value, uint32_t flag) override {
    return Op(12, value, [&] { return WriteValue(value, Data::Bool(flag != 0)); });
  }
  HRESULT GetDouble(const VelScriptValue* value, double* number) override {
    return Op(13, value, [&]() -> HRESULT {
      if (!number) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind == VELHTML_VALUE_DOUBLE) {
        *number = d.number;
        return S_OK;
      }
      // An int widens to a double without loss, so both number kinds are answered; a bool is a
      // mismatch.
      if (d.kind == VELHTML_VALUE_INT) {
        *number = d.integer;
        return S_OK;
      }
      return kMismatch;
    });
  }
  HRESULT SetDouble(VelScriptValue* value, double number) override {
    return Op(14, value, [&] { return WriteValue(value, Data::Double(number)); });
  }
  HRESULT MakeArray(VelScriptValue* value) override {
    return Op(15, value, [&] {
      Data d;
      d.kind = VELHTML_VALUE_ARRAY;
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT MakeObject(VelScriptValue* value) override {
    return Op(16, value, [&] {
      Data d;
      d.kind = VELHTML_VALUE_OBJECT;
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT GetLength(const VelScriptValue* value, uint32_t* length) override {
    return Op(17, value, [&]() -> HRESULT {
      if (!length) return E_POINTER;
      if (!value) return E_POINTER;
      if (value->kind != VELHTML_VALUE_ARRAY) return kMismatch;
      // Reads the count in place, which spares the copy of the whole array that ReadValue would
      // make.
      const Data* node = StorageOf(value);
      if (!node) return E_HANDLE;
      *length = static_cast<uint32_t>(node->items.size());
      return S_OK;
    });
  }
  HRESULT GetAt(const VelScriptValue* value, uint32_t index, VelScriptValue* element) override {
    return Op(18, element, [&]() -> HRESULT {
      if (!element) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind != VELHTML_VALUE_ARRAY) return kMismatch;
      if (index >= d.items.size()) return DISP_E_BADINDEX;
      // `element` receives an independent copy: changing it later does not change the array. When
      // the index or kind is wrong, it keeps what it held.
      return WriteValue(element, std::move(d.items[index]));
    });
  }
  HRESULT SetAt(VelScriptValue* value, uint32_t index, const VelScriptValue* element) override {
    return Op(19, value, [&]() -> HRESULT {
      Data d, e;
      RETURN(ReadValue(value, d));
      RETURN(ReadValue(element, e));
      if (d.kind != VELHTML_VALUE_ARRAY) return kMismatch;
      // An index equal to the length appends: an array of three takes 0 to 3, and 4 is a bad
      // index. Gaps are not filled.
      if (index > d.items.size()) return DISP_E_BADINDEX;
      if (index == d.items.size())
        d.items.push_back(std::move(e));
      else
        d.items[index] = std::move(e);
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT Append(VelScriptValue* value, const VelScriptValue* element) override {
    return Op(20, value, [&]() -> HRESULT {
      Data d, e;
      RETURN(ReadValue(value, d));
      // The element is copied before the array is written back, so an array may be appended to
      // itself and then holds a copy of its former content.
      RETURN(ReadValue(element, e));
      if (d.kind != VELHTML_VALUE_ARRAY) return kMismatch;
      d.items.push_back(std::move(e));
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT GetMemberCount(const VelScriptValue* value, uint32_t* count) override {
    return Op(21, value, [&]() -> HRESULT {
      if (!count) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind != VELHTML_VALUE_OBJECT) return kMismatch;
      *count = static_cast<uint32_t>(d.members.size());
      return S_OK;
    });
  }
  HRESULT SetMember(VelScriptValue* value, const VelScriptValue* name, const VelScriptValue* member) override {
    return Op(22, value, [&]() -> HRESULT {
      Data d, m;
      std::wstring key;
      RETURN(ObjectAndName(value, name, d, key, true));
      RETURN(ReadValue(member, m));
      // Replacing keeps the member's position and a new name goes to the end; GetMemberName and
      // the JSON text follow that order.
      auto it = FindMember(d, key);
      if (it != d.members.end())
        it->value = std::move(m);
      else
        d.members.push_back({key, std::move(m)});
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT GetMember(const VelScriptValue* value, const VelScriptValue* name, VelScriptValue* member) override {
    return Op(23, member, [&]() -> HRESULT {
      if (!member) return E_POINTER;
      Data d;
      std::wstring key;
      RETURN(ObjectAndName(value, name, d, key));
      auto it = FindMember(d, key);
      if (it != d.members.end()) return WriteValue(member, std::move(it->value));
      // A missing member also empties the output, so a caller that ignores the result does not
      // read an old value. The failures before this point leave it alone.
      velhtml::ClearValue(member);
      return DISP_E_MEMBERNOTFOUND;
    });
  }
  HRESULT ConvertToString(VelScriptValue* value, uint32_t flags) override {
    return Op(24, value, [&]() -> HRESULT {
      if (flags != 0) return E_INVALIDARG;
      Data d;
      RETURN(ReadValue(value, d));
      // Converts in place, and the original value is gone afterwards. A string stays the same
      // text; an object becomes its JSON.
      return WriteValue(value, Data::String(ToText(d)));
    });
  }
  HRESULT GetMemberName(const VelScriptValue* value, uint32_t index, VelScriptValue* name) override {
    return Op(25, name, [&]() -> HRESULT {
      if (!name) return E_POINTER;
      Data d;
      RETURN(ReadValue(value, d));
      if (d.kind != VELHTML_VALUE_OBJECT) return kMismatch;
      if (index >= d.members.size()) return DISP_E_BADINDEX;
      // The index follows insertion order, and removing a member shifts the later ones down by
      // one.
      return WriteValue(name, Data::String(d.members[index].name));
    });
  }
  HRESULT HasMember(const VelScriptValue* value, const VelScriptValue* name, uint32_t* has) override {
    return Op(26, value, [&]() -> HRESULT {
      if (!has) return E_POINTER;
      Data d;
      std::wstring key;
      RETURN(ObjectAndName(value, name, d, key));
      *has = FindMember(d, key) != d.members.end() ? 1 : 0;
      return S_OK;
    });
  }
  HRESULT RemoveMember(VelScriptValue* value, const VelScriptValue* name) override {
    return Op(27, value, [&]() -> HRESULT {
      Data d;
      std::wstring key;
      RETURN(ObjectAndName(value, name, d, key));
      auto it = FindMember(d, key);
      if (it == d.members.end()) return DISP_E_MEMBERNOTFOUND;
      d.members.erase(it);
      return WriteValue(value, std::move(d));
    });
  }
  HRESULT Equals(const VelScriptValue* a, const VelScriptValue* b, uint32_t* equal) override {
    return Op(28, a, [&]() -> HRESULT {
      if (!equal) return E_POINTER;
      Data x, y;
      RETURN(ReadValue(a, x));
      RETURN(ReadValue(b, y));
      *equal = x == y ? 1 : 0;
      return S_OK;
    });
  }
  HRESULT ParseJson(VelScriptValue* value, const wchar_t* text, uint32_t length) override {
    return Op(29, value, [&]() -> HRESULT {
      if (!text && length) return E_POINTER;
      Data d;
      // Text that is not exactly one JSON value, empty text included, gives E_INVALIDARG and
      // leaves `value` unchanged.
      if (!velhtml::ParseJson(std::wstring_view(text ? text : L"", length), d)) return E_INVALIDARG;
      return WriteValue(value, std::move(d));
    });
  }

 private:
  // Runs one operation and records it. The operation numbers, 1 to 29, are distinct and end up in
  // the records, so an existing one must keep its meaning.
  template <class Body>
  static HRESULT Op(uint32_t operation, const VelScriptValue* subject, Body body) noexcept {
    // A result other than S_OK set for this operation is returned in place of running the body, so
    // the values stay untouched; it is recorded all the same.
    HRESULT hr = State().ValueFailure(operation);
    if (hr == S_OK) hr = Guarded(body);
    try {
      // The kind is taken after the body ran: a successful SetNull records null, whatever the
      // value held before. A null subject records 0.
      VelHtmlValueRecord r = {operation, hr, subject ? subject->kind : 0u, GetCurrentThreadId()};
      // Keeping the record can throw, for instance for want of memory. That is swallowed, so the
      // caller still gets the operation's own result and nothing escapes this noexcept function.
      State().values.Add(r);
    } catch (...) {
    }
    return hr;
  }
};

#undef RETURN

}  // namespace

Ref<IHtmlScriptValues> NewScriptValues() {
  return Ref<IHtmlScriptValues>::Share(new CScriptValues());
}

// Passes the same live count that the default constructor uses, so objects made by the factory and
// by NewScriptValues are counted together.
VELRESULT ServeScriptValues(const _VELGUID& objectId, IComponentFactory** out) {
  return suite::ServeFactory<CScriptValues>(g_liveObjects, objectId, out);
}

}  // namespace velhtml
