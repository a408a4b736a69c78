// The policy objects, which the manager hands out and the control surface puts into notifications.
#pragma once
#include "state.h"

namespace qxpolicy {

class CPolicy final : public suite::CCounted<IPolicy> {
 public:
  // Made under the service's lock, from the data it holds; null when memory runs out.
  static Ref<CPolicy> Create(const PolicyData& data, uint32_t state);
  // Our own object behind an IPolicy; null for any other.
  static Ref<CPolicy> OwnObject(IPolicy* policy);

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;
  HRESULT GetProperties(qx::IKeyValueCollection** out) override;
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT GetFeatureLockItem(const _VELGUID& component, IPolicyItem** out) override;
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT GetFeatureItem(const _VELGUID& component, IPolicyItem** out) override;

  // The locks as the policy was taken; they never change afterwards.
  const ComponentLocks* LocksOf(const _VELGUID& component) const;
  const _VELGUID& Id() const { return m_data.id; }
  // The rest under the service's lock.
  uint32_t StateLocked() const { return m_state; }
  void SetStateLocked(uint32_t state);
  ValueMap& ChangesLocked() { return m_changes; }

 private:
  CPolicy(const PolicyData& data, uint32_t state);
  HRESULT MakeItem(const _VELGUID& component, IPolicyItem** out);

  const PolicyData m_data;
  Ref<qx::IKeyValueCollection> m_properties;  // null: the object is unusable
  uint32_t m_state = 0;
  ValueMap m_changes;  // what SetValues gave, for a policy opened for change
};

// Under the service's lock: the notification of a change, item 0 the policy now in force, item 1 `replaced`.
Ref<qx::IValueList> MakeNotificationLocked(CService& service, IPolicy* replaced);

}  // namespace qxpolicy
