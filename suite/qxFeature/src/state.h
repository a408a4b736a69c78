// The feature service's state: the components by id, the subscriptions to their events, held requests, and the
// service thread that delivers events in the order they were queued.
#pragma once
#include <qxFeature/qxFeature.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qxfeature {

using suite::Ref;

// Live objects of the library, for GetObjectCount.
extern std::atomic<uint32_t> g_liveObjects;

using Value = std::variant<bool, uint32_t, uint64_t, std::wstring>;

struct Component {
  std::wstring name;
  uint64_t version = 1;
  uint32_t flags = 0;
  uint32_t status = 0;
  std::map<uint32_t, uint32_t> details;
  std::set<uint32_t> pages;
  std::map<uint32_t, Value> sections[3];  // properties beyond id, name and version; runtime data; configuration
  std::map<uint32_t, VELRESULT> failures;
};

using Components = std::map<_VELGUID, Component, suite::GuidLess>;

// An event on its way to the subscribers of one component.
struct Task {
  _VELGUID component;
  _VELGUID eventId;
  Ref<qx::IKeyValueCollection> first;
  Ref<qx::IKeyValueCollection> second;
};

Ref<qx::IKeyValueCollection> NewCollection();

class CServiceState {
 public:
  // What an operation of a feature object answers before it does anything: unknown component, an injected
  // failure, an unreadable component's read.
  VELRESULT Check(uint32_t op, const _VELGUID& id);
  bool IsKnown(const _VELGUID& id);
  uint32_t Flags(const _VELGUID& id);

  // A snapshot of one section; the properties carry id, name and version.
  VELRESULT Snapshot(const _VELGUID& id, uint32_t section, qx::IKeyValueCollection** out);
  // Under key 0 a collection with the version under key 5.
  VELRESULT VersionInfo(const _VELGUID& id, qx::IKeyValueCollection** out);
  VELRESULT Details(const _VELGUID& id, IVelUnknown** out);
  VELRESULT Status(const _VELGUID& id, uint32_t* status);
  bool CanShow(const _VELGUID& id, uint32_t page);

  VELRESULT Advise(const _VELGUID& id, IFeatureEventSink* sink, uint32_t* cookie);
  // Once this returns, the sink is not called again: a call that is running is waited for, except when the
  // caller is that call (then the sink is released after it returns).
  VELRESULT Unadvise(const _VELGUID& id, uint32_t cookie);
  // Every event gets a request id when the caller asks for one; requests are answered later from the service
  // thread, or held for the control surface to answer.
  VELRESULT SendEvent(const _VELGUID& id, const _VELGUID& eventId, qx::IKeyValueCollection* arguments,
                      _VELGUID* requestId);

  // The control surface's side.
  // `second`, when given, goes in place of the request's arguments.
  bool Answer(const _VELGUID& requestId, qx::IKeyValueCollection* reply, qx::IKeyValueCollection* second = nullptr);
  DWORD HeldCount();
  void Enqueue(Task task);
  bool WaitIdle(DWORD milliseconds);
  // 0 until the first event has been queued.
  DWORD ServiceThreadId();
  DWORD SubscriberCount(const _VELGUID& id);
  DWORD DeliveredCount() { return m_delivered.load(); }
  bool AddComponent(const _VELGUID& id, const wchar_t* name, uint32_t state);
  bool RemoveComponent(const _VELGUID& id);
  // Control operations on one known component; false when it is unknown.
  template <class Fn>
  bool Change(const _VELGUID* id, Fn fn) {
    if (!id) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    auto it = m_components.find(*id);
    return it != m_components.end() && fn(it->second);
  }
  // Queued events are dropped, every subscription ends (its sink released) and the seed is read again.
  void Reset();

 private:
  struct Subscription {
    _VELGUID component;
    uint32_t cookie;
    Ref<IFeatureEventSink> sink;  // dropped once the subscription ends and no call is running
    bool active = true;
    bool calling = false;
    bool releaseAfterCall = false;
  };
  struct HeldRequest {
    _VELGUID component;
    _VELGUID requestId;
    Ref<qx::IKeyValueCollection> arguments;
  };

  // A new collection filled from the component under the lock, handed out when the filling succeeded.
  template <class Fill>
  VELRESULT Filled(const _VELGUID& id, qx::IKeyValueCollection** out, Fill fill);
  void SeedLocked();
  void StartServiceLocked();
  void Serve();

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_seeded = false;
  Components m_components;
  std::map<uint32_t, std::shared_ptr<Subscription>> m_subscriptions;
  uint32_t m_lastCookie = 0;
  std::deque<Task> m_queue;
  std::vector<HeldRequest> m_held;
  bool m_started = false;
  bool m_delivering = false;
  std::thread::id m_serviceThread;
  DWORD m_serviceThreadId = 0;
  std::atomic<uint32_t> m_delivered{0};
};

// Outlives the service thread.
CServiceState& State();

// A component as the control surface adds it: a name, a state, version 1 and nothing else.
Component NewComponent(const wchar_t* name, uint32_t state);

// The components that "qxFeature.ini" at `file` describes, added to `components`; see the header for its form.
void ReadSeed(const std::wstring& file, Components& components);

}  // namespace qxfeature
