// The module's own INI reader, with the calling convention of a private-profile string read. It holds no state and
// takes no lock, so it may run on any thread, also under the loader lock.
#pragma once
#include <windows.h>

// With a key: the value (cut to size - 1) or the default; answers the characters written without the NUL.
// Without a key: the section's entries as NUL-terminated strings ending in two NULs.
DWORD GetIniString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue, wchar_t* out, DWORD size,
                   const wchar_t* file);

namespace ini_detail {
// Length of the value found (0 = none); the value is written to out within capacity.
size_t FindIniValue(const wchar_t* text, const wchar_t* section, const wchar_t* key, wchar_t* out, size_t capacity);
// Characters of the list including its final NUL.
size_t ListIniSection(const wchar_t* text, const wchar_t* section, wchar_t* out, size_t capacity);
// Removes leading blanks in place, keeping at least one character; null for a null or empty text.
wchar_t* TrimLeadingBlanks(wchar_t* text);
}  // namespace ini_detail
