/*
 * Keeps a cache of watched features and carries their change events from the service's handlers to
 * the owner's window. Refresh fills the cache, SubscribeAll hooks the cached features, and a
 * handler posts one package per event, which OnCallback takes back and passes to OnFeatureChanged.
 * Refresh needs an empty cache, so UnsubscribeAll has to come before a second filling.
 */
#include "UpdateHelper.h"

#include <zulLib/ZUL_ProductUtils.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x6a48efc0, 0x59ce, 0x4aa3, 0xab, 0x78, 0x8a, 0xef, 0x24, 0x55, 0xb8, 0xad)

CUpdateHelper::~CUpdateHelper() {
  try {
    UnsubscribeAll();
  }
  CATCH_LOG()
}

HRESULT CUpdateHelper::OnFeatureChanged(const _VELGUID& id, IVelUnknown*, IVelUnknown*) {
  try {
    TRACE_INFO(L"feature event %ls", GuidText(id).c_str());
  }
  CATCH_LOG()
  return S_OK;
}

HRESULT CUpdateHelper::Refresh() {
  try {
    RETURN_HR_IF_MSG(HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED), !m_cache.empty(), L"the feature cache is filled");
    std::vector<CFeatureWrapper> fetched;
    if (!m_watched.empty())
      RETURN_IF_FAILED_MSG(m_manager.GetFeatures(m_watched.data(), static_cast<uint32_t>(m_watched.size()), fetched),
                           L"the watched features were not fetched");
    for (CFeatureWrapper& wrapper : fetched) {
      if (!wrapper.IsValid() || wrapper.GetState() == kFeatureStateUnavailable) continue;
      // std::move is just a cast, so GetId still reads the full wrapper before the assignment
      // empties it. An id watched twice ends as one entry.
      m_cache[wrapper.GetId()] = std::move(wrapper);
    }
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

void CUpdateHelper::SubscribeAll() {
  for (auto& [id, wrapper] : m_cache) {
    // The handler keeps a raw `this`, so the subscription must end before this helper goes; the
    // destructor calls UnsubscribeAll for that.
    HRESULT hr = wrapper.Subscribe([this](const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                          const qx::IKeyValueCollection* second) {
      try {
        // The package holds references of its own to the read-only collections.
        CVelPtr<qx::IKeyValueCollection> x(const_cast<qx::IKeyValueCollection*>(first));
        CVelPtr<qx::IKeyValueCollection> y(const_cast<qx::IKeyValueCollection*>(second));
        return m_packages.Post(m_target.load(), WM_CALLBACK_PACKAGE, eventId, x.Get(), y.Get());
      }
      CATCH_RETURN(E_OUTOFMEMORY)
    });
    if (FAILED(hr))
      TRACE_ERROR(L"no subscription to %ls (0x%08lX)", wrapper.GetName().c_str(), static_cast<unsigned long>(hr));
  }
}

void CUpdateHelper::UnsubscribeAll() {
  // A failure is logged and passed over, so the remaining features are still released and the
  // cache is emptied.
  for (auto& entry : m_cache) LOG_IF_FAILED_MSG(entry.second.Uninitialize(), L"a watched feature stayed subscribed");
  m_cache.clear();
}

LRESULT CUpdateHelper::OnCallback(UINT, LPARAM lParam, BOOL& handled) {
  handled = TRUE;
  try {
    std::unique_ptr<CCallbackPackage> package = m_packages.Take(lParam);
    if (!package) {
      TRACE_ERROR(L"a feature event came without a package of this window");
      return 0;
    }
    CVelPtr<IVelUnknown> first = std::move(package->first);
    CVelPtr<IVelUnknown> second = std::move(package->last);
    return OnFeatureChanged(package->id, first.Get(), second.Get());
  }
  CATCH_RETURN(0)
}
