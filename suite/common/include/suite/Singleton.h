// Process-wide objects that are made on first use and never destroyed (threads of the library may use them until
// the process ends).
#pragma once
#include <windows.h>

namespace suite {

// A function-local static with dynamic initialisation would do, but its guard makes mingw's threading runtime keep
// a duplicated thread handle and an event for the calling thread, which leak each time the library is unloaded.
// Win32's one-time initialisation needs neither. `Tag` tells apart objects of one type.
template <class T, class Tag = T>
T& LeakySingleton() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  static T* instance = nullptr;
  InitOnceExecuteOnce(
      &once,
      [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
        instance = new T();
        return TRUE;
      },
      nullptr, nullptr);
  return *instance;
}

}  // namespace suite
