// The tray's own long-lived connection to the main-UI channel, over which it sends its show requests.
#pragma once
#include <qxIPC/qxIPC.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

class CTrayIpcCompanion {
 public:
  CTrayIpcCompanion() = default;
  CTrayIpcCompanion(const CTrayIpcCompanion&) = delete;
  CTrayIpcCompanion& operator=(const CTrayIpcCompanion&) = delete;
  virtual ~CTrayIpcCompanion();

  // Connects unless connected already (then the state of that connection is answered).
  [[nodiscard]] HRESULT Connect(const wchar_t* channel);
  [[nodiscard]] HRESULT OpenClient(const wchar_t* channel);
  // Closes the connection; S_OK when there was none.
  [[nodiscard]] HRESULT Disconnect();
  // The connection with a reference for the caller; E_POINTER when there is none.
  [[nodiscard]] HRESULT GetClient(IIpcClient** out);
  bool HasClient();
  // 1 before any attempt and after a disconnect, 0 while connected, else the last failure.
  HRESULT GetState();

 private:
  qx::CLockObject m_lock;
  CVelPtr<IIpcClient> m_client;
  CVelPtr<IIpcRoot> m_root;
  HRESULT m_state = 1;
};
