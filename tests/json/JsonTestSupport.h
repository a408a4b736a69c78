// Helpers shared by the JSON tests: a compact text of a value tree, and exception capture.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <functional>
#include <string>

namespace jsontest {

// 8-bit text of a wide text for traces: ASCII kept, anything else as \uXXXX.
inline std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out;
}

inline std::wstring quoted(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') {
      out.push_back(c);
    } else {
      wchar_t escape[8];
      std::swprintf(escape, 8, L"\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + L"\"";
}

// Type-tagged text of a tree: i5, u3000000000, r1.5, "text", true, null, [..], {"name":..}.
inline std::wstring describe(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return L"null";
    case Json::intValue:
      return L"i" + value.asString();
    case Json::uintValue:
      return L"u" + value.asString();
    case Json::realValue:
      return L"r" + value.asString();
    case Json::booleanValue:
      return value.asString();
    case Json::stringValue:
      return quoted(value.asString());
    case Json::arrayValue: {
      Json::Value copy(value);  // element access inserts into gaps; keep the caller's tree as it is
      std::wstring out = L"[";
      for (Json::ArrayIndex i = 0; i < copy.size(); ++i) out += (i ? L"," : L"") + describe(copy[i]);
      return out + L"]";
    }
    case Json::objectValue: {
      std::wstring out = L"{";
      bool first = true;
      for (const std::wstring& name : value.memberNames()) {
        out += (first ? L"" : L",") + quoted(name) + L":" +
               describe(*value.find(name.data(), name.data() + name.size()));
        first = false;
      }
      return out + L"}";
    }
  }
  return L"?";
}

// "LogicError: message", "RuntimeError: message", "Exception: ..." or "no exception".
inline std::string thrown(const std::function<void()>& action) {
  try {
    action();
  } catch (const Json::LogicError& e) {
    return std::string("LogicError: ") + e.what();
  } catch (const Json::RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no exception";
}

}  // namespace jsontest
