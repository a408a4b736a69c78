/*
 * Answers private-profile reads without the system's own INI functions: GetIniString loads the
 * whole file, decodes it to NUL-terminated UTF-16 and passes the text to FindIniValue, or to
 * ListIniSection when the key is null. Both run on ForEachSectionEntry, which filters the trimmed
 * lines ForEachLine yields. The walkers hand out views into the decoded text, so that buffer must
 * outlive the search. Results go to scratch buffers sized from the text and are then cut to the
 * caller's size; a failure to read, decode or allocate yields the default.
 */
#include "IniFile.h"

#include <io.h>
#include <qxLib/qxSync.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>
#include <string_view>

namespace {

using std::wstring_view;

// Larger files are refused: nothing the module reads this way comes near, and the size arithmetic stays small.
constexpr DWORD kMaxFileBytes = 1024 * 1024;
constexpr size_t kWantedSectionChars = 2046;
constexpr size_t kWantedKeyChars = 2047;
constexpr size_t kFinalLineChars = 2047;
constexpr size_t kListPartChars = 2047;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Trims blanks at both ends, keeping at least one character.
wstring_view TrimLine(wstring_view s) {
  while (s.size() > 1 && IsBlank(s.front())) s.remove_prefix(1);
  while (s.size() > 1 && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

wstring_view TrimAll(wstring_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

wstring_view TrimTrailing(wstring_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(wstring_view a, wstring_view b) {
  if (a.size() != b.size()) return false;
  // Two empty names match, so an empty section finds "[]" and an empty key finds "=x". Returning
  // here also keeps the null pointer of an empty view away from the system call.
  if (a.empty()) return true;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool IsComment(wstring_view line) { return line.empty() || line.front() == L';' || line.front() == L'#'; }
bool IsHeader(wstring_view line) { return !line.empty() && line.front() == L'['; }

// "[name]" -> "name": the trailing ']' and the blanks before it are dropped.
wstring_view HeaderName(wstring_view line) {
  // Blanks right after the '[' stay in the name: "[ a ]" gives " a", and WantedSection turns a
  // bracketed request into the same form.
  wstring_view name = line.substr(1);
  if (!name.empty() && name.back() == L']') name = TrimTrailing(name.substr(0, name.size() - 1));
  return name;
}

wstring_view WantedSection(const wchar_t* section) {
  wstring_view s = section ? wstring_view(section) : wstring_view();
  if (s.size() > kWantedSectionChars) s = s.substr(0, kWantedSectionChars);
  s = TrimAll(s);
  // A caller may ask for "Main" or "[Main]"; both become "Main", the form HeaderName gives.
  if (!s.empty() && s.back() == L']') s = TrimTrailing(s.substr(0, s.size() - 1));
  if (!s.empty() && s.front() == L'[') s.remove_prefix(1);
  return s;
}

wstring_view WantedKey(const wchar_t* key) {
  wstring_view k = key ? wstring_view(key) : wstring_view();
  if (k.size() > kWantedKeyChars) k = k.substr(0, kWantedKeyChars);
  return TrimAll(k);
}

// Walks the lines that end in CR LF, then the final line after the last CR LF. A text without any CR LF has no
// lines. visit(line, isFinal) answers false to stop.
template <class Visit>
void ForEachLine(wstring_view text, Visit visit) {
  // Finding the last break first guarantees that each find in the loop hits. For "a\r\nb" the last
  // break is at 1: the loop visits "a", moves pos to 3 and stops, which leaves "b" as the final
  // line.
  size_t lastBreak = text.rfind(L"\r\n");
  if (lastBreak == wstring_view::npos) return;
  size_t pos = 0;
  while (pos <= lastBreak) {
    size_t end = text.find(L"\r\n", pos);
    if (!visit(TrimLine(text.substr(pos, end - pos)), false)) return;
    pos = end + 2;
  }
  wstring_view last = text.substr(lastBreak + 2);
  if (last.size() > kFinalLineChars) last = last.substr(0, kFinalLineChars);
  visit(TrimLine(last), true);
}

// Walks the entry lines of the first section named `section`: comments and the header are passed over, the next
// header ends it. visit(line) answers false to stop.
template <class Visit>
void ForEachSectionEntry(wstring_view text, wstring_view section, Visit visit) {
  bool inSection = false;
  ForEachLine(text, [&](wstring_view line, bool isFinal) {
    if (isFinal && !inSection) return false;
    // A line of nothing but blanks was trimmed to one blank, not to nothing, so it passes this
    // test and counts as an entry inside a section.
    if (IsComment(line)) return true;
    if (!inSection) {
      if (IsHeader(line) && SameName(HeaderName(line), section)) inSection = true;
      return true;
    }
    // Even a header that repeats the section's name ends it, so entries under a second header of
    // that name are not seen.
    if (IsHeader(line)) return false;
    return visit(line);
  });
}

// The name of an entry line: before the first '=' without its trailing blanks, or the whole line.
wstring_view EntryName(wstring_view line) {
  size_t eq = line.find(L'=');
  return eq == wstring_view::npos ? line : TrimTrailing(line.substr(0, eq));
}

size_t CopyOut(wstring_view s, wchar_t* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  // One place is kept for the NUL: "hello" into a capacity of 4 writes "hel" and answers 3.
  size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
  wmemcpy(out, s.data(), n);
  out[n] = 0;
  return n;
}

// UTF-16 LE when the file starts with FF FE (and has at least 3 bytes), else the runtime's multibyte text.
// Embedded NULs end the text, as they end a C string.
bool DecodeText(const unsigned char* bytes, DWORD count, std::unique_ptr<wchar_t[]>& text, size_t& length) {
  if (count >= 3 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    size_t units = (count - 2) / 2;
    text.reset(new (std::nothrow) wchar_t[units + 1]);
    if (!text) return false;
    memcpy(text.get(), bytes + 2, units * sizeof(wchar_t));
    text[units] = 0;
    length = wcslen(text.get());
    return true;
  }
  size_t converted = 0;
  // A multibyte character takes at least one byte, so count + 1 wide characters hold the whole
  // text and its NUL.
  text.reset(new (std::nothrow) wchar_t[count + 1]);
  if (!text) return false;
  if (mbstowcs_s(&converted, text.get(), count + 1, reinterpret_cast<const char*>(bytes), _TRUNCATE) != 0)
    return false;
  length = wcslen(text.get());
  return true;
}

bool ReadWholeFile(const wchar_t* file, std::unique_ptr<unsigned char[]>& bytes, DWORD& count) {
  if (!file || _waccess(file, 0) != 0) return false;
  qx::COwnedHandle h(
      CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  DWORD high = 0;
  DWORD size = GetFileSize(h.Get(), &high);
  bool ok = size != 0 && size != INVALID_FILE_SIZE && high == 0 && size <= kMaxFileBytes;
  if (ok) {
    // The zeroed buffer and its two spare bytes terminate the content for DecodeText, also when
    // fewer bytes arrive than were asked for.
    bytes.reset(new (std::nothrow) unsigned char[size + 2]());
    ok = bytes != nullptr;
  }
  if (ok) ok = ReadFile(h.Get(), bytes.get(), size, &count, nullptr) && count > 0;
  return ok;
}

DWORD AnswerDefault(const wchar_t* defaultValue, wchar_t* out, DWORD size) {
  return static_cast<DWORD>(CopyOut(defaultValue ? defaultValue : L"", out, size));
}

}  // namespace

namespace ini_detail {

wchar_t* TrimLeadingBlanks(wchar_t* text) {
  if (!text || !*text) return nullptr;
  size_t len = wcslen(text);
  size_t lead = 0;
  while (lead + 1 < len && IsBlank(text[lead])) ++lead;
  if (lead) wmemmove(text, text + lead, len - lead + 1);
  return text;
}

size_t FindIniValue(const wchar_t* text, const wchar_t* section, const wchar_t* key, wchar_t* out, size_t capacity) {
  if (!text) return 0;
  wstring_view wantedKey = WantedKey(key);
  bool decided = false;
  wstring_view value;
  ForEachSectionEntry(text, WantedSection(section), [&](wstring_view line) {
    if (!SameName(EntryName(line), wantedKey)) return true;
    // The first entry of that name decides, even one without an '='; later duplicates are not
    // looked at.
    decided = true;
    size_t eq = line.find(L'=');
    if (eq != wstring_view::npos) value = line.substr(eq + 1);
    return false;
  });
  if (!decided) return 0;
  // Lines break at CR LF pairs, so a lone CR can sit inside a line; the value stops there.
  size_t cut = value.find(L'\r');
  if (cut != wstring_view::npos) value = value.substr(0, cut);
  while (value.size() > 1 && IsBlank(value.front())) value.remove_prefix(1);
  value = TrimTrailing(value);
  // An empty value counts as none, so "key=" makes GetIniString answer the default.
  if (value.empty()) return 0;
  return CopyOut(value, out, capacity);
}

size_t ListIniSection(const wchar_t* text, const wchar_t* section, wchar_t* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  size_t used = 0;
  auto append = [&](wstring_view part) {
    size_t n = part.size() < capacity - used ? part.size() : capacity - used;
    wmemcpy(out + used, part.data(), n);
    used += n;
  };
  auto limit = [](wstring_view s) { return s.size() > kListPartChars ? s.substr(0, kListPartChars) : s; };
  if (text) {
    ForEachSectionEntry(text, WantedSection(section), [&](wstring_view line) {
      size_t eq = line.find(L'=');
      if (eq == wstring_view::npos) {
        append(limit(line));
      } else {
        wstring_view name = limit(TrimTrailing(line.substr(0, eq)));
        wstring_view val = line.substr(eq + 1);
        while (!val.empty() && IsBlank(val.front())) val.remove_prefix(1);
        append(name);
        append(L"=");
        append(limit(val));
      }
      if (used < capacity) out[used++] = 0;
      return true;
    });
  }
  // A full buffer gives up its last character for the final NUL. The result is at least 1, even
  // for a missing section.
  if (used >= capacity) used = capacity - 1;
  out[used++] = 0;
  return used;
}

}  // namespace ini_detail

DWORD GetIniString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue, wchar_t* out, DWORD size,
                   const wchar_t* file) {
  if (!out || size == 0) return 0;
  std::unique_ptr<unsigned char[]> bytes;
  DWORD count = 0;
  if (!ReadWholeFile(file, bytes, count)) return AnswerDefault(defaultValue, out, size);
  std::unique_ptr<wchar_t[]> text;
  size_t length = 0;
  if (!DecodeText(bytes.get(), count, text, length)) return AnswerDefault(defaultValue, out, size);
  bytes.reset();

  if (key) {
    std::unique_ptr<wchar_t[]> value(new (std::nothrow) wchar_t[length + 1]);
    if (!value) return AnswerDefault(defaultValue, out, size);
    size_t n = ini_detail::FindIniValue(text.get(), section, key, value.get(), length + 1);
    if (n == 0) return AnswerDefault(defaultValue, out, size);
    return static_cast<DWORD>(CopyOut(wstring_view(value.get(), n), out, size));
  }

  // Each entry trades its CR LF for one NUL, the final line has no break to trade, and the list
  // ends in one more NUL, so length + 2 is enough.
  size_t capacity = length + 2;
  std::unique_ptr<wchar_t[]> list(new (std::nothrow) wchar_t[capacity]);
  if (!list) return AnswerDefault(defaultValue, out, size);
  size_t n = ini_detail::ListIniSection(text.get(), section, list.get(), capacity);
  // n counts both closing NULs. The entries "a=1" and "b" give n = 7: a size of 7 or more gets 5
  // characters and two NULs, and the answer is 6. A size of 5 gets "a=1" and two NULs, and the
  // answer is 3, which is size - 2 and marks a cut list.
  bool cut = n > size;
  if (cut) n = size;
  if (n > 1) {
    wmemcpy(out, list.get(), n - 2);
    out[n - 2] = 0;
    out[n - 1] = 0;
    return static_cast<DWORD>(cut ? n - 2 : n - 1);
  }
  // A list that does not fit even its terminator answers 0 rather than wrap below it.
  out[0] = 0;
  return 0;
}
