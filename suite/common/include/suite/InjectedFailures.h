// The codes tests ask a stand-in's operations to answer: one per operation, until taken back.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

namespace suite {

class CInjectedFailures {
 public:
  // A code of 0 takes the operation's failure back.
  void Set(uint32_t operation, uint32_t code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (code)
      m_codes[operation] = code;
    else
      m_codes.erase(operation);
  }
  // The code the operation answers instead of doing its work; 0 when it works.
  uint32_t Of(uint32_t operation) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_codes.find(operation);
    return it == m_codes.end() ? 0 : it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_codes.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::map<uint32_t, uint32_t> m_codes;
};

}  // namespace suite
