// The stand-ins' configuration files beside their libraries, read as profile files.
#pragma once
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace suite {

using ProfileEntries = std::vector<std::pair<std::wstring, std::wstring>>;

// Every entry "key=value" of one section, in file order; lines without a key are passed over.
inline ProfileEntries ReadSection(const std::wstring& file, const wchar_t* section) {
  ProfileEntries entries;
  std::wstring text(32768, L'\0');
  DWORD n = GetPrivateProfileSectionW(section, text.data(), static_cast<DWORD>(text.size()), file.c_str());
  for (const wchar_t* line = text.c_str(); line < text.c_str() + n && *line; line += wcslen(line) + 1) {
    std::wstring entry = line;
    size_t eq = entry.find(L'=');
    if (eq != std::wstring::npos && eq > 0) entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return entries;
}

}  // namespace suite
