// Server side of a channel.
#include "Server.h"

#include <new>

#include "State.h"

namespace qxipc {
namespace {

// Clients served at once by one server; further clients wait for a free instance.
constexpr DWORD kMaxConnections = 64;
constexpr DWORD kPipeBuffer = 64 * 1024;
// A failed instance creation or connection is retried after this pause rather than in a tight loop.
constexpr DWORD kRetryPause = 100;

// The handler entry and the server of the call that runs on this thread, if any.
thread_local const void* t_callEntry = nullptr;
thread_local const void* t_callServer = nullptr;

}  // namespace

struct ServerCore::HandlerEntry {
  explicit HandlerEntry(IIpcCommandHandler* h) : handler(Ref<IIpcCommandHandler>::Share(h)) {}
  const Ref<IIpcCommandHandler> handler;
  uint32_t calls = 0;  // under m_lock
};

ServerCore::ServerCore(std::wstring channel, std::wstring pipeName)
    : m_channel(std::move(channel)), m_pipeName(std::move(pipeName)) {}

HRESULT ServerCore::RegisterHandler(const _VELGUID& command, IIpcCommandHandler* handler) {
  if (!handler) return E_POINTER;
  auto entry = std::make_shared<HandlerEntry>(handler);
  // Declared after the entry: a refused entry is released after the lock is gone, since its Release may call
  // back into the server.
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_handlers.emplace(command, entry).second) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  return S_OK;
}

HRESULT ServerCore::UnregisterHandler(const _VELGUID& command) {
  std::shared_ptr<HandlerEntry> entry;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    auto it = m_handlers.find(command);
    if (it == m_handlers.end()) return QXIPC_E_UNKNOWN_COMMAND;
    entry = std::move(it->second);
    m_handlers.erase(it);
    // A handler that unregisters itself from its own call would otherwise wait for itself.
    uint32_t own = t_callEntry == entry.get() ? 1 : 0;
    m_callEnded.wait(lock, [&] { return entry->calls == own; });
  }
  // Every call drops its share under the lock, so this is the last one unless the caller is that call itself.
  entry.reset();
  return S_OK;
}

void ServerCore::ReleaseHandlers() {
  std::map<_VELGUID, std::shared_ptr<HandlerEntry>, suite::GuidLess> handlers;
  std::lock_guard<std::mutex> guard(m_lock);
  handlers.swap(m_handlers);
}

bool ServerCore::IsRunning() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_run && !m_run->stopping;
}

HRESULT ServerCore::CreateInstance(bool first, Handle& instance) {
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  instance = Handle(CreateNamedPipeW(m_pipeName.c_str(), openMode, pipeMode, kMaxConnections + 1, kPipeBuffer,
                                     kPipeBuffer, 0, m_security.Attributes()));
  if (!instance) {
    DWORD error = GetLastError();
    // ERROR_ACCESS_DENIED is how the first-instance flag reports a name that is held already.
    if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) return QXIPC_E_NAME_IN_USE;
    return HRESULT_FROM_WIN32(error);
  }
  if (first) {
    // Wine accepts the first-instance flag without enforcing it; a count of the name's instances finds the
    // squatter there too.
    DWORD instances = 0;
    if (!GetNamedPipeHandleStateW(instance.Get(), nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      instance.Reset();
      return hr;
    }
    if (instances != 1) {
      instance.Reset();
      return QXIPC_E_NAME_IN_USE;
    }
  }
  return S_OK;
}

std::unique_lock<std::mutex> ServerCore::SerializeStartStop() {
  // A handler call that starts or stops its own server while a Stop waits for that very call must not wait in
  // turn: it gives up instead.
  if (t_callServer == this) return std::unique_lock<std::mutex>(m_startStop, std::try_to_lock);
  return std::unique_lock<std::mutex>(m_startStop);
}

HRESULT ServerCore::Start() {
  auto serial = SerializeStartStop();
  if (!serial) return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (IsRunning()) return S_FALSE;
  if (HRESULT hr = m_security.Build(); FAILED(hr)) return hr;
  auto run = std::make_shared<Run>();
  run->stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  run->connectionEnded.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!run->stopEvent || !run->connectionEnded) return HRESULT_FROM_WIN32(GetLastError());
  Handle first;
  if (HRESULT hr = CreateInstance(true, first); FAILED(hr)) {
    if (hr == QXIPC_E_NAME_IN_USE) {
      OutputDebugStringW((L"qxIPC: the pipe of channel " + m_channel + L" is held by another; not serving\n").c_str());
      LogEvent(QXIPC_LOG_NAME_IN_USE, VELGUID_NULL, hr, 0, m_channel);
    }
    return hr;
  }
  HANDLE instance = first.Get();
  auto self = shared_from_this();
  run->listener = StartThread([self, run, instance] { self->Listen(run, instance); });
  if (!run->listener) return E_OUTOFMEMORY;
  first.Detach();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_run = run;
  }
  ++Stats().runningServers;
  return S_OK;
}

