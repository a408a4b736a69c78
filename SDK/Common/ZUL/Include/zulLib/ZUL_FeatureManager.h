// The module's client of the suite's feature service: feature objects fetched by component id into wrappers,
// single reads of runtime data and configuration, a component's user-interface page, change-event tests, and
// the lazily initialised client of the product-state component.
#pragma once
#include "ZUL_FeatureWrapper.h"

#include <qxFeature/qxFeature.h>
#include <qxLib/qxSync.h>

#include <vector>

class CFeatureManager {
 public:
  CFeatureManager() = default;
  CFeatureManager(const CFeatureManager&) = delete;
  CFeatureManager& operator=(const CFeatureManager&) = delete;
  ~CFeatureManager() = default;

  // Created on first use; a failed creation is tried again by the next call.
  [[nodiscard]] HRESULT GetManager(IFeatureManager** out);
  [[nodiscard]] HRESULT IsAvailable();
  // Re-targets the wrapper: what it held is uninitialised first.
  [[nodiscard]] HRESULT GetFeature(const _VELGUID& componentId, CFeatureWrapper& wrapper);
  // Appends one wrapper per entry of the service's answer, empty where the feature could not be had.
  [[nodiscard]] HRESULT GetFeatures(const _VELGUID* componentIds, uint32_t count,
                                    std::vector<CFeatureWrapper>& wrappers);

 private:
  qx::CLockObject m_lock;
  CVelPtr<IFeatureManager> m_manager;
};

[[nodiscard]] HRESULT ReadFeatureRuntimeBool(CFeatureWrapper& wrapper, uint32_t key, bool* value);
[[nodiscard]] HRESULT ReadFeatureRuntimeU32(CFeatureWrapper& wrapper, uint32_t key, uint32_t* value);
[[nodiscard]] HRESULT ReadFeatureRuntimeObject(CFeatureWrapper& wrapper, uint32_t key,
                                               qx::IStringObject** value);
[[nodiscard]] HRESULT ReadFeatureConfigBool(CFeatureWrapper& wrapper, uint32_t key, bool* value);
[[nodiscard]] HRESULT ReadFeatureConfigU32(CFeatureWrapper& wrapper, uint32_t key, uint32_t* value);
// Through a manager of its own.
[[nodiscard]] HRESULT GetFeatureWrapper(const _VELGUID& componentId, CFeatureWrapper& wrapper);
[[nodiscard]] HRESULT GetFeatureConfigU32(const _VELGUID& componentId, uint32_t key, uint32_t* value);
// Shows page 0 with the mode under key 0x1001.
[[nodiscard]] HRESULT LaunchFeatureUiWithMode(CFeatureWrapper& wrapper, uint32_t mode);
// Whether a change event names the key among the changed configuration (or runtime-data) keys; an event that
// lists no keys may have changed any.
bool IsFeaturePropertyChanged(bool configuration, const qx::IKeyValueCollection* event, uint32_t key);

// The product-state component, fetched on first use.
class CFeatureClient {
 public:
  CFeatureClient() = default;
  CFeatureClient(const CFeatureClient&) = delete;
  CFeatureClient& operator=(const CFeatureClient&) = delete;

  [[nodiscard]] HRESULT EnsureInitialized();
  [[nodiscard]] HRESULT GetBool(uint32_t key, bool* value);

 private:
  qx::CLockObject m_lock;
  CFeatureWrapper m_wrapper;
  CFeatureManager m_manager;
  bool m_initialized = false;
};
