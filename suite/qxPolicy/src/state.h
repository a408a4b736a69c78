// The policy service's state, shared by every manager object of the process: the policy in force, injected
// failures, subscribers, the events queued for the service thread, and what the control surface reads back.
#pragma once
#include "values.h"

#include <qxPolicy/qxPolicy.h>
#include <suite/CallLog.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qxpolicy {

using suite::Ref;

// Live objects of the library, for GetObjectCount.
extern std::atomic<uint32_t> g_liveObjects;

struct ComponentLocks {
  bool managed = false;
  std::map<uint32_t, bool> keys;
};

using ValueMap = std::map<_VELGUID, CValues, suite::GuidLess>;

struct PolicyData {
  _VELGUID id = QX_POLICY_DEFAULT_ID;
  std::wstring name = L"Default policy";
  uint32_t revision = 1;
  bool locked = false;
  std::map<_VELGUID, ComponentLocks, suite::GuidLess> locks;
  ValueMap values;
};

class CService {
 public:
  HRESULT Failure(uint32_t operation);
  HRESULT FailureLocked(uint32_t operation) const { return static_cast<HRESULT>(m_failures[operation]); }
  // Whether the policy in force takes these values of the component.
  bool TakesLocked(const _VELGUID& component, qx::IKeyValueCollection* values) const;
  // The event goes to the service thread, which is started at the first one.
  bool QueueLocked(const _VELGUID& id, uint32_t code, Ref<qx::IValueList> notification);
  // Until every queued event has been delivered; false on time-out.
  bool WaitIdle(DWORD milliseconds);
  // Back to the start; queued events are dropped and every subscription ends.
  void Reset();

  // Read and written under m_lock.
  std::mutex m_lock;
  std::condition_variable m_changed;
  PolicyData m_inForce;
  PolicyData m_atLastEvent;
  uint32_t m_failures[QX_POLICY_OP_COUNT] = {};
  std::map<uint32_t, Ref<IPolicyEventSink>> m_subscribers;
  uint32_t m_nextCookie = 1;
  uint32_t m_inFlight = 0;  // the cookie whose sink is being called
  DWORD m_threadId = 0;

  // What the control surface reads back; each log has a lock of its own.
  suite::CCallLog<qxPolicyApplyRecord> m_applies;
  suite::CCallLog<qxPolicyDeliveryRecord> m_deliveries;

 private:
  struct QueuedEvent {
    _VELGUID id;
    uint32_t code;
    Ref<qx::IValueList> notification;
  };

  static DWORD WINAPI ThreadMain(void* context);
  [[noreturn]] void Run();
  void Deliver(const QueuedEvent& event);

  std::deque<QueuedEvent> m_queue;  // under m_lock
  bool m_delivering = false;        // under m_lock
};

// Its thread may run until the process ends.
CService& Service();

}  // namespace qxpolicy
