// Closing what a helper thread shows from another thread: a modal loop that is not the thread's own never sees a
// quit message, but each of its windows takes a close.
#pragma once
#include <windows.h>

// Posts WM_CLOSE to every top-level window of the thread `threadId`.
void PostCloseToThreadWindows(DWORD threadId);
