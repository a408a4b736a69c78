/*
 * Carries events from a sender to the registered sinks on a thread that exists only while there is
 * work. Queue numbers an event and starts the thread if none runs; DeliveryThread takes events in
 * order, and DeliverOne calls the sinks and stores the first outcome under the event's serial,
 * where WaitForDelivery collects it. `changed` wakes two kinds of waiters, senders awaiting an
 * outcome and DropSink awaiting the end of a sink call, so it is signalled with notify_all and
 * each waiter tests its own condition.
 */
#include "state.h"

#include <suite/LibraryThread.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <utility>
#include <vector>

namespace qxrmt {

namespace {

// First outcomes kept for senders that stopped waiting.
constexpr size_t kKeptOutcomes = 256;

std::wstring Entry(qx::IKeyValueCollection* event, uint32_t key) {
  // The numeric forms fit easily: the longest, "4294967295=u64:18446744073709551615", has 35
  // characters. Text has no such bound and is joined as a wstring instead.
  wchar_t text[96];
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  switch (uint32_t type = event->GetValueType(key)) {
    case qx::kTypeUInt32:
      event->GetUInt32(key, &u32);
      swprintf(text, 96, L"%u=u32:%u", key, u32);
      break;
    case qx::kTypeUInt64:
      event->GetUInt64(key, &u64);
      swprintf(text, 96, L"%u=u64:%llu", key, static_cast<unsigned long long>(u64));
      break;
    case qx::kTypeBool:
      event->GetBool(key, &flag);
      swprintf(text, 96, L"%u=bool:%d", key, flag ? 1 : 0);
      break;
    case qx::kTypeWideText: {
      std::wstring value;
      qx::GetCollectionString(event, key, value);
      return std::to_wstring(key) + L"=text:" + value;
    }
    default:
      swprintf(text, 96, L"%u=type%u", key, type);
      break;
  }
  return text;
}

void DeliverOne(Pending& pending) {
  CState& s = State();
  std::vector<std::pair<uint32_t, suite::Ref<IRemoteTaskEventSink>>> sinks;
  {
    // The sinks are copied so that they can be called without the lock while connections come and
    // go. One registered after this point misses this event.
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [number, connection] : s.connections)
      if (connection.sink) sinks.emplace_back(number, connection.sink);
  }
  qxRmtTaskDelivery first = {};
  first.event = pending.serial;
  // This result stands, with connection 0, if each copied sink is unregistered before its turn.
  first.result = QX_RMT_E_NO_SINK;
  bool firstTaken = false;
  for (auto& [number, sink] : sinks) {
    {
      // The check and the setting of `delivering` share one hold of the lock. Either DropSink came
      // first and the sink is skipped, or DropSink finds `delivering` set and waits for the call
      // to end.
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.connections.find(number);
      // Unregistered since: not called any more.
      if (it == s.connections.end() || it->second.sink.Get() != sink.Get()) continue;
      s.delivering = number;
    }
    qx::IKeyValueCollection* reply = nullptr;
    // An exception from a sink becomes its result, so `delivering` is still cleared below and the
    // remaining sinks get their turn.
    HRESULT hr = suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      return sink->OnEvent(pending.flags & QX_RMT_SEND_NO_EVENT ? nullptr : pending.event.Get(),
                           pending.flags & QX_RMT_SEND_NO_REPLY ? nullptr : &reply);
    });
    // The reply is taken over whatever `hr` says, so one handed out along with a failure is also
    // logged and released.
    auto replied = suite::Ref<qx::IKeyValueCollection>::Attach(reply);
    qxRmtTaskDelivery delivery = {};
    delivery.event = pending.serial;
    delivery.connection = number;
    delivery.result = hr;
    delivery.replied = replied ? TRUE : FALSE;
    if (replied) {
      delivery.replyKeys = replied->GetCount();
      delivery.replyHasValue = replied->GetUInt32(QX_RMT_KEY_REPLY, &delivery.replyValue) ? TRUE : FALSE;
    }
    // Logged before `delivering` is cleared, so an UnregisterSink waiting on another thread
    // appears in the log after the event it waited for.
    Log(QX_RMT_OP_EVENT, number, hr, &delivery, pending.text);
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.delivering = 0;
      // With sinks on connections 2 and 5, the sender gets the outcome of 2; that of 5 is only
      // logged.
      if (!firstTaken) first = delivery;
      firstTaken = true;
    }
    s.changed.notify_all();
  }
  // What the delivery held goes before its sender hears of it.
  sinks.clear();
  pending.event.Reset();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Serials rise, so the map's first entry is the oldest: storing a 257th outcome drops the one
    // with the lowest serial.
    s.delivered[pending.serial] = first;
    while (s.delivered.size() > kKeptOutcomes) s.delivered.erase(s.delivered.begin());
  }
  s.changed.notify_all();
}

