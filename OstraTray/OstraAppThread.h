// The thread on which the tray window lives: it waits for the suite's settings service, serves the tray's
// per-session IPC channel, creates the "Ostra.Tray" window and the popup-alert object and runs the message loop.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>
#include <zulLib/ZUL_IPCClient.h>

#include <atomic>

class CPopupAlerting;
class CTrayWnd;

// Whether the suite's settings service is up: its device "\\.\qxSet_<silo>" opens.
[[nodiscard]] bool IsSettingsManagerRunning();

class COstraAppThread : public ostra::CSingleTableObjectT<COstraAppThread>, public qx::CWorkerThread {
 public:
  COstraAppThread();
  ~COstraAppThread() override;

  // Creates the tray window object (which starts its worker); 0x80010201 when it cannot be had.
  [[nodiscard]] VELRESULT Init() override;
  void Uninit() override;

  DWORD Run() override;
  // This thread sets up no COM of its own.
  BOOL OnThreadStart() override { return TRUE; }

  // The tray's channel under its session-specific name, with its five command handlers, started.
  [[nodiscard]] HRESULT SetUpIpc();
  // The tray's IPC commands unregistered and its server disconnected.
  [[nodiscard]] HRESULT UnregisterIpcCommands();
  // Closes the tray window and waits, without time-out, for its worker and this thread. Always S_OK.
  [[nodiscard]] HRESULT Shutdown();

  // The five command handlers, one per IPC command; each answers what the sender gets.
  template <UINT Message>
  HRESULT ForwardCommandToTrayWindow(const wchar_t* text, IVelUnknown* request, IVelUnknown* reply);

 private:
  friend struct TrayThreadTestAccess;
  using PopupAlertingCreator = VELRESULT (*)(CPopupAlerting** out);

  DWORD Body();
  // The thread's part once the settings service is up; the loop is registered for the thread meanwhile.
  void Serve();
  // Destroys a tray window that exists already, so that its WM_DESTROY cleans up, before the thread ends early.
  void DestroyWindowBeforeEnd();
  // Sends WM_CLOSE to the tray window when it exists; whether it did.
  bool CloseTrayWindow();
  // Asks the thread to end and waits without time-out.
  void WaitForThread();

  static PopupAlertingCreator s_createPopupAlerting;

  CVelPtr<CTrayWnd> m_trayWnd;
  CIpcServerHolder m_ipc;
  CVelPtr<CPopupAlerting> m_popupAlerting;
  std::atomic<HWND> m_window{nullptr};  // the tray window while the thread serves it
};
