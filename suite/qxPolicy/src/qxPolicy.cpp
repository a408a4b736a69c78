// Stand-in for the suite's policy service.
#include <qxPolicy/qxPolicy.h>
#include <suite/VelObject.h>

#include <olectl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <suite/Singleton.h>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

// Answered only by this library's own policy objects, so ApplyPolicy can tell them from anyone else's.
// {0B3073CD-C59B-4E7F-9A9D-3221A40AA7B7}
constexpr _VELGUID kOwnPolicyId = {0x0B3073CD, 0xC59B, 0x4E7F, {0x9A, 0x9D, 0x32, 0x21, 0xA4, 0x0A, 0xA7, 0xB7}};

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

template <class T>
void ReleaseRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

bool CopyEntry(qx::IKeyValueCollection* to, qx::IKeyValueCollection* from, uint32_t key) {
#define QXPOLICY_COPY(type, get, set) \
  {                                   \
    type v{};                         \
    return from->get(key, &v) && to->set(key, v); \
  }
  switch (from->GetValueType(key)) {
    case qx::kTypeBool: QXPOLICY_COPY(bool, GetBool, SetBool)
    case qx::kTypeInt8: QXPOLICY_COPY(int8_t, GetInt8, SetInt8)
    case qx::kTypeUInt8: QXPOLICY_COPY(uint8_t, GetUInt8, SetUInt8)
    case qx::kTypeInt16: QXPOLICY_COPY(int16_t, GetInt16, SetInt16)
    case qx::kTypeUInt16: QXPOLICY_COPY(uint16_t, GetUInt16, SetUInt16)
    case qx::kTypeInt32: QXPOLICY_COPY(int32_t, GetInt32, SetInt32)
    case qx::kTypeUInt32: QXPOLICY_COPY(uint32_t, GetUInt32, SetUInt32)
    case qx::kTypeInt64: QXPOLICY_COPY(int64_t, GetInt64, SetInt64)
    case qx::kTypeUInt64: QXPOLICY_COPY(uint64_t, GetUInt64, SetUInt64)
    case qx::kTypeDouble: QXPOLICY_COPY(double, GetDouble, SetDouble)
    case qx::kTypeGuid: QXPOLICY_COPY(_VELGUID, GetGuid, SetGuid)
    case qx::kTypeBytes16: QXPOLICY_COPY(qx::Bytes16, GetBytes16, SetBytes16)
    case qx::kTypeBytes16b: QXPOLICY_COPY(qx::Bytes16, GetBytes16b, SetBytes16b)
    case qx::kTypeNarrowText: {
      std::string text;
      return qx::GetCollectionNarrowString(from, key, text) && qx::SetCollectionNarrowString(to, key, text);
    }
    case qx::kTypeWideText: {
      std::wstring text;
      return qx::GetCollectionString(from, key, text) && qx::SetCollectionString(to, key, text);
    }
    case qx::kTypeBuffer: {
      std::vector<uint8_t> bytes(from->GetValueSize(key));
      return from->GetBuffer(key, bytes.data(), static_cast<uint32_t>(bytes.size())) &&
             to->SetBuffer(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    case qx::kTypeObject: {
      IVelUnknown* object = nullptr;
      bool ok = from->GetObjectValue(key, &object) && to->SetObjectValue(key, object);
      ReleaseRef(object);
      return ok;
    }
    default:
      return false;
  }
#undef QXPOLICY_COPY
}

std::vector<uint32_t> KeysOf(qx::IKeyValueCollection* c) {
  std::vector<uint32_t> keys;
  for (uint32_t i = 0, n = c->GetCount(); i < n; ++i) {
    uint32_t key;
    if (c->GetKeyAt(i, &key)) keys.push_back(key);
  }
  return keys;
}

// A component's values: a collection of the library, copied whole with the object.
class CValues {
 public:
  CValues() = default;
  CValues(const CValues& other) { Merge(other.m_values); }
  CValues& operator=(const CValues& other) {
    if (this != &other) {
      if (m_values) m_values->Clear();
      Merge(other.m_values);
    }
    return *this;
  }
  ~CValues() { ReleaseRef(m_values); }

  // Every entry of `from`, or nothing when one of them cannot be taken.
  bool Merge(qx::IKeyValueCollection* from) {
    if (!from) return true;
    qx::IKeyValueCollection* merged = qx::CreateKeyValueCollection();
    if (!merged) return false;
    bool ok = true;
    if (m_values)
      for (uint32_t key : KeysOf(m_values)) ok = ok && CopyEntry(merged, m_values, key);
    for (uint32_t key : KeysOf(from)) ok = ok && CopyEntry(merged, from, key);
    if (ok) std::swap(merged, m_values);
    ReleaseRef(merged);
    return ok;
  }
  qx::IKeyValueCollection* Get() const { return m_values; }

 private:
  qx::IKeyValueCollection* m_values = nullptr;
};

struct ComponentLocks {
  bool managed = false;
  std::map<uint32_t, bool> keys;
};

struct PolicyData {
  _VELGUID id = QX_POLICY_DEFAULT_ID;
  std::wstring name = L"Default policy";
  uint32_t revision = 1;
  bool locked = false;
  std::map<_VELGUID, ComponentLocks, suite::GuidLess> locks;
  std::map<_VELGUID, CValues, suite::GuidLess> values;
};

using ValueMap = std::map<_VELGUID, CValues, suite::GuidLess>;

class CPolicy;

struct QueuedEvent {
  _VELGUID id;
  uint32_t code;
  qx::IValueList* notification;
};

// The service's state, shared by every manager object of the process.
class CService {
 public:
  std::mutex m_lock;
  std::condition_variable m_changed;
  PolicyData m_inForce;
  PolicyData m_atLastEvent;
  uint32_t m_failures[QX_POLICY_OP_COUNT] = {};
  std::map<uint32_t, IPolicyEventSink*> m_subscribers;
  uint32_t m_nextCookie = 1;
  std::deque<QueuedEvent> m_queue;
  bool m_delivering = false;
  uint32_t m_inFlight = 0;  // the cookie whose sink is being called
  DWORD m_threadId = 0;
  std::vector<qxPolicyApplyRecord> m_applies;
  std::vector<qxPolicyDeliveryRecord> m_deliveries;

  HRESULT Failure(uint32_t operation) {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<HRESULT>(m_failures[operation]);
  }

  // Under the lock: whether the policy in force takes these values of the component.
  bool TakesLocked(const _VELGUID& component, qx::IKeyValueCollection* values) const {
    if (m_inForce.locked) return false;
    auto it = m_inForce.locks.find(component);
    if (it == m_inForce.locks.end()) return true;
    if (it->second.managed) return values->GetCount() == 0;
    for (uint32_t key : KeysOf(values)) {
      auto lock = it->second.keys.find(key);
      if (lock != it->second.keys.end() && lock->second) return false;
    }
    return true;
  }

  // Under the lock: the event goes to the service thread, which is started at the first one.
  bool QueueLocked(const _VELGUID& id, uint32_t code, qx::IValueList* notification) {
    if (m_threadId == 0) {
      HANDLE thread = CreateThread(nullptr, 0, &CService::ThreadMain, this, 0, &m_threadId);
      if (!thread) {
        m_threadId = 0;
        return false;
      }
      CloseHandle(thread);
    }
    m_queue.push_back({id, code, notification});
    m_changed.notify_all();
    return true;
  }

  void Reset() {
    std::map<uint32_t, IPolicyEventSink*> subscribers;
    std::deque<QueuedEvent> queue;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      if (GetCurrentThreadId() != m_threadId) m_changed.wait(guard, [this] { return !m_delivering; });
      subscribers.swap(m_subscribers);
      queue.swap(m_queue);
      m_inForce = PolicyData();
      m_atLastEvent = PolicyData();
      std::fill(std::begin(m_failures), std::end(m_failures), 0u);
      m_nextCookie = 1;
      m_applies.clear();
      m_deliveries.clear();
    }
    for (auto& [cookie, sink] : subscribers) sink->Release();
    for (auto& event : queue) ReleaseRef(event.notification);
  }

 private:
  static DWORD WINAPI ThreadMain(void* context) {
    static_cast<CService*>(context)->Run();
    return 0;
  }

  [[noreturn]] void Run() {
    for (;;) {
      QueuedEvent event;
      {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return !m_queue.empty(); });
        event = m_queue.front();
        m_queue.pop_front();
        m_delivering = true;
      }
      Deliver(event);
      ReleaseRef(event.notification);
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_delivering = false;
      }
      m_changed.notify_all();
    }
  }

  // One subscriber at a time, in cookie order, each called outside the lock with a reference of the call's own.
  void Deliver(const QueuedEvent& event) {
    uint32_t last = 0;
    for (;;) {
      IPolicyEventSink* sink;
      uint32_t cookie;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_subscribers.upper_bound(last);
        if (it == m_subscribers.end()) return;
        cookie = it->first;
        sink = it->second;
        sink->AddRef();
        m_inFlight = cookie;
      }
      HRESULT hr = sink->OnEvent(event.id, event.code, event.notification);
      sink->Release();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_inFlight = 0;
        m_deliveries.push_back({cookie, event.id, event.code, hr, GetCurrentThreadId()});
      }
      m_changed.notify_all();
      last = cookie;
    }
  }
};

