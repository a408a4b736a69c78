// The popup alerts that other components of the suite ask the tray to show.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxSync.h>

#include <cstdint>

class CPopupAlerting : public ostra::CSingleTableObjectT<CPopupAlerting> {
 public:
  CPopupAlerting() = default;
  ~CPopupAlerting() = default;

  // Allocate, AddRef, Init (a failed Init releases the object). A null out-pointer answers 0x80010203, no memory
  // 0x80010201; otherwise Init's code, with the object in `out`.
  [[nodiscard]] static VELRESULT Create(CPopupAlerting** out);

  // One request: the alert `id`, shown when `show` is set. The alerts themselves are not built yet: every request
  // is answered S_OK and shows nothing.
  [[nodiscard]] HRESULT ShowAlert(uint32_t id, bool show);

 private:
  qx::CLockObject m_lock;
};
