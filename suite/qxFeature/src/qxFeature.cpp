// Stand-in for the suite's feature service: components by id, their feature objects, change events and the
// answers to requests delivered from a service thread of its own.
#include <qxFeature/qxFeature.h>
#include <suite/Profile.h>
#include <suite/Ref.h>
#include <suite/SelfModule.h>
#include <suite/VelObject.h>

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>
#include <suite/Singleton.h>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

constexpr uint32_t kModeKey = 0x1001;
constexpr size_t kMaxLogEntries = 100000;

using suite::Ref;
using suite::SelfFolder;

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

struct Subscription {
  _VELGUID component;
  uint32_t cookie;
  IFeatureEventSink* sink;  // one reference, released once the subscription ends and no call is running
  bool active = true;
  bool calling = false;
  bool releaseAfterCall = false;
};

struct Task {
  _VELGUID component;
  _VELGUID eventId;
  Ref<qx::IKeyValueCollection> first;
  Ref<qx::IKeyValueCollection> second;
};

struct HeldRequest {
  _VELGUID component;
  _VELGUID requestId;
  Ref<qx::IKeyValueCollection> arguments;
};

struct LogEntry {
  qxFeatureLogRecord record;
  Ref<qx::IKeyValueCollection> arguments;
};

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

Ref<qx::IKeyValueCollection> NewCollection() {
  return Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
}

bool PutValue(qx::IKeyValueCollection* c, uint32_t key, const Value& value) {
  if (auto* b = std::get_if<bool>(&value)) return c->SetBool(key, *b);
  if (auto* u = std::get_if<uint32_t>(&value)) return c->SetUInt32(key, *u);
  if (auto* q = std::get_if<uint64_t>(&value)) return c->SetUInt64(key, *q);
  auto text = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(std::get<std::wstring>(value).c_str()));
  return text && c->SetObjectValue(key, text.Get());
}