CService& Service() {
  return suite::LeakySingleton<CService>();  // its thread may run until the process ends
}

class CPolicy;

class CItem final : public suite::CCounted<IPolicyItem> {
 public:
  CItem(std::atomic<uint32_t>& live, CPolicy* policy, const _VELGUID& component);
  ~CItem() override;

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IPolicyItem), this, out);
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT GetManagement(qx::IKeyValueCollection** out) override;
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT SetValues(qx::IKeyValueCollection* values) override;
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT GetLocks(qx::IKeyValueCollection** out) override;

 private:
  CPolicy* m_policy;
  _VELGUID m_component;
};

class CPolicy final : public suite::CCounted<IPolicy> {
 public:
  // Made under the service's lock; null properties mean the object is unusable.
  CPolicy(std::atomic<uint32_t>& live, const PolicyData& data, uint32_t state)
      : CCounted(live), m_data(data), m_properties(qx::CreateKeyValueCollection()) {
    qx::IStringObject* name = qx::CreateStringObject(m_data.name.c_str());
    if (!m_properties || !name || !m_properties->SetGuid(QX_POLICY_KEY_ID, m_data.id) ||
        !m_properties->SetUInt32(QX_POLICY_KEY_REVISION, m_data.revision) ||
        !m_properties->SetBool(QX_POLICY_KEY_LOCKED, m_data.locked) ||
        !m_properties->SetObjectValue(QX_POLICY_KEY_NAME, name))
      ReleaseRef(m_properties);
    ReleaseRef(name);
    SetStateLocked(state);
  }
  ~CPolicy() override { ReleaseRef(m_properties); }

