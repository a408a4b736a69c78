/*
 * Reads, changes and watches the suite's policy through one service object that CPolicyManager
 * creates in Initialize. A policy read or opened for change passes through LoadPolicy into a
 * CPolicyWrapper, which then answers lock questions without the manager; ApplyPolicy hands it
 * back. Subscribe wraps a handler in a CPolicyEventSink and keeps the cookie until Uninitialize.
 * The manager pointer and the cookies share m_lock, and calls to the service after creation run
 * outside it on a reference of their own.
 */
#include "ZUL_PolicyManager.h"

#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <objbase.h>

#include <utility>

OSTRA_TRACE_FILE(0x5bd1af49, 0x37af, 0x40ca, 0xb2, 0xab, 0x1a, 0xd6, 0x01, 0x3f, 0xf0, 0xeb)

namespace {

// The id's text for traces, without allocating.
class CGuidText {
 public:
  explicit CGuidText(const _VELGUID& id) {
    if (!StringFromGUID2(id, m_text, static_cast<int>(std::size(m_text)))) m_text[0] = L'\0';
  }
  const wchar_t* c_str() const { return m_text; }

 private:
  // The text takes 38 characters and a terminator, 39 in all, so 40 is enough.
  wchar_t m_text[40];
};

}  // namespace

HRESULT CPolicyEventSink::OnEvent(const _VELGUID& id, uint32_t code, IVelUnknown* object) {
  try {
    // Calling an empty std::function would throw and come out as E_UNEXPECTED; this answers
    // 0x80070266 (614 is 0x266) instead.
    if (!m_handler) return kNoCallbackActive;
    return m_handler(id, code, object);
  }
  CATCH_RETURN(E_UNEXPECTED)
}

CPolicyWrapper& CPolicyWrapper::operator=(CPolicyWrapper&& other) noexcept {
  if (this == &other) return *this;
  m_policy = std::move(other.m_policy);
  m_properties = std::move(other.m_properties);
  m_string = std::move(other.m_string);
  // The id is a plain value that a move would merely copy, so it is reset by hand; otherwise the
  // emptied source would still name a policy.
  m_id = std::exchange(other.m_id, VELGUID_NULL);
  return *this;
}

void CPolicyWrapper::Clear() {
  m_string.Reset();
  m_properties.Reset();
  m_policy.Reset();
  m_id = VELGUID_NULL;
}

HRESULT CPolicyWrapper::Attach(IPolicy* policy) {
  RETURN_HR_IF_MSG(E_INVALIDARG, !policy, L"no policy to attach");
  // This reference comes before Clear because the argument may be the policy already held, as in
  // Attach(GetPolicy()), and Clear could drop the last reference to it.
  CVelPtr<IPolicy> kept(policy);
  Clear();
  m_policy = std::move(kept);
  // The id and the string object are both read from the properties, so these come first. The chain
  // stops at the first failure with hr holding it: if the id is unreadable, the string object is
  // not asked for.
  HRESULT hr = m_policy->GetProperties(m_properties.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"policy properties unreadable (0x%08X)", static_cast<unsigned>(hr));
  } else if (FAILED(hr = GetCollectionId(m_properties.Get(), &m_id))) {
    TRACE_ERROR(L"policy id unreadable (0x%08X)", static_cast<unsigned>(hr));
  } else if (FAILED(hr = GetCollectionObject(m_properties.Get(), QX_POLICY_KEY_NAME, m_string.Receive()))) {
    TRACE_ERROR(L"policy string object unreadable (0x%08X)", static_cast<unsigned>(hr));
  }
  // Loading is all or nothing: a wrapper that holds a policy after Attach also has its properties,
  // id and string object.
  if (FAILED(hr)) Clear();
  return hr;
}

HRESULT CPolicyWrapper::GetItem(const _VELGUID& component, IPolicyItem** item, bool lockItem) const {
  if (!m_policy) return E_POINTER;
  RETURN_IF_FAILED_MSG(
      lockItem ? m_policy->GetFeatureLockItem(component, item) : m_policy->GetFeatureItem(component, item),
      L"no %ls item of %ls", lockItem ? L"lock" : L"policy", CGuidText(component).c_str());
  return S_OK;
}