class CServiceState {
 public:
  // What an operation of a feature object answers before it does anything: unknown component, an injected
  // failure, an unreadable component's read.
  VELRESULT Check(uint32_t op, const _VELGUID& id) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    auto it = m_components.find(id);
    if (it == m_components.end())
      // A feature object outlives its component; ending its subscriptions must still work.
      return op == QX_FEATURE_OP_UNADVISE ? VELRESULT_OK : VELRESULT_NOTFOUND;
    if (auto f = it->second.failures.find(op); f != it->second.failures.end()) return f->second;
    if ((it->second.flags & QX_FEATURE_FLAG_UNREADABLE) && IsReadOperation(op)) return VELRESULT_FAIL;
    return VELRESULT_OK;
  }

  void Log(const qxFeatureLogRecord& record, qx::IKeyValueCollection* arguments) {
    LogEntry entry;
    entry.record = record;
    entry.record.threadId = GetCurrentThreadId();
    entry.arguments = Ref<qx::IKeyValueCollection>::Share(arguments);
    LogEntry dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    m_log.push_back(std::move(entry));
    // A long demo run must not grow the log without end.
    if (m_log.size() > kMaxLogEntries) {
      dropped = std::move(m_log.front());
      m_log.pop_front();
    }
  }

  bool IsKnown(const _VELGUID& id) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    return m_components.count(id) != 0;
  }

  uint32_t Flags(const _VELGUID& id) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_components.find(id);
    return it == m_components.end() ? 0 : it->second.flags;
  }

  // A snapshot of one section; the properties carry id, name and version.
  VELRESULT Snapshot(const _VELGUID& id, uint32_t section, qx::IKeyValueCollection** out) {
    return Filled(id, out, [&](const Component& component, qx::IKeyValueCollection* c) {
      bool ok = true;
      if (section == QX_FEATURE_PROPERTIES) {
        ok = c->SetGuid(QX_FEATURE_PROPERTY_ID, id) && PutValue(c, QX_FEATURE_PROPERTY_NAME, component.name) &&
             c->SetUInt64(QX_FEATURE_PROPERTY_VERSION, component.version);
      }
      for (const auto& [key, value] : component.sections[section]) ok = ok && PutValue(c, key, value);
      return ok;
    });
  }

  // Under key 0 a collection with the version under key 5.
  VELRESULT VersionInfo(const _VELGUID& id, qx::IKeyValueCollection** out) {
    auto inner = NewCollection();
    if (!inner) return VELRESULT_OUTOFMEMORY;
    return Filled(id, out, [&](const Component& component, qx::IKeyValueCollection* c) {
      return inner->SetUInt64(5, component.version) && c->SetObjectValue(0, inner.Get());
    });
  }

  VELRESULT Details(const _VELGUID& id, IVelUnknown** out) {
    if (!out) return VELRESULT_INVALIDARG;
    qx::IKeyValueCollection* details = nullptr;
    VELRESULT r = Filled(id, &details, [&](const Component& component, qx::IKeyValueCollection* c) {
      for (const auto& [key, value] : component.details)
        if (!c->SetUInt32(key, value)) return false;
      return true;
    });
    *out = details;
    return r;
  }

  VELRESULT Status(const _VELGUID& id, uint32_t* status) {
    if (!status) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_components.find(id);
    if (it == m_components.end()) return VELRESULT_NOTFOUND;
    *status = it->second.status;
    return VELRESULT_OK;
  }

  bool CanShow(const _VELGUID& id, uint32_t page) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_components.find(id);
    return it != m_components.end() && it->second.pages.count(page) != 0;
  }

  VELRESULT Advise(const _VELGUID& id, IFeatureEventSink* sink, uint32_t* cookie) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto s = std::make_shared<Subscription>();
    s->component = id;
    s->cookie = ++m_lastCookie;
    s->sink = sink;
    sink->AddRef();
    m_subscriptions.emplace(s->cookie, s);
    *cookie = s->cookie;
    return VELRESULT_OK;
  }

  // Once this returns, the sink is not called again: a call that is running is waited for, except when the
  // caller is that call (then the sink is released after it returns).
  VELRESULT Unadvise(const _VELGUID& id, uint32_t cookie) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto it = m_subscriptions.find(cookie);
    if (it == m_subscriptions.end() || !IsSameVelGuid(it->second->component, id)) return VELRESULT_NOTFOUND;
    std::shared_ptr<Subscription> s = it->second;
    m_subscriptions.erase(it);
    s->active = false;
    if (s->calling && std::this_thread::get_id() == m_serviceThread) {
      s->releaseAfterCall = true;
      return VELRESULT_OK;
    }
    m_changed.wait(lock, [&] { return !s->calling; });
    IFeatureEventSink* sink = std::exchange(s->sink, nullptr);
    lock.unlock();
    if (sink) sink->Release();
    return VELRESULT_OK;
  }

  // Every event gets a request id when the caller asks for one; requests are answered later from the service
  // thread, or held for the control surface to answer.
  VELRESULT SendEvent(const _VELGUID& id, const _VELGUID& eventId, qx::IKeyValueCollection* arguments,
                      _VELGUID* requestId, qxFeatureLogRecord& extra) {
    if (!requestId) return VELRESULT_OK;
    if (FAILED(CoCreateGuid(requestId))) return VELRESULT_FAIL;
    extra.requestId = *requestId;
    if (!IsSameVelGuid(eventId, QX_FEATURE_EVENT_REQUEST)) return VELRESULT_OK;
    if (Flags(id) & QX_FEATURE_FLAG_HOLD_ANSWERS) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_held.push_back({id, *requestId, Ref<qx::IKeyValueCollection>::Share(arguments)});
      return VELRESULT_OK;
    }
    auto answer = NewCollection();
    if (!answer || !answer->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, *requestId)) return VELRESULT_OUTOFMEMORY;
    Enqueue({id, QX_FEATURE_EVENT_REQUEST, answer, Ref<qx::IKeyValueCollection>::Share(arguments)});
    return VELRESULT_OK;
  }

  bool Answer(const _VELGUID& requestId, qx::IKeyValueCollection* reply) {
    HeldRequest request;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = std::find_if(m_held.begin(), m_held.end(),
                             [&](const HeldRequest& h) { return IsSameVelGuid(h.requestId, requestId); });
      if (it == m_held.end()) return false;
      request = std::move(*it);
      m_held.erase(it);
    }
    Ref<qx::IKeyValueCollection> first = reply ? Ref<qx::IKeyValueCollection>::Share(reply) : NewCollection();
    if (!first || !first->SetGuid(QX_FEATURE_EVENT_REQUEST_ID, requestId)) return false;
    Enqueue({request.component, QX_FEATURE_EVENT_REQUEST, first, request.arguments});
    return true;
  }

  DWORD HeldCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<DWORD>(m_held.size());
  }

  void Enqueue(Task task) {
    std::lock_guard<std::mutex> guard(m_lock);
    StartServiceLocked();
    m_queue.push_back(std::move(task));
    m_changed.notify_all();
  }

  bool WaitIdle(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto idle = [&] { return m_queue.empty() && !m_delivering; };
    if (milliseconds == INFINITE) {
      m_changed.wait(lock, idle);
      return true;
    }
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), idle);
  }

  // 0 until the first event has been queued.
  DWORD ServiceThreadId() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return !m_started || m_serviceThreadId != 0; });
    return m_serviceThreadId;
  }

  DWORD SubscriberCount(const _VELGUID& id) {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<DWORD>(std::count_if(m_subscriptions.begin(), m_subscriptions.end(),
                                            [&](const auto& s) { return IsSameVelGuid(s.second->component, id); }));
  }

  DWORD DeliveredCount() { return m_delivered.load(); }

  // Control operations on one known component; false when it is unknown.
  template <class Fn>
  bool Change(const _VELGUID* id, Fn fn) {
    if (!id) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    auto it = m_components.find(*id);
    if (it == m_components.end()) return false;
    return fn(it->second);
  }

  bool AddComponent(const _VELGUID& id, const wchar_t* name, uint32_t state) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    AddComponentLocked(id, name, state);
    return true;
  }

  bool RemoveComponent(const _VELGUID& id) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    return m_components.erase(id) != 0;
  }

  DWORD LogCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<DWORD>(m_log.size());
  }
  bool LogGet(DWORD index, qxFeatureLogRecord* record) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!record || index >= m_log.size()) return false;
    *record = m_log[index].record;
    return true;
  }
  qx::IKeyValueCollection* LogArguments(DWORD index) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_log.size()) return nullptr;
    return Ref<qx::IKeyValueCollection>(m_log[index].arguments).Detach();
  }
  void LogClear() {
    std::deque<LogEntry> old;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      old.swap(m_log);
    }
  }

  void Reset() {
    std::deque<Task> queue;
    std::vector<HeldRequest> held;
    std::deque<LogEntry> log;
    std::vector<IFeatureEventSink*> sinks;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      queue.swap(m_queue);
      m_changed.wait(lock, [&] { return !m_delivering; });
      held.swap(m_held);
      log.swap(m_log);
      for (auto& [cookie, s] : m_subscriptions) {
        s->active = false;
        if (s->sink) sinks.push_back(std::exchange(s->sink, nullptr));
      }
      m_subscriptions.clear();
      m_components.clear();
      m_delivered = 0;
      m_seeded = false;
    }
    for (IFeatureEventSink* sink : sinks) sink->Release();
  }

 private:
  // A new collection filled from the component under the lock, handed out when the filling succeeded.
  template <class Fill>
  VELRESULT Filled(const _VELGUID& id, qx::IKeyValueCollection** out, Fill fill) {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    auto c = NewCollection();
    if (!c) return VELRESULT_OUTOFMEMORY;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_components.find(id);
      if (it == m_components.end()) return VELRESULT_NOTFOUND;
      if (!fill(it->second, c.Get())) return VELRESULT_OUTOFMEMORY;
    }
    *out = c.Detach();
    return VELRESULT_OK;
  }

  void AddComponentLocked(const _VELGUID& id, const wchar_t* name, uint32_t state) {
    Component component;
    component.name = name ? name : L"";
    component.sections[QX_FEATURE_PROPERTIES][QX_FEATURE_PROPERTY_STATE] = state;
    m_components[id] = std::move(component);
  }

  void StartServiceLocked() {
    if (m_started) return;
    // The thread runs this library's code until the process ends: keep the library loaded.
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(suite::SelfModule()), &pinned);
    std::thread thread([this] { Serve(); });
    m_serviceThread = thread.get_id();
    thread.detach();
    m_started = true;
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_serviceThreadId = GetCurrentThreadId();
    m_changed.notify_all();
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty(); });
      Task task = std::move(m_queue.front());
      m_queue.pop_front();
      m_delivering = true;
      std::vector<std::shared_ptr<Subscription>> targets;
      for (const auto& [cookie, s] : m_subscriptions)
        if (IsSameVelGuid(s->component, task.component)) targets.push_back(s);
      for (const auto& s : targets) {
        // Unadvise may have ended the subscription since the list was taken.
        if (!s->active) continue;
        s->calling = true;
        IFeatureEventSink* sink = s->sink;
        lock.unlock();
        sink->OnEvent(task.eventId, task.first.Get(), task.second.Get());
        ++m_delivered;
        lock.lock();
        s->calling = false;
        IFeatureEventSink* release = s->releaseAfterCall ? std::exchange(s->sink, nullptr) : nullptr;
        m_changed.notify_all();
        if (release) {
          lock.unlock();
          release->Release();
          lock.lock();
        }
      }
      lock.unlock();
      task = Task{};  // the event's collections are released outside the lock
      lock.lock();
      m_delivering = false;
      m_changed.notify_all();
    }
  }

  // "qxFeature.ini" beside the library; see the header for its form.
  void SeedLocked() {
    if (m_seeded) return;
    m_seeded = true;
    std::wstring file = SelfFolder() + L"\\qxFeature.ini";
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::wstring names(32768, L'\0');
    DWORD n = GetPrivateProfileSectionNamesW(names.data(), static_cast<DWORD>(names.size()), file.c_str());
    for (const wchar_t* name = names.c_str(); name < names.c_str() + n && *name; name += wcslen(name) + 1) {
      IID id;
      if (FAILED(IIDFromString(name, &id))) continue;
      SeedComponentLocked(file, name, id);
    }
  }

  void SeedComponentLocked(const std::wstring& file, const wchar_t* section, const _VELGUID& id) {
    AddComponentLocked(id, L"", 0);
    Component& component = m_components[id];
    for (const auto& [key, value] : suite::ReadSection(file, section)) {
      uint32_t number = static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0));
      if (key == L"name") component.name = value;
      else if (key == L"state") component.sections[QX_FEATURE_PROPERTIES][QX_FEATURE_PROPERTY_STATE] = number;
      else if (key == L"status") component.status = number;
      else if (key == L"flags") component.flags = number;
      else if (key == L"pages") {
        for (const wchar_t* p = value.c_str(); *p;) {
          wchar_t* end = nullptr;
          unsigned long page = wcstoul(p, &end, 0);
          if (end == p) break;
          component.pages.insert(static_cast<uint32_t>(page));
          p = *end == L',' ? end + 1 : end;
        }
      } else {
        SeedValue(component, key, value);
      }
    }
  }

  // "runtime.N", "config.N", "property.N" or "detail.N" with "bool:", "u32:", "u64:" or "text:" values.
  static void SeedValue(Component& component, const std::wstring& key, const std::wstring& value) {
    size_t dot = key.find(L'.');
    if (dot == std::wstring::npos) return;
    std::wstring kind = key.substr(0, dot);
    uint32_t number = static_cast<uint32_t>(wcstoul(key.c_str() + dot + 1, nullptr, 0));
    if (kind == L"detail") {
      component.details[number] = static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0));
      return;
    }
    uint32_t section;
    if (kind == L"runtime") section = QX_FEATURE_RUNTIME;
    else if (kind == L"config") section = QX_FEATURE_CONFIGURATION;
    else if (kind == L"property" && number != QX_FEATURE_PROPERTY_ID && number != QX_FEATURE_PROPERTY_NAME &&
             number != QX_FEATURE_PROPERTY_VERSION)
      section = QX_FEATURE_PROPERTIES;
    else return;
    size_t colon = value.find(L':');
    if (colon == std::wstring::npos) return;
    std::wstring type = value.substr(0, colon), data = value.substr(colon + 1);
    auto& values = component.sections[section];
    if (type == L"bool") values[number] = wcstoul(data.c_str(), nullptr, 0) != 0;
    else if (type == L"u32") values[number] = static_cast<uint32_t>(wcstoul(data.c_str(), nullptr, 0));
    else if (type == L"u64") values[number] = static_cast<uint64_t>(wcstoull(data.c_str(), nullptr, 0));
    else if (type == L"text") values[number] = data;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_seeded = false;
  std::map<_VELGUID, Component, suite::GuidLess> m_components;
  std::map<uint32_t, std::shared_ptr<Subscription>> m_subscriptions;
  uint32_t m_lastCookie = 0;
  std::deque<Task> m_queue;
  std::vector<HeldRequest> m_held;
  std::deque<LogEntry> m_log;
  bool m_started = false;
  bool m_delivering = false;
  std::thread::id m_serviceThread;
  DWORD m_serviceThreadId = 0;
  std::atomic<uint32_t> m_delivered{0};
};