  static CPolicy* Create(const PolicyData& data, uint32_t state) {
    auto* policy = new (std::nothrow) CPolicy(g_liveObjects, data, state);
    if (!policy) return nullptr;
    policy->AddRef();
    if (!policy->m_properties) ReleaseRef(policy);
    return policy;
  }
  // Our own object behind an IPolicy, with a reference; null for any other.
  static CPolicy* OwnObject(IPolicy* policy) {
    void* own = nullptr;
    if (VelFailed(policy->QueryInterface(kOwnPolicyId, &own))) return nullptr;
    return static_cast<CPolicy*>(static_cast<IPolicy*>(own));
  }

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IPolicy) ||
                                  IsSameVelGuid(iid, kOwnPolicyId),
                              this, out);
  }
  HRESULT GetProperties(qx::IKeyValueCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_PROPERTIES)) return hr;
    m_properties->AddRef();
    *out = m_properties;
    return S_OK;
  }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT GetFeatureLockItem(const _VELGUID& component, IPolicyItem** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_FEATURE_LOCK_ITEM)) return hr;
    if (!m_data.locks.count(component)) return kNotFound;
    return MakeItem(component, out);
  }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT GetFeatureItem(const _VELGUID& component, IPolicyItem** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_FEATURE_ITEM)) return hr;
    return MakeItem(component, out);
  }

  // The locks as the policy was taken; they never change afterwards.
  const ComponentLocks* LocksOf(const _VELGUID& component) const {
    auto it = m_data.locks.find(component);
    return it == m_data.locks.end() ? nullptr : &it->second;
  }
  const _VELGUID& Id() const { return m_data.id; }
  // The rest under the service's lock.
  uint32_t StateLocked() const { return m_state; }
  void SetStateLocked(uint32_t state) {
    m_state = state;
    if (m_properties) m_properties->SetUInt32(QX_POLICY_KEY_STATE, state);
  }
  ValueMap& ChangesLocked() { return m_changes; }

 private:
  HRESULT MakeItem(const _VELGUID& component, IPolicyItem** out) {
    auto* item = new (std::nothrow) CItem(g_liveObjects, this, component);
    if (!item) return E_OUTOFMEMORY;
    item->AddRef();
    *out = item;
    return S_OK;
  }

  const PolicyData m_data;
  qx::IKeyValueCollection* m_properties;
  uint32_t m_state = 0;
  ValueMap m_changes;  // what SetValues gave, for a policy opened for change
};

