// A box as a real window, for a user to see and answer: the title, an icon of the caller's module, the caption,
// the texts and the set's buttons, owned by the caller's window and placed as asked, with a loop of its own until a
// button is pressed or the window is closed.
#include "state.h"

#include <suite/SelfModule.h>

#include <algorithm>

namespace qxmsgbox {
namespace {

constexpr wchar_t kWindowClass[] = L"qxMsgBox.Window";
constexpr int kWidth = 380;
constexpr int kMargin = 12;
constexpr int kButtonWidth = 84;
constexpr int kButtonHeight = 26;
// Buttons use their answer codes as ids, and the icon and texts count up from here, so BoxProc can
// tell a button's click by its id being below 100.
constexpr int kFirstStaticId = 100;

// Lives on the stack of ShowBoxWindow. BoxProc writes to it through the window's user data and the
// loop reads done between messages, all on one thread, so no lock is needed.
struct ShownBox {
  const BoxSetup* box;
  uint32_t answer = 0;
  bool done = false;
};

// Closing the window answers Cancel when the set has one, else the default button, as the system's boxes do.
uint32_t CloseAnswer(const BoxSetup& box) {
  std::vector<uint32_t> buttons = ButtonsOf(box.buttonSet == kNotSet ? QX_MSGBOX_SET_OK : box.buttonSet);
  return std::find(buttons.begin(), buttons.end(), QX_MSGBOX_CANCEL) != buttons.end() ? QX_MSGBOX_CANCEL
                                                                                      : box.defaultButton;
}

LRESULT CALLBACK BoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive before WM_NCCREATE has stored the pointer, which is why the
  // cases below test it.
  auto* shown = reinterpret_cast<ShownBox*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      break;
    case WM_COMMAND:
      if (shown && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) < kFirstStaticId) {
        // Only the answer is noted here; the window stays until the loop in ShowBoxWindow sees
        // done and cleans up.
        shown->answer = LOWORD(wParam);
        shown->done = true;
        return 0;
      }
      break;
    case WM_CLOSE:
      if (shown) {
        shown->answer = CloseAnswer(*shown->box);
        shown->done = true;
      }
      // Not handed to DefWindowProcW, which would destroy the window before ShowBoxWindow has
      // enabled the owner again.
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// DT_CALCRECT draws nothing and only extends the rectangle's bottom to fit the text wrapped at the
// given width. Empty text answers 0, which Lay takes as no row at all.
int TextHeight(HWND window, HFONT font, const std::wstring& text, int width) {
  if (text.empty()) return 0;
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r = {0, 0, width, 0};
  DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return r.bottom - r.top;
}

HWND AddChild(HWND parent, const wchar_t* cls, const std::wstring& text, DWORD style, int id, RECT r, HFONT font) {
  HWND child = CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               suite::SelfModule(), nullptr);
  if (child) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

void Lay(HWND window, const BoxSetup& box, HICON icon) {
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // With an icon, left is 12 + 40 = 52 and the text width 380 - 52 - 12 = 316; without one they
  // are 12 and 356.
  int left = kMargin + (icon ? 40 : 0), width = kWidth - left - kMargin, y = kMargin;
  if (icon) AddChild(window, L"STATIC", L"", SS_ICON, kFirstStaticId, {kMargin, y, kMargin + 32, y + 32}, font);
  if (icon) SendDlgItemMessageW(window, kFirstStaticId, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  int id = kFirstStaticId + 1;
  for (const std::wstring* text : {&box.caption, &box.text, &box.secondText}) {
    int h = TextHeight(window, font, *text, width);
    if (!h) continue;
    AddChild(window, L"STATIC", *text, SS_LEFT | SS_NOPREFIX, id++, {left, y, left + width, y + h}, font);
    y += h + 8;
  }
  y = std::max(y, kMargin + (icon ? 40 : 0)) + 4;
  std::vector<uint32_t> buttons = ButtonsOf(box.buttonSet == kNotSet ? QX_MSGBOX_SET_OK : box.buttonSet);
  // Aligns the row to the right margin. Two buttons start at 380 - 12 - 2 * 90 + 6 = 194, so they
  // cover 194 to 278 and 284 to 368, leaving 12 at the edge.
  int x = kWidth - kMargin - static_cast<int>(buttons.size()) * (kButtonWidth + 6) + 6;
  for (uint32_t code : buttons) {
    bool isDefault = code == box.defaultButton;
    HWND button = AddChild(window, L"BUTTON", ButtonText(code), WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : 0),
                           static_cast<int>(code), {x, y, x + kButtonWidth, y + kButtonHeight}, font);
    if (isDefault && button) SetFocus(button);
    x += kButtonWidth + 6;
  }
  RECT frame = {0, 0, kWidth, y + kButtonHeight + kMargin};
  // kWidth is the width of the client area, so the frame is added here. The styles must match
  // those given to CreateWindowExW, or the client area comes out in another size.
  AdjustWindowRectEx(&frame, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME);
  // The window was created hidden and appears only now, with its children in place. A null
  // insertAfter means the top of the z-order.
  SetWindowPos(window, box.insertAfter, 200, 160, frame.right - frame.left, frame.bottom - frame.top,
               SWP_SHOWWINDOW);
}

// Registered while a box is open, and gone with the last one.
std::mutex g_classLock;
// Guarded by g_classLock; one for each UseClass that succeeded and has not been dropped yet.
int g_classUsers = 0;

bool UseClass() {
  std::lock_guard<std::mutex> guard(g_classLock);
  if (g_classUsers == 0) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &BoxProc;
    wc.hInstance = suite::SelfModule();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    // The count is still 0 here, so a caller that got false must not call DropClass.
    if (!RegisterClassExW(&wc)) return false;
  }
  ++g_classUsers;
  return true;
}

