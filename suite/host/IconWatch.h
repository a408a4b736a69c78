// What the loaded module asks of the shell's notification area: its import of Shell_NotifyIconW is pointed at an
// observer that passes every call on and keeps what it saw, with the picture told by the module's own icon group.
#pragma once
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace hostsuite {

// One call of the module, as the shell answered it.
struct ShellIconCall {
  DWORD message = 0;   // NIM_ADD, NIM_MODIFY, NIM_DELETE, ...
  BOOL result = FALSE;
  DWORD error = 0;     // the last error after a refused call
  UINT uid = 0;
  UINT flags = 0;
  GUID guid = {};
  bool hasTip = false;
  std::wstring tip;
  bool hasIcon = false;
  int size = 0;        // pixels of the icon's picture
  int group = 0;       // the module's icon group with that picture; 0 when none matches
  ULONGLONG tick = 0;
};

// An icon the shell holds for the module, by what the calls left.
struct ShownIcon {
  UINT uid = 0;
  int group = 0;
  int size = 0;
  std::wstring tip;
};

// Points the module's import at the observer; false when the module does not import Shell_NotifyIconW.
bool WatchShellIconCalls(HMODULE module);
// The calls since the last take, oldest first.
std::vector<ShellIconCall> TakeShellIconCalls();
// The icons the shell holds now.
std::vector<ShownIcon> ShownIcons();

// One line for a call ("icon added: ..."), empty for a call not worth telling.
std::wstring DescribeShellIconCall(const ShellIconCall& call);

}  // namespace hostsuite
