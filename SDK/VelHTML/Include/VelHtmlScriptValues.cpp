/*
 * Carries each operation on a page-script value to the HTML framework's script-value interface. A
 * json::value keeps only the framework's storage, so its constructors, readers and destructor ask
 * Service() anew for every single call. Instance() then answers the service that still has an
 * owner, or makes one and has Init() bind it, either to the interface handed in or to an object
 * created from the library already in the process. An unbound service answers 0 and writes
 * nothing, so the readers preset their results to zero, null or an empty value and need no
 * separate test for it.
 */
#include "VelHtmlScriptValues.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxSync.h>
#include <trace/OstraTrace.h>

#include <stdexcept>
#include <vector>

OSTRA_TRACE_FILE(0x1aca8625, 0x5873, 0x4cbe, 0xb0, 0xa9, 0x17, 0x23, 0x93, 0x8a, 0x9a, 0x5d)

namespace {

constexpr HRESULT kNoScriptValues = static_cast<HRESULT>(0x8007065A);
// Both binding failures are reported under the same text and code; this number and the next tell
// them apart.
constexpr unsigned kReportNotLoaded = 1;
constexpr unsigned kReportNotCreated = 2;
constexpr HRESULT kInvalidLength = static_cast<HRESULT>(0x80080011);

// The service that every value uses while one lives. Read and replaced only under the lock: a weak reference is
// no atomic object, and a reader racing the replacement could revive a service being destroyed.
struct CPublishedService {
  qx::CLockObject lock;
  std::weak_ptr<CScriptValueService> service;
} g_published;

// The returned pointer is a temporary that lives to the end of the calling expression, so in
// Service()->X(...) the service, and any library reference it holds, outlasts the call. Storing a
// raw pointer from it would lose that protection.
std::shared_ptr<CScriptValueService> Service() { return CScriptValueService::Instance(nullptr); }

// UTF-8 to UTF-16 with one unit per code point: anything else (malformed or overlong sequences, surrogates, code
// points beyond one unit) is a range error, as the standard converter raises.
std::wstring Utf8ToUtf16(const char* text) {
  std::wstring out;
  // A null name converts like an empty one.
  if (!text) return out;
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at) {
    unsigned lead = *at++;
    if (lead < 0x80) {
      out += static_cast<wchar_t>(lead);
      continue;
    }
    // `least` is the smallest code point that needs a sequence of this length; the check after the
    // loop uses it to refuse overlong forms.
    unsigned extra = 0, point = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
      // For the bytes C3 A9 the lead gives 0x03, and the next byte adds its low six bits: (0x03 <<
      // 6) | 0x29 = 0xE9.
      extra = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      // Four-byte forms are decoded only to be refused: a value below 0x10000 is overlong and one
      // from there up exceeds 0xFFFF, so the range check throws for each of them.
      extra = 3, point = lead & 0x07, least = 0x10000;
    } else {
      // Reached by a continuation byte with no lead before it (0x80 to 0xBF) and by leads from
      // 0xF8 up.
      throw std::range_error("malformed UTF-8 name");
    }
    for (unsigned i = 0; i < extra; ++i, ++at) {
      // The terminating zero fails this test too, so a sequence cut off by the end of the text
      // throws before anything behind the terminator is read.
      if ((*at & 0xC0) != 0x80) throw std::range_error("malformed UTF-8 name");
      point = (point << 6) | (*at & 0x3F);
    }
    // C0 80 decodes to 0, below its least value 0x80, and ED A0 80 decodes to 0xD800, a surrogate;
    // both end here.
    if (point < least || point > 0xFFFF || (point >= 0xD800 && point <= 0xDFFF))
      throw std::range_error("UTF-8 name outside one UTF-16 unit per code point");
    out += static_cast<wchar_t>(point);
  }
  return out;
}

}  // namespace

// ---- the service ----------------------------------------------------------------------------------------------

std::shared_ptr<CScriptValueService> CScriptValueService::Instance(IVelUnknown* values) {
  // Held through Init as well, so a second thread waits for the binding to finish and then takes
  // the published service instead of making a rival one.
  qx::CScopedLock lock(g_published.lock);
  if (std::shared_ptr<CScriptValueService> live = g_published.service.lock()) return live;
  auto created = std::make_shared<CScriptValueService>();
  // The weak reference owns nothing: the service dies with the last pointer handed out, and the
  // next call then finds none and makes another.
  if (created->Init(values)) g_published.service = created;
  return created;
}

