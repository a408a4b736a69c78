// The sink of the suite's remote-task notification service: task events become alerts, and the service's
// requests reach it through the host.
#pragma once
#include <ComponentObject.h>

#include <qxAlert/qxAlert.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>
#include <qxRmtTask/qxRmtTask.h>

class CRmtTaskNotification : public ostra::CInterfaceObject<CRmtTaskNotification, IAlertActionCallback>,
                             public ostra::detail::CInterfacePart<CRmtTaskNotification, IRemoteTaskEventSink>,
                             public ostra::detail::CInterfacePart<CRmtTaskNotification, IIpcCommandHandler> {
 public:
  CRmtTaskNotification() = default;
  ~CRmtTaskNotification() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAlertActionCallback); }
  [[nodiscard]] VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out);
  // One implementation for the three interface tables.
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return QueryObjectInterface(iid, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;
  [[nodiscard]] HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) override;
  [[nodiscard]] HRESULT Invoke(uint32_t context, const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) override;

  IRemoteTaskEventSink* EventSink() { return this; }
  IIpcCommandHandler* RequestHandler() { return this; }
  void SetOwnerAlertsOn(bool on);
  bool OwnerAlertsOn();

 private:
  qx::CLockObject m_lock;
  bool m_userActed = false;
  uint32_t m_currentKind = 0;
  bool m_alertsOff = false;
  bool m_ownerAlertsOn = true;
  uint32_t m_highWater = 0;
};
