#include "RmtTaskNotification.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0xa47c0e58, 0x6d12, 0x4b3f, 0x8e, 0x90, 0x2a, 0x5d, 0xf1, 0x74, 0xc6, 0x0b)

VELRESULT CRmtTaskNotification::QueryObjectInterface(const _VELGUID& iid, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  IVelUnknown* answer = nullptr;
  if (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IAlertActionCallback))
    answer = static_cast<IAlertActionCallback*>(this);
  else if (IsSameVelGuid(iid, IID_IRemoteTaskEventSink))
    answer = static_cast<IRemoteTaskEventSink*>(this);
  else if (IsSameVelGuid(iid, IID_IIpcCommandHandler))
    answer = static_cast<IIpcCommandHandler*>(this);
  *out = answer;
  if (!answer) return VELRESULT_NOINTERFACE;
  AddRefObject();
  return VELRESULT_OK;
}

// The three operations the service and the alerts call answer a caught exception as an allocation failure.
bool CRmtTaskNotification::OnAction(uint64_t, uint32_t code, IAlert*) {
  try {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    if (code == 3) m_userActed = true;
    return true;
  }
  CATCH_RETURN(false)
}

HRESULT CRmtTaskNotification::OnEvent(qx::IKeyValueCollection*, qx::IKeyValueCollection**) {
  try {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    m_userActed = false;
    TRACE_INFO(L"remote-task event");
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CRmtTaskNotification::Invoke(uint32_t, const wchar_t* text, IVelUnknown*, IVelUnknown*) {
  try {
    TRACE_INFO(L"remote-task request %ls", text ? text : L"");
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

void CRmtTaskNotification::SetOwnerAlertsOn(bool on) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_ownerAlertsOn = on;
}

bool CRmtTaskNotification::OwnerAlertsOn() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_ownerAlertsOn;
}
