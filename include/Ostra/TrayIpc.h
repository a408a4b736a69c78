// What other processes of the session use to reach the tray: its per-session IPC channel with its five commands,
// the class of its window, and the messages that window takes from other processes.
#pragma once
#include <qxLib/qxComponent.h>

// "%d": the session id of the process that serves the channel.
inline constexpr wchar_t kTrayIpcChannelFormat[] = L"{B44E7D73-F081-414B-ADD2-CD66675A190D}%d";
inline constexpr wchar_t kTrayWindowClass[] = L"Ostra.Tray";

// Show a popup alert: exactly two keys, 0 (u32) the alert id and 1 (bool) whether it is shown.
inline constexpr _VELGUID IPC_CMD_TRAY_SHOW_ALERT = {0x9D40BAB1, 0x4420, 0x49B3, {0x9A, 0x48, 0xEE, 0x0C, 0x9E, 0xDD, 0xA6, 0x81}};
// Hand the suite's application id to the suite; no keys.
inline constexpr _VELGUID IPC_CMD_TRAY_APPID = {0x13001BD9, 0xA618, 0x4657, {0x90, 0x6B, 0xEC, 0x44, 0x84, 0xAB, 0xB8, 0xD7}};
// Show the search window: key 0 (u32) the launch source.
inline constexpr _VELGUID IPC_CMD_TRAY_SHOW_SEARCH = {0x63DFF979, 0xFEEB, 0x4DDB, {0x95, 0xFD, 0x56, 0xB8, 0x46, 0xC8, 0x2E, 0x39}};
// Open the Windows window switcher; no keys.
inline constexpr _VELGUID IPC_CMD_TRAY_WINDOW_SWITCHER = {0x3843A9B3, 0xCFEA, 0x4635, {0xB4, 0x89, 0x4B, 0xE6, 0xC2, 0x91, 0xB8, 0x65}};
// Peek: key 0 (u32).
inline constexpr _VELGUID IPC_CMD_TRAY_SHOW_PEEK = {0x89BC1A8A, 0xAF24, 0x4109, {0x96, 0x0A, 0x57, 0xC6, 0x4E, 0xA8, 0x7E, 0x93}};

// Private messages of the tray window that other processes post: open the main window (lParam non-zero: launch
// code 4, else 1), and send the main component its event.
inline constexpr unsigned WM_SHOW_MAIN_UI = 0x8064;
inline constexpr unsigned WM_TRAY_SEND_MAIN_EVENT = 0x1788;

// Registered messages the tray window lets through from processes of a lower integrity level, beside the two
// above.
inline constexpr const wchar_t* kTrayRegisteredMessages[] = {
    L"TaskbarCreated",
    L"UpdateTrayIcon",
    L"{14918834-B104-4c50-AFCE-9C73E8E6D8EB}",
    L"{2578F42A-9499-4169-8029-04B3BD71A5B3}",
    L"{36D28891-4DDF-4F1F-AAED-199FC1272CA9}",
    L"{ECECF7E4-D888-46BB-AEC8-2328AE9622D4}",
};