CItem::CItem(std::atomic<uint32_t>& live, CPolicy* policy, const _VELGUID& component)
    : CCounted(live), m_policy(policy), m_component(component) {
  m_policy->AddRef();
}

CItem::~CItem() { m_policy->Release(); }

HRESULT CItem::GetManagement(qx::IKeyValueCollection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_MANAGEMENT)) return hr;
  const ComponentLocks* locks = m_policy->LocksOf(m_component);
  qx::IKeyValueCollection* c = qx::CreateKeyValueCollection();
  if (!c) return E_OUTOFMEMORY;
  if (!c->SetBool(0, locks && locks->managed)) {
    c->Release();
    return E_OUTOFMEMORY;
  }
  *out = c;
  return S_OK;
}

HRESULT CItem::GetLocks(qx::IKeyValueCollection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (HRESULT hr = Service().Failure(QX_POLICY_OP_GET_LOCKS)) return hr;
  qx::IKeyValueCollection* c = qx::CreateKeyValueCollection();
  if (!c) return E_OUTOFMEMORY;
  if (const ComponentLocks* locks = m_policy->LocksOf(m_component)) {
    for (const auto& [key, locked] : locks->keys) {
      if (!c->SetBool(key, locked)) {
        c->Release();
        return E_OUTOFMEMORY;
      }
    }
  }
  *out = c;
  return S_OK;
}

HRESULT CItem::SetValues(qx::IKeyValueCollection* values) {
  if (!values) return E_POINTER;
  CService& service = Service();
  std::lock_guard<std::mutex> guard(service.m_lock);
  if (HRESULT hr = static_cast<HRESULT>(service.m_failures[QX_POLICY_OP_SET_VALUES])) return hr;
  uint32_t state = m_policy->StateLocked();
  if (state != QX_POLICY_STATE_OPEN && state != QX_POLICY_STATE_APPLIED) return QX_POLICY_E_NOT_OPEN;
  if (!service.TakesLocked(m_component, values)) return E_ACCESSDENIED;
  return m_policy->ChangesLocked()[m_component].Merge(values) ? S_OK : E_OUTOFMEMORY;
}

