// The base of every component object of the module, its three table layouts, and the module-wide live-object
// count that GetObjectCount answers.
//
//   interface layout:    [Destroy Init Uninit GetHost SetHost AttachHost own...] [refcount] [interface table] [host]
//   single-table layout: [Destroy Init Uninit QueryInterface AddRef Release GetHost SetHost AttachHost own...]
//   sink layout:         [interface table ... GetHost SetHost AttachHost] [Destroy Init Uninit] [refcount] [host]
//
// Concrete classes derive from one of the templates below with themselves as first argument; the templates give
// the deleting destructor that runs the most derived destructor.
#pragma once
#include <qxLib/qxComponent.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>
#include <new>

namespace ostra {

// The image this code is linked into (the module, or a test executable that links its sources).
HINSTANCE ModuleInstance();

// Live component objects of the module; changed only atomically.
uint32_t GetLiveObjectCount();

class CComponentObject {
 public:
  CComponentObject(const CComponentObject&) = delete;
  CComponentObject& operator=(const CComponentObject&) = delete;

  // Slot 0: runs the destructor, and frees the object when bit 0 of flags is set.
  virtual void* Destroy(unsigned flags) = 0;
  [[nodiscard]] virtual VELRESULT Init() { return VELRESULT_OK; }
  virtual void Uninit() {}

 protected:
  CComponentObject();
  ~CComponentObject();

  uint64_t IncrementReference() { return static_cast<uint64_t>(InterlockedIncrement64(&m_refCount)); }
  uint64_t DecrementReference() { return static_cast<uint64_t>(InterlockedDecrement64(&m_refCount)); }

  volatile LONG64 m_refCount;
};

namespace detail {

// The host operations and the last-release order, shared by the layouts.
class CHostField {
 public:
  IComponentHost* Get() const { return m_host.Get(); }
  // A different host is referenced before the old one is released; the same pointer changes nothing.
  void Set(IComponentHost* host) {
    if (host != m_host.Get()) m_host = CVelPtr<IComponentHost>(host);
  }
  [[nodiscard]] VELRESULT Attach(IComponentHost* host) {
    if (host) {
      VELRESULT r = host->AddModuleRef(ModuleInstance());
      if (VelFailed(r)) return r;
    }
    Set(host);
    return VELRESULT_OK;
  }

 private:
  CVelPtr<IComponentHost> m_host;
};

// Uninit inside the catch frame of Release: an exception it throws is traced and the release goes on.
void RunUninit(CComponentObject& object) noexcept;

// At zero: Uninit, delete (which releases the object's own host reference), then the host's module release with a
// reference of our own, so the host outlives the call.
template <class Object>
uint64_t FinalRelease(Object* object) {
  RunUninit(*object);
  CVelPtr<IComponentHost> host(object->GetHost());
  object->Destroy(1);
  if (host) host->ReleaseModuleRef(ModuleInstance());
  return 0;
}

template <class Derived>
void* DestroyDerived(Derived* object, unsigned flags) {
  object->~Derived();
  if (flags & 1) ::operator delete(static_cast<void*>(object));
  return object;
}

[[nodiscard]] inline VELRESULT AnswerInterface(IVelUnknown* self, void** out) {
  self->AddRef();
  *out = self;
  return VELRESULT_OK;
}

}  // namespace detail

// Base of the interface layout: the primary table after the base part.
class CHostedComponentObject : public CComponentObject {
 public:
  virtual IComponentHost* GetHost() = 0;
  [[nodiscard]] virtual VELRESULT SetHost(IComponentHost* host) = 0;
  [[nodiscard]] virtual VELRESULT AttachHost(IComponentHost* host) = 0;
};

namespace detail {

// The interface table's defaults live in a class of their own, whose primary base is the interface: overriders
// declared in the object class itself would add entries to its primary table.
template <class Derived, class Interface>
class CInterfacePart : public Interface {
 public:
  // An object with several interfaces answers through its own QueryObjectInterface.
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return static_cast<Derived*>(this)->QueryObjectInterface(iid, out);
  }
  uint64_t AddRef() override { return static_cast<Derived*>(this)->AddRefObject(); }
  uint64_t Release() override { return static_cast<Derived*>(this)->ReleaseObject(); }

 protected:
  CInterfacePart() = default;
  ~CInterfacePart() = default;
};

}  // namespace detail

// Interface layout. Derived supplies `bool AnswersInterface(const _VELGUID& iid)` for its own ids (the null id
// is always answered).
template <class Derived, class Interface>
class CInterfaceObject : public CHostedComponentObject, public detail::CInterfacePart<Derived, Interface> {
 public:
  void* Destroy(unsigned flags) override { return detail::DestroyDerived(static_cast<Derived*>(this), flags); }
  IComponentHost* GetHost() override { return m_host.Get(); }
  [[nodiscard]] VELRESULT SetHost(IComponentHost* host) override {
    m_host.Set(host);
    return VELRESULT_OK;
  }
  [[nodiscard]] VELRESULT AttachHost(IComponentHost* host) override { return m_host.Attach(host); }

