// Key-value collections and value lists.
//
// Rules callers can rely on:
// - Entries are walked in the order their keys were first written; a value written over another keeps the entry's
//   position, whatever its type. A deleted entry's followers move up one position.
// - GetValueSize: texts count their bytes with the terminator, a buffer its size, an object entry the size of a
//   pointer, every other type its fixed size.
// - Getters never convert: a value of another type reads as absent. A buffer is read only into a buffer of exactly
//   its size, so a caller never gets part of a value.
// - A null text is stored as an empty text; a null object is stored as an object entry that reads back as null.
// - A value list's collection view has the keys 0 .. n-1 in list order: writing key n appends, a larger key is
//   refused, and deleting an item renumbers those after it.
#include "collection.h"

#include <suite/VelObject.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include <suite/Singleton.h>

namespace {

using qx::IKeyValueCollection;

// One counter per live-object kind, indexed by the kind's number. The objects reach their slot
// through LiveObjects, and the test export at the end of the file reads it.
std::atomic<uint32_t> g_live[5];

// An object value: the collection's own reference.
using ObjectRef = suite::Ref<IVelUnknown>;

// Raw storage for every value of fixed size. SetFixed and GetFixed copy in and out with memcpy, so
// no alignment or aliasing rule ties the bytes to the stored type.
struct Fixed {
  uint8_t bytes[16];
};

// `type` and the alternative held in `data` must be set together: readers pick the alternative
// from the tag, and std::get throws when the two disagree.
struct Value {
  uint32_t type = qx::kTypeNone;
  std::variant<std::monostate, Fixed, std::string, std::wstring, std::vector<uint8_t>, ObjectRef> data;

  // The terminator is added here because the strings' own size leaves it out: narrow "abc" gives
  // 4, and with two-byte wchar_t the wide one gives (3 + 1) * 2 = 8.
  uint32_t Size() const {
    switch (type) {
      case qx::kTypeNarrowText: return static_cast<uint32_t>(std::get<std::string>(data).size() + 1);
      case qx::kTypeWideText:
        return static_cast<uint32_t>((std::get<std::wstring>(data).size() + 1) * sizeof(wchar_t));
      case qx::kTypeBuffer: return static_cast<uint32_t>(std::get<std::vector<uint8_t>>(data).size());
      case qx::kTypeObject: return sizeof(IVelUnknown*);
      default: return FixedSize(type);
    }
  }

  // The table is indexed by the type's number, so its order must follow the qx::kType constants.
  // Its elements are single bytes, which makes sizeof the element count; a type past the end
  // answers 0.
  static uint32_t FixedSize(uint32_t type) {
    static constexpr uint8_t kSizes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 16, 16, 0, 0, 0, 16};
    return type < sizeof kSizes ? kSizes[type] : 0;
  }
};

template <class Char>
constexpr uint32_t kTextType = sizeof(Char) == 1 ? qx::kTypeNarrowText : qx::kTypeWideText;

// Takes an explicit length, so NULs inside the text are kept. With a null text the length is
// ignored and an empty string results.
template <class Char>
Value TextValue(const Char* text, size_t length) {
  Value v;
  v.type = kTextType<Char>;
  v.data = text ? std::basic_string<Char>(text, length) : std::basic_string<Char>();
  return v;
}

