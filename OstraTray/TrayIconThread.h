// The tray-icon keeper: the only caller of Shell_NotifyIconW, on a thread of its own.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>

class CTrayIconThread : public ostra::CSingleTableObjectT<CTrayIconThread>, public qx::CWorkerThread {
 public:
  CTrayIconThread() = default;
  ~CTrayIconThread() override { WaitForEnd(INFINITE); }

  // Asks the keeper's thread to remove the icon; S_FALSE while no icon was added.
  [[nodiscard]] HRESULT RemoveIcon() { return S_FALSE; }
};
