// The control surface of the message-box component: answers, failures, real windows and presses.
#include "state.h"

using namespace qxmsgbox;

extern "C" void qxMsgBoxTestQueueAnswer(uint32_t code) { State().QueueAnswer(code); }

extern "C" BOOL qxMsgBoxTestSetFailure(uint32_t position, BOOL fail) {
  // Accepts 3 to 53, so 2 and 54 answer FALSE and change nothing, although SetFailure by itself
  // would also store 0 to 2.
  if (position < kFirstPosition || position > kShowPosition) return FALSE;
  State().SetFailure(position, fail != FALSE);
  return TRUE;
}

extern "C" void qxMsgBoxTestShowWindows(BOOL show) { State().ShowWindows(show != FALSE); }

extern "C" BOOL qxMsgBoxTestIsShowingWindows(void) { return State().ShowsWindows() ? TRUE : FALSE; }

extern "C" HWND qxMsgBoxTestOpenWindow(void) { return State().NewestOpenWindow(); }

// The click is posted, not sent: the box's own loop takes it on its thread, and TRUE says only
// that it was queued.
extern "C" BOOL qxMsgBoxTestPress(uint32_t code) {
  HWND window = State().NewestOpenWindow();
  // An answer code is also its button's control id, so a code the newest box has no button for
  // finds no child.
  HWND button = window && code && code <= QX_MSGBOX_NO ? GetDlgItem(window, static_cast<int>(code)) : nullptr;
  if (!button) return FALSE;
  return PostMessageW(window, WM_COMMAND, MAKEWPARAM(code, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

extern "C" void qxMsgBoxTestReset(void) { State().Reset(); }