HRESULT ServerCore::Stop() {
  auto serial = SerializeStartStop();
  if (!serial) return S_FALSE;  // the Stop under way ends this run
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_run) return S_FALSE;
    run = std::move(m_run);
    // From here no handler call starts: Dispatch looks at this flag under the same lock.
    run->stopping = true;
  }
  SetEvent(run->stopEvent.Get());
  WaitForSingleObject(run->listener.Get(), INFINITE);
  // The listener has ended, so the list no longer grows.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    connections.swap(run->connections);
  }
  DWORD self = GetCurrentThreadId();
  for (auto& connection : connections) {
    // A Stop from inside a handler call cannot wait for its own thread; that one ends once the call returns.
    if (connection->threadId != self) WaitForSingleObject(connection->thread.Get(), INFINITE);
  }
  --Stats().runningServers;
  return S_OK;
}

bool ServerCore::Accept(const Run& run, Handle& instance) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    WaitForSingleObject(run.stopEvent.Get(), kRetryPause);
    return false;
  }
  OVERLAPPED ov = {};
  ov.hEvent = event.Get();
  if (ConnectNamedPipe(instance.Get(), &ov)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  DWORD ignored = 0;
  if (error == ERROR_IO_PENDING) {
    HANDLE waits[2] = {event.Get(), run.stopEvent.Get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(instance.Get(), &ov);
      GetOverlappedResult(instance.Get(), &ov, &ignored, TRUE);
      return false;
    }
    if (GetOverlappedResult(instance.Get(), &ov, &ignored, FALSE)) return true;
    error = GetLastError();
  }
  // A client that connected and left at once, or a broken instance: go on with a fresh one.
  instance.Reset();
  if (error != ERROR_NO_DATA) WaitForSingleObject(run.stopEvent.Get(), kRetryPause);
  return false;
}

void ServerCore::Reap(Run& run) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto& list = run.connections;
  for (auto it = list.begin(); it != list.end();) {
    it = WaitForSingleObject((*it)->thread.Get(), 0) == WAIT_OBJECT_0 ? list.erase(it) : it + 1;
  }
}

void ServerCore::Listen(const std::shared_ptr<Run>& run, HANDLE first) {
  // The name stays held throughout: the next instance is made while connected ones are still open.
  Handle instance(first);
  auto self = shared_from_this();
  while (WaitForSingleObject(run->stopEvent.Get(), 0) == WAIT_TIMEOUT) {
    if (!instance) {
      Reap(*run);
      size_t active;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        active = run->connections.size();
      }
      if (active >= kMaxConnections) {
        HANDLE waits[2] = {run->connectionEnded.Get(), run->stopEvent.Get()};
        WaitForMultipleObjects(2, waits, FALSE, 1000);
      } else if (FAILED(CreateInstance(false, instance))) {
        WaitForSingleObject(run->stopEvent.Get(), kRetryPause);
      }
      continue;
    }
    if (!Accept(*run, instance)) continue;
    try {
      auto connection = std::make_shared<Connection>();
      connection->pipe = std::move(instance);
      std::lock_guard<std::mutex> guard(m_lock);
      if (run->stopping) break;
      connection->thread =
          StartThread([self, run, connection] { self->Serve(run, connection); }, &connection->threadId);
      // Without a thread the connection is dropped, and the client sees its pipe break.
      if (connection->thread) run->connections.push_back(std::move(connection));
    } catch (const std::bad_alloc&) {
      instance.Reset();
      WaitForSingleObject(run->stopEvent.Get(), kRetryPause);
    }
  }
}

