// Message crackers of our WTL subset: handlers that take a message's parts as typed arguments. A map that uses them
// begins with BEGIN_MSG_MAP_EX; a cracked handler starts with its message marked handled and may clear the mark
// (SetMsgHandled(FALSE)), which lets the message go on to the next entries and finally the default procedure.
#pragma once
#include <atl/atlwin.h>

#define BEGIN_MSG_MAP_EX(theClass)                                                                         \
 public:                                                                                                   \
  BOOL m_bMsgHandled = TRUE;                                                                               \
  BOOL IsMsgHandled() const { return m_bMsgHandled; }                                                      \
  void SetMsgHandled(BOOL handled) { m_bMsgHandled = handled; }                                            \
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,          \
                            DWORD dwMsgMapID = 0) {                                                        \
    BOOL outerHandled = m_bMsgHandled;                                                                     \
    BOOL processed = _ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);               \
    m_bMsgHandled = outerHandled;                                                                          \
    return processed;                                                                                      \
  }                                                                                                        \
  BOOL _ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,         \
                             DWORD dwMsgMapID) {                                                           \
    OSTRA_MSG_MAP_OPEN()

// int func(LPCREATESTRUCTW)
#define MSG_WM_CREATE(func)                                                              \
  if (uMsg == WM_CREATE) {                                                               \
    SetMsgHandled(TRUE);                                                                 \
    lResult = static_cast<LRESULT>(func(reinterpret_cast<LPCREATESTRUCTW>(lParam)));     \
    if (IsMsgHandled()) return TRUE;                                                     \
  }

// void func()
#define MSG_WM_DESTROY(func) \
  if (uMsg == WM_DESTROY) {  \
    SetMsgHandled(TRUE);     \
    func();                  \
    lResult = 0;             \
    if (IsMsgHandled()) return TRUE; \
  }

// void func(UINT_PTR timerId)
#define MSG_WM_TIMER(func)                    \
  if (uMsg == WM_TIMER) {                     \
    SetMsgHandled(TRUE);                      \
    func(static_cast<UINT_PTR>(wParam));      \
    lResult = 0;                              \
    if (IsMsgHandled()) return TRUE;          \
  }

// void func(UINT command, POINT cursor)
#define MSG_WM_SYSCOMMAND(func)                                                                          \
  if (uMsg == WM_SYSCOMMAND) {                                                                           \
    SetMsgHandled(TRUE);                                                                                 \
    func(static_cast<UINT>(wParam), POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}); \
    lResult = 0;                                                                                         \
    if (IsMsgHandled()) return TRUE;                                                                     \
  }

// void func(UINT bitsPerPixel, SIZE resolution): the resolution's parts are the signed low and high words.
#define MSG_WM_DISPLAYCHANGE(func)                                                                       \
  if (uMsg == WM_DISPLAYCHANGE) {                                                                        \
    SetMsgHandled(TRUE);                                                                                 \
    func(static_cast<UINT>(wParam), SIZE{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}); \
    lResult = 0;                                                                                         \
    if (IsMsgHandled()) return TRUE;                                                                     \
  }
