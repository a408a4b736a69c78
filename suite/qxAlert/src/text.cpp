/*
 * Turns the simple markup of an alert's text into plain characters in one pass, dropping tags and
 * replacing a few entities. Bold is a single flag for the whole text.
 */
#include "text.h"

#include <cwchar>
#include <cwctype>
#include <utility>

namespace qxalert {

namespace {

const std::pair<const wchar_t*, wchar_t> kEntities[] = {
    {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&nbsp;", L' '}};

// The tag's name in lower case: "b" of "<b class=x>", "br" of "<br/>", "/b" of "</b>".
std::wstring TagName(const std::wstring& tag) {
  std::wstring name;
  for (wchar_t c : tag) {
    if (c == L' ' || c == L'\t' || (c == L'/' && !name.empty())) break;
    name += static_cast<wchar_t>(std::towlower(c));
  }
  return name;
}

}  // namespace

std::wstring ShownText(const std::wstring& html, bool& bold) {
  bold = false;
  std::wstring shown;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == L'<') {
      size_t end = html.find(L'>', i);
      // A "<" with no ">" after it is kept as a plain character.
      if (end != std::wstring::npos) {
        std::wstring name = TagName(html.substr(i + 1, end - i - 1));
        if (name == L"br") shown += L"\r\n";
        if (name == L"b") bold = true;
        i = end + 1;
        continue;
      }
    } else if (html[i] == L'&') {
      bool matched = false;
      for (const auto& [entity, character] : kEntities) {
        // Replaced text is not scanned again: "&amp;lt;" gives "&lt;", and "&lt;b&gt;" gives a
        // visible "<b>". Unlisted entities stay as written.
        if (html.compare(i, wcslen(entity), entity) == 0) {
          shown += character;
          i += wcslen(entity);
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    shown += html[i++];
  }
  return shown;
}

}  // namespace qxalert
