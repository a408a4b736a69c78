// Loading of qxLib.dll from the isolation silo named by "isolate.ini".
#pragma once  // delayimp.h has no guard of its own
#include <windows.h>
#include <delayimp.h>

// Win32 error codes; 0 = a valid silo / a usable hive was read.
[[nodiscard]] DWORD ReadIsolationSilo(HMODULE module);
[[nodiscard]] DWORD ReadIsolationRegistryRoot();
// The folder that holds qxLib.dll, from the silo's "QXRootX64" (out holds 520 bytes).
[[nodiscard]] bool ReadQxRootFolder(wchar_t* out);
// The folder from the `bytes` (at most 520) that the read of "QXRootX64" wrote to `data`, into `out` (520 bytes).
[[nodiscard]] bool TakeQxRootFolder(const wchar_t* data, DWORD bytes, wchar_t* out);
// The delay-load pre-load handler: the isolated library, or 0 for the ordinary load.
HMODULE LoadIsolatedQxLib(unsigned notification, const DelayLoadInfo* info);
void InitQxLibIsolation();
// False when qxLib.dll or one of its ordinals could not be bound; the module then refuses to load.
bool IsQxLibReady();
