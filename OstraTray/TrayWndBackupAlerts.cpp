// The backup component's change events and its two alerts: the worker creates the alert objects and publishes them
// under m_featureLock; each event asks both whether their alert is due.
#include "BackupNotify.h"
#include "LowOLBUNotify.h"
#include "TrayWnd.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x2d7f0a93, 0xc415, 0x4b8e, 0x9f, 0x61, 0x04, 0xab, 0x3e, 0x72, 0xd8, 0x15)

namespace {

constexpr uint32_t kStatusChangedKey = 6;

}  // namespace

void CTrayWnd::OnBackupEvent(qx::IKeyValueCollection* event) {
  // An event that cannot tell whether the status moved may have moved it.
  bool changed = true;
  if (event && FAILED(GetCollectionBool(event, kStatusChangedKey, &changed))) changed = true;
  if (!changed) return;
  CVelPtr<CLowOLBUNotify> lowSpaceAlert;
  CVelPtr<CBackupNotifyThread> backupAlert;
  {
    qx::CScopedLock lock(m_featureLock, INFINITE, 0);
    lowSpaceAlert = m_lowSpaceAlert;
    backupAlert = m_backupAlert;
  }
  if (lowSpaceAlert) LOG_IF_FAILED_MSG(lowSpaceAlert->Start(), L"the low-space alert did not start");
  if (backupAlert) LOG_IF_FAILED_MSG(backupAlert->Start(), L"the backup alert did not start");
}
