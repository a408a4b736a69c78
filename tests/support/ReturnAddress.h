// Where a recorded return address points: the function whose code holds it, found in the image's unwind table
// (every x64 function that calls another has an entry there). A report that should name a function's caller
// holds an address inside that caller; compare the caller's own address with what this answers.
#pragma once
#include <windows.h>

namespace ostra::test {

// The first byte of the function that holds `address`; null when no unwind entry covers it.
inline const void* FunctionHolding(const void* address) {
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(address), &imageBase, nullptr);
  return entry ? reinterpret_cast<const void*>(imageBase + entry->BeginAddress) : nullptr;
}

// A function's own address in the form FunctionHolding answers.
template <class Function>
const void* AddressOf(Function* function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace ostra::test
