// The factories GetFactory hands out, one class per object id.
#pragma once
#include <ComponentObject.h>

#include <new>

namespace ostra {

template <class T>
struct DefaultConstruct {
  static T* New() { return new (std::nothrow) T(); }
};

namespace detail {

// An object in the making, as the factory's one creation order drives it.
class CNewObject {
 public:
  // False when there is no memory for it.
  virtual bool Construct() = 0;
  virtual VELRESULT QueryInterface(const _VELGUID& iid, void** out) = 0;
  virtual VELRESULT Init() = 0;
  virtual void SetHost(IComponentHost* host) = 0;
  virtual void Uninit() = 0;
  virtual void Destroy() = 0;

 protected:
  ~CNewObject() = default;
};

template <class T, class Make>
class CNewObjectOf final : public CNewObject {
 public:
  bool Construct() override { return (m_object = Make::New()) != nullptr; }
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override { return m_object->QueryInterface(iid, out); }
  VELRESULT Init() override { return m_object->Init(); }
  // The factory does not look at the answer.
  void SetHost(IComponentHost* host) override { static_cast<void>(m_object->SetHost(host)); }
  void Uninit() override { m_object->Uninit(); }
  void Destroy() override { m_object->Destroy(1); }

 private:
  T* m_object = nullptr;
};

// Construct, QueryInterface with the caller's id, Init, then hand the caller's host to SetHost (no module
// reference). A failing step destroys the object at once and answers its code; an exception at any step does the
// same and answers 0x80010201.
[[nodiscard]] VELRESULT CreateFactoryObject(CNewObject& object, const _VELGUID& iid, void** out, IComponentHost* host);

}  // namespace detail

template <class T, class Construct = DefaultConstruct<T>>
class CComponentFactory : public CInterfaceObject<CComponentFactory<T, Construct>, IComponentFactory> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const {
    return IsSameVelGuid(iid, IID_IComponentFactoryGeneric) || IsSameVelGuid(iid, IID_IComponentFactory);
  }

  [[nodiscard]] VELRESULT CreateInstance(const _VELGUID& iid, void** out) override {
    return CreateInstanceWithHost(iid, out, nullptr);
  }
  [[nodiscard]] VELRESULT CreateInstanceWithHost(const _VELGUID& iid, void** out, IComponentHost* host) override {
    detail::CNewObjectOf<T, Construct> object;
    return detail::CreateFactoryObject(object, iid, out, host);
  }
};

}  // namespace ostra

// The exports, answered from the module's tables.
[[nodiscard]] VELRESULT GetFactoryImpl(const _VELGUID& objectId, IComponentFactory** out) noexcept;
