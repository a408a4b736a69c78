#include "ThreadWindows.h"

void PostCloseToThreadWindows(DWORD threadId) {
  EnumThreadWindows(
      threadId,
      [](HWND window, LPARAM) -> BOOL {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      0);
}
