/*
 * Holds one IPC client, the root object that opens it and the state of the last attempt, with
 * m_lock around all three. Connect creates the root and goes on to OpenClient, which drops an
 * earlier client before it asks the root for a new one. Both call other locking methods while they
 * hold the lock, so m_lock must let its own thread in again.
 */
#include "TrayIpcCompanion.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <utility>

OSTRA_TRACE_FILE(0x5a7e0c31, 0xd94f, 0x4b26, 0x83, 0x1a, 0x6f, 0xe2, 0x09, 0xb5, 0x4c, 0x77)

CTrayIpcCompanion::~CTrayIpcCompanion() {
  (void)Disconnect();
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_root.Reset();
}

HRESULT CTrayIpcCompanion::Connect(const wchar_t* channel) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  if (m_client) return m_state;
  m_root.Reset();
  HRESULT hr = CreateObjectById(IID_IIpcRoot, IID_IIpcRoot, m_root.ReceiveVoid());
  if (SUCCEEDED(hr) && !m_root) hr = E_POINTER;
  if (SUCCEEDED(hr)) hr = OpenClient(channel);
  if (FAILED(hr)) {
    (void)Disconnect();
    // Stored after Disconnect, which writes 1 when it finds a client and would replace the error.
    m_state = hr;
    return hr;
  }
  m_state = 0;
  return S_OK;
}

HRESULT CTrayIpcCompanion::OpenClient(const wchar_t* channel) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  (void)Disconnect();
  if (!m_root) return E_POINTER;
  CVelPtr<IIpcClient> client;
  HRESULT hr = m_root->OpenClient(channel, client.Receive());
  if (SUCCEEDED(hr) && !client) hr = E_POINTER;
  if (FAILED(hr)) {
    (void)Disconnect();
    return hr;
  }
  m_client = std::move(client);
  return S_OK;
}

HRESULT CTrayIpcCompanion::Disconnect() {
  CVelPtr<IIpcClient> client;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    // Moved out under the lock, so that of two simultaneous callers one closes the client and the
    // other gets S_OK.
    client = std::move(m_client);
    if (!client) return S_OK;
    m_state = 1;
  }
  return LOG_IF_FAILED_MSG(client->Close(), L"the main-UI connection did not close");
}

HRESULT CTrayIpcCompanion::GetClient(IIpcClient** out) {
  if (!out) return E_POINTER;
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_client.CopyTo(out);
  return m_client ? S_OK : E_POINTER;
}

bool CTrayIpcCompanion::HasClient() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return static_cast<bool>(m_client);
}

HRESULT CTrayIpcCompanion::GetState() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_state;
}
