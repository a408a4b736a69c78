/*
 * Fetches features as wrappers and reads single values from them. CFeatureManager creates the
 * manager object when it is first needed, keeps it, and binds the wrappers it fills to a feature
 * and that manager. The single reads go through ReadFromCollection, which asks the wrapper for
 * either its configuration or its runtime data. CFeatureClient builds on both: it fetches the
 * product-state wrapper once and reads its runtime values on demand.
 */
#include "ZUL_FeatureManager.h"

#include "ZUL_Components.h"
#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0xd365a8e7, 0x8685, 0x47dc, 0x98, 0xaf, 0x7e, 0x1c, 0x3a, 0x60, 0x18, 0x6d)

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr uint32_t kModeKey = 0x1001;

// The collection of a wrapper read, then one value of it; the collection is released before returning.
template <class Read>
HRESULT ReadFromCollection(CFeatureWrapper& wrapper, bool configuration, Read read) {
  CVelPtr<qx::IKeyValueCollection> collection;
  HRESULT hr = configuration ? wrapper.GetConfiguration(collection.Receive())
                             : wrapper.GetRuntimeData(collection.Receive());
  // The read does not run after a failure, so the caller's value stays as it was.
  if (FAILED(hr)) return hr;
  // Should the wrapper report success with a null collection, the GetCollection functions used as
  // read answer E_POINTER.
  return read(collection.Get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// CFeatureManager

HRESULT CFeatureManager::GetManager(IFeatureManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Held during the creation too, so that two threads making the first call cannot each create a
  // manager; the second waits and finds the first one's.
  qx::CScopedLock lock(m_lock);
  if (!m_manager) {
    HRESULT hr = CreateObjectById(IID_IFeatureManager, IID_IFeatureManager, m_manager.ReceiveVoid());
    if (SUCCEEDED(hr) && !m_manager) hr = E_POINTER;
    // A failed creation leaves no manager, so that the next call tries again.
    if (FAILED(hr)) m_manager.Reset();
    RETURN_IF_FAILED_MSG(hr, L"no feature manager");
  }
  m_manager.CopyTo(out);
  return S_OK;
}

HRESULT CFeatureManager::IsAvailable() {
  CVelPtr<IFeatureManager> manager;
  // Answers by really obtaining the manager, so the first call bears the cost of creating it and
  // later calls find it kept.
  return GetManager(manager.Receive());
}

HRESULT CFeatureManager::GetFeature(const _VELGUID& componentId, CFeatureWrapper& wrapper) {
  CVelPtr<IFeatureManager> manager;
  RETURN_IF_FAILED_MSG(GetManager(manager.Receive()), L"feature %ls not fetched without a manager",
                       GuidText(componentId).c_str());
  // Emptied before the fetch, so a failure further down does not leave the earlier feature in the
  // wrapper. Without a manager this point is not reached and the wrapper keeps what it had.
  if (wrapper.IsValid())
    RETURN_IF_FAILED_MSG(wrapper.Uninitialize(), L"wrapper not emptied for %ls", GuidText(componentId).c_str());
  CVelPtr<IFeature> feature;
  VELRESULT code = manager->GetFeature(componentId, feature.Receive());
  // A success code with a null feature becomes E_POINTER, so Initialize is not called without a
  // feature.
  HRESULT hr = VelFailed(code) ? MapResultToHResult(code) : feature ? S_OK : E_POINTER;
  if (SUCCEEDED(hr)) hr = wrapper.Initialize(feature.Get(), manager.Get());
  RETURN_IF_FAILED_MSG(hr, L"feature %ls not had", GuidText(componentId).c_str());
  return S_OK;
}

HRESULT CFeatureManager::GetFeatures(const _VELGUID* componentIds, uint32_t count,
                                     std::vector<CFeatureWrapper>& wrappers) {
  CVelPtr<IFeatureManager> manager;
  HRESULT hr = GetManager(manager.Receive());
  CVelPtr<qx::IKeyValueCollection> answer;
  if (SUCCEEDED(hr)) {
    VELRESULT code = manager->GetFeatures(componentIds, count, answer.Receive());
    hr = VelFailed(code) ? MapResultToHResult(code) : answer ? S_OK : E_POINTER;
  }
  RETURN_IF_FAILED_MSG(hr, L"features not fetched");
  try {
    // The wrappers are appended and the vector is not cleared: with 2 already in it and 3 entries
    // in the answer it ends with 5. The entries of the answer decide the number added, not the
    // count asked for.
    uint32_t entries = answer->GetCount();
    for (uint32_t i = 0; i < entries; ++i) {
      CFeatureWrapper wrapper;
      uint32_t key = 0;
      CVelPtr<IVelUnknown> object;
      CVelPtr<IFeature> feature;
      if (answer->GetKeyAt(i, &key) && answer->GetObjectValue(key, object.Receive()) && object)
        object->QueryInterface(IID_IFeature, feature.ReceiveVoid());
      // An entry that cannot be wrapped still gets its (empty) wrapper, so that callers can tell which ones came.
      if (!feature)
        TRACE_ERROR(L"entry %u of the answer holds no feature (0x%08lX)", key, static_cast<unsigned long>(kNotFound));
      else
        LOG_IF_FAILED_MSG(wrapper.Initialize(feature.Get(), manager.Get()), L"entry %u of the answer not wrapped", key);
      wrappers.push_back(std::move(wrapper));
    }
    // Success means that the answer was walked to its end; callers must still test each wrapper,
    // since some may be empty.
    return S_OK;
  }
  // Wrappers appended before an exception stay in the vector.
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

// ---------------------------------------------------------------------------------------------------------------
// Single reads

HRESULT ReadFeatureRuntimeBool(CFeatureWrapper& wrapper, uint32_t key, bool* value) {
  return ReadFromCollection(wrapper, false, [&](qx::IKeyValueCollection* c) { return GetCollectionBool(c, key, value); });
}

HRESULT ReadFeatureRuntimeU32(CFeatureWrapper& wrapper, uint32_t key, uint32_t* value) {
  return ReadFromCollection(wrapper, false, [&](qx::IKeyValueCollection* c) { return GetCollectionU32(c, key, value); });
}

HRESULT ReadFeatureRuntimeObject(CFeatureWrapper& wrapper, uint32_t key, qx::IStringObject** value) {
  return ReadFromCollection(wrapper, false,
                            [&](qx::IKeyValueCollection* c) { return GetCollectionObject(c, key, value); });
}

HRESULT ReadFeatureConfigBool(CFeatureWrapper& wrapper, uint32_t key, bool* value) {
  return ReadFromCollection(wrapper, true, [&](qx::IKeyValueCollection* c) { return GetCollectionBool(c, key, value); });
}

HRESULT ReadFeatureConfigU32(CFeatureWrapper& wrapper, uint32_t key, uint32_t* value) {
  return ReadFromCollection(wrapper, true, [&](qx::IKeyValueCollection* c) { return GetCollectionU32(c, key, value); });
}

HRESULT GetFeatureWrapper(const _VELGUID& componentId, CFeatureWrapper& wrapper) {
  // Lives for this call only, so each call obtains the manager object anew. Code that fetches
  // repeatedly can keep a CFeatureManager of its own.
  CFeatureManager manager;
  return manager.GetFeature(componentId, wrapper);
}

HRESULT GetFeatureConfigU32(const _VELGUID& componentId, uint32_t key, uint32_t* value) {
  CFeatureWrapper wrapper;
  HRESULT hr = GetFeatureWrapper(componentId, wrapper);
  if (FAILED(hr)) return hr;
  return ReadFeatureConfigU32(wrapper, key, value);
}

HRESULT LaunchFeatureUiWithMode(CFeatureWrapper& wrapper, uint32_t mode) {
  CVelPtr<qx::IKeyValueCollection> arguments;
  HRESULT hr = NewKeyValueCollection(arguments.Receive());
  if (SUCCEEDED(hr)) hr = SetCollectionU32(arguments.Get(), kModeKey, mode);
  if (FAILED(hr)) return hr;
  // Reached only when the collection holds the mode under kModeKey, so the interface is not
  // launched without it.
  return wrapper.LaunchUi(0, arguments.Get());
}

bool IsFeaturePropertyChanged(bool configuration, const qx::IKeyValueCollection* event, uint32_t key) {
  // Handlers receive the event read-only; reading it changes nothing.
  auto* collection = const_cast<qx::IKeyValueCollection*>(event);
  uint32_t flagKey = configuration ? QX_FEATURE_EVENT_CONFIG_CHANGED : QX_FEATURE_EVENT_RUNTIME_CHANGED;
  uint32_t listKey = configuration ? QX_FEATURE_EVENT_CONFIG_KEYS : QX_FEATURE_EVENT_RUNTIME_KEYS;
  bool changed = false;
  // A null event or a missing flag counts as unchanged, just like a flag that is false.
  if (FAILED(GetCollectionBool(collection, flagKey, &changed)) || !changed) return false;
  CVelPtr<qx::IValueList> keys;
  // The flag says that something changed but not what, so any key counts as changed. With a list
  // of 3 and 9, key 9 gives true and key 4 false; without the list both give true.
  if (FAILED(GetCollectionList(collection, listKey, keys.Receive()))) return true;
  return CollectionContainsU32(keys.Get(), key);
}

// ---------------------------------------------------------------------------------------------------------------
// CFeatureClient

HRESULT CFeatureClient::EnsureInitialized() {
  qx::CScopedLock lock(m_lock);
  if (m_initialized) {
    TRACE_INFO(L"product state already fetched");
    return S_OK;
  }
  RETURN_IF_FAILED_MSG(m_manager.GetFeature(GUID_ProductState, m_wrapper), L"product state not fetched");
  // Set only after the fetch succeeded, so a failed one is tried again on the next call.
  m_initialized = true;
  return S_OK;
}

HRESULT CFeatureClient::GetBool(uint32_t key, bool* value) {
  if (!value) return E_POINTER;
  *value = false;
  HRESULT hr = EnsureInitialized();
  // Only the wrapper is kept between calls, so the runtime data is asked for again on each read.
  // The lock is already released here; EnsureInitialized leaves m_wrapper alone once m_initialized
  // is set.
  if (SUCCEEDED(hr)) hr = ReadFeatureRuntimeBool(m_wrapper, key, value);
  RETURN_IF_FAILED_MSG(hr, L"product state %u not read", key);
  return hr;
}
