// An owned kernel handle, for the stand-ins and their tests: a raw handle appears only at the API call.
#pragma once
#include <windows.h>

#include <utility>

namespace suite {

// INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(Normalize(h)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : m_h(other.Detach()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~Handle() { Reset(); }

  HANDLE Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  HANDLE Detach() { return std::exchange(m_h, nullptr); }
  // Closes what it held and takes `h`. A successful close leaves the last error as it was, so that a failure path
  // can drop its handles and still report the failure.
  void Reset(HANDLE h = nullptr) {
    if (HANDLE old = std::exchange(m_h, Normalize(h))) {
      DWORD error = GetLastError();
      if (CloseHandle(old)) SetLastError(error);
    }
  }
  // The out-parameter of a call that writes a new handle; closes what it held first.
  HANDLE* Out() {
    Reset();
    return &m_h;
  }

 private:
  static HANDLE Normalize(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }
  HANDLE m_h = nullptr;
};

}  // namespace suite