// Under the service's lock: the notification of a change, item 0 the policy now in force, item 1 `replaced`.
qx::IValueList* MakeNotificationLocked(CService& service, IPolicy* replaced) {
  qx::IValueList* list = qx::CreateValueList();
  CPolicy* current = CPolicy::Create(service.m_inForce, QX_POLICY_STATE_IN_FORCE);
  bool ok = list && current && replaced && list->AppendObject(current) && list->AppendObject(replaced);
  ReleaseRef(current);
  if (!ok) ReleaseRef(list);
  return list;
}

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
    CService& service = Service();
    std::lock_guard<std::mutex> guard(service.m_lock);
    if (HRESULT hr = static_cast<HRESULT>(service.m_failures[QX_POLICY_OP_GET_POLICY])) return hr;
    *out = CPolicy::Create(service.m_inForce, QX_POLICY_STATE_IN_FORCE);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenPolicy(const _VELGUID& id, IPolicy** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsSameVelGuid(id, VELGUID_NULL)) return E_INVALIDARG;
    CService& service = Service();
    std::lock_guard<std::mutex> guard(service.m_lock);
    if (HRESULT hr = static_cast<HRESULT>(service.m_failures[QX_POLICY_OP_OPEN_POLICY])) return hr;
    PolicyData data = service.m_inForce;
    data.id = id;
    *out = CPolicy::Create(data, QX_POLICY_STATE_OPEN);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT ApplyPolicy(IPolicy* policy, const _VELGUID* id) override {
    if (!policy || !id) return E_POINTER;
    CPolicy* own = CPolicy::OwnObject(policy);
    if (!own) return E_INVALIDARG;
    HRESULT hr = Apply(own, *id);
    own->Release();
    return hr;
  }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Advise(IPolicyEventSink* sink, uint32_t* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    CService& service = Service();
    if (HRESULT hr = service.Failure(QX_POLICY_OP_ADVISE)) return hr;
    void* held = nullptr;
    if (VelFailed(sink->QueryInterface(IID_IPolicyEventSink, &held)) || !held) return E_NOINTERFACE;
    std::lock_guard<std::mutex> guard(service.m_lock);
    *cookie = service.m_nextCookie++;
    service.m_subscribers[*cookie] = static_cast<IPolicyEventSink*>(held);
    return S_OK;
  }
  HRESULT Unadvise(uint32_t cookie) override {
    CService& service = Service();
    IPolicyEventSink* sink;
    {
      std::unique_lock<std::mutex> guard(service.m_lock);
      if (HRESULT hr = static_cast<HRESULT>(service.m_failures[QX_POLICY_OP_UNADVISE])) return hr;
      auto it = service.m_subscribers.find(cookie);
      if (it == service.m_subscribers.end()) return CONNECT_E_NOCONNECTION;
      sink = it->second;
      service.m_subscribers.erase(it);
      // A sink may end its own subscription from inside its call; anyone else waits for that call to end.
      if (GetCurrentThreadId() != service.m_threadId)
        service.m_changed.wait(guard, [&] { return service.m_inFlight != cookie; });
    }
    sink->Release();
    return S_OK;
  }

 private:
  static HRESULT Apply(CPolicy* policy, const _VELGUID& id) {
    CService& service = Service();
    std::lock_guard<std::mutex> guard(service.m_lock);
    HRESULT hr = ApplyLocked(service, policy, id);
    service.m_applies.push_back({policy->Id(), id, hr, service.m_inForce.revision});
    return hr;
  }

  static HRESULT ApplyLocked(CService& service, CPolicy* policy, const _VELGUID& id) {
    if (HRESULT hr = static_cast<HRESULT>(service.m_failures[QX_POLICY_OP_APPLY_POLICY])) return hr;
    uint32_t state = policy->StateLocked();
    if (state != QX_POLICY_STATE_OPEN && state != QX_POLICY_STATE_APPLIED) return QX_POLICY_E_NOT_OPEN;
    // Locks may have changed since the policy was opened: what counts is the policy in force now.
    for (auto& [component, values] : policy->ChangesLocked())
      if (values.Get() && !service.TakesLocked(component, values.Get())) return E_ACCESSDENIED;
    PolicyData next = service.m_inForce;
    for (auto& [component, values] : policy->ChangesLocked())
      if (!next.values[component].Merge(values.Get())) return E_OUTOFMEMORY;
    ++next.revision;
    PolicyData previous = std::move(service.m_inForce);
    service.m_inForce = std::move(next);
    policy->SetStateLocked(QX_POLICY_STATE_APPLIED);
    qx::IValueList* notification = MakeNotificationLocked(service, policy);
    if (!notification || !service.QueueLocked(id, QX_POLICY_EVENT_APPLIED, notification)) {
      ReleaseRef(notification);
      service.m_inForce = std::move(previous);
      policy->SetStateLocked(state);
      return E_OUTOFMEMORY;
    }
    service.m_atLastEvent = service.m_inForce;
    return S_OK;
  }
};

template <class Read>
auto UnderLock(Read&& read) {
  CService& service = Service();
  std::lock_guard<std::mutex> guard(service.m_lock);
  return read(service);
}

// Every change of the policy in force through the control surface is a new revision.
template <class Change>
void ChangeInForce(Change&& change) {
  UnderLock([&](CService& service) {
    change(service.m_inForce);
    ++service.m_inForce.revision;
  });
}

