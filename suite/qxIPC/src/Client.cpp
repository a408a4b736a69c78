// Client side of a channel.
#include "Client.h"

namespace qxipc {
namespace {

// Another client may take the instance that WaitNamedPipeW saw free, and the wait fails at once when the name has
// gone: a short pause keeps such rounds from spinning.
constexpr DWORD kBusyPause = 10;

bool IsBroken(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) || hr == HRESULT_FROM_WIN32(ERROR_NO_DATA) ||
         hr == HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
}

}  // namespace

HRESULT ClientConnection::Connect() {
  std::lock_guard<std::mutex> guard(m_lock);
  return ConnectLocked(Deadline(m_timeout));
}

HRESULT ClientConnection::ConnectLocked(const Deadline& deadline) {
  m_pipe.Reset();
  for (;;) {
    // Identification only: the server learns who calls, and may not act as this user.
    HANDLE pipe = CreateFileW(m_pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      m_pipe.Reset(pipe);
      break;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return QXIPC_E_NO_SERVER;
    if (error != ERROR_PIPE_BUSY) return HRESULT_FROM_WIN32(error);
    DWORD left = deadline.Remaining();
    if (left == 0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    WaitNamedPipeW(m_pipeName.c_str(), left);
    Sleep(kBusyPause);
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(m_pipe.Get(), &mode, nullptr, nullptr)) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    m_pipe.Reset();
    return hr;
  }
  return S_OK;
}

HRESULT ClientConnection::ExchangeLocked(const Bytes& request, Message& reply) {
  Deadline deadline(m_timeout);
  if (!m_pipe) {
    if (HRESULT hr = ConnectLocked(deadline); FAILED(hr)) return hr;
  }
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PipeIo io(m_pipe.Get());
    if (!io.Usable()) return HRESULT_FROM_WIN32(GetLastError());
    hr = io.WriteMessage(nullptr, deadline, request);
    // A write that found the server's end closed never reached it: a server that was restarted gets the request
    // on a new connection, and no request is ever delivered twice.
    if (IsBroken(hr) && attempt == 0) {
      if (HRESULT connected = ConnectLocked(deadline); FAILED(connected)) return connected;
      continue;
    }
    if (SUCCEEDED(hr)) {
      Bytes message;
      bool tooLarge = false;
      hr = io.ReadMessage(nullptr, deadline, message, tooLarge);
      if (SUCCEEDED(hr)) hr = tooLarge ? QXIPC_E_BAD_MESSAGE : DecodeFrame(message.data(), message.size(), reply);
      if (SUCCEEDED(hr) && (reply.kind != kFrameReply || reply.sequence != m_sequence)) hr = QXIPC_E_BAD_MESSAGE;
    }
    break;
  }
  // After a failed exchange the state of the connection is unknown; a late reply must not answer the next call.
  if (FAILED(hr)) m_pipe.Reset();
  return hr;
}

HRESULT ClientConnection::Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply) {
  if (reply) *reply = nullptr;
  Ref<qx::IKeyValueCollection> body;
  if (request) {
    body = Ref<qx::IKeyValueCollection>::Query(request, qx::IID_IKeyValueCollection);
    if (!body) return E_NOINTERFACE;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_closed) return E_HANDLE;
  Bytes frame;
  if (HRESULT hr = EncodeRequest(++m_sequence, command, body.Get(), frame); FAILED(hr)) return hr;
  Message answer;
  if (HRESULT hr = ExchangeLocked(frame, answer); FAILED(hr)) return hr;
  if (SUCCEEDED(answer.result) && reply) {
    if (!answer.body) answer.body = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    if (!answer.body) return E_OUTOFMEMORY;
    *reply = answer.body.Detach();
  }
  return answer.result;
}

HRESULT ClientConnection::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_lock);
  m_timeout = milliseconds;
  return S_OK;
}

bool ClientConnection::IsConnected() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pipe && PeekNamedPipe(m_pipe.Get(), nullptr, 0, nullptr, nullptr, nullptr);
}

void ClientConnection::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
  m_pipe.Reset();
}

}  // namespace qxipc