// Every interface operation ends here on an exception: nothing may unwind into a caller of another module.
template <class F, class R>
R Guarded(F&& f, R fallback) noexcept {
  // The fallback also fixes the return type R, so whatever `f` returns must convert to it. A
  // failed allocation and a failed std::get therefore look to the caller like an ordinary refusal.
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

// The entries of one collection, behind its lock. Values leave the lock before they are destroyed, so that an
// object released with them may call back into this collection.
class CStore {
 public:
  // The mode is fixed for the store's life: a list finds an entry by its position, a keyed store
  // goes through m_index.
  explicit CStore(bool list) : m_list(list) {}

  uint32_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<uint32_t>(m_entries.size());
  }

  // A list answers the index itself, not the stored key, because Delete does not renumber stored
  // keys. After key 0 is deleted from a list of three, the entries still store 1 and 2 but are
  // reported as 0 and 1.
  bool KeyAt(uint32_t index, uint32_t* key) {
    if (!key) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_entries.size()) return false;
    *key = m_list ? index : m_entries[index].key;
    return true;
  }

  // Calls `read(value)` under the lock when the key holds a value of `type`.
  template <class F>
  bool Read(uint32_t key, uint32_t type, F&& read) {
    // The lock stays held while `read` runs, since the value may move or vanish once it is
    // released. The mutex is not recursive, so `read` must not call back into this store.
    std::lock_guard<std::mutex> guard(m_lock);
    const Value* v = FindLocked(key);
    if (!v || v->type != type) return false;
    return read(*v);
  }

  uint32_t Type(uint32_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    const Value* v = FindLocked(key);
    return v ? v->type : qx::kTypeNone;
  }

  uint32_t Size(uint32_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    const Value* v = FindLocked(key);
    return v ? v->Size() : 0;
  }

  // Overwrites the key's value or adds an entry. On a refusal the value has not been moved from
  // and stays with the caller.
  bool Put(uint32_t key, Value&& value) {
    // Must be declared before the guard: locals are destroyed in reverse order, so the lock is
    // released first and the replaced value is destroyed after it.
    Value old;
    std::lock_guard<std::mutex> guard(m_lock);
    // Looked up before the limit is tested, so a full collection still accepts new values for the
    // keys it has.
    if (Value* v = FindLocked(key)) {
      old = std::exchange(*v, std::move(value));
      return true;
    }
    if (m_entries.size() >= qxlib::kMaxEntries) return false;
    // Existing positions were handled above, so only the next one can be added: with three items
    // key 3 appends, while key 5 is refused.
    if (m_list) {
      if (key != m_entries.size()) return false;
    } else {
      // The position is the size before the push, where the new entry will land. If this insertion
      // throws, no entry has been added yet.
      m_index.emplace(key, static_cast<uint32_t>(m_entries.size()));
    }
    try {
      m_entries.push_back({key, std::move(value)});
    } catch (...) {
      // Without this removal the key would stay mapped to a position past the last entry, and the
      // next lookup would read outside the vector.
      if (!m_list) m_index.erase(key);
      // Passed on to the Guarded call around the operation, which turns it into a false result.
      throw;
    }
    return true;
  }

  // For lists only, as it leaves m_index alone. Position and insertion are settled under one lock,
  // so concurrent appends each get their own place.
  bool Append(Value&& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.size() >= qxlib::kMaxEntries) return false;
    uint32_t key = static_cast<uint32_t>(m_entries.size());
    m_entries.push_back({key, std::move(value)});
    return true;
  }

  bool Delete(uint32_t key) {
    // Declared before the guard for the same reason as in Put: the deleted value outlives the
    // lock.
    Value old;
    std::lock_guard<std::mutex> guard(m_lock);
    uint32_t position = 0;
    if (!FindLocked(key, &position)) return false;
    // Moved out first, because erase would otherwise overwrite or destroy the value while the lock
    // is held.
    old = std::move(m_entries[position].value);
    m_entries.erase(m_entries.begin() + position);
    if (!m_list) {
      m_index.erase(key);
      // Positions behind the gap drop by one. With keys 10, 20 and 30 at 0, 1 and 2, deleting 20
      // moves 30 from 2 to 1 and leaves 10 at 0. This visits the whole index, so a deletion costs
      // time in proportion to the entry count.
      for (auto& [k, p] : m_index)
        if (p > position) --p;
    }
    return true;
  }

  void Clear() {
    // Receives the entries by swap, so they are destroyed only after the guard has released the
    // lock.
    std::vector<Entry> old;
    std::lock_guard<std::mutex> guard(m_lock);
    old.swap(m_entries);
    m_index.clear();
  }

 private:
  struct Entry {
    uint32_t key;  // a list's entries are keyed by their position instead
    Value value;
  };

  // The caller must hold m_lock. The returned pointer is good only until m_entries changes, as
  // growth or erasure moves the values. `position` is written only on success.
  Value* FindLocked(uint32_t key, uint32_t* position = nullptr) {
    uint32_t p = key;
    if (m_list) {
      if (key >= m_entries.size()) return nullptr;
    } else {
      auto it = m_index.find(key);
      if (it == m_index.end()) return nullptr;
      p = it->second;
    }
    if (position) *position = p;
    return &m_entries[p].value;
  }

  std::mutex m_lock;
  const bool m_list;
  // In a keyed store each entry has exactly one item in m_index, holding its position here; every
  // change must keep the two in step. A list leaves m_index empty.
  std::vector<Entry> m_entries;
  std::unordered_map<uint32_t, uint32_t> m_index;  // key to position
};