template <class Record>
BOOL CopyRecord(const std::vector<Record>& log, DWORD index, Record* record) {
  if (!record || index >= log.size()) return FALSE;
  *record = log[index];
  return TRUE;
}

}  // namespace

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  if (!IsSameVelGuid(objectId, CLSID_PolicyManager)) return VELRESULT_NOTFOUND;
  if (uint32_t code = static_cast<uint32_t>(Service().Failure(QX_POLICY_OP_CREATE))) return code;
  return suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
}

extern "C" uint32_t GetObjectCount() { return g_liveObjects.load(); }

extern "C" void qxPolicyTestReset(void) { Service().Reset(); }

extern "C" void qxPolicyTestSetPolicy(const _VELGUID* id, const wchar_t* name) {
  ChangeInForce([&](PolicyData& data) {
    if (id) data.id = *id;
    if (name) data.name = name;
  });
}

extern "C" void qxPolicyTestSetLockFlag(BOOL locked) {
  ChangeInForce([&](PolicyData& data) { data.locked = locked != FALSE; });
}

extern "C" void qxPolicyTestSetManaged(const _VELGUID* component, BOOL managed) {
  if (!component) return;
  ChangeInForce([&](PolicyData& data) { data.locks[*component].managed = managed != FALSE; });
}

extern "C" void qxPolicyTestSetLock(const _VELGUID* component, uint32_t key, uint32_t state) {
  if (!component) return;
  ChangeInForce([&](PolicyData& data) {
    ComponentLocks& locks = data.locks[*component];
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
  ChangeInForce([&](PolicyData& data) { ok = data.values[*component].Merge(values); });
  return ok;
}

extern "C" qx::IKeyValueCollection* qxPolicyTestGetFeatureValues(const _VELGUID* component) {
  if (!component) return nullptr;
  return UnderLock([&](CService& service) -> qx::IKeyValueCollection* {
    auto it = service.m_inForce.values.find(*component);
    if (it == service.m_inForce.values.end() || !it->second.Get()) return nullptr;
    CValues copy = it->second;
    qx::IKeyValueCollection* values = copy.Get();
    if (values) values->AddRef();
    return values;
  });
}

extern "C" uint32_t qxPolicyTestRevision(void) {
  return UnderLock([](CService& service) { return service.m_inForce.revision; });
}

extern "C" void qxPolicyTestSetFailure(uint32_t operation, uint32_t code) {
  if (operation >= QX_POLICY_OP_COUNT) return;
  UnderLock([&](CService& service) { service.m_failures[operation] = code; });
}

extern "C" DWORD qxPolicyTestApplyCount(void) {
  return UnderLock([](CService& service) { return static_cast<DWORD>(service.m_applies.size()); });
}

extern "C" BOOL qxPolicyTestApplyGet(DWORD index, qxPolicyApplyRecord* record) {
  return UnderLock([&](CService& service) { return CopyRecord(service.m_applies, index, record); });
}

extern "C" BOOL qxPolicyTestFireEvent(const _VELGUID* id, uint32_t code) {
  if (!id) return FALSE;
  return UnderLock([&](CService& service) {
    CPolicy* replaced = CPolicy::Create(service.m_atLastEvent, QX_POLICY_STATE_REPLACED);
    qx::IValueList* notification = MakeNotificationLocked(service, replaced);
    ReleaseRef(replaced);
    if (!notification || !service.QueueLocked(*id, code, notification)) {
      ReleaseRef(notification);
      return FALSE;
    }
    service.m_atLastEvent = service.m_inForce;
    return TRUE;
  });
}

extern "C" BOOL qxPolicyTestWaitIdle(DWORD milliseconds) {
  CService& service = Service();
  std::unique_lock<std::mutex> guard(service.m_lock);
  return service.m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                    [&] { return service.m_queue.empty() && !service.m_delivering; });
}

extern "C" DWORD qxPolicyTestSubscriberCount(void) {
  return UnderLock([](CService& service) { return static_cast<DWORD>(service.m_subscribers.size()); });
}

extern "C" DWORD qxPolicyTestDeliveryCount(void) {
  return UnderLock([](CService& service) { return static_cast<DWORD>(service.m_deliveries.size()); });
}

extern "C" BOOL qxPolicyTestDeliveryGet(DWORD index, qxPolicyDeliveryRecord* record) {
  return UnderLock([&](CService& service) { return CopyRecord(service.m_deliveries, index, record); });
}
