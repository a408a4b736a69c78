// A host for component objects under test: counts and logs the module references it receives.
//
// It lives on the test's stack and is never freed by Release; RefCount() is the number of references that
// others hold. Operations other than the two module-reference calls answer 0x80010202. OnReleaseModuleRef lets
// a test look at the world at the moment of the call, e.g. to check that the releasing object is already gone.
#pragma once
#include <suite/HostBase.h>

#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ostra::test {

class TestHost final : public suite::CHostBase {
 public:
  enum class Op { AddModuleRef, ReleaseModuleRef };
  struct Call {
    Op op;
    HMODULE module;
    VELRESULT result;
  };

  VELRESULT ReleaseModuleRef(HMODULE module) override {
    std::function<void(HMODULE)> hook;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_calls.push_back({Op::ReleaseModuleRef, module, VELRESULT_OK});
      ++m_releases[module];
      hook = m_onRelease;
    }
    if (hook) hook(module);  // outside the lock: the hook may well ask this host for its counts
    return VELRESULT_OK;
  }
  // Counted only when it succeeds; SetAddModuleRefResult makes it fail.
  VELRESULT AddModuleRef(HMODULE module) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back({Op::AddModuleRef, module, m_addResult});
    if (VelSucceeded(m_addResult)) ++m_adds[module];
    return m_addResult;
  }

  uint32_t AddCount(HMODULE module) const { return CountOf(m_adds, module); }
  uint32_t ReleaseCount(HMODULE module) const { return CountOf(m_releases, module); }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  void SetAddModuleRefResult(VELRESULT result) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_addResult = result;
  }
  // Called after each ReleaseModuleRef has been counted, on the releasing thread.
  void OnReleaseModuleRef(std::function<void(HMODULE)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_onRelease = std::move(hook);
  }

 private:
  uint32_t CountOf(const std::map<HMODULE, uint32_t>& counts, HMODULE module) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = counts.find(module);
    return it == counts.end() ? 0 : it->second;
  }

  mutable std::mutex m_lock;
  std::vector<Call> m_calls;
  std::map<HMODULE, uint32_t> m_adds, m_releases;
  VELRESULT m_addResult = VELRESULT_OK;
  std::function<void(HMODULE)> m_onRelease;
};

}  // namespace ostra::test