HRESULT CPolicyWrapper::IsManaged(const _VELGUID& component, bool* managed) const {
  if (!managed) return E_POINTER;
  CVelPtr<IPolicyItem> item;
  HRESULT hr = GetFeatureLockItem(component, item.Receive());
  if (FAILED(hr)) return hr;
  CVelPtr<qx::IKeyValueCollection> management;
  RETURN_IF_FAILED_MSG(item->GetManagement(management.Receive()), L"no management of %ls",
                       CGuidText(component).c_str());
  // The value is read into a local, so a failure leaves the caller's bool untouched; callers that
  // ignore the result must initialize it, as IsLocked does.
  bool value = false;
  RETURN_IF_FAILED_MSG(GetCollectionBool(management.Get(), 0, &value), L"management of %ls unreadable",
                       CGuidText(component).c_str());
  *managed = value;
  return S_OK;
}

// Decides in two steps: a managed component locks the setting whatever the key, and only otherwise
// is the component's own lock collection searched for the key.
bool CPolicyWrapper::IsLocked(const _VELGUID& component, uint32_t key) const {
  CGuidText name(component);
  bool managed = false;
  // A policy that cannot tell whether the component is managed leaves it unmanaged; its locks still count.
  (void)IsManaged(component, &managed);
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
  // An absent key makes the read fail and counts as unlocked. With only key 7 stored as true, 7
  // answers true and 8 answers false.
  if (SUCCEEDED(GetCollectionBool(locks.Get(), key, &value))) locked = value;
  TRACE_INFO(L"%ls setting %u locked: %d", name.c_str(), key, locked ? 1 : 0);
  return locked;
}

HRESULT CPolicyManager::Initialize() {
  // Held across the creation too, so that two threads calling at once cannot each create a
  // manager; the second finds the first one's and gets S_OK.
  qx::CScopedLock lock(m_lock);
  if (m_manager) {
    TRACE_WARNING(L"policy manager already created");
    return S_OK;
  }
  CVelPtr<IPolicyManager> manager;
  RETURN_IF_FAILED_MSG(CreateObjectById(CLSID_PolicyManager, IID_IPolicyManager, manager.ReceiveVoid()),
                       L"cannot create the policy manager");
  RETURN_HR_IF_MSG(E_POINTER, !manager, L"the broker answered no policy manager");
  m_manager = std::move(manager);
  return S_OK;
}

HRESULT CPolicyManager::GetManager(IPolicyManager** manager) {
  if (!manager) return E_POINTER;
  qx::CScopedLock lock(m_lock);
  // The caller gets its own reference, which stays valid if Uninitialize drops m_manager right
  // after the lock is released.
  m_manager.CopyTo(manager);
  return m_manager ? S_OK : E_POINTER;
}

// A failure before Attach leaves the wrapper with what it held earlier, so callers must go by the
// result and not by whether the wrapper is empty.
HRESULT CPolicyManager::LoadPolicy(CPolicyWrapper& wrapper, bool forChange) {
  const wchar_t* what = forChange ? L"policy for change" : L"policy in force";
  CVelPtr<IPolicyManager> manager;
  RETURN_IF_FAILED_MSG(GetManager(manager.Receive()), L"no policy manager for the %ls", what);
  CVelPtr<IPolicy> policy;
  RETURN_IF_FAILED_MSG(forChange ? manager->OpenPolicy(GUID_PolicyForChange, policy.Receive())
                                 : manager->GetPolicy(policy.Receive()),
                       L"cannot read the %ls", what);
  // A call that succeeded but delivered no policy is caught here, as Attach answers E_INVALIDARG
  // for null.
  RETURN_IF_FAILED_MSG(wrapper.Attach(policy.Get()), L"cannot take the %ls", what);
  return S_OK;
}

HRESULT CPolicyManager::GetPolicy(CPolicyWrapper& wrapper) { return LoadPolicy(wrapper, false); }

HRESULT CPolicyManager::OpenPolicyForChange(CPolicyWrapper& wrapper) { return LoadPolicy(wrapper, true); }