// The service's thread: it delivers what is queued and ends when nothing is.
void DeliveryThread() {
  CState& s = State();
  for (;;) {
    Pending pending;
    {
      // Finding the queue empty and clearing `threadRunning` happen under one hold of the lock.
      // Otherwise Queue could add an event in between, see a running thread and start none,
      // leaving the event undelivered.
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.queue.empty()) {
        s.threadRunning = false;
        // The system may give this id to another thread later, which must not be mistaken for the
        // service's own.
        s.threadId = 0;
        s.changed.notify_all();
        return;
      }
      pending = std::move(s.queue.front());
      s.queue.pop_front();
    }
    try {
      DeliverOne(pending);
    } catch (...) {
      // The service goes on with the next event.
    }
  }
}

}  // namespace

std::atomic<uint32_t> g_liveObjects{0};

CState& State() { return suite::LeakySingleton<CState>(); }

HRESULT Failure(uint32_t operation) { return static_cast<HRESULT>(State().failures.Of(operation)); }

void Log(uint32_t operation, uint32_t connection, HRESULT result, const qxRmtTaskDelivery* delivery,
         const std::wstring& event) {
  qxRmtTaskLogRecord record = {};
  record.operation = operation;
  record.connection = connection;
  record.result = result;
  if (delivery) record.delivery = *delivery;
  // This is the calling thread: the service's thread for events, the client's for its operations.
  record.threadId = GetCurrentThreadId();
  constexpr size_t kChars = sizeof record.event / sizeof record.event[0];
  // wcsncpy writes no terminator when the text fills the count, so the last character is set by
  // hand; longer event texts are cut.
  wcsncpy(record.event, event.c_str(), kChars - 1);
  record.event[kChars - 1] = 0;
  State().log.Add(record);
}

HRESULT DropSink(uint32_t connection, bool shutDown) {
  CState& s = State();
  // Declared outside the locked block so that the sink's release, which may run client code,
  // happens after the unlock.
  suite::Ref<IRemoteTaskEventSink> sink;
  {
    std::unique_lock<std::mutex> lock(s.lock);
    auto it = s.connections.find(connection);
    if (it == s.connections.end()) return S_FALSE;
    sink = std::move(it->second.sink);
    if (shutDown) it->second.shutDown = true;
    // With `delivering` at 3, dropping connection 3 from another thread waits, while dropping 4
    // passes at once. A sink that unregisters from inside its own OnEvent must not wait, because
    // only its own thread can clear `delivering`.
    s.changed.wait(lock, [&] { return s.delivering != connection || GetCurrentThreadId() == s.threadId; });
  }
  return sink ? S_OK : S_FALSE;
}

std::wstring Describe(qx::IKeyValueCollection* event) {
  if (!event) return L"no event";
  std::vector<uint32_t> keys;
  for (uint32_t i = 0, n = event->GetCount(); i < n; ++i) {
    uint32_t key = 0;
    if (event->GetKeyAt(i, &key)) keys.push_back(key);
  }
  // Sorting makes the text independent of the collection's order: keys 7 and 2 always read "2=...
  // 7=...".
  std::sort(keys.begin(), keys.end());
  std::wstring text;
  for (uint32_t key : keys) {
    if (!text.empty()) text += L' ';
    text += Entry(event, key);
  }
  return text.empty() ? L"empty" : text;
}

uint32_t Queue(Pending pending, HRESULT& hr) {
  CState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  bool anySink = false;
  // This is only the state at queueing time; the sinks may be gone by delivery, and DeliverOne
  // then reports QX_RMT_E_NO_SINK itself.
  for (const auto& entry : s.connections) anySink = anySink || entry.second.sink;
  if (!anySink) {
    hr = QX_RMT_E_NO_SINK;
    return 0;
  }
  pending.serial = ++s.lastEvent;
  // Copied out because `pending` is moved into the queue on the next line.
  uint32_t serial = pending.serial;
  s.queue.push_back(std::move(pending));
  if (!s.threadRunning) {
    // The thread takes the lock before anything else, so it sees the queue as left here.
    DWORD id = 0;
    if (!suite::StartLibraryThread(&DeliveryThread, &id)) {
      hr = HRESULT_FROM_WIN32(GetLastError());
      Pending dropped = std::move(s.queue.back());
      s.queue.pop_back();
      --s.lastEvent;
      return 0;
    }
    // Set while the lock is still held, so a thread that finishes quickly cannot clear these
    // fields before they are written.
    s.threadRunning = true;
    s.threadId = id;
  }
  hr = S_OK;
  return serial;
}

bool WaitForDelivery(uint32_t serial, DWORD milliseconds, qxRmtTaskDelivery& delivery) {
  CState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  // The service's own thread cannot wait for itself.
  if (GetCurrentThreadId() == s.threadId) milliseconds = 0;
  // The condition is tested before any waiting, so 0 milliseconds still collects an outcome that
  // is already there.
  bool done = s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [&] { return s.delivered.count(serial) != 0; });
  if (!done) return false;
  delivery = s.delivered[serial];
  // An outcome can be taken once; a second wait for the same serial runs into its timeout.
  s.delivered.erase(serial);
  return true;
}

}  // namespace qxrmt