void ServerCore::Serve(const std::shared_ptr<Run>& run, const std::shared_ptr<Connection>& connection) {
  ++Stats().connections;
  PipeIo io(connection->pipe.Get());
  ULONG clientProcessId = 0;
  DWORD session = 0;
  // Asked only once the client is connected: before that Wine answers success with a meaningless id.
  bool admitted = GetNamedPipeClientProcessId(io.Pipe(), &clientProcessId) && clientProcessId != 0 &&
                  ProcessIdToSessionId(clientProcessId, &session) && session == OwnSession();
  if (!admitted) LogEvent(QXIPC_LOG_REFUSED_CLIENT, VELGUID_NULL, E_ACCESSDENIED, clientProcessId, m_channel);
  try {
    Bytes message;
    Bytes reply;
    while (io.Usable()) {
      bool tooLarge = false;
      if (FAILED(io.ReadMessage(run->stopEvent.Get(), Deadline(INFINITE), message, tooLarge))) break;
      HRESULT answered = Answer(*run, message, tooLarge, admitted, clientProcessId, reply);
      if (FAILED(answered)) break;
      if (FAILED(io.WriteMessage(run->stopEvent.Get(), Deadline(INFINITE), reply))) break;
      if (answered == S_FALSE) break;
    }
  } catch (const std::bad_alloc&) {
    // The client sees its pipe break; the server goes on.
  }
  connection->pipe.Reset();
  --Stats().connections;
  SetEvent(run->connectionEnded.Get());
}

// S_OK with a reply to send; S_FALSE with the last reply of the connection, when the server is stopping.
HRESULT ServerCore::Answer(Run& run, const Bytes& message, bool tooLarge, bool admitted, DWORD clientProcessId,
                           Bytes& reply) {
  FrameHeader header = {};
  uint32_t sequence = ReadHeader(message.data(), message.size(), header) ? header.sequence : 0;
  HRESULT result;
  Ref<qx::IKeyValueCollection> body;
  Message request;
  if (!admitted) {
    result = E_ACCESSDENIED;
  } else if (HRESULT decoded = tooLarge ? QXIPC_E_BAD_MESSAGE : DecodeFrame(message.data(), message.size(), request);
             FAILED(decoded) || request.kind != kFrameRequest) {
    result = FAILED(decoded) ? decoded : QXIPC_E_BAD_MESSAGE;
    LogEvent(QXIPC_LOG_BAD_MESSAGE, VELGUID_NULL, result, clientProcessId, m_channel);
  } else {
    bool stopping = false;
    result = Dispatch(run, request, clientProcessId, body, stopping);
    // A request that arrives during Stop is not served: the client hears what it would hear a moment later.
    if (stopping) {
      HRESULT encoded = EncodeReply(sequence, QXIPC_E_NO_SERVER, nullptr, reply);
      return SUCCEEDED(encoded) ? S_FALSE : encoded;
    }
  }
  if (FAILED(result)) body.Reset();
  HRESULT encoded = EncodeReply(sequence, result, body.Get(), reply);
  // A reply that cannot travel turns into its failure, without the body.
  if (FAILED(encoded)) encoded = EncodeReply(sequence, encoded, nullptr, reply);
  return SUCCEEDED(encoded) ? S_OK : encoded;
}

HRESULT ServerCore::Dispatch(Run& run, const Message& request, DWORD clientProcessId,
                             Ref<qx::IKeyValueCollection>& reply, bool& stopping) {
  std::shared_ptr<HandlerEntry> entry;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (run.stopping) {
      stopping = true;
      return S_FALSE;
    }
    auto it = m_handlers.find(request.command);
    if (it != m_handlers.end()) {
      entry = it->second;
      ++entry->calls;
      ++Stats().callsInFlight;
    }
  }
  if (!entry) {
    LogEvent(QXIPC_LOG_UNKNOWN_COMMAND, request.command, QXIPC_E_UNKNOWN_COMMAND, clientProcessId, m_channel);
    return QXIPC_E_UNKNOWN_COMMAND;
  }
  HRESULT hr = E_OUTOFMEMORY;
  reply = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  if (reply) {
    std::wstring text =
        GuidText(request.command) + L" on " + m_channel + L" from process " + std::to_wstring(clientProcessId);
    t_callEntry = entry.get();
    t_callServer = this;
    try {
      hr = entry->handler->Invoke(clientProcessId, text.c_str(), request.body.Get(), reply.Get());
    } catch (...) {
      hr = E_UNEXPECTED;
    }
    t_callEntry = nullptr;
    t_callServer = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --entry->calls;
    --Stats().callsInFlight;
    // A waiting UnregisterHandler must find its own share the last one; the handler's Release, when this share
    // is the last after all, runs below outside the lock.
    if (entry.use_count() > 1) entry.reset();
  }
  m_callEnded.notify_all();
  entry.reset();
  LogEvent(QXIPC_LOG_HANDLED, request.command, hr, clientProcessId, m_channel);
  return hr;
}

}  // namespace qxipc
