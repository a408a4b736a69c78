// An owned reference to a component-model object: released when the holder goes.
#pragma once
#include <qxLib/qxComponent.h>

#include <utility>

template <class T>
class CVelPtr {
 public:
  CVelPtr() = default;
  // Takes a reference of its own.
  explicit CVelPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CVelPtr(const CVelPtr& other) : CVelPtr(other.m_p) {}
  CVelPtr(CVelPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  CVelPtr& operator=(CVelPtr other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~CVelPtr() { Reset(); }

  // Takes over a reference the caller already holds.
  static CVelPtr Adopt(T* p) {
    CVelPtr ptr;
    ptr.m_p = p;
    return ptr;
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  // For out-parameters: the old reference is released first.
  T** Receive() {
    Reset();
    return &m_p;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // Hands a reference to an out-parameter.
  void CopyTo(T** out) const {
    if (m_p) m_p->AddRef();
    *out = m_p;
  }
  // Hands this reference (or null) to an out-parameter that may hold one of the caller's: that one is released.
  void MoveTo(T** out) {
    CVelPtr old = Adopt(std::exchange(*out, Detach()));
  }
  T* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }

 private:
  T* m_p = nullptr;
};