// The member is emptied before the library is freed, so a repeated Reset, such as the destructor's
// after an explicit one, finds null and does not give the reference back twice.
void CScriptValueService::CModuleReference::Reset() {
  if (HMODULE module = std::exchange(m_module, nullptr)) FreeLibrary(module);
}

// The interface's release runs code inside the library, so the pointer must go while the module
// reference still keeps that library mapped.
CScriptValueService::~CScriptValueService() {
  m_values.Reset();
  m_module.Reset();
}

bool CScriptValueService::Init(IVelUnknown* values) {
  if (values) {
    CVelPtr<IHtmlScriptValues> queried;
    static_cast<void>(values->QueryInterface(IID_IHtmlScriptValues, queried.ReceiveVoid()));
    m_values = queried;
    return true;
  }
  // With flags 0 this call never loads the library; it succeeds only if the library is already in
  // the process, and then adds a reference that keeps it mapped until Reset.
  if (!GetModuleHandleExW(0, L"VELHTML.dll", m_module.Receive())) {
    TRACE_ERROR(L"the HTML framework is not loaded (%lu)", GetLastError());
    OSTRA_REPORT_ERROR(L"5150", kReportNotLoaded, kNoScriptValues,
                       {{L"text", L"{0ED8AF8D-47A1-4B16-AEA3-1F47DAAEA410}"}});
    return false;
  }
  // The module's own path, however long: the instance creates objects from files.
  std::vector<wchar_t> path(MAX_PATH);
  // A path that does not fit is cut and the call answers the buffer's full size, so only a smaller
  // count means a complete path. The buffer doubles from 260 units (520, 1040 and so on) up to
  // 33280; a path still cut at that size is given up as an empty one.
  for (;;) {
    DWORD chars = GetModuleFileNameW(m_module.Get(), path.data(), static_cast<DWORD>(path.size()));
    if (chars == 0) {
      path.assign(1, L'\0');
      break;
    }
    if (chars < path.size()) break;
    if (path.size() >= 32768) {
      path.assign(1, L'\0');
      break;
    }
    path.resize(path.size() * 2);
  }
  // An empty path marks a failed lookup; it becomes an error code here so that both kinds of
  // failure take the one branch below.
  VELRESULT code = path[0] ? CreateObjectFromDll(path.data(), CLSID_VelHtmlScriptValues, IID_IHtmlScriptValues,
                                                 GetQxLibInstance(), m_values.ReceiveVoid())
                           : VELRESULT_NOTFOUND;
  // A success code without an object counts as a failure too.
  if (VelFailed(code) || !m_values) {
    TRACE_ERROR(L"no script-value object of the HTML framework (0x%08X)", code);
    // Leaves the service unbound, so Forward answers 0 from now on. The library reference stays
    // until the service itself is destroyed.
    m_values.Reset();
    OSTRA_REPORT_ERROR(L"5150", kReportNotCreated, kNoScriptValues,
                       {{L"text", L"{0ED8AF8D-47A1-4B16-AEA3-1F47DAAEA410}"}});
    return false;
  }
  return true;
}

