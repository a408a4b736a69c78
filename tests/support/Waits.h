// Waits of tests for what another thread or process does. A test waits for the condition it needs, with a deadline
// that only a fault reaches, never for a fixed time that is merely long enough on a quiet machine.
#pragma once
#include <windows.h>

namespace ostra::test {

// How often a condition is looked at: short against what the tests wait for, long enough not to starve the
// threads that make it true.
constexpr DWORD kPollMs = 5;

// True as soon as `condition` holds; false when it still does not after `timeoutMs`. (Not WaitUntil: the
// service-client helpers have one of their own.)
template <class Condition>
bool WaitFor(Condition condition, DWORD timeoutMs = 10000) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
}

// True when `condition` holds for the whole of `ms`, for what must not happen while something else still runs;
// false as soon as it fails.
template <class Condition>
bool HoldsFor(Condition condition, DWORD ms) {
  return !WaitFor([&] { return !condition(); }, ms);
}

}  // namespace ostra::test
