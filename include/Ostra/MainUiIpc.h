// What the processes of a session use to reach the main-UI application thread: its per-session IPC channel and
// requests, the mutex it holds until it is ready, the class of its host window, and the targets of the main window.
#pragma once
#include <qxLib/qxComponent.h>

// "%d": the session id (GetCurrentSessionId).
inline constexpr wchar_t kMainUiChannelFormat[] = L"{436E95FE-192E-469f-8F34-5038FBA89BF4}%d";
// Held by the application thread from its start until its host window exists.
inline constexpr wchar_t kMainUiReadyMutexFormat[] = L"UI.IPC.Ready.{93102221-81C0-4c5c-8682-5BE4E92D8A1A}%d";
// The host window: a message-only window.
inline constexpr wchar_t kMainUiHostWindowClass[] = L"{FB1AA586-F105-4FDA-8BEF-D862FBD2125D}";

// Show a target's window: key 0 the target (GUID), 2 the sub-target (GUID), 5 the launch code (u32) or, from a
// launcher, whether it may wait for the channel (bool).
inline constexpr _VELGUID IPC_REQ_UI_SHOW = {0x7558CD7E, 0x89F0, 0x4C84, {0xBC, 0xDA, 0xED, 0x97, 0x13, 0xE0, 0xDF, 0x91}};
// Close a target's window: key 0 the target (GUID).
inline constexpr _VELGUID IPC_REQ_UI_CLOSE = {0x8AE58ECB, 0x03AC, 0x4042, {0x94, 0x04, 0x5D, 0xFC, 0xAC, 0x3D, 0x4D, 0x6B}};
// Close every window; no keys.
inline constexpr _VELGUID IPC_REQ_UI_CLOSE_ALL = {0x918B533C, 0xCBEB, 0x4113, {0x81, 0x52, 0x1C, 0x59, 0xB0, 0x4C, 0x25, 0x13}};

inline constexpr uint32_t kShowKeyTarget = 0;
inline constexpr uint32_t kShowKeySubTarget = 2;
inline constexpr uint32_t kShowKeyLaunch = 5;
// The launch code of a launch by the suite's installer.
inline constexpr uint32_t kLaunchCodeInstaller = 4;

// The default main window: target and component id.
inline constexpr _VELGUID CLSID_MainUI = {0xD657B738, 0x5061, 0x433A, {0x9F, 0x52, 0xC8, 0xA2, 0xA9, 0xE8, 0x31, 0xDF}};
// The main window in FEX display mode.
inline constexpr _VELGUID CLSID_FexMainUI = {0x00C16869, 0x2581, 0x43A1, {0x9C, 0x97, 0x08, 0x9F, 0xFC, 0xB0, 0x3E, 0x42}};
// A main-window target that is sent with a sub-target.
inline constexpr _VELGUID TARGET_MainUIAlt = {0x34291544, 0xA696, 0x48CA, {0xA4, 0xA0, 0x87, 0xAA, 0xB1, 0x99, 0x49, 0xF6}};
// Never sent as a target: it becomes TARGET_MainUIAlt, with itself as the sub-target.
inline constexpr _VELGUID TARGET_MainUIAltAlias = {0x5ABC34AE, 0x1037, 0x4F5D, {0xBF, 0x93, 0xB2, 0xB7, 0x4C, 0x80, 0xB5, 0xF7}};
// The sub-target sent with CLSID_MainUI.
inline constexpr _VELGUID SUBTARGET_MainUI = {0x0B373551, 0xAADD, 0x451B, {0xB1, 0xAB, 0xA6, 0xAD, 0x72, 0x09, 0x7A, 0xD5}};
