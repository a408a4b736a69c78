// Limits and live counts shared by the collection objects.
#pragma once
#include <qxLib/qxCollection.h>

#include <atomic>
#include <cstddef>

namespace qxlib {

// Writes beyond these are refused, which callers treat as running out of memory: a stray length from a
// message must not take the process down.
constexpr size_t kMaxValueBytes = size_t{16} << 20;  // a text with its terminator, or a buffer
constexpr size_t kMaxEntries = 65536;

// Texts of `length` characters fit when their bytes with the terminator do.
template <class Char>
bool TextFits(size_t length) {
  return length < kMaxValueBytes / sizeof(Char);
}

// Live objects of one kind (a qx::LiveObjectKind other than kLiveAll).
std::atomic<uint32_t>& LiveObjects(uint32_t kind);

}  // namespace qxlib