HRESULT CPolicyManager::ApplyPolicy(CPolicyWrapper& wrapper, const _VELGUID* id) {
  CVelPtr<IPolicyManager> manager;
  // A missing manager is answered below, together with a missing policy.
  (void)GetManager(manager.Receive());
  CVelPtr<IPolicy> policy(wrapper.GetPolicy());
  RETURN_HR_IF_MSG(E_POINTER, !manager || !policy, L"nothing to apply: manager %p, policy %p",
                   static_cast<void*>(manager.Get()), static_cast<void*>(policy.Get()));
  HRESULT hr = manager->ApplyPolicy(policy.Get(), id);
  RETURN_IF_FAILED_MSG(hr, L"policy not applied");
  // Returning hr instead of S_OK lets a success code other than 0 reach the caller.
  return hr;
}

// Works in a fixed order: build the sink, fetch the manager, advise, then record the cookie. The
// service is called without the lock, so the handler must be ready to run before Subscribe
// returns.
HRESULT CPolicyManager::Subscribe(PolicyEventHandler handler) {
  RETURN_HR_IF_MSG(E_INVALIDARG, !handler, L"no policy handler to subscribe");
  try {
    CVelPtr<CPolicyEventSink> sink;
    RETURN_HR_IF_MSG(E_OUTOFMEMORY,
                     VelFailed(ostra::CreateInternalObject(sink.Receive(), nullptr, nullptr, std::move(handler))),
                     L"no policy event sink");
    CVelPtr<IPolicyManager> manager;
    RETURN_IF_FAILED_MSG(GetManager(manager.Receive()), L"no policy manager to subscribe to");
    uint32_t cookie = 0;
    RETURN_IF_FAILED_MSG(manager->Advise(sink.Get(), &cookie), L"policy subscription refused");
    // An Uninitialize since GetManager would never see this cookie; the same holds when it cannot be kept.
    HRESULT hr = E_ABORT;
    {
      qx::CScopedLock lock(m_lock);
      // If Uninitialize ran in between, m_manager no longer matches, hr stays E_ABORT and the new
      // subscription is undone below.
      if (m_manager.Get() == manager.Get()) {
        // Caught here and not by the outer handler, which would skip the Unadvise and leave the
        // service with a subscription whose cookie nobody knows.
        try {
          m_cookies.push_back(cookie);
          hr = S_OK;
        } catch (const std::bad_alloc&) {
          hr = E_OUTOFMEMORY;
        }
      }
    }
    if (FAILED(hr)) LOG_IF_FAILED_MSG(manager->Unadvise(cookie), L"policy cookie %u not unadvised", cookie);
    RETURN_IF_FAILED_MSG(hr, L"policy subscription %u not kept", cookie);
    TRACE_INFO(L"subscribed to policy events, cookie %u", cookie);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CPolicyManager::Uninitialize() {
  CVelPtr<IPolicyManager> manager;
  std::vector<uint32_t> cookies;
  {
    qx::CScopedLock lock(m_lock);
    // Emptying both members under the lock makes a repeated call, such as the destructor's, find
    // nothing to do and answer S_OK.
    manager = std::move(m_manager);
    cookies.swap(m_cookies);
  }
  // The service may be calling a handler that takes this manager's lock: unadvise outside it.
  HRESULT first = S_OK;
  if (!cookies.empty() && manager) {
    TRACE_INFO(L"unadvising %u policy subscriptions", static_cast<unsigned>(cookies.size()));
    for (uint32_t cookie : cookies) {
      HRESULT hr = LOG_IF_FAILED_MSG(manager->Unadvise(cookie), L"policy cookie %u not unadvised", cookie);
      // A failure does not stop the loop. If the second and third of three cookies fail, all three
      // are tried and the second's error is returned.
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

bool IsPolicyServiceReady() {
  // Each call creates its own manager and reads a policy, with nothing cached. The wrapper is
  // declared after the manager, so it is released first.
  CPolicyManager manager;
  if (FAILED(LOG_IF_FAILED_MSG(manager.Initialize(), L"policy service not ready: no manager"))) return false;
  CPolicyWrapper policy;
  return SUCCEEDED(LOG_IF_FAILED_MSG(manager.GetPolicy(policy), L"policy service not ready: no policy"));
}
