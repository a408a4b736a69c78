// The control surface of the policy service: the policy in force, failures, events and what was applied and
// delivered.
#include "objects.h"

#include <suite/Exports.h>

namespace qxpolicy {
namespace {

// The result is returned by value, so it is copied out before the lock is released. The mutex is
// not recursive: what runs in here may use only those operations of the service that expect the
// lock to be held.
template <class Read>
auto UnderLock(Read&& read) {
  CService& service = Service();
  std::lock_guard<std::mutex> guard(service.m_lock);
  return read(service);
}

// Every change of the policy in force through the control surface is a new revision.
template <class Change>
void ChangeInForce(Change&& change) {
  // The change and its revision go under one lock, so no copy of the policy can show new data with
  // an old revision.
  UnderLock([&](CService& service) {
    change(service.m_inForce);
    ++service.m_inForce.revision;
  });
}

}  // namespace
}  // namespace qxpolicy

using namespace qxpolicy;

extern "C" void qxPolicyTestReset(void) { Service().Reset(); }

extern "C" void qxPolicyTestSetPolicy(const _VELGUID* id, const wchar_t* name) {
  ChangeInForce([&](PolicyData& data) {
    // A null argument keeps the present value, but the call still counts as a revision.
    if (id) data.id = *id;
    if (name) data.name = name;
  });
}

extern "C" void qxPolicyTestSetLockFlag(BOOL locked) {
  ChangeInForce([&](PolicyData& data) { data.locked = locked != FALSE; });
}

extern "C" void qxPolicyTestSetManaged(const _VELGUID* component, BOOL managed) {
  if (!component) return;
  // The entry is made when missing, so even FALSE gives the component a lock item that
  // GetFeatureLockItem then finds.
  ChangeInForce([&](PolicyData& data) { data.locks[*component].managed = managed != FALSE; });
}

extern "C" void qxPolicyTestSetLock(const _VELGUID* component, uint32_t key, uint32_t state) {
  if (!component) return;
  ChangeInForce([&](PolicyData& data) {
    ComponentLocks& locks = data.locks[*component];
    // Taking away the last key leaves the component's entry in place; only qxPolicyTestRemoveLocks
    // drops it. A state other than ABSENT and LOCKED is stored as false.
    if (state == QX_POLICY_LOCK_ABSENT)
      locks.keys.erase(key);
    else
      locks.keys[key] = state == QX_POLICY_LOCK_LOCKED;
  });
}

extern "C" void qxPolicyTestRemoveLocks(const _VELGUID* component) {
  if (!component) return;
  ChangeInForce([&](PolicyData& data) { data.locks.erase(*component); });
}

extern "C" BOOL qxPolicyTestSetFeatureValues(const _VELGUID* component, qx::IKeyValueCollection* values) {
  if (!component || !values) return FALSE;
  bool ok = false;
  // Goes straight into the policy in force without asking TakesLocked, so locks and the lock flag
  // do not stop it.
  ChangeInForce([&](PolicyData& data) { ok = data.values[*component].Merge(values); });
  return ok;
}

extern "C" qx::IKeyValueCollection* qxPolicyTestGetFeatureValues(const _VELGUID* component) {
  if (!component) return nullptr;
  return UnderLock([&](CService& service) -> qx::IKeyValueCollection* {
    auto it = service.m_inForce.values.find(*component);
    if (it == service.m_inForce.values.end() || !it->second.Get()) return nullptr;
    // The local copy gives up its reference on return; Share takes a further one, and that is the
    // caller's.
    CValues copy = it->second;
    return Ref<qx::IKeyValueCollection>::Share(copy.Get()).Detach();
  });
}

extern "C" uint32_t qxPolicyTestRevision(void) {
  return UnderLock([](CService& service) { return service.m_inForce.revision; });
}

extern "C" void qxPolicyTestSetFailure(uint32_t operation, uint32_t code) {
  if (operation >= QX_POLICY_OP_COUNT) return;
  UnderLock([&](CService& service) { service.m_failures[operation] = code; });
}

extern "C" BOOL qxPolicyTestFireEvent(const _VELGUID* id, uint32_t code) {
  if (!id) return FALSE;
  return UnderLock([&](CService& service) {
    // Item 1 is the policy at the previous event, so one event covers all changes since. If that
    // was revision 1 and two changes followed, item 0 has revision 3 and item 1 revision 1.
    Ref<CPolicy> replaced = CPolicy::Create(service.m_atLastEvent, QX_POLICY_STATE_REPLACED);
    Ref<qx::IValueList> notification = MakeNotificationLocked(service, replaced.Get());
    if (!notification || !service.QueueLocked(*id, code, std::move(notification))) return FALSE;
    // Moved on only once the event is queued, so after a failure the next event still reports the
    // whole difference.
    service.m_atLastEvent = service.m_inForce;
    return TRUE;
  });
}

extern "C" BOOL qxPolicyTestWaitIdle(DWORD milliseconds) { return Service().WaitIdle(milliseconds); }

extern "C" DWORD qxPolicyTestSubscriberCount(void) {
  return UnderLock([](CService& service) { return static_cast<DWORD>(service.m_subscribers.size()); });
}

SUITE_EXPORT_CALL_LOG(qxPolicyTestApply, qxPolicyApplyRecord, Service().m_applies)
SUITE_EXPORT_CALL_LOG(qxPolicyTestDelivery, qxPolicyDeliveryRecord, Service().m_deliveries)
