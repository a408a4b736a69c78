#include "ZUL_IPCClient.h"

#include "ZUL_ProductUtils.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x37c9a1f4, 0x2e08, 0x4d9b, 0x87, 0x45, 0xb1, 0x6c, 0x0d, 0x93, 0x2f, 0xe6)

CIpcServerHolder::~CIpcServerHolder() {
  Disconnect();
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  if (m_root) m_root->Release();
  m_root = nullptr;
  if (m_server) m_server->Release();
  m_server = nullptr;
}

HRESULT CIpcServerHolder::GetState() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_state;
}

HRESULT CIpcServerHolder::GetServer(IIpcServer** out) {
  if (!out) return E_POINTER;
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  *out = m_server;
  if (!m_server) return E_POINTER;
  m_server->AddRef();
  return S_OK;
}

HRESULT CIpcServerHolder::Connect(const wchar_t* channel) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  if (m_server) return m_state;
  if (m_root) m_root->Release();
  m_root = nullptr;
  void* root = nullptr;
  HRESULT hr = CreateObjectById(IID_IIpcRoot, IID_IIpcRoot, &root);
  if (FAILED(hr)) {
    m_state = hr;
    return hr;
  }
  m_root = static_cast<IIpcRoot*>(root);
  Disconnect();  // a leftover
  IIpcServer* server = nullptr;
  hr = m_root->OpenServer(channel, &server);
  if (SUCCEEDED(hr) && !server) hr = E_POINTER;
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot serve %ls (0x%08lX)", channel, static_cast<unsigned long>(hr));
    if (server) server->Release();
    Disconnect();
    m_state = hr;
    return hr;
  }
  m_server = server;
  m_state = 0;
  return S_OK;
}

HRESULT CIpcServerHolder::Disconnect() {
  IIpcServer* server = nullptr;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    server = m_server;
    m_server = nullptr;
    if (server) m_state = 1;
  }
  if (!server) return S_OK;
  HRESULT hr;
  void* stopper = nullptr;
  if (VelSucceeded(server->QueryInterface(IID_IIpcServerStop, &stopper)) && stopper) {
    hr = static_cast<IIpcServerStop*>(stopper)->Stop();
    static_cast<IIpcServerStop*>(stopper)->Release();
  } else {
    hr = server->Stop();
  }
  server->Release();
  return hr;
}
