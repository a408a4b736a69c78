#include "uiSharedStub.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x7e2c5b09, 0x14d6, 0x4a3f, 0xb2, 0x88, 0x5d, 0x0e, 0x91, 0xc7, 0x36, 0xa4)

uint32_t GetCurrentSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    TRACE_ERROR(L"no session id (%lu)", GetLastError());
    return 0;
  }
  return session;
}
