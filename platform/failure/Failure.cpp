#include "Failure.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x5b0e2a41, 0x6c1d, 0x4f7e, 0x9a, 0x30, 0x21, 0x8d, 0x4e, 0x77, 0xc2, 0x19)

void TraceCaughtException(const wchar_t* description, const wchar_t* summary) {
  TRACE_ERROR(L"caught exception: %ls (%ls)", description ? description : L"", summary ? summary : L"");
}
