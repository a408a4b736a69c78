// The suite's main window component MainUI.dll: a component library (GetFactory, GetObjectCount) that the object
// broker serves under the main window's two ids. Its objects are user-interface components: Show opens the
// product's main window on the calling thread, showing the page the request asks for, or brings the open one back.
// Slots count QueryInterface as 0.
#pragma once
#include <qxLib/qxCollection.h>
#include <qxLib/qxComponent.h>

// {EA4720D3-AAB7-4200-9423-3D1C32C77D1E}: what every suite user-interface component answers.
constexpr _VELGUID IID_IUiComponent = {0xEA4720D3, 0xAAB7, 0x4200, {0x94, 0x23, 0x3D, 0x1C, 0x32, 0xC7, 0x7D, 0x1E}};

struct IUiComponent : IVelUnknown {
  // Shows the component's window with `owner` as its owner, as `request` asks (key 2: the page, a GUID); the
  // window's handle in `window`. Only S_OK counts as shown.
  virtual HRESULT Show(HWND owner, qx::IKeyValueCollection* request, HWND* window) = 0;  // 3

 protected:
  ~IUiComponent() = default;
};

// The main window's window class; its title is the product's name.
inline constexpr wchar_t kMainUiWindowClass[] = L"Veltorin.Ostra.MainUI";

// Control surface for tests and the demo; the modules never call these.
enum : uint32_t {
  MAINUI_OP_CREATE = 0,  // the factory's creation: a component-model code
  MAINUI_OP_SHOW = 3,
};

// One call, in call order, whatever it answered.
struct MainUILogRecord {
  uint32_t operation;   // MAINUI_OP_*
  _VELGUID id;          // the object id
  HRESULT result;
  _VELGUID page;        // request key 2; null without one
  HWND owner;
  HWND window;          // what Show answered
  DWORD threadId;
  BOOL reused;          // Show brought an open window back
  uint32_t keys;        // entries of the request
  uint32_t launchCode;  // request key 5 as a u32; 0 without one
  BOOL hasSubTargetU32; // request key 2 holds a u32 (the show command) rather than a page
};

extern "C" {
DWORD MainUITestLogCount(void);
BOOL MainUITestLogGet(DWORD index, MainUILogRecord* record);
void MainUITestLogClear(void);
// The operation answers `code` from now on (0: its own answer again).
void MainUITestSetFailure(uint32_t operation, uint32_t code);
// Show answers this handle instead of its window's (0: its window's again), as a component that hands out
// something else than a window of its own does.
void MainUITestSetShownHandle(HWND handle);
// Show waits this long before it opens anything (0: not at all), as a component busy loading does.
void MainUITestSetShowDelay(DWORD milliseconds);
// The open main window of the id; null when none is open.
HWND MainUITestWindow(const _VELGUID* id);
// The page the open window of the id shows ("Home", "Alternative" or the page id's text); FALSE when none is open.
BOOL MainUITestPage(const _VELGUID* id, wchar_t* text, DWORD chars);
// Windows open now.
DWORD MainUITestWindowCount(void);
// Back to the state at load: no failures, an empty log (open windows stay).
void MainUITestReset(void);
}
