// The suite's installer support service (OstraInstallerSupport.exe): what a client sends on its channel and what
// it answers, and the stand-in's controls for tests.
//
// A process asks for its exit event with the request IPC_REQ_INSTALLER_EXIT_EVENT on kInstallerSupportChannel: a
// key-value collection holding the process's id. The reply collection holds an event handle, valid in the asking
// process and the asker's to close, that the installer signals when the process has to close its windows.
#pragma once
#include <qxLib/qxComponent.h>

#include <cstdint>

// Not per session.
inline constexpr wchar_t kInstallerSupportChannel[] = L"BREL_{4467AB8F-68C8-4ab5-9B48-B3E6EB65F6A1}";
// {116EB045-26F5-4B95-88F7-13B1AC8BCBA3}
inline constexpr _VELGUID IPC_REQ_INSTALLER_EXIT_EVENT = {
    0x116EB045, 0x26F5, 0x4B95, {0x88, 0xF7, 0x13, 0xB1, 0xAC, 0x8B, 0xCB, 0xA3}};
// The request's key: the asking process's id (u32).
inline constexpr uint32_t kExitEventRequestProcessId = 1;
// The reply's key: the event's handle in the asking process (u64).
inline constexpr uint32_t kExitEventReplyHandle = 1;

// The installer's user-interface channel: a process tells it with IPC_REQ_INSTALLER_UI_NOTIFY (no collection, no
// reply) that it has seen an installer window. Not per session either.
inline constexpr wchar_t kInstallerUiChannel[] = L"BREL_{9D5B4D38-850B-4cd2-853B-780F4980C4E4}";
// {CA026F29-9301-49BD-92C9-540C43C9A48C}
inline constexpr _VELGUID IPC_REQ_INSTALLER_UI_NOTIFY = {
    0xCA026F29, 0x9301, 0x49BD, {0x92, 0xC9, 0x54, 0x0C, 0x43, 0xC9, 0xA4, 0x8C}};

// The stand-in's controls. It runs as "OstraInstallerSupport.exe --serve [--reply-none | --reply-mutex]" until
// "--stop"; "--fire" signals the exit event it handed out. Its exit code is the number of WM_CLOSE messages its
// own window received.
// Set once the stand-in serves its channel.
inline constexpr wchar_t kInstallerSupportReadyEvent[] = L"Local\\OstraInstallerSupport.Ready";
inline constexpr wchar_t kInstallerSupportFireEvent[] = L"Local\\OstraInstallerSupport.Fire";
inline constexpr wchar_t kInstallerSupportStopEvent[] = L"Local\\OstraInstallerSupport.Stop";
// Set by the stand-in each time it is told of an installer window (auto-reset).
inline constexpr wchar_t kInstallerSupportUiNotifiedEvent[] = L"Local\\OstraInstallerSupport.UiNotified";
