// The stand-in host's control channel: the controls of the stand-ins live in the host process, and another process
// (OstraSend.exe) drives them through this per-session channel of the host's own.
//
// One command: the request holds the control's name under key 0 and its arguments under keys 1, 2, ... (texts);
// the reply holds the host's answer under key 0 (text, lines ended by '\n'); the command's result is the control's.
#pragma once
#include <qxLib/qxCollection.h>
#include <qxLib/qxComponent.h>
#include <suite/Session.h>

#include <cwchar>
#include <string>

namespace hostcontrol {

// "%d": the session id.
inline constexpr wchar_t kChannelFormat[] = L"OstraHost.Control.{7C3E9A14-58B2-4D0F-A6E1-2F9B4C7D8E03}%d";
// {2B81D6F0-9C47-4E3A-B5D2-0E6F18A97C54}
inline constexpr _VELGUID kControlCommand = {0x2B81D6F0, 0x9C47, 0x4E3A, {0xB5, 0xD2, 0x0E, 0x6F, 0x18, 0xA9, 0x7C, 0x54}};
inline constexpr uint32_t kNameKey = 0;
inline constexpr uint32_t kFirstArgumentKey = 1;
inline constexpr uint32_t kAnswerKey = 0;
// The host knows no control of that name.
inline constexpr HRESULT kUnknownControl = static_cast<HRESULT>(0x80040400);

// A per-session name: `format` with this process's session id in place of its "%d".
using suite::SessionName;

// A whole number in C's notations (17, 0x11, 021).
inline bool ParseNumber(const std::wstring& text, unsigned long long& value) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  value = wcstoull(text.c_str(), &end, 0);
  return end && *end == 0;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional).
inline bool ParseGuid(const std::wstring& text, _VELGUID& id) {
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  int end = 0;
  const wchar_t* p = text.c_str() + (text.size() && text[0] == L'{' ? 1 : 0);
  int read = swscanf(p, L"%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                     &b[5], &b[6], &b[7], &end);
  if (read != 11 || end != 36)
    return false;
  if (p[end] != 0 && !(p[end] == L'}' && p[end + 1] == 0 && text[0] == L'{')) return false;
  id.Data1 = static_cast<uint32_t>(d1);
  id.Data2 = static_cast<uint16_t>(d2);
  id.Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// "KEY=TYPE:VALUE" into the collection; TYPE is u32, i32, u64, bool, guid or text.
inline bool AddValue(qx::IKeyValueCollection* collection, const std::wstring& entry) {
  size_t eq = entry.find(L'='), colon = entry.find(L':');
  unsigned long long key = 0;
  if (eq == std::wstring::npos || colon == std::wstring::npos || colon < eq || !ParseNumber(entry.substr(0, eq), key))
    return false;
  std::wstring type = entry.substr(eq + 1, colon - eq - 1), value = entry.substr(colon + 1);
  unsigned long long number = 0;
  uint32_t k = static_cast<uint32_t>(key);
  if (type == L"u32") return ParseNumber(value, number) && collection->SetUInt32(k, static_cast<uint32_t>(number));
  if (type == L"i32") {
    long long signedValue = 0;
    wchar_t* end = nullptr;
    signedValue = wcstoll(value.c_str(), &end, 0);
    return end && *end == 0 && !value.empty() && collection->SetInt32(k, static_cast<int32_t>(signedValue));
  }
  if (type == L"guid") {
    _VELGUID id = {};
    return ParseGuid(value, id) && collection->SetGuid(k, id);
  }
  if (type == L"u64") return ParseNumber(value, number) && collection->SetUInt64(k, number);
  if (type == L"bool") return ParseNumber(value, number) && collection->SetBool(k, number != 0);
  if (type == L"text") return collection->SetWideText(k, value.c_str());
  return false;
}

}  // namespace hostcontrol
