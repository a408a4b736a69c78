// Script values: what a value holds, its storage behind the 16 bytes of a VelScriptValue, JSON text in and out,
// and the framework's script-value object.
#pragma once
#include "state.h"

#include <string>
#include <vector>

namespace velhtml {

struct Member;

// What one value holds; `kind` is a VELHTML_VALUE_*.
struct Data {
  uint32_t kind = VELHTML_VALUE_EMPTY;
  bool flag = false;
  int32_t integer = 0;
  double number = 0;
  std::wstring text;
  std::vector<Data> items;
  std::vector<Member> members;  // in the order they were first set

  static Data Bool(bool b);
  static Data Int(int32_t n);
  static Data Double(double d);
  static Data String(std::wstring s);
};

struct Member {
  std::wstring name;
  Data value;
};

bool operator==(const Data& a, const Data& b);

// JSON text: false for text that is not one JSON value (surrounding white space allowed).
bool ParseJson(std::wstring_view text, Data& out);
std::wstring ToJson(const Data& value);
// The string form of ConvertToString.
std::wstring ToText(const Data& value);

// The storage behind VelScriptValue. Read copies what the value holds; Write replaces it (freeing what it held).
// E_POINTER for a null value, E_HANDLE for storage the framework does not know (counted as a misuse).
HRESULT ReadValue(const VelScriptValue* value, Data& out);
HRESULT WriteValue(VelScriptValue* value, Data data);
// Initialises without looking at what the bytes held.
void InitValue(VelScriptValue* value);
// Frees what the value holds and leaves it empty.
HRESULT ClearValue(VelScriptValue* value);

// Values whose storage lives, and storage misuses seen.
DWORD LiveValues();
DWORD ValueMisuses();

// A new script-value object, and the factory of CLSID_VelHtmlScriptValues.
Ref<IHtmlScriptValues> NewScriptValues();
VELRESULT ServeScriptValues(const _VELGUID& objectId, IComponentFactory** out);

// A block of initialised values that clears them when it goes.
class CValueArray {
 public:
  CValueArray() = default;
  explicit CValueArray(const std::vector<Data>& items);
  CValueArray(const CValueArray&) = delete;
  CValueArray& operator=(const CValueArray&) = delete;
  ~CValueArray();
  VelScriptValue* Get() { return m_values.empty() ? nullptr : m_values.data(); }
  uint32_t Count() const { return static_cast<uint32_t>(m_values.size()); }

 private:
  std::vector<VelScriptValue> m_values;
};

}  // namespace velhtml
