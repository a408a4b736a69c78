// The catch frame of the module's thread bodies: no exception reaches the common-client library's thread.
#pragma once
#include <windows.h>

namespace ostra {

// Runs `body(context)`; an exception it throws is traced once and ends the thread with `caughtExitCode`.
[[nodiscard]] DWORD RunThreadBody(DWORD (*body)(void* context), void* context, DWORD caughtExitCode) noexcept;

// The same for a member function of a thread object.
template <class Thread, DWORD (Thread::*Body)()>
[[nodiscard]] DWORD RunThreadBody(Thread* thread, DWORD caughtExitCode) noexcept {
  return RunThreadBody([](void* self) { return (static_cast<Thread*>(self)->*Body)(); }, thread, caughtExitCode);
}

}  // namespace ostra
