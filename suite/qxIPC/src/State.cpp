// Process-wide state of the IPC library.
#include "State.h"

#include <cwchar>
#include <mutex>
#include <vector>
#include <suite/Singleton.h>

namespace qxipc {
namespace {

// The log keeps the latest records only: a long-running demo must not grow without bound.
constexpr size_t kMaxLogRecords = 4096;

struct Shared {
  Counters counters;
  std::mutex lock;
  std::vector<qxIPCLogRecord> log;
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
  Shared& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.log.size() >= kMaxLogRecords) state.log.erase(state.log.begin());
  state.log.push_back(record);
}

DWORD OwnSession() {
  Shared& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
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
  counts->objects = c.objects.load();
  counts->servers = c.servers.load();
  counts->runningServers = c.runningServers.load();
  counts->clients = c.clients.load();
  counts->connections = c.connections.load();
  counts->threads = c.threads.load();
  counts->callsInFlight = c.callsInFlight.load();
}

extern "C" DWORD qxIPCTestLogCount(void) {
  qxipc::Shared& state = qxipc::State();
  std::lock_guard<std::mutex> guard(state.lock);
  return static_cast<DWORD>(state.log.size());
}

extern "C" BOOL qxIPCTestLogGet(DWORD index, qxIPCLogRecord* record) {
  qxipc::Shared& state = qxipc::State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!record || index >= state.log.size()) return FALSE;
  *record = state.log[index];
  return TRUE;
}

extern "C" void qxIPCTestLogClear(void) {
  qxipc::Shared& state = qxipc::State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.log.clear();
}

extern "C" void qxIPCTestSetOwnSession(DWORD sessionId) { qxipc::SetOwnSessionOverride(sessionId); }
