// Key-value collections of the common-client library: typed values under small numeric keys. Every request,
// reply, event and property set is one. Positions in the comments count QueryInterface as 1.
#pragma once
#include <qxLib/qxComponent.h>

#include <string>

namespace qx {

// Value type codes.
enum CollectionType : uint32_t {
  kTypeNone = 0,  // no such key
  kTypeBool = 1,
  kTypeInt8 = 2,
  kTypeUInt8 = 3,
  kTypeInt16 = 4,
  kTypeUInt16 = 5,
  kTypeInt32 = 6,
  kTypeUInt32 = 7,  // the module's 32-bit values
  kTypeInt64 = 8,
  kTypeUInt64 = 9,  // the module's 64-bit values
  kTypeDouble = 10,
  kTypeGuid = 11,
  kTypeBytes16 = 12,
  kTypeNarrowText = 13,
  kTypeWideText = 14,
  kTypeBuffer = 15,
  kTypeBytes16b = 16,
  kTypeObject = 17,
};

struct Bytes16 {
  uint8_t bytes[16];
};

// {9958D891-C319-4C6C-BEB9-F9BFB37EA493}
constexpr _VELGUID IID_IKeyValueCollection = {0x9958D891, 0xC319, 0x4C6C, {0xBE, 0xB9, 0xF9, 0xBF, 0xB3, 0x7E, 0xA4, 0x93}};

struct IKeyValueCollection : IVelUnknown {
  virtual uint32_t GetCount() = 0;                       // 4
  virtual bool HasKey(uint32_t key) = 0;                 // 5
  virtual uint32_t GetValueSize(uint32_t key) = 0;       // 6: bytes (texts: with their terminator); 0 if absent
  virtual uint32_t GetValueType(uint32_t key) = 0;       // 7: kTypeNone if absent
  virtual bool DeleteKey(uint32_t key) = 0;              // 8: false when the key is absent
  virtual void Clear() = 0;                              // 9
  virtual VELRESULT Reserved10() = 0;                    // 10
  virtual VELRESULT Reserved11() = 0;                    // 11
  virtual VELRESULT Reserved12() = 0;                    // 12
  virtual VELRESULT Reserved13() = 0;                    // 13
  virtual bool GetObjectValue(uint32_t key, IVelUnknown** out) = 0;                   // 14: a new reference
  virtual bool GetBytes16b(uint32_t key, Bytes16* out) = 0;                         // 15
  virtual VELRESULT Reserved16() = 0;                                               // 16
  virtual bool GetBuffer(uint32_t key, void* buffer, uint32_t size) = 0;            // 17: exactly the value's size
  virtual bool GetWideText(uint32_t key, wchar_t* buffer, uint32_t* chars) = 0;     // 18: chars with the NUL
  virtual bool GetNarrowText(uint32_t key, char* buffer, uint32_t* chars) = 0;      // 19: chars with the NUL
  virtual VELRESULT Reserved20() = 0;                                               // 20
  virtual VELRESULT Reserved21() = 0;                                               // 21
  virtual bool GetBytes16(uint32_t key, Bytes16* out) = 0;                          // 22
  virtual bool GetGuid(uint32_t key, _VELGUID* out) = 0;                            // 23
  virtual bool GetDouble(uint32_t key, double* out) = 0;                            // 24
  virtual bool GetUInt64(uint32_t key, uint64_t* out) = 0;                          // 25
  virtual bool GetInt64(uint32_t key, int64_t* out) = 0;                            // 26
  virtual bool GetUInt32(uint32_t key, uint32_t* out) = 0;                          // 27
  virtual bool GetInt32(uint32_t key, int32_t* out) = 0;                            // 28
  virtual bool GetUInt16(uint32_t key, uint16_t* out) = 0;                          // 29
  virtual bool GetInt16(uint32_t key, int16_t* out) = 0;                            // 30
  virtual bool GetUInt8(uint32_t key, uint8_t* out) = 0;                            // 31
  virtual bool GetInt8(uint32_t key, int8_t* out) = 0;                              // 32
  virtual bool GetBool(uint32_t key, bool* out) = 0;                                // 33
  virtual bool SetObjectValue(uint32_t key, IVelUnknown* value) = 0;                  // 34: takes its own reference
  virtual bool SetBytes16b(uint32_t key, const Bytes16& value) = 0;                 // 35
  virtual bool SetBuffer(uint32_t key, const void* buffer, uint32_t size) = 0;      // 36
  virtual bool SetWideText(uint32_t key, const wchar_t* text) = 0;                  // 37
  virtual bool SetNarrowText(uint32_t key, const char* text) = 0;                   // 38
  virtual bool SetBytes16(uint32_t key, const Bytes16& value) = 0;                  // 39
  virtual bool SetGuid(uint32_t key, const _VELGUID& value) = 0;                    // 40
  virtual bool SetDouble(uint32_t key, double value) = 0;                           // 41
  virtual bool SetUInt64(uint32_t key, uint64_t value) = 0;                         // 42
  virtual bool SetInt64(uint32_t key, int64_t value) = 0;                           // 43
  virtual bool SetUInt32(uint32_t key, uint32_t value) = 0;                         // 44
  virtual bool SetInt32(uint32_t key, int32_t value) = 0;                           // 45
  virtual bool SetUInt16(uint32_t key, uint16_t value) = 0;                         // 46
  virtual bool SetInt16(uint32_t key, int16_t value) = 0;                           // 47
  virtual bool SetUInt8(uint32_t key, uint8_t value) = 0;                           // 48
  virtual bool SetInt8(uint32_t key, int8_t value) = 0;                             // 49
  virtual bool SetBool(uint32_t key, bool value) = 0;                               // 50
  virtual bool GetKeyAt(uint32_t index, uint32_t* key) = 0;                         // 51: walks 0 .. count-1

