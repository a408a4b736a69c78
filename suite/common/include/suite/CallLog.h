// What a stand-in was asked, for tests and the demo to read back: the most recent entries in call order, and how
// many calls there were since the log was last cleared.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace suite {

// What one log may hold before its oldest entries go, so that a long demo run does not grow. The smallest log
// still keeps a few hundred entries: every test reads far fewer between two clears.
inline constexpr size_t kCallLogBytes = 1u << 20;
inline constexpr size_t kCallLogMinEntries = 256;

template <class Entry>
class CCallLog {
 public:
  static constexpr size_t DefaultCapacity() { return std::max(kCallLogMinEntries, kCallLogBytes / sizeof(Entry)); }

  explicit CCallLog(size_t capacity = DefaultCapacity()) : m_capacity(std::max<size_t>(capacity, 1)) {}
  CCallLog(const CCallLog&) = delete;
  CCallLog& operator=(const CCallLog&) = delete;

  void Add(Entry entry) {
    // An entry may hold references: the one that goes is released after the lock.
    std::optional<Entry> dropped;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.size() >= m_capacity) {
      dropped.emplace(std::move(m_entries.front()));
      m_entries.pop_front();
    }
    m_entries.push_back(std::move(entry));
    ++m_total;
  }

  // Every call since the last clear, also those whose entries have gone.
  uint64_t Total() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
  }

  // Indexes count calls from the last clear. Runs `read` on the entry under the log's lock; false for an index
  // not reached yet or whose entry has gone.
  template <class Reader>
  bool Read(uint64_t index, Reader read) const {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t first = m_total - m_entries.size();
    if (index < first || index >= m_total) return false;
    read(m_entries[static_cast<size_t>(index - first)]);
    return true;
  }

  void Clear() {
    std::deque<Entry> old;
    std::lock_guard<std::mutex> guard(m_lock);
    old.swap(m_entries);
    m_total = 0;
  }

  size_t Capacity() const { return m_capacity; }

 private:
  mutable std::mutex m_lock;
  const size_t m_capacity;
  std::deque<Entry> m_entries;
  uint64_t m_total = 0;
};

}  // namespace suite
