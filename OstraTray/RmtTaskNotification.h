// The sink of the suite's remote-task notification service: task events become alerts, and the service's
// requests reach it through the host.
#pragma once
#include <ComponentObject.h>

#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>

// {AAC8F407-2E62-40B5-83B4-C4DACC5F23ED}
constexpr _VELGUID CLSID_RemoteTaskService = {0xAAC8F407, 0x2E62, 0x40B5, {0x83, 0xB4, 0xC4, 0xDA, 0xCC, 0x5F, 0x23, 0xED}};
// {19310D75-D256-4D33-B56A-4FD4C9BEE417}
constexpr _VELGUID IID_IRemoteTaskService = {0x19310D75, 0xD256, 0x4D33, {0xB5, 0x6A, 0x4F, 0xD4, 0xC9, 0xBE, 0xE4, 0x17}};
// {C8BD076E-BC70-4996-9DF8-ACAAF90CF6F0}
constexpr _VELGUID IID_IAlertActionCallback = {0xC8BD076E, 0xBC70, 0x4996, {0x9D, 0xF8, 0xAC, 0xAA, 0xF9, 0x0C, 0xF6, 0xF0}};
// {09D02617-5CDB-4FD0-A41E-FFBC5271DF56}
constexpr _VELGUID IID_IRemoteTaskEventSink = {0x09D02617, 0x5CDB, 0x4FD0, {0xA4, 0x1E, 0xFF, 0xBC, 0x52, 0x71, 0xDF, 0x56}};

struct IAlert;

// The remote-task notification service as the plug-in drives it.
struct IRemoteTaskService : IVelUnknown {
  [[nodiscard]] virtual HRESULT RegisterSink(IVelUnknown* sink) = 0;  // 4: the sink's event-sink interface
  [[nodiscard]] virtual HRESULT UnregisterSink() = 0;                 // 5
  [[nodiscard]] virtual HRESULT Shutdown() = 0;                       // 6: the service connection

 protected:
  ~IRemoteTaskService() = default;
};

struct IAlertActionCallback : IVelUnknown {
  virtual bool OnAction(uint64_t value, uint32_t code, IAlert* alert) = 0;

 protected:
  ~IAlertActionCallback() = default;
};

struct IRemoteTaskEventSink : IVelUnknown {
  [[nodiscard]] virtual HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection* reply) = 0;

 protected:
  ~IRemoteTaskEventSink() = default;
};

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
  [[nodiscard]] HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection* reply) override;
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