CServiceState& State() {
  return suite::LeakySingleton<CServiceState>();  // outlives the service thread
}

// Runs one operation of a feature object: the service's check, the operation, then one log record.
template <class Fn>
VELRESULT Logged(uint32_t op, const _VELGUID& id, Fn fn, qxFeatureLogRecord extra = {},
                 qx::IKeyValueCollection* arguments = nullptr) {
  VELRESULT r = State().Check(op, id);
  if (VelSucceeded(r)) r = fn(extra);
  extra.operation = op;
  extra.componentId = id;
  extra.result = r;
  State().Log(extra, arguments);
  return r;
}

// Objects bound to one component.
template <class Interface>
class CComponentPart : public suite::CCounted<Interface> {
 public:
  CComponentPart(const _VELGUID& id, const _VELGUID& iid)
      : suite::CCounted<Interface>(g_liveObjects), m_id(id), m_iid(iid) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, m_iid), this, out);
  }

 protected:
  _VELGUID m_id;
  _VELGUID m_iid;
};

class CStatus final : public CComponentPart<IFeatureStatus> {
 public:
  explicit CStatus(const _VELGUID& id) : CComponentPart(id, IID_IFeatureStatus) {}
  VELRESULT GetStatus(uint32_t* status) override {
    return Logged(QX_FEATURE_OP_GET_STATUS, m_id, [&](qxFeatureLogRecord&) -> VELRESULT { return State().Status(m_id, status); });
  }
  VELRESULT GetDetails(IVelUnknown** out) override {
    return Logged(QX_FEATURE_OP_GET_DETAILS, m_id, [&](qxFeatureLogRecord&) -> VELRESULT { return State().Details(m_id, out); });
  }
};

