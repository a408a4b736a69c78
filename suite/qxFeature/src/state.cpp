/*
 * Keeps the service's components, subscriptions, held requests and event queue behind one lock,
 * and delivers events on one detached thread. Feature objects first ask Check, then call the
 * method that does the work; as the lock is free in between, the component is looked up again.
 * Events go through Enqueue, which starts the thread when needed, and Serve calls the matching
 * sinks in queue order with the lock released. One condition variable, m_changed, serves new
 * tasks, finished calls and idleness, so it is signalled with notify_all and waiters test their
 * own condition.
 */
#include "state.h"

#include <suite/SelfModule.h>
#include <suite/Singleton.h>

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace qxfeature {

std::atomic<uint32_t> g_liveObjects{0};

namespace {

// The operations that QX_FEATURE_FLAG_UNREADABLE fails. Getting the feature, its status interface
// or its launcher is not among them, so those objects can still be obtained.
bool IsReadOperation(uint32_t op) {
  switch (op) {
    case QX_FEATURE_OP_GET_PROPERTIES:
    case QX_FEATURE_OP_GET_RUNTIME:
    case QX_FEATURE_OP_GET_CONFIGURATION:
    case QX_FEATURE_OP_GET_VERSION:
    case QX_FEATURE_OP_GET_STATUS:
    case QX_FEATURE_OP_GET_DETAILS:
      return true;
    default:
      return false;
  }
}

bool PutValue(qx::IKeyValueCollection* c, uint32_t key, const Value& value) {
  if (auto* b = std::get_if<bool>(&value)) return c->SetBool(key, *b);
  if (auto* u = std::get_if<uint32_t>(&value)) return c->SetUInt32(key, *u);
  if (auto* q = std::get_if<uint64_t>(&value)) return c->SetUInt64(key, *q);
  // What is left must be text. It goes in as a string object, and passing c_str() ends it at the
  // first null character.
  auto text = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(std::get<std::wstring>(value).c_str()));
  return text && c->SetObjectValue(key, text.Get());
}

}  // namespace

Ref<qx::IKeyValueCollection> NewCollection() {
  return Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
}

Component NewComponent(const wchar_t* name, uint32_t state) {
  Component component;
  component.name = name ? name : L"";
  component.sections[QX_FEATURE_PROPERTIES][QX_FEATURE_PROPERTY_STATE] = state;
  return component;
}

CServiceState& State() {
  return suite::LeakySingleton<CServiceState>();
}

VELRESULT CServiceState::Check(uint32_t op, const _VELGUID& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  SeedLocked();
  auto it = m_components.find(id);
  if (it == m_components.end())
    // A feature object outlives its component; ending its subscriptions must still work.
    return op == QX_FEATURE_OP_UNADVISE ? VELRESULT_OK : VELRESULT_NOTFOUND;
  // A failure set for the operation comes before the unreadable flag, so its exact code is
  // returned even for an unreadable component.
  if (auto f = it->second.failures.find(op); f != it->second.failures.end()) return f->second;
  if ((it->second.flags & QX_FEATURE_FLAG_UNREADABLE) && IsReadOperation(op)) return VELRESULT_FAIL;
  return VELRESULT_OK;
}

bool CServiceState::IsKnown(const _VELGUID& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  SeedLocked();
  return m_components.count(id) != 0;
}

uint32_t CServiceState::Flags(const _VELGUID& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_components.find(id);
  return it == m_components.end() ? 0 : it->second.flags;
}

template <class Fill>
VELRESULT CServiceState::Filled(const _VELGUID& id, qx::IKeyValueCollection** out, Fill fill) {
  // Builds the collection before taking the lock and hands it out only when complete: if fill
  // fails halfway, the caller gets null and the partial collection is released.
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  auto c = NewCollection();
  if (!c) return VELRESULT_OUTOFMEMORY;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_components.find(id);
    // The component may have been removed since Check released the lock.
    if (it == m_components.end()) return VELRESULT_NOTFOUND;
    if (!fill(it->second, c.Get())) return VELRESULT_OUTOFMEMORY;
  }
  *out = c.Detach();
  return VELRESULT_OK;
}

