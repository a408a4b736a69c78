// The menus one thread of this process shows, as the user sees them. Menus are private to their process, so the
// recorder hooks the window thread from inside the process: it reads each popup as the thread opens it, with every
// item, whether it opened right to left, and where.
#pragma once
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace suite::host {

struct MenuItemRecord {
  UINT id = 0;
  std::wstring text;
  bool grayed = false;
  bool checked = false;
  bool separator = false;
  bool isDefault = false;
  bool operator==(const MenuItemRecord&) const = default;
};

struct MenuRecord {
  HWND owner = nullptr;
  bool rightToLeft = false;  // the menu's window is laid out right to left
  bool shown = false;        // its window was up; an empty popup closes before it has one
  RECT rect = {};            // of the menu's window, on screen
  std::vector<MenuItemRecord> items;
};

// One recorder at a time in a process.
class CMenuRecorder {
 public:
  explicit CMenuRecorder(DWORD thread);
  CMenuRecorder(const CMenuRecorder&) = delete;
  CMenuRecorder& operator=(const CMenuRecorder&) = delete;
  ~CMenuRecorder();
  bool IsHooked() const { return m_hook != nullptr; }

  // The menus opened since the last take, oldest first.
  std::vector<MenuRecord> Take();
  // How many menus opened, and closed, since the recorder began.
  size_t Opened();
  size_t Closed();
  // The window of the menu open now, null when none is.
  HWND OpenMenuWindow();
  // The items of the menu open now (or of the last one), for a pick by keyboard.
  std::vector<MenuItemRecord> LastItems();

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM fromThisThread, LPARAM lParam);
  void Seen(const CWPSTRUCT& message);

  static inline CMenuRecorder* s_current = nullptr;
  HHOOK m_hook = nullptr;
  std::mutex m_lock;
  MenuRecord m_pending;
  bool m_pendingOpen = false;
  HWND m_openWindow = nullptr;
  std::vector<MenuRecord> m_taken;
  std::vector<MenuItemRecord> m_lastItems;
  size_t m_opened = 0;
  size_t m_closed = 0;
};

// The items of a menu, read in this process.
std::vector<MenuItemRecord> ReadMenuItems(HMENU menu);
// "menu of 0x... opened at x,y (right to left)" and one line per item, each ended by '\n'.
std::wstring DescribeMenu(const MenuRecord& menu);
// Picks the item with this command id from the open menu by keyboard, as a user would (separators are skipped,
// grayed items can be reached but not chosen); false when no menu is open or it has no such item.
bool PickMenuItem(CMenuRecorder& recorder, UINT id);
// Closes the open menu as Escape does; false when none is open.
bool CloseMenu(CMenuRecorder& recorder);

}  // namespace suite::host
