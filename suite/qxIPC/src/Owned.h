// Owning wrappers for the IPC library: component references (the stand-ins' shared one) and kernel handles.
#pragma once
#include <qxLib/qxComponent.h>
#include <suite/Ref.h>

#include <utility>

namespace qxipc {

using suite::Ref;

// A kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      m_h = std::exchange(other.m_h, nullptr);
    }
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  HANDLE Detach() { return std::exchange(m_h, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (m_h) CloseHandle(m_h);
    m_h = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE m_h = nullptr;
};

}  // namespace qxipc