// The size is tested before anything is allocated. The terminator counts towards the 16 MiB limit,
// so the longest narrow text has 16777215 characters. A null text passes only with length 0.
template <class Char>
bool PutText(CStore& store, uint32_t key, const Char* text, size_t length) {
  if ((!text && length) || !qxlib::TextFits<Char>(length)) return false;
  return Guarded([&] { return store.Put(key, TextValue(text, length)); }, false);
}

// Gives 0 for null, so that a null text gets through PutText's check and is stored as empty.
template <class Char>
size_t Length(const Char* text) {
  return text ? std::char_traits<Char>::length(text) : 0;
}

// The library's own collections, so that texts with NULs can be stored into them directly.
std::mutex g_storesLock;
// Keyed by the address of the IKeyValueCollection interface, which in a value list is not the
// address of its IValueList interface. Callers hold g_storesLock while they use the map.
std::unordered_map<IKeyValueCollection*, CStore*>& Stores() {
  return suite::LeakySingleton<std::unordered_map<IKeyValueCollection*, CStore*>>();
}

// Null for a collection that is not registered here. The lock is gone on return, so the store
// stays valid only as long as the caller keeps the collection alive.
CStore* OwnStore(IKeyValueCollection* collection) {
  std::lock_guard<std::mutex> guard(g_storesLock);
  auto it = Stores().find(collection);
  return it == Stores().end() ? nullptr : it->second;
}

// Every operation of IKeyValueCollection over a store; QueryInterface, AddRef and Release are the object's.
template <class Base, bool kList>
class CCollectionImpl : public Base {
 public:
  template <class... Args>
  explicit CCollectionImpl(Args&&... args) : Base(std::forward<Args>(args)...), m_store(kList) {
    std::lock_guard<std::mutex> guard(g_storesLock);
    // An exception here makes the construction fail; the create functions at the end of the file
    // catch it and return null.
    Stores().emplace(Collection(), &m_store);
  }

  uint32_t GetCount() override { return Guarded([&] { return m_store.Count(); }, 0u); }
  // No setter stores kTypeNone, so that type means absence. A null object or an empty text still
  // counts as a present key.
  bool HasKey(uint32_t key) override { return GetValueType(key) != qx::kTypeNone; }
  uint32_t GetValueSize(uint32_t key) override { return Guarded([&] { return m_store.Size(key); }, 0u); }
  uint32_t GetValueType(uint32_t key) override {
    // The cast makes uint32_t the return type of Guarded instead of the constant's own type.
    return Guarded([&] { return m_store.Type(key); }, uint32_t{qx::kTypeNone});
  }
  bool DeleteKey(uint32_t key) override { return Guarded([&] { return m_store.Delete(key); }, false); }
  void Clear() override {
    // Guarded needs a result to return, so the lambda supplies one that is then dropped.
    Guarded(
        [&] {
          m_store.Clear();
          return true;
        },
        false);
  }
  VELRESULT Reserved10() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved11() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved12() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved13() override { return VELRESULT_NOTIMPL; }

