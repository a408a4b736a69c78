// Threads that a stand-in library starts for itself. Each keeps the library loaded until it has ended, so a caller
// may free the library as soon as its objects are gone, and a thread may end on its own with nobody to join it.
#pragma once
#include <windows.h>

#include "Handle.h"

#include <functional>
#include <memory>
#include <utility>

namespace suite {

namespace detail {

struct LibraryThreadStart {
  std::function<void()> body;
  HMODULE module = nullptr;
};

// Inline, so that each library that includes this has its own copy, and the reference it takes is to itself.
inline DWORD WINAPI LibraryThreadMain(void* parameter) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<LibraryThreadStart> start(static_cast<LibraryThreadStart*>(parameter));
    module = start->module;
    try {
      start->body();
    } catch (...) {
      // Nothing may leave a thread of the library.
    }
  }
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace detail

// Starts `body` on a new thread of the calling library; the thread's handle, or null on failure (the last error
// says why).
inline Handle StartLibraryThread(std::function<void()> body, DWORD* threadId = nullptr) {
  auto start = std::make_unique<detail::LibraryThreadStart>();
  start->body = std::move(body);
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&detail::LibraryThreadMain), &start->module))
    return Handle();
  HMODULE module = start->module;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &detail::LibraryThreadMain, start.get(), 0, &id);
  if (!thread) {
    DWORD error = GetLastError();
    FreeLibrary(module);
    SetLastError(error);
    return Handle();
  }
  start.release();
  if (threadId) *threadId = id;
  return Handle(thread);
}

}  // namespace suite
