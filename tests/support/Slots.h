// Where an interface's operations sit in its table, for the tests of a contract's slot order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostra::test {

// The vtable slot that a pointer to a virtual member names (the Itanium ABI keeps 1 + the slot's byte offset).
template <class F>
size_t SlotOf(F member) {
  static_assert(sizeof(F) == 2 * sizeof(void*));
  struct {
    uintptr_t pointer;
    ptrdiff_t adjust;
  } raw;
  memcpy(&raw, &member, sizeof raw);
  return (raw.pointer - 1) / sizeof(void*);
}

}  // namespace ostra::test
