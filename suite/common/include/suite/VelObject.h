// Component-object pieces that the stand-ins share.
#pragma once
#include <qxLib/qxComponent.h>
#include "Ref.h"

#include <atomic>
#include <cstring>
#include <new>

namespace suite {

// Orders ids for maps and sets keyed by them.
struct GuidLess {
  bool operator()(const _VELGUID& a, const _VELGUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

// The usual QueryInterface answer: `itf` with a reference when the id matched, null and no interface otherwise.
inline VELRESULT AnswerQuery(bool matched, IVelUnknown* itf, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  if (!matched) {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  *out = itf;
  itf->AddRef();
  return VELRESULT_OK;
}

// The catch-all frame of an interface operation: what `operation` answers, `onMemory` when memory ran out, or
// `onOther` for anything else it threw.
template <class Code, class Operation>
Code CatchAll(Code onMemory, Code onOther, Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return onMemory;
  } catch (...) {
    return onOther;
  }
}

// Reference counting for an object of a component library, counted in the library's live objects while it exists.
template <class Interface>
class CCounted : public Interface {
 public:
  explicit CCounted(std::atomic<uint32_t>& live) : m_live(live) { ++m_live; }
  CCounted(const CCounted&) = delete;
  CCounted& operator=(const CCounted&) = delete;
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~CCounted() { --m_live; }
  std::atomic<uint32_t>& Live() { return m_live; }

 private:
  std::atomic<uint32_t>& m_live;
  std::atomic<uint64_t> m_refs{0};
};

// A second interface table of an object, on the owner's reference count and QueryInterface.
template <class Interface, class Owner>
class CTable : public Interface {
 public:
  explicit CTable(Owner* owner) : m_owner(owner) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
  uint64_t AddRef() override { return m_owner->AddRef(); }
  uint64_t Release() override { return m_owner->Release(); }

 protected:
  Owner* const m_owner;
};

// A counted object that keeps the host it was created with until its last release, as the suite's objects do.
template <class Interface>
class CHosted : public CCounted<Interface> {
 protected:
  CHosted(std::atomic<uint32_t>& live, IComponentHost* host)
      : CCounted<Interface>(live), m_host(Ref<IComponentHost>::Share(host)) {}

 private:
  const Ref<IComponentHost> m_host;
};

// The factory of one object id: creates `Object(live, objectId, host)` and asks it for the caller's interface.
template <class Object>
class CFactory final : public CCounted<IComponentFactory> {
 public:
  CFactory(std::atomic<uint32_t>& live, const _VELGUID& objectId) : CCounted(live), m_objectId(objectId) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IComponentFactoryGeneric) ||
                           IsSameVelGuid(iid, IID_IComponentFactory),
                       this, out);
  }
  VELRESULT CreateInstance(const _VELGUID& iid, void** out) override { return CreateInstanceWithHost(iid, out, nullptr); }
  VELRESULT CreateInstanceWithHost(const _VELGUID& iid, void** out, IComponentHost* host) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    return CatchAll<VELRESULT>(VELRESULT_OUTOFMEMORY, VELRESULT_FAIL, [&]() -> VELRESULT {
      auto object = Ref<Object>::Share(new (std::nothrow) Object(Live(), m_objectId, host));
      return object ? object->QueryInterface(iid, out) : VELRESULT_OUTOFMEMORY;
    });
  }

 private:
  _VELGUID m_objectId;
};

// GetFactory of a library whose ids all make objects of one class.
template <class Object>
VELRESULT ServeFactory(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentFactory** out) {
  auto factory = Ref<CFactory<Object>>::Share(new (std::nothrow) CFactory<Object>(live, objectId));
  if (!factory) return VELRESULT_OUTOFMEMORY;
  *out = factory.Detach();
  return VELRESULT_OK;
}

}  // namespace suite