 protected:
  ~IKeyValueCollection() = default;
};

// {3F05A321-43B7-4578-93C8-CDC5F64A149A}
constexpr _VELGUID IID_IStringObject = {0x3F05A321, 0x43B7, 0x4578, {0x93, 0xC8, 0xCD, 0xC5, 0xF6, 0x4A, 0x14, 0x9A}};

struct IStringObject : IVelUnknown {
  virtual bool SetText(const wchar_t* text) = 0;  // 4: false when refused
  virtual uint32_t GetLength() = 0;               // 5: characters, without the NUL
  virtual bool IsEmpty() = 0;                     // 6
  virtual VELRESULT Reserved7() = 0;              // 7
  virtual VELRESULT Reserved8() = 0;              // 8
  virtual VELRESULT Reserved9() = 0;              // 9
  virtual VELRESULT Reserved10() = 0;             // 10
  virtual const wchar_t* GetText() = 0;           // 11: valid while the object lives and is not changed

 protected:
  ~IStringObject() = default;
};

// {740AB61D-8B4A-46CC-9D82-86F72E055477}: a list of values; it also answers IKeyValueCollection, whose entries
// are the list's items (a list of keys holds each key as a 32-bit value).
constexpr _VELGUID IID_IValueList = {0x740AB61D, 0x8B4A, 0x46CC, {0x9D, 0x82, 0x86, 0xF7, 0x2E, 0x05, 0x54, 0x77}};

struct IValueList : IVelUnknown {
  virtual uint32_t GetItemCount() = 0;                              // 4
  virtual bool AppendUInt32(uint32_t value) = 0;                    // 5
  virtual bool AppendObject(IVelUnknown* item) = 0;                 // 6: takes its own reference
  virtual bool GetItemObject(uint32_t index, IVelUnknown** out) = 0;  // 7: a new reference
  virtual void ClearItems() = 0;                                    // 8

