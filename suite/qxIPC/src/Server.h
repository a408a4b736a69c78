// The server side of a channel: a listening thread that keeps one free pipe instance, and one thread per
// connected client that reads requests, calls the registered handler and writes the reply.
#pragma once
#include <suite/VelObject.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pipe.h"

namespace qxipc {

// Shared by the server object and the library's threads, so that a thread inside a handler call keeps it alive
// even when that call releases the server's last reference.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(std::wstring channel, std::wstring pipeName);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  HRESULT RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler);
  HRESULT UnregisterHandler(const _VELGUID& command);
  HRESULT Start();
  HRESULT Stop();
  bool IsRunning();
  // Releases every handler; a call still running on a server thread keeps its handler until it returns.
  void ReleaseHandlers();

 private:
  struct HandlerEntry;
  struct Connection {
    Handle pipe;
    Handle thread;
    DWORD threadId = 0;
  };
  // One span of serving, from Start to Stop. Its threads hold it, so one that outlives its Stop (a Stop from
  // inside a handler call) never mixes with a later Start.
  struct Run {
    Handle stopEvent;
    Handle connectionEnded;
    Handle listener;
    bool stopping = false;                                // under m_lock
    std::vector<std::shared_ptr<Connection>> connections;  // under m_lock
  };

  std::unique_lock<std::mutex> SerializeStartStop();
  HRESULT CreateInstance(bool first, Handle& instance);
  void Listen(const std::shared_ptr<Run>& run, HANDLE first);
  bool Accept(const Run& run, Handle& instance);
  void Reap(Run& run);
  void Serve(const std::shared_ptr<Run>& run, const std::shared_ptr<Connection>& connection);
  HRESULT Answer(Run& run, const Bytes& message, bool tooLarge, bool admitted, DWORD clientProcessId, Bytes& reply);
  HRESULT Dispatch(Run& run, const Message& request, DWORD clientProcessId, Ref<qx::IKeyValueCollection>& reply,
                   bool& stopping);

  const std::wstring m_channel;
  const std::wstring m_pipeName;
  PipeSecurity m_security;
  std::mutex m_startStop;  // one Start or Stop at a time
  std::mutex m_lock;       // the handlers, m_run and the runs' shared fields
  std::condition_variable m_callEnded;
  std::map<_VELGUID, std::shared_ptr<HandlerEntry>, suite::GuidLess> m_handlers;
  std::shared_ptr<Run> m_run;  // null while not serving
};

}  // namespace qxipc
