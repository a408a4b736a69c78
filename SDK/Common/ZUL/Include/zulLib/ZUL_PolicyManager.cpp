#include "ZUL_PolicyManager.h"

#include "ZUL_ProductUtils.h"
#include "ZUL_VelPtr.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <objbase.h>

#include <utility>

OSTRA_TRACE_FILE(0x5bd1af49, 0x37af, 0x40ca, 0xb2, 0xab, 0x1a, 0xd6, 0x01, 0x3f, 0xf0, 0xeb)

namespace {

// HRESULT_FROM_WIN32(ERROR_NO_CALLBACK_ACTIVE); mingw's headers lack the error.
constexpr HRESULT kNoCallbackActive = static_cast<HRESULT>(0x80070266);

// The id's text for traces, without allocating.
class CGuidText {
 public:
  explicit CGuidText(const _VELGUID& id) {
    if (!StringFromGUID2(id, m_text, static_cast<int>(std::size(m_text)))) m_text[0] = L'\0';
  }
  const wchar_t* c_str() const { return m_text; }

 private:
  wchar_t m_text[40];
};

template <class T>
void ReleaseField(T*& field) {
  T* old = field;
  field = nullptr;
  if (old) old->Release();
}

}  // namespace

HRESULT CPolicyEventSink::OnEvent(const _VELGUID& id, uint32_t code, IVelUnknown* object) {
  qx::CCaughtException caught;
  try {
    if (!m_handler) return kNoCallbackActive;
    return m_handler(id, code, object);
  }
  OSTRA_CATCH_ALL(caught)
  return E_UNEXPECTED;
}

CPolicyWrapper& CPolicyWrapper::operator=(const CPolicyWrapper& other) {
  if (this == &other) return *this;
  if (other.m_policy) other.m_policy->AddRef();
  if (other.m_properties) other.m_properties->AddRef();
  if (other.m_string) other.m_string->AddRef();
  Clear();
  m_policy = other.m_policy;
  m_properties = other.m_properties;
  m_string = other.m_string;
  m_id = other.m_id;
  return *this;
}

CPolicyWrapper& CPolicyWrapper::operator=(CPolicyWrapper&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  m_policy = std::exchange(other.m_policy, nullptr);
  m_properties = std::exchange(other.m_properties, nullptr);
  m_string = std::exchange(other.m_string, nullptr);
  m_id = std::exchange(other.m_id, VELGUID_NULL);
  return *this;
}

void CPolicyWrapper::Clear() {
  ReleaseField(m_string);
  ReleaseField(m_properties);
  ReleaseField(m_policy);
  m_id = VELGUID_NULL;
}

HRESULT CPolicyWrapper::Attach(IPolicy* policy) {
  if (!policy) {
    TRACE_ERROR(L"no policy to attach");
    return E_INVALIDARG;
  }
  policy->AddRef();
  Clear();
  m_policy = policy;
  HRESULT hr = m_policy->GetProperties(&m_properties);
  if (FAILED(hr)) {
    TRACE_ERROR(L"policy properties unreadable (0x%08X)", static_cast<unsigned>(hr));
  } else if (FAILED(hr = GetCollectionId(m_properties, &m_id))) {
    TRACE_ERROR(L"policy id unreadable (0x%08X)", static_cast<unsigned>(hr));
  } else if (FAILED(hr = GetCollectionObject(m_properties, QX_POLICY_KEY_NAME, &m_string))) {
    TRACE_ERROR(L"policy string object unreadable (0x%08X)", static_cast<unsigned>(hr));
  }
  if (FAILED(hr)) Clear();
  return hr;
}

HRESULT CPolicyWrapper::GetItem(const _VELGUID& component, IPolicyItem** item, bool lockItem) const {
  if (!m_policy) return E_POINTER;
  HRESULT hr = lockItem ? m_policy->GetFeatureLockItem(component, item) : m_policy->GetFeatureItem(component, item);
  if (FAILED(hr))
    TRACE_ERROR(L"no %ls item of %ls (0x%08X)", lockItem ? L"lock" : L"policy", CGuidText(component).c_str(),
                static_cast<unsigned>(hr));
  return hr;
}

