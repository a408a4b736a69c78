// The module's own user-interface component; `IUiComponent`, which the main-UI host window drives for it and for
// the suite's components the broker creates, is the main window component's contract.
#pragma once
#include <MainUI/MainUI.h>
#include <qxLib/qxCollection.h>

#include <cstdint>

// {8846A65B-F6D4-44CB-A8D0-AE9631034E47}: the module's HTML dialog component, served by GetFactory.
inline constexpr _VELGUID CLSID_HtmlDialogComponent = {0x8846A65B, 0xF6D4, 0x44CB, {0xA8, 0xD0, 0xAE, 0x96, 0x31, 0x03, 0x4E, 0x47}};
// The key of its show request that names the HTML content component (GUID).
inline constexpr uint32_t kHtmlDialogRequestContent = 1;