VELRESULT CServiceState::Snapshot(const _VELGUID& id, uint32_t section, qx::IKeyValueCollection** out) {
  return Filled(id, out, [&](const Component& component, qx::IKeyValueCollection* c) {
    bool ok = true;
    if (section == QX_FEATURE_PROPERTIES) {
      // These three come from the component's own fields, not from the section's map, which is why
      // setting them there is refused.
      ok = c->SetGuid(QX_FEATURE_PROPERTY_ID, id) && PutValue(c, QX_FEATURE_PROPERTY_NAME, component.name) &&
           c->SetUInt64(QX_FEATURE_PROPERTY_VERSION, component.version);
    }
    // After the first failure ok stays false and no further value is put. The result is a
    // snapshot: later changes to the component do not appear in it.
    for (const auto& [key, value] : component.sections[section]) ok = ok && PutValue(c, key, value);
    return ok;
  });
}

VELRESULT CServiceState::VersionInfo(const _VELGUID& id, qx::IKeyValueCollection** out) {
  auto inner = NewCollection();
  if (!inner) return VELRESULT_OUTOFMEMORY;
  return Filled(id, out, [&](const Component& component, qx::IKeyValueCollection* c) {
    // The version sits one level down: version 3 gives a collection under key 0 that holds 3 under
    // key 5.
    return inner->SetUInt64(5, component.version) && c->SetObjectValue(0, inner.Get());
  });
}

VELRESULT CServiceState::Details(const _VELGUID& id, IVelUnknown** out) {
  if (!out) return VELRESULT_INVALIDARG;
  Ref<qx::IKeyValueCollection> details;
  // Filled into a local first because the out-parameter has another interface type. On failure the
  // local is empty, so the caller gets null.
  VELRESULT r = Filled(id, details.Out(), [&](const Component& component, qx::IKeyValueCollection* c) {
    for (const auto& [key, value] : component.details)
      if (!c->SetUInt32(key, value)) return false;
    return true;
  });
  *out = details.Detach();
  return r;
}

VELRESULT CServiceState::Status(const _VELGUID& id, uint32_t* status) {
  if (!status) return VELRESULT_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_components.find(id);
  if (it == m_components.end()) return VELRESULT_NOTFOUND;
  *status = it->second.status;
  return VELRESULT_OK;
}

bool CServiceState::CanShow(const _VELGUID& id, uint32_t page) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_components.find(id);
  return it != m_components.end() && it->second.pages.count(page) != 0;
}

VELRESULT CServiceState::Advise(const _VELGUID& id, IFeatureEventSink* sink, uint32_t* cookie) {
  // Shared, because Serve keeps its own hold on a subscription while Unadvise takes it out of the
  // map.
  auto s = std::make_shared<Subscription>();
  s->component = id;
  s->sink = Ref<IFeatureEventSink>::Share(sink);
  std::lock_guard<std::mutex> guard(m_lock);
  // Reset does not set this counter back, so a cookie from before a reset does not match a later
  // subscription. The same sink advised twice gets two cookies and two calls per event.
  s->cookie = ++m_lastCookie;
  m_subscriptions.emplace(s->cookie, s);
  *cookie = s->cookie;
  return VELRESULT_OK;
}

VELRESULT CServiceState::Unadvise(const _VELGUID& id, uint32_t cookie) {
  Ref<IFeatureEventSink> sink;  // released after the lock
  std::unique_lock<std::mutex> lock(m_lock);
  auto it = m_subscriptions.find(cookie);
  // A cookie is valid only together with the component it was given for.
  if (it == m_subscriptions.end() || !IsSameVelGuid(it->second->component, id)) return VELRESULT_NOTFOUND;
  std::shared_ptr<Subscription> s = it->second;
  m_subscriptions.erase(it);
  // Serve may already have this subscription in its list of targets; the flag makes it pass over
  // it.
  s->active = false;
  // Here the sink is ending its own subscription from inside OnEvent. Waiting for that call would
  // never end, so Serve releases the sink once it returns.
  if (s->calling && std::this_thread::get_id() == m_serviceThread) {
    s->releaseAfterCall = true;
    return VELRESULT_OK;
  }
  // On other threads this returns only when the running call is over, so the sink gets no calls
  // afterwards. The caller must not hold a lock that its OnEvent needs.
  m_changed.wait(lock, [&] { return !s->calling; });
  sink = std::move(s->sink);
  return VELRESULT_OK;
}

