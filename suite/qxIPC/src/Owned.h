// Owning wrappers for the IPC library: component references and kernel handles.
#pragma once
#include <qxLib/qxComponent.h>

#include <utility>

namespace qxipc {

// One reference to a component object.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static Ref Attach(T* p) {
    Ref r;
    r.m_p = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Attach(p);
  }
  // Asks `from` for the interface `iid`; null when it does not answer it.
  static Ref Query(IVelUnknown* from, const _VELGUID& iid) {
    void* out = nullptr;
    if (!from || VelFailed(from->QueryInterface(iid, &out))) return {};
    return Attach(static_cast<T*>(out));
  }
  Ref(const Ref& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  Ref(Ref&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~Ref() {
    if (m_p) m_p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(m_p, nullptr); }
  // For an out-parameter of a call that writes a new reference.
  T** Out() {
    *this = nullptr;
    return &m_p;
  }

 private:
  T* m_p = nullptr;
};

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
