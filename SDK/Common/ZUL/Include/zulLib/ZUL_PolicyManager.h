// The module's client of the suite's policy service: the policy in force, a policy opened for change and handed
// back, policy events to std::function handlers, and whether a feature setting is locked by policy.
#pragma once
#include "ZUL_VelPtr.h"

#include <ComponentObject.h>
#include <qxLib/qxSync.h>
#include <qxPolicy/qxPolicy.h>

#include <functional>
#include <vector>

// {712196EF-4969-44C1-B313-9A718B492C2F}: the id under which the module opens a policy that it is to change.
constexpr _VELGUID GUID_PolicyForChange = {0x712196EF, 0x4969, 0x44C1, {0xB3, 0x13, 0x9A, 0x71, 0x8B, 0x49, 0x2C, 0x2F}};

// Called on a thread of the policy service with OnEvent's arguments.
using PolicyEventHandler = std::function<HRESULT(const _VELGUID& id, uint32_t code, IVelUnknown* object)>;

class CPolicyEventSink : public ostra::CSinkObject<CPolicyEventSink, IPolicyEventSink> {
 public:
  explicit CPolicyEventSink(PolicyEventHandler handler) : m_handler(std::move(handler)) {}

  HRESULT OnEvent(const _VELGUID& id, uint32_t code, IVelUnknown* object) override;
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IPolicyEventSink); }

 private:
  PolicyEventHandler m_handler;
};

// One policy object with its properties; a value of one thread, without a lock.
class CPolicyWrapper {
 public:
  CPolicyWrapper() = default;
  CPolicyWrapper(const CPolicyWrapper& other) = default;
  CPolicyWrapper(CPolicyWrapper&& other) noexcept { *this = std::move(other); }
  CPolicyWrapper& operator=(const CPolicyWrapper& other) = default;
  // Leaves the source empty, its id GUID_NULL.
  CPolicyWrapper& operator=(CPolicyWrapper&& other) noexcept;
  ~CPolicyWrapper() = default;

  // Keeps the policy and loads its properties; on failure the wrapper is left empty.
  [[nodiscard]] HRESULT Attach(IPolicy* policy);
  void Clear();

  // A setting of a managed component is always locked; false when the policy cannot tell.
  bool IsLocked(const _VELGUID& component, uint32_t key) const;
  [[nodiscard]] HRESULT IsManaged(const _VELGUID& component, bool* managed) const;
  [[nodiscard]] HRESULT GetFeatureLockItem(const _VELGUID& component, IPolicyItem** item) const {
    return GetItem(component, item, true);
  }
  [[nodiscard]] HRESULT GetFeatureItem(const _VELGUID& component, IPolicyItem** item) const {
    return GetItem(component, item, false);
  }

  // What the wrapper holds, without a reference for the caller.
  IPolicy* GetPolicy() const { return m_policy.Get(); }
  qx::IKeyValueCollection* GetProperties() const { return m_properties.Get(); }
  qx::IStringObject* GetStringObject() const { return m_string.Get(); }
  // GUID_NULL when empty.
  const _VELGUID& GetId() const { return m_id; }

 private:
  [[nodiscard]] HRESULT GetItem(const _VELGUID& component, IPolicyItem** item, bool lockItem) const;

  CVelPtr<IPolicy> m_policy;
  CVelPtr<qx::IKeyValueCollection> m_properties;
  CVelPtr<qx::IStringObject> m_string;
  _VELGUID m_id = VELGUID_NULL;
};

class CPolicyManager {
 public:
  CPolicyManager() = default;
  CPolicyManager(const CPolicyManager&) = delete;
  CPolicyManager& operator=(const CPolicyManager&) = delete;
  // Each failed unadvise is traced where it happens; nobody is left to answer.
  ~CPolicyManager() { (void)Uninitialize(); }

  [[nodiscard]] HRESULT Initialize();
  // E_POINTER before Initialize.
  [[nodiscard]] HRESULT GetManager(IPolicyManager** manager);
  [[nodiscard]] HRESULT GetPolicy(CPolicyWrapper& wrapper);
  [[nodiscard]] HRESULT OpenPolicyForChange(CPolicyWrapper& wrapper);
  // Hands a changed policy back; the service's answer unchanged.
  [[nodiscard]] HRESULT ApplyPolicy(CPolicyWrapper& wrapper, const _VELGUID* id);
  [[nodiscard]] HRESULT Subscribe(PolicyEventHandler handler);
  // Ends every subscription and drops the manager; the first failure of an unadvise, S_OK otherwise.
  [[nodiscard]] HRESULT Uninitialize();

 private:
  [[nodiscard]] HRESULT LoadPolicy(CPolicyWrapper& wrapper, bool forChange);

  qx::CLockObject m_lock;
  CVelPtr<IPolicyManager> m_manager;
  std::vector<uint32_t> m_cookies;
};

// True when a policy manager can be created and reads the policy in force.
bool IsPolicyServiceReady();
