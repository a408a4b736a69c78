// The base of the module's alert-action callbacks: one QueryInterface for all of them, answering the null id and
// the callback's own id.
#pragma once
#include <ComponentObject.h>

#include <qxAlert/qxAlert.h>

template <class Derived>
class CAlertCallbackObject : public ostra::CInterfaceObject<Derived, IAlertActionCallback> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAlertActionCallback); }

 protected:
  CAlertCallbackObject() = default;
  ~CAlertCallbackObject() = default;
};

// The code of the action button the module adds to its alerts; every other code is a dismissal or a time-out.
inline constexpr uint32_t kAlertActionCode = QX_ALERT_CODE_ACTION;