class CLauncher final : public CComponentPart<IFeatureUiLauncher> {
 public:
  explicit CLauncher(const _VELGUID& id) : CComponentPart(id, IID_IFeatureUiLauncher) {}
  VELRESULT CanShow(uint32_t page, bool* canShow) override {
    qxFeatureLogRecord extra = {};
    extra.page = page;
    return Logged(
        QX_FEATURE_OP_CAN_SHOW, m_id,
        [&](qxFeatureLogRecord&) -> VELRESULT {
          if (!canShow) return VELRESULT_INVALIDARG;
          *canShow = State().CanShow(m_id, page);
          return VELRESULT_OK;
        },
        extra);
  }
  // A page that cannot be shown is refused, and logged with what was asked.
  VELRESULT Show(uint32_t page, qx::IKeyValueCollection* arguments, IVelUnknown** reply) override {
    qxFeatureLogRecord extra = {};
    extra.page = page;
    uint32_t mode = 0;
    if (arguments && arguments->GetUInt32(kModeKey, &mode)) {
      extra.hasMode = TRUE;
      extra.mode = mode;
    }
    return Logged(
        QX_FEATURE_OP_SHOW, m_id,
        [&](qxFeatureLogRecord&) -> VELRESULT {
          if (!reply) return VELRESULT_INVALIDARG;
          *reply = nullptr;
          if (!State().CanShow(m_id, page)) return VELRESULT_NOTFOUND;
          auto answer = NewCollection();
          if (!answer || !answer->SetUInt32(0, page)) return VELRESULT_OUTOFMEMORY;
          *reply = answer.Detach();
          return VELRESULT_OK;
        },
        extra, arguments);
  }
};

