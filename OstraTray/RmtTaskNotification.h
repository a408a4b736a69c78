// The sink of the suite's remote-task notification service: task events become alerts (a progress alert advanced
// in place, or an alert that asks the owner and whose outcome goes back in the reply), and the service's request
// that turns the alerts off reaches it through the host.
#pragma once
#include <ComponentObject.h>

#include <qxAlert/qxAlert.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>
#include <qxRmtTask/qxRmtTask.h>

#include <string>

class CRmtTaskNotification : public ostra::CInterfaceObject<CRmtTaskNotification, IAlertActionCallback>,
                             public ostra::detail::CInterfacePart<CRmtTaskNotification, IRemoteTaskEventSink>,
                             public ostra::detail::CInterfacePart<CRmtTaskNotification, IIpcCommandHandler> {
 public:
  CRmtTaskNotification() = default;
  ~CRmtTaskNotification();

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IAlertActionCallback); }
  [[nodiscard]] VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out);
  // One implementation for the three interface tables.
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return QueryObjectInterface(iid, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  // The owner alert's button: the owner acted, the alert goes.
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;
  [[nodiscard]] HRESULT OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) override;
  [[nodiscard]] HRESULT Invoke(uint32_t context, const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) override;

  IRemoteTaskEventSink* EventSink() { return this; }
  IIpcCommandHandler* RequestHandler() { return this; }
  void SetOwnerAlertsOn(bool on);
  bool OwnerAlertsOn();

  // The alert's text (the message with the task's title as its insert) and the owner alert's button text.
  [[nodiscard]] static HRESULT BuildAlertText(qx::IKeyValueCollection* event, std::wstring& text,
                                              std::wstring& buttonText, uint32_t& state, uint32_t& type);

 private:
  [[nodiscard]] HRESULT ShowOwnerAlert(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply);
  [[nodiscard]] HRESULT ShowProgressAlert(qx::IKeyValueCollection* event);
  [[nodiscard]] HRESULT ShowNewAlert(const std::wstring& text, uint32_t type, bool withPercent, uint32_t percent,
                                     bool bold);
  void CloseCurrentAlert();
  void SwapCurrentAlert(IAlert* alert, uint32_t type, bool showsProgress);
  bool RaiseHighWater(uint32_t percent);

  qx::CLockObject m_lock;
  CVelPtr<IAlert> m_currentAlert;
  bool m_userActed = false;
  uint32_t m_currentKind = 0;
  bool m_currentShowsProgress = false;  // the current alert has a progress bar to advance
  bool m_alertsOff = false;
  bool m_ownerAlertsOn = true;
  uint32_t m_highWater = 0;
};

// The task's title by its code: E_INVALIDARG for a code without one, E_FAIL when the string is missing.
[[nodiscard]] HRESULT TaskCodeToTitleId(uint32_t code, std::wstring& title);
// The message with `title` for its insert "%1"; "%%" is a percent sign, and the layout escapes "%n", "%r", "%t",
// "%0", "%.", "%!" and "% " are kept. Any other insert is refused (E_UNEXPECTED): the message has one argument.
[[nodiscard]] HRESULT FormatTaskMessage(const std::wstring& message, const std::wstring& title, std::wstring& text);
