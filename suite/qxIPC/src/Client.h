// The client side of a channel: one connection, one request at a time.
#pragma once
#include <mutex>
#include <string>

#include "Pipe.h"

namespace qxipc {

class ClientConnection {
 public:
  explicit ClientConnection(std::wstring pipeName) : m_pipeName(std::move(pipeName)) {}
  // QXIPC_E_NO_SERVER while nobody serves the name.
  HRESULT Connect();
  HRESULT Send(const _VELGUID& command, IVelUnknown* request, IVelUnknown** reply);
  HRESULT SetTimeout(uint32_t milliseconds);
  bool IsConnected();
  void Close();

 private:
  HRESULT ConnectLocked(const Deadline& deadline);
  HRESULT ExchangeLocked(const Bytes& request, Message& reply);

  const std::wstring m_pipeName;
  std::mutex m_lock;
  Handle m_pipe;  // none before the first connection and after a broken or timed-out exchange
  bool m_closed = false;
  uint32_t m_timeout = QXIPC_DEFAULT_TIMEOUT;
  uint32_t m_sequence = 0;
};

}  // namespace qxipc
