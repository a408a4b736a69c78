// A thread's COM apartment as an owned resource: uninitialised only if this object initialised it, and only on
// the thread that did. Thread objects initialise in their start hook and uninitialise in their end hook; the
// destructor may run on another thread, where it leaves the apartment alone.
#pragma once
#include <objbase.h>

namespace ostra {

class CScopedComApartment {
 public:
  static constexpr DWORD kApartmentFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;

  CScopedComApartment() = default;
  CScopedComApartment(const CScopedComApartment&) = delete;
  CScopedComApartment& operator=(const CScopedComApartment&) = delete;
  ~CScopedComApartment() {
    if (GetCurrentThreadId() == m_thread) Uninitialize();
  }

  // S_OK or S_FALSE once this thread is in the apartment; RPC_E_CHANGED_MODE when it is in another kind.
  HRESULT Initialize(DWORD flags = kApartmentFlags) {
    if (m_thread) return m_thread == GetCurrentThreadId() ? S_FALSE : RPC_E_WRONG_THREAD;
    HRESULT hr = CoInitializeEx(nullptr, flags);
    if (SUCCEEDED(hr)) m_thread = GetCurrentThreadId();
    return hr;
  }
  // Ends what Initialize began; nothing on any other thread.
  void Uninitialize() {
    if (!m_thread || m_thread != GetCurrentThreadId()) return;
    m_thread = 0;
    CoUninitialize();
  }
  bool IsInitialized() const { return m_thread != 0; }

 private:
  DWORD m_thread = 0;
};

}  // namespace ostra
