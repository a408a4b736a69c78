// Process-wide state of the IPC library: live counts, the handled-command log and the session seam.
#pragma once
#include <qxIPC/qxIPC.h>

#include <atomic>
#include <string>

namespace qxipc {

struct Counters {
  std::atomic<uint32_t> objects{0};
  std::atomic<uint32_t> servers{0};
  std::atomic<uint32_t> runningServers{0};
  std::atomic<uint32_t> clients{0};
  std::atomic<uint32_t> connections{0};
  std::atomic<uint32_t> threads{0};
  std::atomic<uint32_t> callsInFlight{0};
};

Counters& Stats();

void LogEvent(uint32_t event, const _VELGUID& command, HRESULT result, DWORD clientProcessId,
              const std::wstring& channel);

// The session whose clients this process's servers serve.
DWORD OwnSession();
void SetOwnSessionOverride(DWORD sessionId);

}  // namespace qxipc