class CFeatureObject final : public CComponentPart<IFeature> {
 public:
  explicit CFeatureObject(const _VELGUID& id) : CComponentPart(id, IID_IFeature), m_version(this) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_IFeatureVersion))
      return suite::AnswerQuery(!(State().Flags(m_id) & QX_FEATURE_FLAG_NO_VERSION), &m_version, out);
    return CComponentPart::QueryInterface(iid, out);
  }
  VELRESULT GetProperties(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_PROPERTIES, QX_FEATURE_PROPERTIES, out);
  }
  VELRESULT GetRuntimeData(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_RUNTIME, QX_FEATURE_RUNTIME, out);
  }
  VELRESULT GetConfiguration(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_CONFIGURATION, QX_FEATURE_CONFIGURATION, out);
  }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetStatusInterface(IFeatureStatus** out) override {
    return Make<CStatus>(QX_FEATURE_OP_GET_STATUS_INTERFACE, out);
  }
  VELRESULT GetUiLauncher(IFeatureUiLauncher** out) override {
    return Make<CLauncher>(QX_FEATURE_OP_GET_UI_LAUNCHER, out);
  }
  VELRESULT Advise(IFeatureEventSink* sink, uint32_t* cookie) override {
    return Logged(QX_FEATURE_OP_ADVISE, m_id, [&](qxFeatureLogRecord& extra) -> VELRESULT {
      if (!sink || !cookie) return VELRESULT_INVALIDARG;
      VELRESULT r = State().Advise(m_id, sink, cookie);
      extra.cookie = *cookie;
      return r;
    });
  }
  VELRESULT Unadvise(uint32_t cookie) override {
    qxFeatureLogRecord extra = {};
    extra.cookie = cookie;
    return Logged(
        QX_FEATURE_OP_UNADVISE, m_id, [&](qxFeatureLogRecord&) -> VELRESULT { return State().Unadvise(m_id, cookie); }, extra);
  }
  VELRESULT SendEvent(const _VELGUID& eventId, qx::IKeyValueCollection* arguments, _VELGUID* requestId) override {
    qxFeatureLogRecord extra = {};
    extra.eventId = eventId;
    extra.hasRequestId = requestId != nullptr;
    return Logged(
        QX_FEATURE_OP_SEND_EVENT, m_id,
        [&](qxFeatureLogRecord& record) -> VELRESULT { return State().SendEvent(m_id, eventId, arguments, requestId, record); },
        extra, arguments);
  }

 private:
  class CVersion final : public IFeatureVersion {
   public:
    explicit CVersion(CFeatureObject* owner) : m_owner(owner) {}
    VELRESULT QueryInterface(const _VELGUID& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
    uint64_t AddRef() override { return m_owner->AddRef(); }
    uint64_t Release() override { return m_owner->Release(); }
    VELRESULT GetVersionInfo(qx::IKeyValueCollection** out) override {
      const _VELGUID& id = m_owner->m_id;
      return Logged(QX_FEATURE_OP_GET_VERSION, id, [&](qxFeatureLogRecord&) -> VELRESULT { return State().VersionInfo(id, out); });
    }

   private:
    CFeatureObject* m_owner;
  };

  VELRESULT Read(uint32_t op, uint32_t section, qx::IKeyValueCollection** out) {
    return Logged(op, m_id, [&](qxFeatureLogRecord&) -> VELRESULT { return State().Snapshot(m_id, section, out); });
  }

  template <class Part, class Interface>
  VELRESULT Make(uint32_t op, Interface** out) {
    return Logged(op, m_id, [&](qxFeatureLogRecord&) -> VELRESULT {
      if (!out) return VELRESULT_INVALIDARG;
      *out = nullptr;
      auto* part = new (std::nothrow) Part(m_id);
      if (!part) return VELRESULT_OUTOFMEMORY;
      part->AddRef();
      *out = part;
      return VELRESULT_OK;
    });
  }

  CVersion m_version;
};