 protected:
  ~IValueList() = default;
};

// {5E3B71C4-0A2D-4F86-9B17-C84D26E0F3A9}: a text item, as list items that carry a name.
constexpr _VELGUID IID_ITextItem = {0x5E3B71C4, 0x0A2D, 0x4F86, {0x9B, 0x17, 0xC8, 0x4D, 0x26, 0xE0, 0xF3, 0xA9}};

struct ITextItem : IVelUnknown {
  virtual uint32_t GetId() = 0;                 // 4
  virtual bool SetId(uint32_t id) = 0;          // 5
  virtual VELRESULT Reserved6() = 0;            // 6
  virtual VELRESULT Reserved7() = 0;            // 7
  virtual VELRESULT Reserved8() = 0;            // 8
  virtual VELRESULT Reserved9() = 0;            // 9
  virtual VELRESULT Reserved10() = 0;           // 10
  virtual const wchar_t* GetText() = 0;         // 11
  virtual bool SetText(const wchar_t* text) = 0;  // 12: false when refused

 protected:
  ~ITextItem() = default;
};

}  // namespace qx

extern "C" {
// One reference for the caller; null on failure.
qx::IKeyValueCollection* qxCreateKeyValueCollection(void);
qx::IStringObject* qxCreateStringObject(const wchar_t* text);
qx::IValueList* qxCreateValueList(void);
qx::ITextItem* qxCreateTextItem(void);
// Text values (types 14 and 13) read whole, whatever their length; false when absent or of another type.
BOOL qxGetCollectionString(qx::IKeyValueCollection* collection, uint32_t key, wchar_t* buffer, uint32_t* chars);
BOOL qxGetCollectionNarrowString(qx::IKeyValueCollection* collection, uint32_t key, char* buffer, uint32_t* chars);
// Text values of `length` characters that need no terminator and may hold NULs, as values carried by value arrive.
// A collection of another library takes only a text without NULs.
BOOL qxSetCollectionString(qx::IKeyValueCollection* collection, uint32_t key, const wchar_t* text, uint32_t length);
BOOL qxSetCollectionNarrowString(qx::IKeyValueCollection* collection, uint32_t key, const char* text, uint32_t length);
}

namespace qx {

inline IKeyValueCollection* CreateKeyValueCollection() { return qxCreateKeyValueCollection(); }
inline IStringObject* CreateStringObject(const wchar_t* text = nullptr) { return qxCreateStringObject(text); }
inline IValueList* CreateValueList() { return qxCreateValueList(); }
inline ITextItem* CreateTextItem() { return qxCreateTextItem(); }

inline bool GetCollectionString(IKeyValueCollection* collection, uint32_t key, std::wstring& out) {
  uint32_t chars = 0;
  if (!qxGetCollectionString(collection, key, nullptr, &chars) && chars == 0) return false;
  std::wstring buffer(chars, L'\0');
  if (!qxGetCollectionString(collection, key, buffer.data(), &chars)) return false;
  buffer.resize(chars ? chars - 1 : 0);
  out = std::move(buffer);
  return true;
}

inline bool GetCollectionNarrowString(IKeyValueCollection* collection, uint32_t key, std::string& out) {
  uint32_t chars = 0;
  if (!qxGetCollectionNarrowString(collection, key, nullptr, &chars) && chars == 0) return false;
  std::string buffer(chars, '\0');
  if (!qxGetCollectionNarrowString(collection, key, buffer.data(), &chars)) return false;
  buffer.resize(chars ? chars - 1 : 0);
  out = std::move(buffer);
  return true;
}

inline bool SetCollectionString(IKeyValueCollection* collection, uint32_t key, const std::wstring& text) {
  return text.size() <= UINT32_MAX &&
         qxSetCollectionString(collection, key, text.data(), static_cast<uint32_t>(text.size()));
}

inline bool SetCollectionNarrowString(IKeyValueCollection* collection, uint32_t key, const std::string& text) {
  return text.size() <= UINT32_MAX &&
         qxSetCollectionNarrowString(collection, key, text.data(), static_cast<uint32_t>(text.size()));
}

// Kinds of the library's live collection objects, for tests.
enum LiveObjectKind : uint32_t {
  kLiveAll = 0,
  kLiveCollections = 1,
  kLiveStringObjects = 2,
  kLiveValueLists = 3,
  kLiveTextItems = 4,
};

}  // namespace qx

// Control surface for tests; the module never calls it.
extern "C" {
// Live objects of one kind (qx::kLiveAll: of every kind) that the creation calls above made.
DWORD qxTestLiveCollectionObjects(DWORD kind);
}