HRESULT CScriptValueService::InitValue(VelScriptValue* value) { return Forward(&IHtmlScriptValues::InitValue, value); }
HRESULT CScriptValueService::ClearValue(VelScriptValue* value) {
  return Forward(&IHtmlScriptValues::ClearValue, value);
}
HRESULT CScriptValueService::GetKind(const VelScriptValue* value, uint32_t* kind) {
  return Forward(&IHtmlScriptValues::GetKind, value, kind);
}
HRESULT CScriptValueService::CopyValue(VelScriptValue* destination, const VelScriptValue* source) {
  return Forward(&IHtmlScriptValues::CopyValue, destination, source);
}
HRESULT CScriptValueService::MoveValue(VelScriptValue* destination, VelScriptValue* source) {
  return Forward(&IHtmlScriptValues::MoveValue, destination, source);
}
HRESULT CScriptValueService::SetNull(VelScriptValue* value) { return Forward(&IHtmlScriptValues::SetNull, value); }
// Unbound, this answers 0 with `text` and `length` untouched, so a caller must preset both and
// test the pointer as well as the code.
HRESULT CScriptValueService::GetString(const VelScriptValue* value, const wchar_t** text, uint32_t* length) {
  return Forward(&IHtmlScriptValues::GetString, value, text, length);
}
HRESULT CScriptValueService::SetString(VelScriptValue* value, const wchar_t* text, uint32_t length, uint32_t flag) {
  return Forward(&IHtmlScriptValues::SetString, value, text, length, flag);
}
HRESULT CScriptValueService::GetInt(const VelScriptValue* value, int32_t* number) {
  return Forward(&IHtmlScriptValues::GetInt, value, number);
}
HRESULT CScriptValueService::SetNumber(VelScriptValue* value, int32_t number, uint32_t kind, uint32_t flags) {
  return Forward(&IHtmlScriptValues::SetNumber, value, number, kind, flags);
}
HRESULT CScriptValueService::GetBool(const VelScriptValue* value, uint32_t* flag) {
  return Forward(&IHtmlScriptValues::GetBool, value, flag);
}
HRESULT CScriptValueService::SetBool(VelScriptValue* value, uint32_t flag) {
  return Forward(&IHtmlScriptValues::SetBool, value, flag);
}
HRESULT CScriptValueService::GetDouble(const VelScriptValue* value, double* number) {
  return Forward(&IHtmlScriptValues::GetDouble, value, number);
}
HRESULT CScriptValueService::SetDouble(VelScriptValue* value, double number) {
  return Forward(&IHtmlScriptValues::SetDouble, value, number);
}
HRESULT CScriptValueService::MakeArray(VelScriptValue* value) { return Forward(&IHtmlScriptValues::MakeArray, value); }
HRESULT CScriptValueService::MakeObject(VelScriptValue* value) {
  return Forward(&IHtmlScriptValues::MakeObject, value);
}
HRESULT CScriptValueService::GetLength(const VelScriptValue* value, uint32_t* length) {
  return Forward(&IHtmlScriptValues::GetLength, value, length);
}
HRESULT CScriptValueService::GetAt(const VelScriptValue* value, uint32_t index, VelScriptValue* element) {
  return Forward(&IHtmlScriptValues::GetAt, value, index, element);
}
HRESULT CScriptValueService::SetAt(VelScriptValue* value, uint32_t index, const VelScriptValue* element) {
  return Forward(&IHtmlScriptValues::SetAt, value, index, element);
}
HRESULT CScriptValueService::Append(VelScriptValue* value, const VelScriptValue* element) {
  return Forward(&IHtmlScriptValues::Append, value, element);
}
HRESULT CScriptValueService::GetMemberCount(const VelScriptValue* value, uint32_t* count) {
  return Forward(&IHtmlScriptValues::GetMemberCount, value, count);
}
HRESULT CScriptValueService::SetMember(VelScriptValue* value, const VelScriptValue* name,
                                       const VelScriptValue* member) {
  return Forward(&IHtmlScriptValues::SetMember, value, name, member);
}
HRESULT CScriptValueService::GetMember(const VelScriptValue* value, const VelScriptValue* name,
                                       VelScriptValue* member) {
  return Forward(&IHtmlScriptValues::GetMember, value, name, member);
}
HRESULT CScriptValueService::ConvertToString(VelScriptValue* value, uint32_t flags) {
  return Forward(&IHtmlScriptValues::ConvertToString, value, flags);
}
HRESULT CScriptValueService::GetMemberName(const VelScriptValue* value, uint32_t index, VelScriptValue* name) {
  return Forward(&IHtmlScriptValues::GetMemberName, value, index, name);
}
HRESULT CScriptValueService::HasMember(const VelScriptValue* value, const VelScriptValue* name, uint32_t* has) {
  return Forward(&IHtmlScriptValues::HasMember, value, name, has);
}
HRESULT CScriptValueService::RemoveMember(VelScriptValue* value, const VelScriptValue* name) {
  return Forward(&IHtmlScriptValues::RemoveMember, value, name);
}
HRESULT CScriptValueService::Equals(const VelScriptValue* a, const VelScriptValue* b, uint32_t* equal) {
  return Forward(&IHtmlScriptValues::Equals, a, b, equal);
}
HRESULT CScriptValueService::ParseJson(VelScriptValue* value, const wchar_t* text, uint32_t length) {
  return Forward(&IHtmlScriptValues::ParseJson, value, text, length);
}

