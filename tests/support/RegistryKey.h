// An open registry key of a test, closed with its owner: a test that writes values of its own under a key of its
// own never leaves the key open when a check returns early.
#pragma once
#include <windows.h>

#include <utility>

namespace ostra::test {

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { Reset(); }

  HKEY Get() const { return m_key; }
  explicit operator bool() const { return m_key != nullptr; }
  void Reset() {
    if (HKEY key = std::exchange(m_key, nullptr)) RegCloseKey(key);
  }
  // The out-parameter of RegCreateKeyExW or RegOpenKeyExW; closes what it held first.
  HKEY* Out() {
    Reset();
    return &m_key;
  }

 private:
  HKEY m_key = nullptr;
};

}  // namespace ostra::test
