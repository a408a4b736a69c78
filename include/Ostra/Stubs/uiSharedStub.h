// What any thread of the suite's user-interface modules uses to reach the main window's side: the session id that
// every per-session name carries.
#pragma once
#include <windows.h>

#include <cstdint>

// The terminal-services session id of this process; 0 when it cannot be learnt.
uint32_t GetCurrentSessionId();