// ---- values ---------------------------------------------------------------------------------------------------

namespace json {

namespace {

// The value of a text given as pointer and length, built apart and then moved in.
value TextValue(const wchar_t* text, size_t length) {
  value built;
  // 0xFFFFFFFF is the longest length passed on. One unit more would become 0 in the cast below, so
  // it is reported instead and `built` stays as its constructor left it.
  if (length <= 0xFFFFFFFFull) {
    Service()->SetString(built.Raw(), text, static_cast<uint32_t>(length), 0xFFFF);
  } else {
    TRACE_ERROR(L"a text of %llu units cannot be a script value", static_cast<unsigned long long>(length));
    OSTRA_REPORT_ERROR(L"Invalid string length!", 0, kInvalidLength);
  }
  return built;
}

}  // namespace

value::value() { Service()->InitValue(&m_value); }

value::value(int number) {
  Service()->InitValue(&m_value);
  Service()->SetNumber(&m_value, number, VELHTML_VALUE_INT, 0);
}

value::value(const std::wstring& text) {
  Service()->InitValue(&m_value);
  Service()->SetString(&m_value, text.c_str(), static_cast<uint32_t>(text.size()), 0);
}

value::value(const wchar_t* text, size_t length) : value(TextValue(text, length)) {}

value::value(const value& other) {
  Service()->InitValue(&m_value);
  Service()->CopyValue(&m_value, &other.m_value);
}

// A copy followed by clearing the source, whose own destructor later clears it once more. It is
// not noexcept, since making a service may allocate; a growing std::vector of values therefore
// copies them instead of moving.
value::value(value&& other) {
  Service()->InitValue(&m_value);
  Service()->CopyValue(&m_value, &other.m_value);
  Service()->ClearValue(&other.m_value);
}

// The clearing service need not be the one that filled the value: it is whichever lives now, or
// one made for this call.
value::~value() { Service()->ClearValue(&m_value); }

// A failure is only logged; the caller still gets a value, but one that was merely initialised.
value value::NewObject() {
  value object;
  LOG_IF_FAILED_MSG(Service()->MakeObject(object.Raw()), L"no script object");
  return object;
}

void value::SetMember(const char* name, const value& member) {
  // Converted before anything else, so a malformed name throws while the object is still
  // unchanged.
  std::wstring wide = Utf8ToUtf16(name);
  value nameValue(wide.c_str(), wide.size());
  Service()->SetMember(&m_value, &nameValue.m_value, &member.m_value);
}

int32_t value::AsInt() const {
  value copy(*this);
  int32_t number = 0;
  // An unbound service also answers 0, but then `number` still holds its preset 0.
  return Service()->GetInt(&copy.m_value, &number) == 0 ? number : 0;
}

std::wstring value::AsString() const {
  value copy(*this);
  const wchar_t* text = nullptr;
  uint32_t length = 0;
  if (Service()->GetString(&copy.m_value, &text, &length) != 0 || !text) return std::wstring();
  // The text is copied into the result before the local `copy` is destroyed, so the result does
  // not depend on how long the framework keeps the pointer valid.
  return std::wstring(text, length);
}

std::wstring value::ToString() const {
  if (m_value.kind == VELHTML_VALUE_STRING) return AsString();
  value first(*this);
  value second(first);
  // The conversion works in place, hence on a copy. Its code is not looked at: AsString decides,
  // and answers an empty string when it gets no text.
  Service()->ConvertToString(&second.m_value, 0);
  return second.AsString();
}

value value::GetAt(uint32_t index) const {
  value element;
  value copy(*this);
  Service()->GetAt(&copy.m_value, index, &element.m_value);
  return element;
}

value value::GetMember(const wchar_t* name) const {
  // A null name is looked up as the empty name. The name is UTF-16 here, unlike in SetMember, so
  // no conversion can throw.
  value nameValue(name ? name : L"", name ? wcslen(name) : 0);
  value member;
  value copy(*this);
  Service()->GetMember(&copy.m_value, &nameValue.m_value, &member.m_value);
  return member;
}

}  // namespace json
