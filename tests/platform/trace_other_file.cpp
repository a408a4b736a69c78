// A second source file with its own message GUID.
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x0c4e51a7, 0x2b93, 0x47d0, 0x86, 0x1f, 0x5a, 0x3b, 0xe2, 0x08, 0x7c, 0x64)

void TraceFromOtherFile() { TRACE_WARNING(L"from the other file %d", 7); }
