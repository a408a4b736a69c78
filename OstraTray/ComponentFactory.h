// The factories GetFactory hands out, one class per object id.
#pragma once
#include <ComponentObject.h>

#include <new>

namespace ostra {

template <class T>
struct DefaultConstruct {
  static T* New() { return new (std::nothrow) T(); }
};

template <class T, class Construct = DefaultConstruct<T>>
class CComponentFactory : public CInterfaceObject<CComponentFactory<T, Construct>, IComponentFactory> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const {
    return IsSameVelGuid(iid, IID_IComponentFactoryGeneric) || IsSameVelGuid(iid, IID_IComponentFactory);
  }

  VELRESULT CreateInstance(const _VELGUID& iid, void** out) override { return CreateInstanceWithHost(iid, out, nullptr); }

  // Construct, QueryInterface with the caller's id, Init, then hand the caller's host to SetHost (no module
  // reference). A failing step destroys the object at once.
  VELRESULT CreateInstanceWithHost(const _VELGUID& iid, void** out, IComponentHost* host) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    T* object = nullptr;
    try {
      object = Construct::New();
    } catch (...) {
      object = nullptr;
    }
    if (!object) return VELRESULT_OUTOFMEMORY;
    VELRESULT r = object->QueryInterface(iid, out);
    if (VelFailed(r)) {
      *out = nullptr;
      object->Destroy(1);
      return r;
    }
    VELRESULT init = object->Init();
    if (VelFailed(init)) {
      *out = nullptr;
      object->Destroy(1);
      return init;
    }
    if (host) object->SetHost(host);
    return init;
  }
};

}  // namespace ostra

// The exports, answered from the module's tables.
VELRESULT GetFactoryImpl(const _VELGUID& objectId, IComponentFactory** out);
