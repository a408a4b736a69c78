// Allocations that fail on demand, for the code linked into a test executable: an executable that links
// test_allocation_faults takes operator new and delete from it. Unarmed they are the runtime's.
#pragma once

namespace ostra::test {

// The allocation after `count` more allocations on the calling thread fails with std::bad_alloc (a nothrow one
// answers null); the ones before and after it succeed.
void FailAllocationAfter(unsigned count);
// Disarms; true when the armed allocation failed.
bool StopFailingAllocations();

}  // namespace ostra::test
