// The stand-in host's control channel: the controls of the stand-ins live in the host process, and another process
// (OstraSend.exe) drives them through this per-session channel of the host's own.
//
// One command: the request holds the control's name under key 0 and its arguments under keys 1, 2, ... (texts);
// the reply holds the host's answer under key 0 (text, lines ended by '\n'); the command's result is the control's.
#pragma once
#include <qxLib/qxComponent.h>
#include <suite/Session.h>

#include <cwchar>
#include <string>

namespace hostcontrol {

// "%d": the session id.
inline constexpr wchar_t kChannelFormat[] = L"OstraHost.Control.{7C3E9A14-58B2-4D0F-A6E1-2F9B4C7D8E03}%d";
// {2B81D6F0-9C47-4E3A-B5D2-0E6F18A97C54}
inline constexpr _VELGUID kControlCommand = {0x2B81D6F0, 0x9C47, 0x4E3A, {0xB5, 0xD2, 0x0E, 0x6F, 0x18, 0xA9, 0x7C, 0x54}};
inline constexpr uint32_t kNameKey = 0;
inline constexpr uint32_t kFirstArgumentKey = 1;
inline constexpr uint32_t kAnswerKey = 0;
// The host knows no control of that name.
inline constexpr HRESULT kUnknownControl = static_cast<HRESULT>(0x80040400);

// A per-session name: `format` with this process's session id in place of its "%d".
using suite::SessionName;

}  // namespace hostcontrol
