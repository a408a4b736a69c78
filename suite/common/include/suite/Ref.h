// An owned reference to a component object, for the stand-ins and their tests.
#pragma once
#include <qxLib/qxComponent.h>

#include <cstdint>
#include <utility>

namespace suite {

template <class T>
class Ref {
 public:
  // The out-parameter of a call that writes a new reference, typed or as the component model's void**.
  class OutParam {
   public:
    explicit OutParam(T** p) : m_p(p) {}
    operator T**() const { return m_p; }
    operator void**() const { return reinterpret_cast<void**>(m_p); }

   private:
    T** m_p;
  };

  Ref() = default;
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
  ~Ref() { Reset(); }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(m_p, nullptr); }
  // Another reference, for the caller to own.
  T* NewReference() const {
    if (m_p) m_p->AddRef();
    return m_p;
  }
  // What the object's Release answered: the references left; 0 when nothing was held.
  uint64_t Reset() {
    T* p = std::exchange(m_p, nullptr);
    return p ? p->Release() : 0;
  }
  // Releases what it held first.
  OutParam Out() {
    Reset();
    return OutParam(&m_p);
  }

 private:
  T* m_p = nullptr;
};

}  // namespace suite
