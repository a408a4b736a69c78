/*
 * Records the popup menus of one thread through a window hook and steers the open one by posting
 * keys to its window. A popup is first held in m_pending with its items, then filed in m_taken
 * once its window is known, or when the menu loop ends without one. The hook runs on the menu's
 * thread while other threads may ask, so m_lock guards what they share. PickMenuItem and CloseMenu
 * work from the window and items that the hook last saw.
 */
#include "MenuRecord.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace suite::host {

namespace {

constexpr UINT kGetMenuHandle = 0x01E1;  // MN_GETHMENU

std::wstring Format(const wchar_t* format, ...) {
  wchar_t text[600];
  va_list args;
  va_start(args, format);
  if (vswprintf(text, 600, format, args) < 0) text[599] = 0;
  va_end(args);
  return text;
}

}  // namespace

std::vector<MenuItemRecord> ReadMenuItems(HMENU menu) {
  std::vector<MenuItemRecord> items;
  // An invalid menu gives -1, so the loop does not run and the list is empty.
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[512] = {};
    MENUITEMINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 511;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    MenuItemRecord item;
    item.id = info.wID;
    item.separator = (info.fType & MFT_SEPARATOR) != 0;
    item.text = item.separator ? L"" : text;
    // A separator counts as disabled; it is no item a user could choose either way.
    item.grayed = !item.separator && (info.fState & MFS_GRAYED) != 0;
    item.checked = (info.fState & MFS_CHECKED) != 0;
    item.isDefault = (info.fState & MFS_DEFAULT) != 0;
    items.push_back(std::move(item));
  }
  return items;
}

CMenuRecorder::CMenuRecorder(DWORD thread) {
  // Set before the hook goes in, so the first message the hook gets already finds its recorder.
  s_current = this;
  // WH_CALLWNDPROC sees messages sent to a window, not posted ones, and sees them before the
  // window procedure does. The module may be null because the thread and the procedure are in this
  // process.
  m_hook = SetWindowsHookExW(WH_CALLWNDPROC, &Hook, nullptr, thread);
}

CMenuRecorder::~CMenuRecorder() {
  if (m_hook) UnhookWindowsHookEx(m_hook);
  s_current = nullptr;
}

LRESULT CALLBACK CMenuRecorder::Hook(int code, WPARAM fromThisThread, LPARAM lParam) {
  if (code == HC_ACTION && s_current) s_current->Seen(*reinterpret_cast<const CWPSTRUCT*>(lParam));
  return CallNextHookEx(nullptr, code, fromThisThread, lParam);
}

// On the menu's own thread: the owner hears of the popup before it is drawn, then of the loop's first idle moment
// with the menu's window up, and of the loop's end.
void CMenuRecorder::Seen(const CWPSTRUCT& message) {
  std::lock_guard<std::mutex> guard(m_lock);
  switch (message.message) {
    case WM_INITMENUPOPUP:
      if (HIWORD(message.lParam)) break;  // the system menu
      m_pending = MenuRecord();
      m_pending.owner = message.hwnd;
      m_pending.items = ReadMenuItems(reinterpret_cast<HMENU>(message.wParam));
      // Kept apart from m_taken, so a Take while the menu is open does not rob PickMenuItem of its
      // items.
      m_lastItems = m_pending.items;
      m_pendingOpen = true;
      break;
    case WM_ENTERIDLE:
      // WM_ENTERIDLE also comes from dialogs, and comes again each time the menu falls idle.
      // Clearing m_pendingOpen below makes the first one file the popup and the later ones pass.
      if (message.wParam != MSGF_MENU || !m_pendingOpen || !message.lParam) break;
      m_openWindow = reinterpret_cast<HWND>(message.lParam);
      m_pending.shown = true;
      m_pending.rightToLeft = (GetWindowLongPtrW(m_openWindow, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0;
      GetWindowRect(m_openWindow, &m_pending.rect);
      m_taken.push_back(m_pending);
      ++m_opened;
      m_pendingOpen = false;
      break;
    case WM_EXITMENULOOP:
      // Still pending here means no idle message brought a window, so the record is filed with
      // shown false and an empty rect.
      if (m_pendingOpen) {
        m_taken.push_back(m_pending);
        ++m_opened;
        m_pendingOpen = false;
      }
      m_openWindow = nullptr;
      // Counts menu loops, while m_opened counts popups; a menu with a submenu can add two there
      // and one here.
      ++m_closed;
      break;
    default:
      break;
  }
}

std::vector<MenuRecord> CMenuRecorder::Take() {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::exchange(m_taken, {});
}

size_t CMenuRecorder::Opened() {
  // Take does not reset the counts, so a caller can note one and wait for it to grow.
  std::lock_guard<std::mutex> guard(m_lock);
  return m_opened;
}

size_t CMenuRecorder::Closed() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_closed;
}

HWND CMenuRecorder::OpenMenuWindow() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_openWindow;
}

std::vector<MenuItemRecord> CMenuRecorder::LastItems() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastItems;
}

std::wstring DescribeMenu(const MenuRecord& menu) {
  // The inner Format result is a temporary that lives until the whole statement ends, so its
  // c_str() is still valid in the outer call.
  std::wstring text = Format(L"menu of window 0x%llX %ls", static_cast<unsigned long long>(
                                 reinterpret_cast<uintptr_t>(menu.owner)),
                             menu.shown ? Format(L"opened at %ld,%ld%ls", menu.rect.left, menu.rect.top,
                                                 menu.rightToLeft ? L", right to left" : L"").c_str()
                                        : L"closed at once");
  text += Format(L": %zu items\n", menu.items.size());
  for (const auto& item : menu.items) {
    if (item.separator) {
      text += L"  ----------\n";
      continue;
    }
    text += Format(L"  %u \"%ls\"%ls%ls%ls\n", item.id, item.text.c_str(), item.isDefault ? L" default" : L"",
                   item.grayed ? L" grayed" : L"", item.checked ? L" checked" : L"");
  }
  return text;
}

bool PickMenuItem(CMenuRecorder& recorder, UINT id) {
  HWND window = recorder.OpenMenuWindow();
  if (!window) return false;
  int steps = 0;
  bool found = false;
  for (const auto& item : recorder.LastItems()) {
    if (item.separator) continue;
    // Counts the Down presses needed from a menu with nothing highlighted, where the first press
    // lands on the first item. For items 10, separator, 20, picking 20 takes two presses. Grayed
    // items count, since the highlight stops on them too.
    ++steps;
    if (item.id == id) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  for (int i = 0; i < steps; ++i) PostMessageW(window, WM_KEYDOWN, VK_DOWN, 0);
  // True means the Enter key was posted, not that the item was chosen; the menu handles the keys
  // later on its own thread.
  return PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0) != FALSE;
}

bool CloseMenu(CMenuRecorder& recorder) {
  HWND window = recorder.OpenMenuWindow();
  // Returns before the menu is gone; Closed() rises once its loop has ended.
  return window && PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
}

}  // namespace suite::host
