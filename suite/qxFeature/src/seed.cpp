// "qxFeature.ini" beside the library: the components that the demo and other processes start the service with.
#include "state.h"

#include <suite/Profile.h>

#include <objbase.h>

#include <cwchar>

namespace qxfeature {
namespace {

// "runtime.N", "config.N", "property.N" or "detail.N" with "bool:", "u32:", "u64:" or "text:" values.
void SeedValue(Component& component, const std::wstring& key, const std::wstring& value) {
  size_t dot = key.find(L'.');
  if (dot == std::wstring::npos) return;
  std::wstring kind = key.substr(0, dot);
  // Base 0 accepts decimal, 0x and octal forms: "runtime.0x10" is key 16 and "runtime.010" is key
  // 8. Text without a number gives key 0.
  uint32_t number = static_cast<uint32_t>(wcstoul(key.c_str() + dot + 1, nullptr, 0));
  // Details hold plain 32-bit numbers, so their values carry no type prefix and are handled before
  // the prefix is looked for.
  if (kind == L"detail") {
    component.details[number] = static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0));
    return;
  }
  uint32_t section;
  if (kind == L"runtime") section = QX_FEATURE_RUNTIME;
  else if (kind == L"config") section = QX_FEATURE_CONFIGURATION;
  else if (kind == L"property" && number != QX_FEATURE_PROPERTY_ID && number != QX_FEATURE_PROPERTY_NAME &&
           number != QX_FEATURE_PROPERTY_VERSION)
    section = QX_FEATURE_PROPERTIES;
  else return;
  // Only the first colon separates, so "text:a:b" stores "a:b".
  size_t colon = value.find(L':');
  if (colon == std::wstring::npos) return;
  std::wstring type = value.substr(0, colon), data = value.substr(colon + 1);
  auto& values = component.sections[section];
  // A bool is written as a number: "bool:1" is true, while a word such as "yes" reads as 0 and
  // gives false. An unknown type stores nothing.
  if (type == L"bool") values[number] = wcstoul(data.c_str(), nullptr, 0) != 0;
  else if (type == L"u32") values[number] = static_cast<uint32_t>(wcstoul(data.c_str(), nullptr, 0));
  else if (type == L"u64") values[number] = static_cast<uint64_t>(wcstoull(data.c_str(), nullptr, 0));
  else if (type == L"text") values[number] = data;
}

Component SeedComponent(const std::wstring& file, const wchar_t* section) {
  Component component = NewComponent(L"", 0);
  for (const auto& [key, value] : suite::ReadSection(file, section)) {
    // Parsed for each key, though only state, status and flags use it.
    uint32_t number = static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0));
    if (key == L"name") component.name = value;
    else if (key == L"state") component.sections[QX_FEATURE_PROPERTIES][QX_FEATURE_PROPERTY_STATE] = number;
    else if (key == L"status") component.status = number;
    else if (key == L"flags") component.flags = number;
    else if (key == L"pages") {
      for (const wchar_t* p = value.c_str(); *p;) {
        wchar_t* end = nullptr;
        unsigned long page = wcstoul(p, &end, 0);
        // Without a number wcstoul does not advance, and the loop would never end. "1,2,0x10"
        // gives pages 1, 2 and 16; "1,,2" stops after 1.
        if (end == p) break;
        component.pages.insert(static_cast<uint32_t>(page));
        p = *end == L',' ? end + 1 : end;
      }
    } else {
      SeedValue(component, key, value);
    }
  }
  return component;
}

}  // namespace

// SeedLocked calls this with the state's lock held, so nothing here may call back into State().
void ReadSeed(const std::wstring& file, Components& components) {
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  std::wstring names(32768, L'\0');
  DWORD n = GetPrivateProfileSectionNamesW(names.data(), static_cast<DWORD>(names.size()), file.c_str());
  // The names lie one after another, each ended by a null character, and an empty name ends the
  // list.
  for (const wchar_t* name = names.c_str(); name < names.c_str() + n && *name; name += wcslen(name) + 1) {
    IID id;
    // Sections whose name is not an id in braces are skipped. The assignment replaces a component
    // already stored under the id.
    if (SUCCEEDED(IIDFromString(name, &id))) components[id] = SeedComponent(file, name);
  }
}

}  // namespace qxfeature