class CManager final : public suite::CCounted<IFeatureManager> {
 public:
  CManager(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*) : CCounted(live) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IFeatureManager), this, out);
  }
  VELRESULT GetFeature(const _VELGUID& componentId, IFeature** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    return Logged(QX_FEATURE_OP_GET_FEATURE, componentId,
                  [&](qxFeatureLogRecord&) -> VELRESULT { return Create(componentId, out); });
  }
  // Components the service does not know are left out of the answer.
  VELRESULT GetFeatures(const _VELGUID* componentIds, uint32_t count, qx::IKeyValueCollection** out) override {
    if (!out || (!componentIds && count)) return VELRESULT_INVALIDARG;
    *out = nullptr;
    auto answer = NewCollection();
    if (!answer) return VELRESULT_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) {
      IFeature* feature = nullptr;
      VELRESULT r = Logged(QX_FEATURE_OP_GET_FEATURE, componentIds[i],
                           [&](qxFeatureLogRecord&) -> VELRESULT { return Create(componentIds[i], &feature); });
      if (VelFailed(r)) continue;
      bool stored = answer->SetObjectValue(i, feature);
      feature->Release();
      if (!stored) return VELRESULT_OUTOFMEMORY;
    }
    *out = answer.Detach();
    return VELRESULT_OK;
  }

 private:
  static VELRESULT Create(const _VELGUID& componentId, IFeature** out) {
    auto* feature = new (std::nothrow) CFeatureObject(componentId);
    if (!feature) return VELRESULT_OUTOFMEMORY;
    feature->AddRef();
    *out = feature;
    return VELRESULT_OK;
  }
};