  uint64_t AddRefObject() { return IncrementReference(); }
  uint64_t ReleaseObject() {
    uint64_t count = DecrementReference();
    return count ? count : detail::FinalRelease(this);
  }
  // The null id and the class's own ids answer the class's interface.
  [[nodiscard]] VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out) {
    if (!out) return VELRESULT_INVALIDARG;
    if (IsSameVelGuid(iid, VELGUID_NULL) || static_cast<Derived*>(this)->AnswersInterface(iid))
      return detail::AnswerInterface(static_cast<Interface*>(this), out);
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }

  Interface* GetInterface() { return this; }

 protected:
  CInterfaceObject() = default;
  ~CInterfaceObject() = default;

 private:
  detail::CHostField m_host;
};

// Single-table layout: QueryInterface answers no interface for any id.
class CSingleTableObject : public CComponentObject {
 public:
  [[nodiscard]] virtual VELRESULT QueryInterface(const _VELGUID& /*iid*/, void** out) {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  virtual uint64_t AddRef() { return IncrementReference(); }
  virtual uint64_t Release() {
    uint64_t count = DecrementReference();
    return count ? count : detail::FinalRelease(this);
  }
  virtual IComponentHost* GetHost() { return m_host.Get(); }
  [[nodiscard]] virtual VELRESULT SetHost(IComponentHost* host) {
    m_host.Set(host);
    return VELRESULT_OK;
  }
  [[nodiscard]] virtual VELRESULT AttachHost(IComponentHost* host) { return m_host.Attach(host); }

 protected:
  CSingleTableObject() = default;
  ~CSingleTableObject() = default;

 private:
  detail::CHostField m_host;
};

template <class Derived>
class CSingleTableObjectT : public CSingleTableObject {
 public:
  void* Destroy(unsigned flags) override { return detail::DestroyDerived(static_cast<Derived*>(this), flags); }

 protected:
  CSingleTableObjectT() = default;
  ~CSingleTableObjectT() = default;
};

namespace detail {

// The sink's base part, with the deleting destructor kept out of the interface table (see CInterfacePart).
template <class Derived>
class CSinkBasePart : public CComponentObject {
 public:
  void* Destroy(unsigned flags) override { return DestroyDerived(static_cast<Derived*>(this), flags); }

 protected:
  CSinkBasePart() = default;
  ~CSinkBasePart() = default;
};

}  // namespace detail

// Sink layout. Interface declares, after its event operations, GetHost, SetHost and AttachHost; Derived supplies
// `bool AnswersInterface(const _VELGUID& iid)`.
template <class Derived, class Interface>
class CSinkObject : public Interface, public detail::CSinkBasePart<Derived> {
 public:
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    if (IsSameVelGuid(iid, VELGUID_NULL) || static_cast<Derived*>(this)->AnswersInterface(iid))
      return detail::AnswerInterface(static_cast<Interface*>(this), out);
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return this->IncrementReference(); }
  uint64_t Release() override {
    uint64_t count = this->DecrementReference();
    return count ? count : detail::FinalRelease(this);
  }
  IComponentHost* GetHost() override { return m_host.Get(); }
  [[nodiscard]] VELRESULT SetHost(IComponentHost* host) override {
    m_host.Set(host);
    return VELRESULT_OK;
  }
  [[nodiscard]] VELRESULT AttachHost(IComponentHost* host) override { return m_host.Attach(host); }

 protected:
  CSinkObject() = default;
  ~CSinkObject() = default;

 private:
  detail::CHostField m_host;
};

// Creation of an internal object: construct, AddRef, SetHost(host), Init (a failure releases the object and
// answers null with the code), then AttachHost(attachHost) which adds the module reference. The answers of SetHost
// and AttachHost are not looked at.
template <class T, class... Args>
[[nodiscard]] VELRESULT CreateInternalObject(T** out, IComponentHost* host, IComponentHost* attachHost, Args&&... args) {
  *out = nullptr;
  CVelPtr<T> object(new (std::nothrow) T(static_cast<Args&&>(args)...));
  if (!object) return VELRESULT_OUTOFMEMORY;
  if (host) static_cast<void>(object->SetHost(host));
  VELRESULT r = object->Init();
  // A failed Init drops the only reference: the object goes at once.
  if (VelFailed(r)) return r;
  if (attachHost) static_cast<void>(object->AttachHost(attachHost));
  *out = object.Detach();
  return r;
}

}  // namespace ostra
