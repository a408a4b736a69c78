/*
 * Serves one IPC channel: Connect creates the root and opens a server from it, GetServer lends
 * that server out for handler registration, and Disconnect takes it out and stops it. These
 * members share m_server and m_state under one re-entrant lock. An exception from a command
 * handler ends as an HRESULT in AnswerIpcCommandException.
 */
#include "ZUL_IPCClient.h"

#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x37c9a1f4, 0x2e08, 0x4d9b, 0x87, 0x45, 0xb1, 0x6c, 0x0d, 0x93, 0x2f, 0xe6)

CIpcServerHolder::~CIpcServerHolder() {
  // The stop's failure is traced where it happens; a holder that goes has nobody to tell.
  (void)Disconnect();
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_root.Reset();
  m_server.Reset();
}

HRESULT CIpcServerHolder::GetState() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_state;
}

HRESULT CIpcServerHolder::GetServer(IIpcServer** out) {
  if (!out) return E_POINTER;
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_server.CopyTo(out);
  return m_server ? S_OK : E_POINTER;
}

HRESULT CIpcServerHolder::Connect(const wchar_t* channel) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  if (m_server) return m_state;
  HRESULT hr = CreateObjectById(IID_IIpcRoot, IID_IIpcRoot, m_root.ReceiveVoid());
  if (FAILED(hr)) {
    m_state = hr;
    return hr;
  }
  // A leftover server goes first; the lock is the holder's own and re-entrant.
  LOG_IF_FAILED_MSG(Disconnect(), L"leftover server of %ls not stopped", channel);
  CVelPtr<IIpcServer> server;
  hr = m_root->OpenServer(channel, server.Receive());
  if (SUCCEEDED(hr) && !server) hr = E_POINTER;
  if (FAILED(hr)) {
    server.Reset();
    LOG_IF_FAILED(Disconnect());
    m_state = hr;
  }
  RETURN_IF_FAILED_MSG(hr, L"cannot serve %ls", channel);
  m_server = std::move(server);
  m_state = 0;
  return S_OK;
}

HRESULT CIpcServerHolder::Disconnect() {
  CVelPtr<IIpcServer> server;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    server = std::move(m_server);
    // Only a server that was held resets the state to 1, so the HRESULT of a failed Connect stays
    // readable through GetState.
    if (server) m_state = 1;
  }
  if (!server) return S_OK;
  CVelPtr<IIpcServerStop> stopper;
  if (VelSucceeded(server->QueryInterface(IID_IIpcServerStop, stopper.ReceiveVoid())) && stopper)
    return LOG_IF_FAILED(stopper->Stop());
  return LOG_IF_FAILED(server->Stop());
}

HRESULT AnswerIpcCommandException() noexcept {
  try {
    // Rethrows the exception being handled so that the macro can turn it into an HRESULT; with
    // none active, this terminates the process.
    throw;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
