// Stand-in for the suite's policy service: the manager, the policy objects and their component items. The
// service's state is in state.cpp, the control surface in controls.cpp.
#include "objects.h"

#include <suite/Exports.h>

#include <olectl.h>

#include <new>

namespace qxpolicy {
namespace {

// Answered only by this library's own policy objects, so ApplyPolicy can tell them from anyone else's.
// {0B3073CD-C59B-4E7F-9A9D-3221A40AA7B7}
constexpr _VELGUID kOwnPolicyId = {0x0B3073CD, 0xC59B, 0x4E7F, {0x9A, 0x9D, 0x32, 0x21, 0xA4, 0x0A, 0xA7, 0xB7}};

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The catch-all frame of the objects' operations.
template <class Operation>
HRESULT Guarded(Operation operation) noexcept {
  // With noexcept, an exception that got past this frame would end the process instead of
  // unwinding into a caller in another module.
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, operation);
}

// A collection of the library filled by `fill`; null when memory runs out.
template <class Fill>
HRESULT NewCollection(qx::IKeyValueCollection** out, Fill fill) {
  auto c = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // The caller's pointer is written only after everything was filled in, so a half-filled
  // collection is never handed out; on failure c releases it.
  if (!c || !fill(c.Get())) return E_OUTOFMEMORY;
  *out = c.Detach();
  return S_OK;
}

// One component's view of a policy. It has no data of its own but holds a reference to the policy,
// so it stays usable after the caller releases that. Lock items and feature items are both of this
// class: whether SetValues is allowed depends on the policy's state, not on how the item was
// obtained.
class CItem final : public suite::CCounted<IPolicyItem> {
 public:
  CItem(Ref<CPolicy> policy, const _VELGUID& component)
      : CCounted(g_liveObjects), m_policy(std::move(policy)), m_component(component) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IPolicyItem), this, out);
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT GetManagement(qx::IKeyValueCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
      if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_MANAGEMENT)) return hr;
      // Read without the service's lock, as the policy's own data is const. A component without
      // locks answers false under key 0, not an error.
      const ComponentLocks* locks = m_policy->LocksOf(m_component);
      return NewCollection(out, [&](qx::IKeyValueCollection* c) { return c->SetBool(0, locks && locks->managed); });
    });
  }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT SetValues(qx::IKeyValueCollection* values) override {
    if (!values) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      CService& service = Service();
      // Held over the state check, the lock check and the merge, so an apply on another thread
      // cannot come between them.
      std::lock_guard<std::mutex> guard(service.m_lock);
      if (HRESULT hr = service.FailureLocked(QX_POLICY_OP_SET_VALUES)) return hr;
      uint32_t state = m_policy->StateLocked();
      // An applied policy may take further values and be applied again; its earlier changes are
      // kept and merged once more.
      if (state != QX_POLICY_STATE_OPEN && state != QX_POLICY_STATE_APPLIED) return QX_POLICY_E_NOT_OPEN;
      // Asks the service, not the locks copied into this policy, so a lock set after the policy
      // was opened already refuses here. ApplyLocked asks again for every change.
      if (!service.TakesLocked(m_component, values)) return E_ACCESSDENIED;
      return m_policy->ChangesLocked()[m_component].Merge(values) ? S_OK : E_OUTOFMEMORY;
    });
  }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT GetLocks(qx::IKeyValueCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
      if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_LOCKS)) return hr;
      const ComponentLocks* locks = m_policy->LocksOf(m_component);
      return NewCollection(out, [&](qx::IKeyValueCollection* c) {
        // Without locks the answer is an empty collection and S_OK. Keys whose flag is false are
        // passed on too, which keeps an unlocked setting distinct from an absent one.
        if (locks)
          for (const auto& [key, locked] : locks->keys)
            if (!c->SetBool(key, locked)) return false;
        return true;
      });
    });
  }

 private:
  const Ref<CPolicy> m_policy;
  const _VELGUID m_component;
};

}  // namespace

// Takes its own copy of the data, so later changes to the policy in force do not reach it. A
// constructor cannot answer a failure, so when a step fails m_properties is emptied, and Create
// turns that into null.
CPolicy::CPolicy(const PolicyData& data, uint32_t state) : CCounted(g_liveObjects), m_data(data) {
  auto name = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(m_data.name.c_str()));
  m_properties = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  if (!m_properties || !name || !m_properties->SetGuid(QX_POLICY_KEY_ID, m_data.id) ||
      !m_properties->SetUInt32(QX_POLICY_KEY_REVISION, m_data.revision) ||
      !m_properties->SetBool(QX_POLICY_KEY_LOCKED, m_data.locked) ||
      !m_properties->SetObjectValue(QX_POLICY_KEY_NAME, name.Get()))
    m_properties.Reset();
  // The state is the one property that changes later, so it is written by the same method that
  // ApplyLocked uses.
  SetStateLocked(state);
}

Ref<CPolicy> CPolicy::Create(const PolicyData& data, uint32_t state) {
  auto policy = Ref<CPolicy>::Share(new (std::nothrow) CPolicy(data, state));
  return policy && policy->m_properties ? policy : Ref<CPolicy>();
}

