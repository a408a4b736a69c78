// The suite's online help qxHelp.dll: a component library (GetFactory, GetObjectCount) that the object broker
// serves; its one object, created with CLSID_OnlineHelp as object id and interface id, shows the product's help
// online. Slots count QueryInterface as 0.
#pragma once
#include <qxLib/qxComponent.h>

// {D39CDD03-852C-4CB5-BB2E-3BD006452C48}: object id and interface id.
constexpr _VELGUID CLSID_OnlineHelp = {0xD39CDD03, 0x852C, 0x4CB5, {0xBB, 0x2E, 0x3B, 0xD0, 0x06, 0x45, 0x2C, 0x48}};

struct IOnlineHelp : IVelUnknown {
  virtual HRESULT Reserved3() = 0;  // 3 and 4: E_NOTIMPL
  virtual HRESULT Reserved4() = 0;
  // Shows the help; `topic` 0 is its start page.
  virtual HRESULT Show(uint32_t topic) = 0;  // 5

 protected:
  ~IOnlineHelp() = default;
};

// Control surface for tests and the demo; the modules never call these.
enum : uint32_t {
  QX_HELP_OP_CREATE = 0,  // the factory's creation: a component-model code
  QX_HELP_OP_SHOW = 5,
};

// One call, in call order, whatever it answered.
struct qxHelpLogRecord {
  uint32_t operation;  // QX_HELP_OP_* (a reserved slot: its number)
  HRESULT result;
  uint32_t topic;
  DWORD threadId;
};

extern "C" {
DWORD qxHelpTestLogCount(void);
BOOL qxHelpTestLogGet(DWORD index, qxHelpLogRecord* record);
void qxHelpTestLogClear(void);
// Help shows that succeeded since load or the last reset.
DWORD qxHelpTestShownCount(void);
// The operation answers `code` from now on (0: its own answer again).
void qxHelpTestSetFailure(uint32_t operation, uint32_t code);
// Back to the state at load: no failures, nothing shown, an empty log.
void qxHelpTestReset(void);
}
