// Lets a window follow a set of suite features: the owner names them, the helper fetches them from the feature
// service, subscribes to their change events and hands every change to OnFeatureChanged on the owner's window
// thread.
//
// Threads: the service's handlers only post to the target window; everything else runs on the owner's window
// thread. Each feature wrapper guards itself.
#pragma once
#include <zulLib/ZUL_CallbackUtils.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_FeatureWrapper.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

// Orders GUIDs by their 16 bytes.
struct VelGuidBytesLess {
  bool operator()(const _VELGUID& a, const _VELGUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

class CUpdateHelper {
 public:
  CUpdateHelper() = default;
  CUpdateHelper(const CUpdateHelper&) = delete;
  CUpdateHelper& operator=(const CUpdateHelper&) = delete;
  virtual ~CUpdateHelper();

  // The owner's hook for one change; the base only traces it.
  [[nodiscard]] virtual HRESULT OnFeatureChanged(const _VELGUID& id, IVelUnknown* first, IVelUnknown* second);

  // Fetches the watched features into the empty cache; 0x800704DF when the cache is already filled. Features that
  // are unknown or unavailable are not cached.
  [[nodiscard]] HRESULT Refresh();
  // A subscription that fails leaves its feature cached but silent.
  void SubscribeAll();
  // Ends every subscription and empties the cache; the watched ids stay.
  void UnsubscribeAll();
  // For WM_CALLBACK_PACKAGE on the target window: only packages this helper put in flight are taken.
  LRESULT OnCallback(UINT message, LPARAM package, BOOL& handled);

  // Filled and emptied by the owner; duplicates allowed.
  std::vector<_VELGUID>& WatchedIds() { return m_watched; }
  void SetTargetWindow(HWND window) { m_target.store(window); }
  size_t CachedCount() const { return m_cache.size(); }

 private:
  CFeatureManager m_manager;
  std::map<_VELGUID, CFeatureWrapper, VelGuidBytesLess> m_cache;
  std::vector<_VELGUID> m_watched;
  std::atomic<HWND> m_target{nullptr};
  // Declared last, drained first: no package outlives the helper that would take it.
  CCallbackPackageSet m_packages;
};
