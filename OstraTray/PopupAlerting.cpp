#include "PopupAlerting.h"

#include <trace/OstraTrace.h>

#include <new>

OSTRA_TRACE_FILE(0x91d3a4e7, 0x2b68, 0x4f0c, 0xa5, 0x7e, 0x3c, 0x14, 0x8b, 0x6d, 0x02, 0xf9)

VELRESULT CPopupAlerting::Create(CPopupAlerting** out) {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  CVelPtr<CPopupAlerting> alerting(new (std::nothrow) CPopupAlerting());
  if (!alerting) return VELRESULT_OUTOFMEMORY;
  VELRESULT code = alerting->Init();
  if (VelFailed(code)) return code;
  *out = alerting.Detach();
  return code;
}

HRESULT CPopupAlerting::ShowAlert(uint32_t id, bool show) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  TRACE_INFO(L"popup alert %u asked for (show %d)", id, show ? 1 : 0);
  return S_OK;
}
