// What an alert window shows of its HTML-capable text.
#pragma once
#include <string>

namespace qxalert {

// The text without its tags: <br> breaks the line, <b> sets `bold`, and the entities &amp; &lt; &gt; &quot; and
// &nbsp; become their characters. A '<' or '&' that starts nothing of that stays as it is.
std::wstring ShownText(const std::wstring& html, bool& bold);

}  // namespace qxalert
