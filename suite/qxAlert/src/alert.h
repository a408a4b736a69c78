// One alert object: IAlert over the alert's data in the component's state.
#pragma once
#include "state.h"

#include <suite/VelObject.h>

namespace qxalert {

class CAlert final : public suite::CHosted<IAlert> {
 public:
  CAlert(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost* host);

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;

  HRESULT ShowEx(uint32_t flags, uint32_t reserved) override;
  uint32_t Show(uint32_t flags) override;
  HRESULT Close() override;
  bool SetOption(uint32_t option, bool value) override;
  bool SetTimeout(uint32_t milliseconds) override;
  bool SetText(const wchar_t* text) override;
  bool SetProgress(uint32_t percent) override;
  bool AddAction(uint32_t code, const wchar_t* buttonText, IAlertActionCallback* callback) override;
#define QXALERT_RESERVED(n) \
  HRESULT Reserved##n() override { return Reserved(n); }
  QXALERT_RESERVED(6)
  QXALERT_RESERVED(8)
  QXALERT_RESERVED(9)
  QXALERT_RESERVED(11)
  QXALERT_RESERVED(12)
  QXALERT_RESERVED(13)
  QXALERT_RESERVED(14)
  QXALERT_RESERVED(15)
  QXALERT_RESERVED(17)
  QXALERT_RESERVED(18)
  QXALERT_RESERVED(20)
#undef QXALERT_RESERVED

  uint32_t Serial() const { return m_serial; }
  // The callback, while the alert has one (a new reference; null otherwise).
  suite::Ref<IAlertActionCallback> Callback();
  // Drops the callback once the alert has closed; the release runs outside the state's lock.
  void DropCallback();

 private:
  ~CAlert() override;

  // Both show operations: S_OK, or why the alert was refused.
  HRESULT Display(uint32_t operation);
  HRESULT Reserved(uint32_t slot);
  // A configuring operation's frame: the failure tests asked for, then `change` under the lock.
  template <class Change>
  bool Configure(uint32_t operation, uint32_t first, uint32_t second, const wchar_t* text, Change change);
  // Tells the alert's window that what it shows has changed.
  void Refresh(HWND window);

  const uint32_t m_serial;
  suite::Ref<IAlertActionCallback> m_callback;  // under the state's lock
};

}  // namespace qxalert