  // `*out` is cleared first, so it is null after any failure. A true answer can also come with
  // null, when a null object was stored. The reference is taken under the lock, before another
  // thread can replace the entry.
  bool GetObjectValue(uint32_t key, IVelUnknown** out) override {
    if (!out) return false;
    *out = nullptr;
    return Guarded(
        [&] {
          return m_store.Read(key, qx::kTypeObject, [&](const Value& v) {
            *out = std::get<ObjectRef>(v.data).NewReference();
            return true;
          });
        },
        false);
  }
  // Shares its C++ type with GetBytes16 but not its tag: a value written by SetBytes16b reads as
  // absent through GetBytes16, and the reverse.
  bool GetBytes16b(uint32_t key, qx::Bytes16* out) override { return GetFixed(key, qx::kTypeBytes16b, out); }
  VELRESULT Reserved16() override { return VELRESULT_NOTIMPL; }
  bool GetBuffer(uint32_t key, void* buffer, uint32_t size) override {
    if (!buffer && size) return false;
    return Guarded(
        [&] {
          return m_store.Read(key, qx::kTypeBuffer, [&](const Value& v) {
            const auto& bytes = std::get<std::vector<uint8_t>>(v.data);
            // A 12-byte buffer asked for with size 16 fails and leaves the caller's memory
            // untouched; GetValueSize tells the size to pass.
            if (bytes.size() != size) return false;
            // An empty buffer may be read with a null pointer, which memcpy does not accept even
            // for zero bytes.
            if (size) memcpy(buffer, bytes.data(), size);
            return true;
          });
        },
        false);
  }
  bool GetWideText(uint32_t key, wchar_t* buffer, uint32_t* chars) override { return GetText(key, buffer, chars); }
  bool GetNarrowText(uint32_t key, char* buffer, uint32_t* chars) override { return GetText(key, buffer, chars); }
  VELRESULT Reserved20() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved21() override { return VELRESULT_NOTIMPL; }
  bool GetBytes16(uint32_t key, qx::Bytes16* out) override { return GetFixed(key, qx::kTypeBytes16, out); }
  bool GetGuid(uint32_t key, _VELGUID* out) override { return GetFixed(key, qx::kTypeGuid, out); }
  bool GetDouble(uint32_t key, double* out) override { return GetFixed(key, qx::kTypeDouble, out); }
  bool GetUInt64(uint32_t key, uint64_t* out) override { return GetFixed(key, qx::kTypeUInt64, out); }
  bool GetInt64(uint32_t key, int64_t* out) override { return GetFixed(key, qx::kTypeInt64, out); }
  bool GetUInt32(uint32_t key, uint32_t* out) override { return GetFixed(key, qx::kTypeUInt32, out); }
  bool GetInt32(uint32_t key, int32_t* out) override { return GetFixed(key, qx::kTypeInt32, out); }
  bool GetUInt16(uint32_t key, uint16_t* out) override { return GetFixed(key, qx::kTypeUInt16, out); }
  bool GetInt16(uint32_t key, int16_t* out) override { return GetFixed(key, qx::kTypeInt16, out); }
  bool GetUInt8(uint32_t key, uint8_t* out) override { return GetFixed(key, qx::kTypeUInt8, out); }
  bool GetInt8(uint32_t key, int8_t* out) override { return GetFixed(key, qx::kTypeInt8, out); }
  bool GetBool(uint32_t key, bool* out) override { return GetFixed(key, qx::kTypeBool, out); }