VELRESULT CServiceState::SendEvent(const _VELGUID& id, const _VELGUID& eventId, qx::IKeyValueCollection* arguments,
                                   _VELGUID* requestId) {
  if (!requestId) return VELRESULT_OK;
  // The id is written before anything is queued, so the caller's variable is filled by the time a
  // sink can hear the answer.
  if (FAILED(CoCreateGuid(requestId))) return VELRESULT_FAIL;
  if (!IsSameVelGuid(eventId, QX_FEATURE_EVENT_REQUEST)) return VELRESULT_OK;
  // Flags takes m_lock itself, and a std::mutex must not be locked twice by one thread, so the
  // guard comes after it.
  if (Flags(id) & QX_FEATURE_FLAG_HOLD_ANSWERS) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_held.push_back({id, *requestId, Ref<qx::IKeyValueCollection>::Share(arguments)});
    return VELRESULT_OK;
  }
  auto answer = NewCollection();
  if (!answer || !answer->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, *requestId)) return VELRESULT_OUTOFMEMORY;
  // The automatic answer has the request id in its first collection and the request's own
  // arguments as the second.
  Enqueue({id, QX_FEATURE_EVENT_REQUEST, answer, Ref<qx::IKeyValueCollection>::Share(arguments)});
  return VELRESULT_OK;
}

bool CServiceState::Answer(const _VELGUID& requestId, qx::IKeyValueCollection* reply,
                           qx::IKeyValueCollection* second) {
  HeldRequest request;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find_if(m_held.begin(), m_held.end(),
                           [&](const HeldRequest& h) { return IsSameVelGuid(h.requestId, requestId); });
    if (it == m_held.end()) return false;
    request = std::move(*it);
    // Taken out under the lock, so a request can be answered once: a second answer with the same
    // id finds nothing and returns false.
    m_held.erase(it);
  }
  Ref<qx::IKeyValueCollection> first = reply ? Ref<qx::IKeyValueCollection>::Share(reply) : NewCollection();
  // The request id is written into the reply collection the caller passed, not into a copy.
  if (!first || !first->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, requestId)) return false;
  Enqueue({request.component, QX_FEATURE_EVENT_REQUEST, first,
           second ? Ref<qx::IKeyValueCollection>::Share(second) : request.arguments});
  return true;
}

DWORD CServiceState::HeldCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<DWORD>(m_held.size());
}

void CServiceState::Enqueue(Task task) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Done under the lock, so two callers cannot both start the thread.
  StartServiceLocked();
  m_queue.push_back(std::move(task));
  m_changed.notify_all();
}

bool CServiceState::WaitIdle(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  // An empty queue is not enough: Serve takes a task out before delivering it, and m_delivering
  // covers the time until it is finished.
  auto idle = [&] { return m_queue.empty() && !m_delivering; };
  if (milliseconds == INFINITE) {
    m_changed.wait(lock, idle);
    return true;
  }
  return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), idle);
}

DWORD CServiceState::ServiceThreadId() {
  std::unique_lock<std::mutex> lock(m_lock);
  // The thread stores its id itself, so a started thread may not have done so yet. Without a
  // thread there is nothing to wait for.
  m_changed.wait(lock, [&] { return !m_started || m_serviceThreadId != 0; });
  return m_serviceThreadId;
}

DWORD CServiceState::SubscriberCount(const _VELGUID& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<DWORD>(std::count_if(m_subscriptions.begin(), m_subscriptions.end(),
                                          [&](const auto& s) { return IsSameVelGuid(s.second->component, id); }));
}

bool CServiceState::AddComponent(const _VELGUID& id, const wchar_t* name, uint32_t state) {
  Component component = NewComponent(name, state);
  std::lock_guard<std::mutex> guard(m_lock);
  // The seed must be read first, or reading it later could overwrite this component. An existing
  // one with the same id is replaced whole, with its flags and failures, but its subscriptions
  // stay.
  SeedLocked();
  m_components[id] = std::move(component);
  return true;
}

