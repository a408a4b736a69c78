// Small lookups of the product's registry values and folders.
#pragma once
#include <windows.h>

#include <qxLib/qxPath.h>

#include <cstdint>
#include <string>

// Opens the product key's sub-key of HKEY_LOCAL_MACHINE for reading, in the library's registry view; false (traced)
// when there is no product key or the sub-key cannot be opened.
[[nodiscard]] bool OpenProductSubkey(const wchar_t* subkey, qx::CRegistryKey& key);
// The overall health the suite last recorded (0 to 4) under the product key's sub-key ("Ostra" when null or
// empty); 0 while an installer window is open, else 3, when there is none to read.
[[nodiscard]] uint32_t GetLastOverallHealth(const wchar_t* subkey);
// The installation's machine id ("MID" under the product key's "Identifiers").
[[nodiscard]] bool GetMachineId(std::wstring& id);
// The expansion of "%INSTALLDIR%", copied into the buffer (`chars` in and out, as qx::CopyToBuffer).
[[nodiscard]] bool GetInstallFolderPath(wchar_t* buffer, DWORD* chars);
