// Per-session names as the suite forms them: the session id of the calling process in place of the "%d".
#pragma once
#include <windows.h>

#include <cwchar>
#include <string>

namespace suite {

inline std::wstring SessionName(const wchar_t* format) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  wchar_t name[160];
  _snwprintf(name, 160, format, static_cast<int>(session));
  name[159] = 0;
  return name;
}

}  // namespace suite
