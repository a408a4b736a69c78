// Other processes of the prefix for settings tests: the probe beside the test and rundll32.
#pragma once
#include <TestFiles.h>
#include <suite/Handle.h>

#include <string>

namespace ostra::test {

// The exit code, or 0xFFFFFFFF when the process could not be started or did not end within a minute.
inline DWORD RunProcess(std::wstring commandLine, const wchar_t* folder = nullptr) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &process))
    return 0xFFFFFFFF;
  suite::Handle thread(process.hThread), owned(process.hProcess);
  DWORD code = 0xFFFFFFFF;
  if (WaitForSingleObject(owned.Get(), 60000) == WAIT_OBJECT_0) GetExitCodeProcess(owned.Get(), &code);
  else TerminateProcess(owned.Get(), 0xFFFFFFFF);
  return code;
}

inline DWORD RunProbe(const std::wstring& arguments) {
  return RunProcess(L"\"" + BinFolder() + L"\\settings_probe.exe\" " + arguments);
}

// Wine's rundll32 takes no quoted library path, and the library's imports are found from the current folder.
inline DWORD RunServiceControl(const std::wstring& arguments) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return RunProcess(L"\"" + std::wstring(system) + L"\\rundll32.exe\" qxSet.dll,qxSetServiceControl " + arguments,
                    BinFolder().c_str());
}

}  // namespace ostra::test
