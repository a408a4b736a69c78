// A pending protection change, applied on a thread of its own that posts its result to the tray window.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>

class CTraySnoozeHelper : public ostra::CSingleTableObjectT<CTraySnoozeHelper>, public qx::CWorkerThread {
 public:
  CTraySnoozeHelper() = default;
  ~CTraySnoozeHelper() override { WaitForEnd(INFINITE); }

  // Ends the helper's thread; S_OK.
  [[nodiscard]] HRESULT Stop() {
    WaitForEnd(INFINITE);
    return S_OK;
  }
};
