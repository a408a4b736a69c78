// Process-wide state of the IPC library.
#include "State.h"

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>

#include <cwchar>
#include <mutex>

namespace qxipc {
namespace {

// Keeps one process-wide object that holds the live counters, the event log and the session
// override, and reaches it through State() from the library's functions and the exported test
// functions. The counters are atomics and are read without the lock, which here guards only the
// session override.
struct Shared {
  Counters counters;
  suite::CCallLog<qxIPCLogRecord> log;
  std::mutex lock;
  DWORD sessionOverride = QXIPC_TEST_REAL_SESSION;
};

Shared& State() {
  return suite::LeakySingleton<Shared>();  // outlives every library thread
}

}  // namespace

Counters& Stats() { return State().counters; }

void LogEvent(uint32_t event, const _VELGUID& command, HRESULT result, DWORD clientProcessId,
              const std::wstring& channel) {
  qxIPCLogRecord record = {};
  record.event = event;
  record.command = command;
  record.result = result;
  record.clientProcessId = clientProcessId;
  wcsncpy(record.channel, channel.c_str(), QXIPC_MAX_CHANNEL);
  State().log.Add(record);
}

DWORD OwnSession() {
  Shared& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // The override wins while it differs from QXIPC_TEST_REAL_SESSION; setting that value again
    // brings the real session back.
    if (state.sessionOverride != QXIPC_TEST_REAL_SESSION) return state.sessionOverride;
  }
  DWORD session = 0;
  // A process whose own session cannot be read serves nobody rather than everybody.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return QXIPC_TEST_REAL_SESSION;
  return session;
}

void SetOwnSessionOverride(DWORD sessionId) {
  Shared& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.sessionOverride = sessionId;
}

}  // namespace qxipc

extern "C" void qxIPCTestGetCounts(qxIPCTestCounts* counts) {
  if (!counts) return;
  qxipc::Counters& c = qxipc::Stats();
  // Each counter is loaded on its own, so while other threads work the figures need not belong to
  // one single moment.
  counts->objects = c.objects.load();
  counts->servers = c.servers.load();
  counts->runningServers = c.runningServers.load();
  counts->clients = c.clients.load();
  counts->connections = c.connections.load();
  counts->threads = c.threads.load();
  counts->callsInFlight = c.callsInFlight.load();
}

// The log lives in the same leaked object, so LogEvent and this export use one instance.
SUITE_EXPORT_CALL_LOG(qxIPCTestLog, qxIPCLogRecord, qxipc::State().log)

extern "C" void qxIPCTestSetOwnSession(DWORD sessionId) { qxipc::SetOwnSessionOverride(sessionId); }
