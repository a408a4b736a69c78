// The interface of a suite user-interface component as the main-UI host window drives it: one created by the
// object broker for a show request, or the module's own HTML dialog component. Slots count QueryInterface as 0.
#pragma once
#include <qxLib/qxCollection.h>

#include <cstdint>

// {EA4720D3-AAB7-4200-9423-3D1C32C77D1E}
inline constexpr _VELGUID IID_IUiComponent = {0xEA4720D3, 0xAAB7, 0x4200, {0x94, 0x23, 0x3D, 0x1C, 0x32, 0xC7, 0x7D, 0x1E}};

// {8846A65B-F6D4-44CB-A8D0-AE9631034E47}: the module's HTML dialog component, served by GetFactory.
inline constexpr _VELGUID CLSID_HtmlDialogComponent = {0x8846A65B, 0xF6D4, 0x44CB, {0xA8, 0xD0, 0xAE, 0x96, 0x31, 0x03, 0x4E, 0x47}};
// The key of its show request that names the HTML content component (GUID).
inline constexpr uint32_t kHtmlDialogRequestContent = 1;

struct IUiComponent : IVelUnknown {
  // Shows the component's window for the request; only S_OK counts as shown. `result` receives what the
  // component's window answered (its window handle, for a modeless frame).
  virtual HRESULT Show(HWND owner, qx::IKeyValueCollection* request, int64_t* result) = 0;  // 3

 protected:
  ~IUiComponent() = default;
};
