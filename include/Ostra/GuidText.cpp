/*
 * Turns GUID text into the binary structure in two steps: the length and braces fix the layout,
 * then the digit pairs are collected as 16 bytes and assembled into the fields.
 */
#include "GuidText.h"

#include <cstdint>
#include <cwchar>

namespace {

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuidText(const wchar_t* text, _VELGUID* id) {
  if (!text || !id) return false;
  size_t length = wcsnlen(text, 39);
  if (length < 32 || length > 38) return false;
  const bool braced = text[0] == L'{';
  if (braced != (text[length - 1] == L'}')) return false;
  const size_t inner = length - (braced ? 2 : 0);
  // Braced text of 38 or 34 characters leaves 36 or 32 here; unbraced text of 34 leaves 34 and is
  // refused.
  if (inner != 32 && inner != 36) return false;
  const bool dashed = inner == 36;
  // The groups of the text form: 8-4-4-4-12 digits, the bytes in the order they are written.
  constexpr size_t kGroupDigits[] = {8, 4, 4, 4, 12};
  uint8_t bytes[16] = {};
  size_t count = 0;
  const wchar_t* p = text + (braced ? 1 : 0);
  for (size_t group = 0; group < 5; ++group) {
    if (group && dashed && *p++ != L'-') return false;
    for (size_t digit = 0; digit < kGroupDigits[group]; digit += 2, p += 2) {
      int high = HexDigit(p[0]), low = HexDigit(p[1]);
      if (high < 0 || low < 0) return false;
      bytes[count++] = static_cast<uint8_t>(high * 16 + low);
    }
  }
  _VELGUID parsed;
  // The first three fields are integers written with the highest byte first, so they are built by
  // shifts: "01020304" becomes 0x01020304 whatever the machine's byte order.
  parsed.Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                 (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  parsed.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  parsed.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (size_t i = 0; i < 8; ++i) parsed.Data4[i] = bytes[8 + i];
  *id = parsed;
  return true;
}