  bool SetObjectValue(uint32_t key, IVelUnknown* value) override {
    return Guarded(
        [&] {
          Value v;
          v.type = qx::kTypeObject;
          // The reference is taken before the store is locked. If Put refuses the value, `v` gives
          // the reference back when it goes out of scope.
          v.data = ObjectRef::Share(value);
          return m_store.Put(key, std::move(v));
        },
        false);
  }
  bool SetBytes16b(uint32_t key, const qx::Bytes16& value) override { return SetFixed(key, qx::kTypeBytes16b, value); }
  bool SetBuffer(uint32_t key, const void* buffer, uint32_t size) override {
    // Refuses an oversized length before the vector is allocated. A null buffer with size 0 is
    // accepted and stores an empty buffer.
    if ((!buffer && size) || size > qxlib::kMaxValueBytes) return false;
    return Guarded(
        [&] {
          Value v;
          v.type = qx::kTypeBuffer;
          const auto* bytes = static_cast<const uint8_t*>(buffer);
          v.data = std::vector<uint8_t>(bytes, bytes + size);
          return m_store.Put(key, std::move(v));
        },
        false);
  }
  // The length is measured up to the first NUL. Texts with NULs inside get in through the exported
  // functions that take a length.
  bool SetWideText(uint32_t key, const wchar_t* text) override { return PutText(m_store, key, text, Length(text)); }
  bool SetNarrowText(uint32_t key, const char* text) override { return PutText(m_store, key, text, Length(text)); }
  bool SetBytes16(uint32_t key, const qx::Bytes16& value) override { return SetFixed(key, qx::kTypeBytes16, value); }
  bool SetGuid(uint32_t key, const _VELGUID& value) override { return SetFixed(key, qx::kTypeGuid, value); }
  bool SetDouble(uint32_t key, double value) override { return SetFixed(key, qx::kTypeDouble, value); }
  bool SetUInt64(uint32_t key, uint64_t value) override { return SetFixed(key, qx::kTypeUInt64, value); }
  bool SetInt64(uint32_t key, int64_t value) override { return SetFixed(key, qx::kTypeInt64, value); }
  bool SetUInt32(uint32_t key, uint32_t value) override { return SetFixed(key, qx::kTypeUInt32, value); }
  bool SetInt32(uint32_t key, int32_t value) override { return SetFixed(key, qx::kTypeInt32, value); }
  bool SetUInt16(uint32_t key, uint16_t value) override { return SetFixed(key, qx::kTypeUInt16, value); }
  bool SetInt16(uint32_t key, int16_t value) override { return SetFixed(key, qx::kTypeInt16, value); }
  bool SetUInt8(uint32_t key, uint8_t value) override { return SetFixed(key, qx::kTypeUInt8, value); }
  bool SetInt8(uint32_t key, int8_t value) override { return SetFixed(key, qx::kTypeInt8, value); }
  bool SetBool(uint32_t key, bool value) override { return SetFixed(key, qx::kTypeBool, value); }
  bool GetKeyAt(uint32_t index, uint32_t* key) override {
    return Guarded([&] { return m_store.KeyAt(index, key); }, false);
  }

  // The constructor and destructor both use this conversion, so the address registered is the one
  // removed.
  IKeyValueCollection* Collection() { return this; }

 protected:
  // The registration goes before m_store is destroyed, as members outlive the destructor's body;
  // OwnStore thus cannot find a store that is already gone.
  ~CCollectionImpl() {
    std::lock_guard<std::mutex> guard(g_storesLock);
    Stores().erase(Collection());
  }

  CStore m_store;

 private:
  template <class T>
  bool GetFixed(uint32_t key, uint32_t type, T* out) {
    // A larger T would make the memcpy run past the 16 stored bytes.
    static_assert(sizeof(T) <= sizeof(Fixed));
    if (!out) return false;
    return Guarded(
        [&] {
          return m_store.Read(key, type, [&](const Value& v) {
            memcpy(out, std::get<Fixed>(v.data).bytes, sizeof(T));
            return true;
          });
        },
        false);
  }