Ref<CPolicy> CPolicy::OwnObject(IPolicy* policy) {
  // Only CPolicy answers this private id, and it does so with its own pointer, which makes the
  // cast below valid. Another implementation gives null. The reference taken by the query moves
  // into the result.
  Ref<IPolicy> own = Ref<IPolicy>::Query(policy, kOwnPolicyId);
  return Ref<CPolicy>::Attach(static_cast<CPolicy*>(own.Detach()));
}

VELRESULT CPolicy::QueryInterface(const _VELGUID& iid, void** out) {
  return suite::AnswerQuery(
      IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IPolicy) || IsSameVelGuid(iid, kOwnPolicyId), this,
      out);
}

// Hands out the policy's own collection, not a copy: a caller who fetched it before an apply sees
// key 1 go from 2 to 3.
HRESULT CPolicy::GetProperties(qx::IKeyValueCollection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded([&]() -> HRESULT {
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_PROPERTIES)) return hr;
    *out = m_properties.NewReference();
    return S_OK;
  });
}

HRESULT CPolicy::GetFeatureLockItem(const _VELGUID& component, IPolicyItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded([&]() -> HRESULT {
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_FEATURE_LOCK_ITEM)) return hr;
    // An entry is enough, even one that is unmanaged and has no keys. GetFeatureItem makes no such
    // check and gives an item for any component.
    if (!m_data.locks.count(component)) return kNotFound;
    return MakeItem(component, out);
  });
}

HRESULT CPolicy::GetFeatureItem(const _VELGUID& component, IPolicyItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return Guarded([&]() -> HRESULT {
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_FEATURE_ITEM)) return hr;
    return MakeItem(component, out);
  });
}

// The pointer is into const data and stays valid as long as the policy does, so the caller must
// hold a reference to it, as CItem does.
const ComponentLocks* CPolicy::LocksOf(const _VELGUID& component) const {
  auto it = m_data.locks.find(component);
  return it == m_data.locks.end() ? nullptr : &it->second;
}

// Keeps the member that the checks read and the property that callers see in step. The null test
// is for the constructor, which may have given up the collection.
void CPolicy::SetStateLocked(uint32_t state) {
  m_state = state;
  if (m_properties) m_properties->SetUInt32(QX_POLICY_KEY_STATE, state);
}

HRESULT CPolicy::MakeItem(const _VELGUID& component, IPolicyItem** out) {
  // The item refers to the policy but the policy keeps no list of its items, so there is no cycle
  // of references.
  auto item = Ref<CItem>::Share(new (std::nothrow) CItem(Ref<CPolicy>::Share(this), component));
  if (!item) return E_OUTOFMEMORY;
  *out = item.Detach();
  return S_OK;
}

Ref<qx::IValueList> MakeNotificationLocked(CService& service, IPolicy* replaced) {
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  Ref<CPolicy> current = CPolicy::Create(service.m_inForce, QX_POLICY_STATE_IN_FORCE);
  // Accepts a null `replaced`, so qxPolicyTestFireEvent can pass on what Create gave without a
  // test of its own. Item 0 must be appended first, as subscribers tell the two policies apart by
  // position.
  if (!list || !current || !replaced || !list->AppendObject(current.Get()) || !list->AppendObject(replaced)) return {};
  return list;
}

