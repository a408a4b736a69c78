// The folder of the isolated qxLib.dll from the registry data of the silo's "QXRootX64": part of the module's
// isolation loader (QxLibIsolation.cpp), kept apart from the delayed imports so that unit tests can link it.
#include "QxLibIsolation.h"

#include <cwchar>

// The text ends at its first NUL or with the data. A value stored without its NUL that fills all 260 characters has
// no room for one: cutting it would name another folder, so it counts as too long.
bool TakeQxRootFolder(const wchar_t* data, DWORD bytes, wchar_t* out) {
  if (!data || !out) return false;
  constexpr size_t kChars = 260;
  size_t chars = bytes / sizeof(wchar_t);
  if (chars > kChars) return false;
  size_t length = wcsnlen(data, chars);
  if (length >= kChars) return false;
  wmemcpy(out, data, length);
  out[length] = 0;
  return true;
}