void DropClass() {
  std::lock_guard<std::mutex> guard(g_classLock);
  // Has to come after DestroyWindow, since Windows does not unregister a class that still has a
  // window.
  if (--g_classUsers == 0) UnregisterClassW(kWindowClass, suite::SelfModule());
}

}  // namespace

uint32_t ShowBoxWindow(const BoxSetup& box) {
  if (!UseClass()) return 0;
  ShownBox shown{&box};
  // An owner that no longer exists counts as none, so the box is still shown.
  HWND owner = box.owner && IsWindow(box.owner) ? box.owner : nullptr;
  HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, kWindowClass, box.title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                CW_USEDEFAULT, CW_USEDEFAULT, kWidth, 100, owner, nullptr, suite::SelfModule(), &shown);
  if (!window) {
    DropClass();
    return 0;
  }
  HICON icon = box.iconModule ? static_cast<HICON>(LoadImageW(box.iconModule, MAKEINTRESOURCEW(box.iconId),
                                                              IMAGE_ICON, 32, 32, 0))
                              : nullptr;
  Lay(window, box, icon);
  // Modal for the caller's own windows only: disabling another thread's window waits for that thread.
  bool disabled = owner && GetWindowThreadProcessId(owner, nullptr) == GetCurrentThreadId() && !EnableWindow(owner, FALSE);
  State().AddOpenWindow(window);
  MSG msg;
  // The loop takes messages for every window of the thread, so the caller's other windows keep
  // working while the box is open.
  while (!shown.done) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // The caller's loop ends too: the quit is left for it.
      PostQuitMessage(static_cast<int>(msg.wParam));
      shown.answer = CloseAnswer(box);
      break;
    }
    // On an error the answer is still 0, the same as when no window could be made.
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  State().RemoveOpenWindow(window);
  // The owner is enabled before the box goes, or Windows would activate some other window in its
  // place. EnableWindow reports whether the window was disabled before, so an owner that already
  // was stays that way.
  if (disabled) EnableWindow(owner, TRUE);
  DestroyWindow(window);
  // Loaded without LR_SHARED, so the icon belongs to this function; it is freed only after the
  // window that shows it.
  if (icon) DestroyIcon(icon);
  DropClass();
  return shown.answer;
}

}  // namespace qxmsgbox
