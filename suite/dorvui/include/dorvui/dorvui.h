// Contract of the suite's sibling window library (dorvui.dll in the install folder) and its stand-in's controls.
#pragma once
#include <qxLib/qxComponent.h>
#include <windows.h>

#include <cstdint>

inline constexpr _VELGUID CLSID_SiblingUi = {0x50ED8175, 0xA422, 0x4E6E,
                                               {0xB5, 0xA2, 0xA5, 0xD1, 0x7A, 0x29, 0x04, 0xB2}};
inline constexpr _VELGUID IID_SiblingUi = {0xC5A53AB0, 0x9670, 0x43E3,
                                             {0x9C, 0xAF, 0x0D, 0xE9, 0xE5, 0x2A, 0xCE, 0x22}};

struct ISiblingUi : IVelUnknown {
  virtual HRESULT Show(HWND owner, bool modal, uint32_t flags) = 0;  // 4

 protected:
  ~ISiblingUi() = default;
};

struct dorvuiShowRecord {
  HWND owner;
  BOOL modal;
  uint32_t flags;
  HRESULT answer;
};

// Control surface for tests and the demo host; the module never calls these. Show answers the set answer (S_OK at
// load) and logs the call.
extern "C" {
void dorvuiTestSetAnswer(HRESULT answer);
DWORD dorvuiTestShowCount(void);
BOOL dorvuiTestShowGet(DWORD index, dorvuiShowRecord* record);
void dorvuiTestShowClear(void);
void dorvuiTestReset(void);
}
