// Values of page script, and the one process-wide service through which every such value is made, copied, read
// and cleared. The storage behind a value is the framework's: the module never reads a value's bytes, except the
// kind in ToString.
//
// While an HTML dialog lives it holds the service bound to the framework's interface it received, and every value
// of the process goes through that. With no dialog alive each value operation makes a service of its own from the
// loaded framework library for its one call and drops it again.
#pragma once
#include <VelHTML/VelHTML.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CScriptValueService {
 public:
  // The live service, whatever `values` is; without one a new service bound to `values` (null: to an object of
  // the loaded framework library). The new one is published only when binding succeeded: a failed service is
  // still answered, does nothing and answers 0, and the next call tries again.
  [[nodiscard]] static std::shared_ptr<CScriptValueService> Instance(IVelUnknown* values);

  CScriptValueService() = default;
  CScriptValueService(const CScriptValueService&) = delete;
  CScriptValueService& operator=(const CScriptValueService&) = delete;
  virtual ~CScriptValueService();

  // True when bound. Without `values` the library must be loaded already; the service then keeps it loaded.
  [[nodiscard]] bool Init(IVelUnknown* values);
  bool IsBound() const { return static_cast<bool>(m_values); }

  // The framework's operations 1 to 29 in its order, each passed through unchanged; 0 when unbound.
  HRESULT InitValue(VelScriptValue* value);
  HRESULT ClearValue(VelScriptValue* value);
  HRESULT GetKind(const VelScriptValue* value, uint32_t* kind);
  HRESULT CopyValue(VelScriptValue* destination, const VelScriptValue* source);
  HRESULT MoveValue(VelScriptValue* destination, VelScriptValue* source);
  HRESULT SetNull(VelScriptValue* value);
  HRESULT GetString(const VelScriptValue* value, const wchar_t** text, uint32_t* length);
  HRESULT SetString(VelScriptValue* value, const wchar_t* text, uint32_t length, uint32_t flag);
  HRESULT GetInt(const VelScriptValue* value, int32_t* number);
  HRESULT SetNumber(VelScriptValue* value, int32_t number, uint32_t kind, uint32_t flags);
  HRESULT GetBool(const VelScriptValue* value, uint32_t* flag);
  HRESULT SetBool(VelScriptValue* value, uint32_t flag);
  HRESULT GetDouble(const VelScriptValue* value, double* number);
  HRESULT SetDouble(VelScriptValue* value, double number);
  HRESULT MakeArray(VelScriptValue* value);
  HRESULT MakeObject(VelScriptValue* value);
  HRESULT GetLength(const VelScriptValue* value, uint32_t* length);
  HRESULT GetAt(const VelScriptValue* value, uint32_t index, VelScriptValue* element);
  HRESULT SetAt(VelScriptValue* value, uint32_t index, const VelScriptValue* element);
  HRESULT Append(VelScriptValue* value, const VelScriptValue* element);
  HRESULT GetMemberCount(const VelScriptValue* value, uint32_t* count);
  HRESULT SetMember(VelScriptValue* value, const VelScriptValue* name, const VelScriptValue* member);
  HRESULT GetMember(const VelScriptValue* value, const VelScriptValue* name, VelScriptValue* member);
  HRESULT ConvertToString(VelScriptValue* value, uint32_t flags);
  HRESULT GetMemberName(const VelScriptValue* value, uint32_t index, VelScriptValue* name);
  HRESULT HasMember(const VelScriptValue* value, const VelScriptValue* name, uint32_t* has);
  HRESULT RemoveMember(VelScriptValue* value, const VelScriptValue* name);
  HRESULT Equals(const VelScriptValue* a, const VelScriptValue* b, uint32_t* equal);
  HRESULT ParseJson(VelScriptValue* value, const wchar_t* text, uint32_t length);

 private:
  template <class Operation, class... Args>
  HRESULT Forward(Operation operation, Args... args) {
    return m_values ? (m_values.Get()->*operation)(args...) : 0;
  }

  // A counted reference of the process loader to the framework library, held only when bound to it.
  class CModuleReference {
   public:
    CModuleReference() = default;
    CModuleReference(const CModuleReference&) = delete;
    CModuleReference& operator=(const CModuleReference&) = delete;
    ~CModuleReference() { Reset(); }
    HMODULE* Receive() {
      Reset();
      return &m_module;
    }
    HMODULE Get() const { return m_module; }
    void Reset();

   private:
    HMODULE m_module = nullptr;
  };

  // Declared first, destroyed last: the interface goes before its library may.
  CModuleReference m_module;
  CVelPtr<IHtmlScriptValues> m_values;
};

namespace json {

// One value of page script, in place where it is declared: the framework's 16 bytes. Every operation goes through
// the service and holds it for that one call only. Operations catch nothing: an allocation failure, or malformed
// UTF-8 in a member name (std::range_error), reaches the caller.
class value {
 public:
  value();
  explicit value(int number);
  explicit value(const std::wstring& text);
  // Text given as pointer and length; a length beyond 32 bits is reported and leaves the value empty.
  value(const wchar_t* text, size_t length);
  value(const value& other);
  value(value&& other);
  value& operator=(const value&) = delete;
  ~value();

  // An empty object of page script; traced when the framework makes none.
  static value NewObject();
  // `name` is UTF-8.
  void SetMember(const char* name, const value& member);
  // 0 unless the framework answers the value's integer.
  int32_t AsInt() const;
  // Empty unless the value holds text.
  std::wstring AsString() const;
  // The text of a string, else the framework's string form of the value; the value itself stays as it is.
  std::wstring ToString() const;
  // Empty values when there is no such element or member.
  value GetAt(uint32_t index) const;
  value GetMember(const wchar_t* name) const;

  VelScriptValue* Raw() { return &m_value; }
  const VelScriptValue* Raw() const { return &m_value; }

 private:
  // Zeroed first: a value that no service initialised reads as empty and is never freed by one.
  VelScriptValue m_value{};
};

static_assert(sizeof(value) == sizeof(VelScriptValue), "page script hands arrays of its own values");

}  // namespace json
