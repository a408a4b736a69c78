// The remote-task service's state: its connections and their sinks, the events on their way with the thread that
// delivers them, the call log and the failures tests asked for. One lock guards all of it but the failures, which
// keep their own; nothing that may call out (a sink, a release) runs under it.
#pragma once
#include <qxRmtTask/qxRmtTask.h>

#include <suite/CallLog.h>
#include <suite/InjectedFailures.h>
#include <suite/Ref.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qxrmt {

struct Connection {
  suite::Ref<IRemoteTaskEventSink> sink;
  bool shutDown = false;
};

struct Pending {
  uint32_t serial = 0;
  suite::Ref<qx::IKeyValueCollection> event;
  DWORD flags = 0;
  std::wstring text;
};

struct CState {
  std::mutex lock;
  std::condition_variable changed;  // a delivery ended, the thread ended
  suite::CCallLog<qxRmtTaskLogRecord> log;
  uint32_t lastConnection = 0;
  uint32_t lastEvent = 0;
  std::map<uint32_t, Connection> connections;  // by number, the oldest first
  suite::CInjectedFailures failures;
  std::deque<Pending> queue;
  std::map<uint32_t, qxRmtTaskDelivery> delivered;  // first outcomes not yet collected, the latest ones
  bool threadRunning = false;
  DWORD threadId = 0;
  uint32_t delivering = 0;  // the connection whose sink is being called
};

CState& State();
extern std::atomic<uint32_t> g_liveObjects;

// The failure tests asked for of `operation`, S_OK for none.
HRESULT Failure(uint32_t operation);
void Log(uint32_t operation, uint32_t connection, HRESULT result, const qxRmtTaskDelivery* delivery = nullptr,
         const std::wstring& event = std::wstring());

// The connection's sink goes; it is not called again once this has returned, unless this runs on the service's
// thread. S_FALSE when it had none.
HRESULT DropSink(uint32_t connection, bool shutDown);

// "KEY=TYPE:VALUE" entries of the event, by key; "no event" for none.
std::wstring Describe(qx::IKeyValueCollection* event);

// Queues the event for every registered sink: its serial, or 0 with the failure in `hr`.
uint32_t Queue(Pending pending, HRESULT& hr);
// Waits up to `milliseconds` for the first outcome of event `serial`; true when it came (and is taken).
bool WaitForDelivery(uint32_t serial, DWORD milliseconds, qxRmtTaskDelivery& delivery);

}  // namespace qxrmt