  template <class T>
  bool SetFixed(uint32_t key, uint32_t type, const T& value) {
    return Guarded(
        [&] {
          Value v;
          v.type = type;
          // Zeroed first, so the bytes a smaller type leaves over are defined: a uint16_t fills
          // two and the other 14 stay zero.
          Fixed f = {};
          memcpy(f.bytes, &value, sizeof(T));
          v.data = f;
          return m_store.Put(key, std::move(v));
        },
        false);
  }

  // The whole text or nothing: `*chars` is the size it needs with its NUL (0 when there is no such text).
  template <class Char>
  bool GetText(uint32_t key, Char* buffer, uint32_t* chars) {
    if (!chars) return false;
    // `*chars` is both input and output: the capacity has to be saved before the zero for "no such
    // text" overwrites it.
    uint32_t capacity = *chars;
    *chars = 0;
    return Guarded(
        [&] {
          return m_store.Read(key, kTextType<Char>, [&](const Value& v) {
            const auto& text = std::get<std::basic_string<Char>>(v.data);
            *chars = static_cast<uint32_t>(text.size() + 1);
            // A failure for lack of room still reports the size. For "abc" a call with a null
            // buffer returns false and sets 4; a second call with a buffer of 4 succeeds.
            if (!buffer || capacity < *chars) return false;
            memcpy(buffer, text.c_str(), *chars * sizeof(Char));
            return true;
          });
        },
        false);
  }
};

class CKeyValueCollection final : public suite::CCounted<CCollectionImpl<IKeyValueCollection, false>> {
 public:
  CKeyValueCollection() : CCounted(qxlib::LiveObjects(qx::kLiveCollections)) {}

  // The null id is answered with the same interface as the collection's own id.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, qx::IID_IKeyValueCollection),
                              this, out);
  }
};

// One object, one reference count: the list and its collection view are two interfaces of it.
class CValueList final : public suite::CCounted<qx::IValueList>,
                         public CCollectionImpl<IKeyValueCollection, true> {
 public:
  CValueList() : CCounted(qxlib::LiveObjects(qx::kLiveValueLists)) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // The two interfaces are separate base subobjects with different addresses, so each id must be
    // answered through its own conversion. The null id gets the list interface.
    if (IsSameVelGuid(iid, qx::IID_IKeyValueCollection)) return suite::AnswerQuery(true, Collection(), out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, qx::IID_IValueList), List(),
                              out);
  }
  // This and Release override the functions of both bases, so a reference taken through either
  // interface counts on the one counter in CCounted.
  uint64_t AddRef() override { return CCounted::AddRef(); }
  uint64_t Release() override { return CCounted::Release(); }

  uint32_t GetItemCount() override { return GetCount(); }
  // Append chooses the position itself. Asking for the count and then writing that key would take
  // the lock twice, and another thread could fill the position in between.
  bool AppendUInt32(uint32_t value) override {
    return Guarded(
        [&] {
          Value v;
          v.type = qx::kTypeUInt32;
          Fixed f = {};
          memcpy(f.bytes, &value, sizeof value);
          v.data = f;
          return m_store.Append(std::move(v));
        },
        false);
  }
  bool AppendObject(IVelUnknown* item) override {
    // Stricter than SetObjectValue, which stores a null object as an entry.
    if (!item) return false;
    return Guarded(
        [&] {
          Value v;
          v.type = qx::kTypeObject;
          v.data = ObjectRef::Share(item);
          return m_store.Append(std::move(v));
        },
        false);
  }
  // False for an item added by AppendUInt32, since its type is not an object.
  bool GetItemObject(uint32_t index, IVelUnknown** out) override { return GetObjectValue(index, out); }
  void ClearItems() override { Clear(); }

  qx::IValueList* List() { return this; }
};

}  // namespace

// A kind of 5 or more shares slot 0, so the index stays inside the array.
std::atomic<uint32_t>& qxlib::LiveObjects(uint32_t kind) { return g_live[kind < 5 ? kind : 0]; }