bool CServiceState::RemoveComponent(const _VELGUID& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Without this, a component from the seed file would come back when the file is read later.
  SeedLocked();
  return m_components.erase(id) != 0;
}

void CServiceState::Reset() {
  // What the state held is released after the lock: a sink's or a collection's Release may call back.
  std::deque<Task> queue;
  std::vector<HeldRequest> held;
  std::vector<Ref<IFeatureEventSink>> sinks;
  // Declared after the containers, so it is destroyed and unlocked before they release what they
  // hold.
  std::unique_lock<std::mutex> lock(m_lock);
  // Emptied before the wait, so that only the event being delivered has to finish.
  queue.swap(m_queue);
  m_changed.wait(lock, [&] { return !m_delivering; });
  held.swap(m_held);
  for (auto& [cookie, s] : m_subscriptions) {
    s->active = false;
    if (s->sink) sinks.push_back(std::move(s->sink));
  }
  m_subscriptions.clear();
  m_components.clear();
  m_delivered = 0;
  // The next call that needs the components reads the seed file again. The service thread keeps
  // running.
  m_seeded = false;
}

void CServiceState::StartServiceLocked() {
  if (m_started) return;
  // The thread runs this library's code until the process ends: keep the library loaded.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(suite::SelfModule()), &pinned);
  std::thread thread([this] {
    try {
      Serve();
    } catch (...) {
      // Nothing may leave a thread of the library; the service stops delivering.
    }
  });
  // Taken before detach, which leaves the thread object without an id. The new thread cannot get
  // past the lock in Serve until the caller releases it, so it finds these fields set.
  m_serviceThread = thread.get_id();
  thread.detach();
  // Set last: if creating the thread throws, the next Enqueue tries again.
  m_started = true;
}

void CServiceState::Serve() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_serviceThreadId = GetCurrentThreadId();
  m_changed.notify_all();
  for (;;) {
    m_changed.wait(lock, [&] { return !m_queue.empty(); });
    Task task = std::move(m_queue.front());
    m_queue.pop_front();
    // Set under the same lock as the removal from the queue, so no waiter sees an empty queue
    // while this task is still to be delivered.
    m_delivering = true;
    // A copy, because sinks and other threads may change m_subscriptions while the lock is
    // released. A sink advised during the delivery does not get this event.
    std::vector<std::shared_ptr<Subscription>> targets;
    for (const auto& [cookie, s] : m_subscriptions)
      if (IsSameVelGuid(s->component, task.component)) targets.push_back(s);
    for (const auto& s : targets) {
      // Unadvise may have ended the subscription since the list was taken.
      if (!s->active) continue;
      s->calling = true;
      // Not released while the call runs: Unadvise waits for it, or leaves the release to this thread.
      IFeatureEventSink* sink = s->sink.Get();
      // OnEvent runs unlocked so that a sink can call back into the service, even to end its own
      // subscription.
      lock.unlock();
      try {
        sink->OnEvent(task.eventId, task.first.Get(), task.second.Get());
      } catch (...) {
        // A sink that throws loses its event; the service goes on.
      }
      ++m_delivered;
      lock.lock();
      s->calling = false;
      // Moved out under the lock but released below without it, as the last Release may run the
      // sink's own code.
      Ref<IFeatureEventSink> release = s->releaseAfterCall ? std::move(s->sink) : Ref<IFeatureEventSink>();
      m_changed.notify_all();
      if (release) {
        lock.unlock();
        release.Reset();
        lock.lock();
      }
    }
    lock.unlock();
    task = Task{};  // the event's collections are released outside the lock
    lock.lock();
    // Cleared only after the collections are gone, so WaitIdle and Reset do not return while the
    // event is still being released.
    m_delivering = false;
    m_changed.notify_all();
  }
}

// The caller holds m_lock.
void CServiceState::SeedLocked() {
  if (m_seeded) return;
  // Set before reading, so a read that throws is not repeated on each later call.
  m_seeded = true;
  ReadSeed(suite::SelfFolder() + L"\\qxFeature.ini", m_components);
}

}  // namespace qxfeature