namespace {

// Has no state of its own: all managers work on the one Service(), so a policy opened through one
// can be applied through another.
class CManager final : public suite::CCounted<IPolicyManager> {
 public:
  CManager(std::atomic<uint32_t>& live, const _VELGUID& /*objectId*/, IComponentHost* /*host*/) : CCounted(live) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IPolicyManager), this, out);
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT GetPolicy(IPolicy** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guarded([&]() -> HRESULT {
      CService& service = Service();
      std::lock_guard<std::mutex> guard(service.m_lock);
      if (HRESULT hr = service.FailureLocked(QX_POLICY_OP_GET_POLICY)) return hr;
      *out = CPolicy::Create(service.m_inForce, QX_POLICY_STATE_IN_FORCE).Detach();
      return *out ? S_OK : E_OUTOFMEMORY;
    });
  }
  HRESULT OpenPolicy(const _VELGUID& id, IPolicy** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Comes before the injected failure, so a null id answers E_INVALIDARG even while one is set.
    if (IsSameVelGuid(id, VELGUID_NULL)) return E_INVALIDARG;
    return Guarded([&]() -> HRESULT {
      CService& service = Service();
      std::lock_guard<std::mutex> guard(service.m_lock);
      if (HRESULT hr = service.FailureLocked(QX_POLICY_OP_OPEN_POLICY)) return hr;
      // The new policy starts with the values, locks and revision now in force and only its id
      // differs. Its list of changes starts empty, so an apply carries over just what SetValues
      // added, not this whole copy.
      PolicyData data = service.m_inForce;
      data.id = id;
      *out = CPolicy::Create(data, QX_POLICY_STATE_OPEN).Detach();
      return *out ? S_OK : E_OUTOFMEMORY;
    });
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT ApplyPolicy(IPolicy* policy, const _VELGUID* id) override {
    if (!policy || !id) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      // Done before taking the lock, because a foreign object's QueryInterface is unknown code and
      // could call back into the service.
      Ref<CPolicy> own = CPolicy::OwnObject(policy);
      if (!own) return E_INVALIDARG;
      CService& service = Service();
      std::lock_guard<std::mutex> guard(service.m_lock);
      HRESULT hr = ApplyLocked(service, *own, *id);
      // Refusals and injected failures are recorded as well. With revision 4 in force, a refused
      // apply is logged with 4 and a successful one with 5.
      service.m_applies.Add({own->Id(), *id, hr, service.m_inForce.revision});
      return hr;
    });
  }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Advise(IPolicyEventSink* sink, uint32_t* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      CService& service = Service();
      if (HRESULT hr = service.Failure(QX_POLICY_OP_ADVISE)) return hr;
      // The query runs the sink's code, so it too comes before the lock. The reference it gives is
      // kept in the map for as long as the subscription lasts.
      auto held = Ref<IPolicyEventSink>::Query(sink, IID_IPolicyEventSink);
      if (!held) return E_NOINTERFACE;
      std::lock_guard<std::mutex> guard(service.m_lock);
      *cookie = service.m_nextCookie++;
      service.m_subscribers[*cookie] = std::move(held);
      return S_OK;
    });
  }
  HRESULT Unadvise(uint32_t cookie) override {
    return Guarded([&]() -> HRESULT {
      CService& service = Service();
      Ref<IPolicyEventSink> sink;  // released after the lock
      std::unique_lock<std::mutex> guard(service.m_lock);
      if (HRESULT hr = service.FailureLocked(QX_POLICY_OP_UNADVISE)) return hr;
      auto it = service.m_subscribers.find(cookie);
      if (it == service.m_subscribers.end()) return CONNECT_E_NOCONNECTION;
      // The sink leaves the map before the wait, so the wait concerns only a call already running.
      // While cookie 2 is in flight, Unadvise(2) from another thread waits and Unadvise(3) returns
      // at once. The wait gives up the lock, which lets the service thread finish the call.
      sink = std::move(it->second);
      service.m_subscribers.erase(it);
      // A sink may end its own subscription from inside its call; anyone else waits for that call to end.
      if (GetCurrentThreadId() != service.m_threadId)
        service.m_changed.wait(guard, [&] { return service.m_inFlight != cookie; });
      return S_OK;
    });
  }

 private:
  // Called with the service's lock held. The checks come first and the new policy is built aside,
  // so any failure leaves the policy in force as it was.
  static HRESULT ApplyLocked(CService& service, CPolicy& policy, const _VELGUID& id) {
    if (HRESULT hr = service.FailureLocked(QX_POLICY_OP_APPLY_POLICY)) return hr;
    uint32_t state = policy.StateLocked();
    if (state != QX_POLICY_STATE_OPEN && state != QX_POLICY_STATE_APPLIED) return QX_POLICY_E_NOT_OPEN;
    // Locks may have changed since the policy was opened: what counts is the policy in force now.
    for (auto& [component, values] : policy.ChangesLocked())
      if (values.Get() && !service.TakesLocked(component, values.Get())) return E_ACCESSDENIED;
    // The changes go onto the policy in force now, not the one that was opened. Two policies
    // opened at revision 1 and applied in turn give revisions 2 and 3, and the first one's values
    // stay except where the second sets the same key.
    PolicyData next = service.m_inForce;
    for (auto& [component, values] : policy.ChangesLocked())
      if (!next.values[component].Merge(values.Get())) return E_OUTOFMEMORY;
    ++next.revision;
    PolicyData previous = std::move(service.m_inForce);
    service.m_inForce = std::move(next);
    policy.SetStateLocked(QX_POLICY_STATE_APPLIED);
    // The new policy must already be in force here, as item 0 is copied from it. Item 1 is the
    // applied object itself, by now in state 3.
    Ref<qx::IValueList> notification = MakeNotificationLocked(service, &policy);
    if (!notification || !service.QueueLocked(id, QX_POLICY_EVENT_APPLIED, std::move(notification))) {
      service.m_inForce = std::move(previous);
      // Back to the state found on entry, which is 3 and not 2 for a policy that had been applied
      // before.
      policy.SetStateLocked(state);
      return E_OUTOFMEMORY;
    }
    // A later qxPolicyTestFireEvent then reports this policy as the replaced one, not the policy
    // from before the apply.
    service.m_atLastEvent = service.m_inForce;
    return S_OK;
  }
};

// The manager is the library's one object; its creation can be made to fail.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_PolicyManager)) return VELRESULT_NOTFOUND;
  // Tested after the id, so the injected failure concerns the manager only and any other id still
  // answers VELRESULT_NOTFOUND.
  if (uint32_t code = static_cast<uint32_t>(Service().Failure(QX_POLICY_OP_CREATE))) return code;
  return suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
}

}  // namespace
}  // namespace qxpolicy

SUITE_EXPORT_COMPONENT_LIBRARY(qxpolicy::g_liveObjects, qxpolicy::MakeFactory)
