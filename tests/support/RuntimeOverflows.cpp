/*
 * Stands in for the runtime's wcscpy_s and wcscat_s with versions that refuse a string that
 * doesn't fit and count the refusal. Callers arrive through the two import pointers below, and
 * both functions share one atomic counter, so any thread may copy. A test clears the counter, runs
 * the code and reads it.
 */
#include "RuntimeOverflows.h"

#include <cerrno>
#include <cstddef>
#include <cwchar>

#include <atomic>

namespace {

std::atomic<unsigned> g_overflows{0};

errno_t Refuse(wchar_t* destination, size_t capacity, errno_t code) {
  if (destination && capacity) destination[0] = 0;
  return code;
}

errno_t __cdecl CheckedCopy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || !capacity || !source) return Refuse(destination, capacity, EINVAL);
  size_t length = wcslen(source);
  // The terminator needs room too: with a capacity of 4, "abc" fits and "abcd" is an overflow.
  if (length >= capacity) {
    ++g_overflows;
    return Refuse(destination, capacity, ERANGE);
  }
  wmemcpy(destination, source, length + 1);
  return 0;
}

errno_t __cdecl CheckedAppend(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (!destination || !capacity || !source) return Refuse(destination, capacity, EINVAL);
  size_t start = wcsnlen(destination, capacity);
  // No terminator within the capacity: EINVAL, not counted as an overflow.
  if (start == capacity) return Refuse(destination, capacity, EINVAL);
  size_t length = wcslen(source);
  if (start + length >= capacity) {
    ++g_overflows;
    return Refuse(destination, capacity, ERANGE);
  }
  wmemcpy(destination + start, source, length + 1);
  return 0;
}

}  // namespace

// The import slots the compiler calls the runtime's copies through; defined here, the linker takes them instead
// of msvcrt's.
extern "C" {
errno_t(__cdecl* __imp_wcscpy_s)(wchar_t*, size_t, const wchar_t*) = CheckedCopy;
errno_t(__cdecl* __imp_wcscat_s)(wchar_t*, size_t, const wchar_t*) = CheckedAppend;
}

namespace ostra::test {

unsigned RuntimeOverflowCount() { return g_overflows.load(); }
void ClearRuntimeOverflows() { g_overflows = 0; }

}  // namespace ostra::test
