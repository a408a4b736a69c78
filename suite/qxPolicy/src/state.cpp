/*
 * Queues policy events and hands them to the subscribers on a single service thread, outside
 * m_lock. QueueLocked appends while its caller holds the lock, Run takes off one event at a time,
 * and Deliver walks the subscribers with it. New work and finished work are both signalled through
 * m_changed, on which the service thread, WaitIdle and Reset wait with predicates of their own.
 */
#include "state.h"

#include <suite/Handle.h>
#include <suite/Singleton.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace qxpolicy {

std::atomic<uint32_t> g_liveObjects{0};

CService& Service() {
  return suite::LeakySingleton<CService>();
}

HRESULT CService::Failure(uint32_t operation) {
  std::lock_guard<std::mutex> guard(m_lock);
  return FailureLocked(operation);
}

// A managed component takes only an empty collection; otherwise one locked key refuses the whole
// set. With keys {5: true, 6: false}, values for 6 alone pass, values for 5 and 6 do not.
bool CService::TakesLocked(const _VELGUID& component, qx::IKeyValueCollection* values) const {
  if (m_inForce.locked) return false;
  auto it = m_inForce.locks.find(component);
  if (it == m_inForce.locks.end()) return true;
  if (it->second.managed) return values->GetCount() == 0;
  for (uint32_t i = 0, n = values->GetCount(); i < n; ++i) {
    uint32_t key;
    if (!values->GetKeyAt(i, &key)) continue;
    auto lock = it->second.keys.find(key);
    if (lock != it->second.keys.end() && lock->second) return false;
  }
  return true;
}

bool CService::QueueLocked(const _VELGUID& id, uint32_t code, Ref<qx::IValueList> notification) {
  if (m_threadId == 0) {
    suite::Handle thread(CreateThread(nullptr, 0, &CService::ThreadMain, this, 0, &m_threadId));
    if (!thread) {
      m_threadId = 0;
      return false;
    }
  }
  m_queue.push_back({id, code, std::move(notification)});
  // Wakes all waiters, since a single wake-up could go to a WaitIdle caller and leave the service
  // thread asleep.
  m_changed.notify_all();
  return true;
}

bool CService::WaitIdle(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                            [&] { return m_queue.empty() && !m_delivering; });
}

void CService::Reset() {
  // Released after the lock: a sink's Release may call back into the service.
  std::map<uint32_t, Ref<IPolicyEventSink>> subscribers;
  std::deque<QueuedEvent> queue;
  // Declared after the two containers, so it unlocks before they are destroyed.
  std::unique_lock<std::mutex> guard(m_lock);
  // A sink that calls this is inside a delivery itself, so waiting on the service thread would
  // never end.
  if (GetCurrentThreadId() != m_threadId) m_changed.wait(guard, [this] { return !m_delivering; });
  subscribers.swap(m_subscribers);
  queue.swap(m_queue);
  m_inForce = PolicyData();
  m_atLastEvent = PolicyData();
  std::fill(std::begin(m_failures), std::end(m_failures), 0u);
  m_nextCookie = 1;
  m_applies.Clear();
  m_deliveries.Clear();
}

DWORD WINAPI CService::ThreadMain(void* context) { static_cast<CService*>(context)->Run(); }

void CService::Run() {
  for (;;) {
    QueuedEvent event;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_changed.wait(guard, [this] { return !m_queue.empty(); });
      event = std::move(m_queue.front());
      m_queue.pop_front();
      // Set under the same lock as the pop; otherwise WaitIdle could see an empty queue before the
      // event is delivered.
      m_delivering = true;
    }
    try {
      Deliver(event);
    } catch (...) {
      // Nothing may leave the service thread; the event is dropped.
    }
    event.notification.Reset();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_delivering = false;
    }
    m_changed.notify_all();
  }
}

// One subscriber at a time, in cookie order, each called outside the lock with a reference of the call's own.
void CService::Deliver(const QueuedEvent& event) {
  uint32_t last = 0;
  for (;;) {
    Ref<IPolicyEventSink> sink;
    uint32_t cookie;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Looked up afresh each round, because the map may change during a call. With cookies 1, 3
      // and 4, if 3 goes while 1 is called, upper_bound(1) finds 4.
      auto it = m_subscribers.upper_bound(last);
      if (it == m_subscribers.end()) return;
      cookie = it->first;
      sink = it->second;
      m_inFlight = cookie;
    }
    HRESULT hr = suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED,
                                          [&] { return sink->OnEvent(event.id, event.code, event.notification.Get()); });
    // Dropped before m_inFlight returns to 0, and outside the lock.
    sink.Reset();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_inFlight = 0;
      m_deliveries.Add({cookie, event.id, event.code, hr, GetCurrentThreadId()});
    }
    m_changed.notify_all();
    last = cookie;
  }
}

}  // namespace qxpolicy