extern "C" qx::IKeyValueCollection* qxCreateKeyValueCollection(void) {
  // The nothrow form covers only the allocation; Guarded is needed for exceptions from the
  // constructor, which registers the store in a map.
  auto* collection = Guarded([] { return new (std::nothrow) CKeyValueCollection(); },
                             static_cast<CKeyValueCollection*>(nullptr));
  if (!collection) return nullptr;
  collection->AddRef();
  return collection;
}

extern "C" qx::IValueList* qxCreateValueList(void) {
  auto* list = Guarded([] { return new (std::nothrow) CValueList(); }, static_cast<CValueList*>(nullptr));
  if (!list) return nullptr;
  list->AddRef();
  // Returns the list interface; the collection view of the same object is reached through
  // QueryInterface.
  return list->List();
}

namespace {

template <class Char>
BOOL GetCollectionText(IKeyValueCollection* collection, uint32_t key, Char* buffer, uint32_t* chars) {
  if (!collection) {
    // A missing collection reads like a missing text: size 0 and a false result.
    if (chars) *chars = 0;
    return FALSE;
  }
  if constexpr (sizeof(Char) == 1)
    return collection->GetNarrowText(key, buffer, chars);
  else
    return collection->GetWideText(key, buffer, chars);
}

template <class Char>
BOOL SetCollectionText(IKeyValueCollection* collection, uint32_t key, const Char* text, uint32_t length) {
  if (!collection || (!text && length)) return FALSE;
  // The direct way keeps NULs: "ab", NUL, "cd" with length 5 is stored whole and needs 6
  // characters to read back.
  if (CStore* store = OwnStore(collection))
    return PutText(*store, key, text, length);
  // Another library's collection takes only terminated texts.
  return Guarded(
      [&]() -> BOOL {
        // `text` need not be terminated at `length`; the copy supplies the terminator that the
        // interface's setters rely on.
        std::basic_string<Char> copy = text ? std::basic_string<Char>(text, length) : std::basic_string<Char>();
        // A setter that stops at the first NUL would store a shortened text, so the write is
        // refused instead.
        if (copy.find(Char{}) != copy.npos) return FALSE;
        if constexpr (sizeof(Char) == 1)
          return collection->SetNarrowText(key, copy.c_str());
        else
          return collection->SetWideText(key, copy.c_str());
      },
      FALSE);
}

}  // namespace

extern "C" BOOL qxGetCollectionString(qx::IKeyValueCollection* collection, uint32_t key, wchar_t* buffer,
                                      uint32_t* chars) {
  return GetCollectionText(collection, key, buffer, chars);
}

extern "C" BOOL qxGetCollectionNarrowString(qx::IKeyValueCollection* collection, uint32_t key, char* buffer,
                                            uint32_t* chars) {
  return GetCollectionText(collection, key, buffer, chars);
}

// `length` counts characters without a terminator. A null text with length 0 stores an empty text.
extern "C" BOOL qxSetCollectionString(qx::IKeyValueCollection* collection, uint32_t key, const wchar_t* text,
                                      uint32_t length) {
  return SetCollectionText(collection, key, text, length);
}

extern "C" BOOL qxSetCollectionNarrowString(qx::IKeyValueCollection* collection, uint32_t key, const char* text,
                                            uint32_t length) {
  return SetCollectionText(collection, key, text, length);
}

extern "C" DWORD qxTestLiveCollectionObjects(DWORD kind) {
  if (kind == qx::kLiveAll) {
    DWORD total = 0;
    // The counters are read one after another, so the total is exact only while no other thread
    // creates or destroys such objects.
    for (uint32_t k = qx::kLiveCollections; k <= qx::kLiveTextItems; ++k) total += g_live[k];
    return total;
  }
  return kind <= qx::kLiveTextItems ? g_live[kind].load() : 0;
}
