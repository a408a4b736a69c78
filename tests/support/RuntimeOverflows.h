// Overflows of the C runtime's checked copies (wcscpy_s, wcscat_s) in the code linked into a test executable.
//
// On Windows an overflow there ends the process through the runtime's invalid-parameter handler. Wine's msvcrt has
// no such handler to set: it answers ERANGE and goes on, so a test could not see the overflow. An executable that
// links test_runtime_overflows takes the two copies from it instead of from msvcrt; they behave the same and count
// each overflow.
#pragma once

namespace ostra::test {

unsigned RuntimeOverflowCount();
void ClearRuntimeOverflows();

}  // namespace ostra::test