HRESULT CPolicyWrapper::IsManaged(const _VELGUID& component, bool* managed) const {
  if (!managed) return E_POINTER;
  CVelPtr<IPolicyItem> item;
  HRESULT hr = GetFeatureLockItem(component, item.Receive());
  if (FAILED(hr)) return hr;
  CVelPtr<qx::IKeyValueCollection> management;
  if (FAILED(hr = item->GetManagement(management.Receive()))) {
    TRACE_ERROR(L"no management of %ls (0x%08X)", CGuidText(component).c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  bool value = false;
  if (FAILED(hr = GetCollectionBool(management.Get(), 0, &value))) {
    TRACE_ERROR(L"management of %ls unreadable (0x%08X)", CGuidText(component).c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  *managed = value;
  return S_OK;
}

bool CPolicyWrapper::IsLocked(const _VELGUID& component, uint32_t key) const {
  CGuidText name(component);
  bool managed = false;
  IsManaged(component, &managed);
  if (managed) {
    TRACE_INFO(L"%ls is managed: setting %u locked", name.c_str(), key);
    return true;
  }
  CVelPtr<IPolicyItem> item;
  HRESULT hr = GetFeatureLockItem(component, item.Receive());
  CVelPtr<qx::IKeyValueCollection> locks;
  if (SUCCEEDED(hr)) hr = item->GetLocks(locks.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"locks of %ls unreadable (0x%08X): setting %u not locked", name.c_str(), static_cast<unsigned>(hr),
                key);
    return false;
  }
  bool locked = false;
  bool value = false;
  if (SUCCEEDED(GetCollectionBool(locks.Get(), key, &value))) locked = value;
  TRACE_INFO(L"%ls setting %u locked: %d", name.c_str(), key, locked ? 1 : 0);
  return locked;
}

HRESULT CPolicyManager::Initialize() {
  qx::CScopedLock lock(m_lock);
  if (m_manager) {
    TRACE_WARNING(L"policy manager already created");
    return S_OK;
  }
  void* manager = nullptr;
  HRESULT hr = CreateObjectById(CLSID_PolicyManager, IID_IPolicyManager, &manager);
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot create the policy manager (0x%08X)", static_cast<unsigned>(hr));
    return hr;
  }
  if (!manager) {
    TRACE_ERROR(L"the broker answered no policy manager");
    return E_POINTER;
  }
  m_manager = static_cast<IPolicyManager*>(manager);
  return S_OK;
}

HRESULT CPolicyManager::GetManager(IPolicyManager** manager) {
  if (!manager) return E_POINTER;
  qx::CScopedLock lock(m_lock);
  *manager = m_manager;
  if (!m_manager) return E_POINTER;
  m_manager->AddRef();
  return S_OK;
}

HRESULT CPolicyManager::LoadPolicy(CPolicyWrapper& wrapper, bool forChange) {
  const wchar_t* what = forChange ? L"policy for change" : L"policy in force";
  CVelPtr<IPolicyManager> manager;
  HRESULT hr = GetManager(manager.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"no policy manager for the %ls (0x%08X)", what, static_cast<unsigned>(hr));
    return hr;
  }
  CVelPtr<IPolicy> policy;
  hr = forChange ? manager->OpenPolicy(GUID_PolicyForChange, policy.Receive()) : manager->GetPolicy(policy.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot read the %ls (0x%08X)", what, static_cast<unsigned>(hr));
    return hr;
  }
  if (FAILED(hr = wrapper.Attach(policy.Get()))) {
    TRACE_ERROR(L"cannot take the %ls (0x%08X)", what, static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

HRESULT CPolicyManager::GetPolicy(CPolicyWrapper& wrapper) { return LoadPolicy(wrapper, false); }

HRESULT CPolicyManager::OpenPolicyForChange(CPolicyWrapper& wrapper) { return LoadPolicy(wrapper, true); }

HRESULT CPolicyManager::ApplyPolicy(CPolicyWrapper& wrapper, const _VELGUID* id) {
  CVelPtr<IPolicyManager> manager;
  GetManager(manager.Receive());
  IPolicy* policy = wrapper.GetPolicy();
  if (!manager.Get() || !policy) {
    TRACE_ERROR(L"nothing to apply: manager %p, policy %p", static_cast<void*>(manager.Get()),
                static_cast<void*>(policy));
    return E_POINTER;
  }
  policy->AddRef();
  HRESULT hr = manager->ApplyPolicy(policy, id);
  policy->Release();
  if (FAILED(hr)) TRACE_ERROR(L"policy not applied (0x%08X)", static_cast<unsigned>(hr));
  return hr;
}

HRESULT CPolicyManager::Subscribe(PolicyEventHandler handler) {
  if (!handler) {
    TRACE_ERROR(L"no policy handler to subscribe");
    return E_INVALIDARG;
  }
  qx::CCaughtException caught;
  try {
    CVelPtr<CPolicyEventSink> sink;
    if (VelFailed(ostra::CreateInternalObject(sink.Receive(), nullptr, nullptr, std::move(handler)))) {
      TRACE_ERROR(L"no policy event sink");
      return E_OUTOFMEMORY;
    }
    CVelPtr<IPolicyManager> manager;
    HRESULT hr = GetManager(manager.Receive());
    if (FAILED(hr)) {
      TRACE_ERROR(L"no policy manager to subscribe to (0x%08X)", static_cast<unsigned>(hr));
      return hr;
    }
    uint32_t cookie = 0;
    if (FAILED(hr = manager->Advise(sink.Get(), &cookie))) {
      TRACE_ERROR(L"policy subscription refused (0x%08X)", static_cast<unsigned>(hr));
      return hr;
    }
    // An Uninitialize since GetManager would never see this cookie; the same holds when it cannot be kept.
    hr = E_ABORT;
    {
      qx::CScopedLock lock(m_lock);
      if (m_manager == manager.Get()) {
        try {
          m_cookies.push_back(cookie);
          hr = S_OK;
        } catch (const std::bad_alloc&) {
          hr = E_OUTOFMEMORY;
        }
      }
    }
    if (FAILED(hr)) {
      manager->Unadvise(cookie);
      TRACE_ERROR(L"policy subscription %u not kept (0x%08X)", cookie, static_cast<unsigned>(hr));
      return hr;
    }
    TRACE_INFO(L"subscribed to policy events, cookie %u", cookie);
    return S_OK;
  }
  OSTRA_CATCH_ALL(caught)
  return E_OUTOFMEMORY;
}

HRESULT CPolicyManager::Uninitialize() {
  IPolicyManager* manager;
  std::vector<uint32_t> cookies;
  {
    qx::CScopedLock lock(m_lock);
    manager = std::exchange(m_manager, nullptr);
    cookies.swap(m_cookies);
  }
  // The service may be calling a handler that takes this manager's lock: unadvise outside it.
  HRESULT first = S_OK;
  if (!cookies.empty() && manager) {
    TRACE_INFO(L"unadvising %u policy subscriptions", static_cast<unsigned>(cookies.size()));
    for (uint32_t cookie : cookies) {
      HRESULT hr = manager->Unadvise(cookie);
      if (FAILED(hr)) {
        TRACE_ERROR(L"policy cookie %u not unadvised (0x%08X)", cookie, static_cast<unsigned>(hr));
        if (SUCCEEDED(first)) first = hr;
      }
    }
  }
  if (manager) manager->Release();
  return first;
}

bool IsPolicyServiceReady() {
  CPolicyManager manager;
  HRESULT hr = manager.Initialize();
  if (FAILED(hr)) {
    TRACE_ERROR(L"policy service not ready: no manager (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  CPolicyWrapper policy;
  if (FAILED(hr = manager.GetPolicy(policy))) {
    TRACE_ERROR(L"policy service not ready: no policy (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}