template <class T>
BOOL SetSectionValue(const _VELGUID* id, DWORD section, DWORD key, T value) {
  if (section > QX_FEATURE_CONFIGURATION) return FALSE;
  // Id, name and version belong to the service.
  if (section == QX_FEATURE_PROPERTIES &&
      (key == QX_FEATURE_PROPERTY_ID || key == QX_FEATURE_PROPERTY_NAME || key == QX_FEATURE_PROPERTY_VERSION))
    return FALSE;
  return State().Change(id, [&](Component& c) {
    c.sections[section][key] = Value(std::move(value));
    return true;
  });
}

}  // namespace

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!out) return VELRESULT_INVALIDARG;
  if (!IsSameVelGuid(objectId, IID_IFeatureManager)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
}

extern "C" uint32_t GetObjectCount() { return g_liveObjects.load(); }

extern "C" void qxFeatureTestReset(void) { State().Reset(); }

extern "C" BOOL qxFeatureTestAddComponent(const _VELGUID* id, const wchar_t* name, DWORD state) {
  return id && State().AddComponent(*id, name, state);
}
extern "C" BOOL qxFeatureTestRemoveComponent(const _VELGUID* id) { return id && State().RemoveComponent(*id); }
extern "C" BOOL qxFeatureTestSetFlags(const _VELGUID* id, DWORD flags) {
  return State().Change(id, [&](Component& c) {
    c.flags = flags;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetState(const _VELGUID* id, DWORD state) {
  return SetSectionValue<uint32_t>(id, QX_FEATURE_PROPERTIES, QX_FEATURE_PROPERTY_STATE, state);
}
extern "C" BOOL qxFeatureTestSetBool(const _VELGUID* id, DWORD section, DWORD key, BOOL value) {
  return SetSectionValue<bool>(id, section, key, value != FALSE);
}
extern "C" BOOL qxFeatureTestSetU32(const _VELGUID* id, DWORD section, DWORD key, DWORD value) {
  return SetSectionValue<uint32_t>(id, section, key, value);
}
extern "C" BOOL qxFeatureTestSetU64(const _VELGUID* id, DWORD section, DWORD key, ULONGLONG value) {
  return SetSectionValue<uint64_t>(id, section, key, value);
}
extern "C" BOOL qxFeatureTestSetText(const _VELGUID* id, DWORD section, DWORD key, const wchar_t* text) {
  return SetSectionValue<std::wstring>(id, section, key, text ? text : L"");
}
extern "C" BOOL qxFeatureTestDeleteValue(const _VELGUID* id, DWORD section, DWORD key) {
  if (section > QX_FEATURE_CONFIGURATION) return FALSE;
  return State().Change(id, [&](Component& c) { return c.sections[section].erase(key) != 0; });
}
extern "C" BOOL qxFeatureTestBumpVersion(const _VELGUID* id) {
  return State().Change(id, [](Component& c) {
    ++c.version;
    return true;
  });
}
extern "C" ULONGLONG qxFeatureTestGetVersion(const _VELGUID* id) {
  ULONGLONG version = 0;
  State().Change(id, [&](Component& c) {
    version = c.version;
    return true;
  });
  return version;
}
extern "C" BOOL qxFeatureTestSetStatus(const _VELGUID* id, DWORD status) {
  return State().Change(id, [&](Component& c) {
    c.status = status;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetStatusDetail(const _VELGUID* id, DWORD key, DWORD value) {
  return State().Change(id, [&](Component& c) {
    c.details[key] = value;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetPage(const _VELGUID* id, DWORD page, BOOL canShow) {
  return State().Change(id, [&](Component& c) {
    if (canShow) c.pages.insert(page);
    else c.pages.erase(page);
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetFailure(const _VELGUID* id, DWORD operation, VELRESULT code) {
  if (operation == 0 || operation >= QX_FEATURE_OP_COUNT) return FALSE;
  return State().Change(id, [&](Component& c) {
    if (code == VELRESULT_OK) c.failures.erase(operation);
    else c.failures[operation] = code;
    return true;
  });
}

extern "C" BOOL qxFeatureTestFireChange(const _VELGUID* id, DWORD section, const DWORD* keys, DWORD count) {
  if (!id || (section != QX_FEATURE_RUNTIME && section != QX_FEATURE_CONFIGURATION) || !State().IsKnown(*id))
    return FALSE;
  bool runtime = section == QX_FEATURE_RUNTIME;
  auto event = NewCollection();
  if (!event || !event->SetBool(runtime ? QX_FEATURE_EVENT_RUNTIME_CHANGED : QX_FEATURE_EVENT_CONFIG_CHANGED, true))
    return FALSE;
  if (keys) {
    auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
    if (!list) return FALSE;
    for (DWORD i = 0; i < count; ++i)
      if (!list->AppendUInt32(keys[i])) return FALSE;
    if (!event->SetObjectValue(runtime ? QX_FEATURE_EVENT_RUNTIME_KEYS : QX_FEATURE_EVENT_CONFIG_KEYS, list.Get()))
      return FALSE;
  }
  State().Enqueue({*id, *id, event, {}});
  return TRUE;
}
extern "C" BOOL qxFeatureTestFireEvent(const _VELGUID* id, const _VELGUID* eventId, qx::IKeyValueCollection* first,
                                       qx::IKeyValueCollection* second) {
  if (!id || !eventId || !State().IsKnown(*id)) return FALSE;
  State().Enqueue(
      {*id, *eventId, Ref<qx::IKeyValueCollection>::Share(first), Ref<qx::IKeyValueCollection>::Share(second)});
  return TRUE;
}
extern "C" BOOL qxFeatureTestAnswer(const _VELGUID* requestId, qx::IKeyValueCollection* reply) {
  return requestId && State().Answer(*requestId, reply);
}
extern "C" DWORD qxFeatureTestHeldRequestCount(void) { return State().HeldCount(); }
extern "C" BOOL qxFeatureTestWaitIdle(DWORD milliseconds) { return State().WaitIdle(milliseconds); }
extern "C" DWORD qxFeatureTestServiceThreadId(void) { return State().ServiceThreadId(); }
extern "C" DWORD qxFeatureTestSubscriberCount(const _VELGUID* id) { return id ? State().SubscriberCount(*id) : 0; }
extern "C" DWORD qxFeatureTestDeliveredCount(void) { return State().DeliveredCount(); }

extern "C" DWORD qxFeatureTestLogCount(void) { return State().LogCount(); }
extern "C" BOOL qxFeatureTestLogGet(DWORD index, qxFeatureLogRecord* record) {
  return State().LogGet(index, record) ? TRUE : FALSE;
}
extern "C" qx::IKeyValueCollection* qxFeatureTestLogArguments(DWORD index) { return State().LogArguments(index); }
extern "C" void qxFeatureTestLogClear(void) { State().LogClear(); }
