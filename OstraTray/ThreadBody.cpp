#include "ThreadBody.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x9d6569a1, 0xf55e, 0x4579, 0xb3, 0x50, 0xda, 0x72, 0xbc, 0xe2, 0xe6, 0x28)

namespace ostra {

DWORD RunThreadBody(DWORD (*body)(void* context), void* context, DWORD caughtExitCode) noexcept {
  try {
    return body(context);
  }
  CATCH_RETURN(caughtExitCode)
}

}  // namespace ostra
