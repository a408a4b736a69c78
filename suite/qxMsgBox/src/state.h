// The component's process-wide state: the answers tests queue, injected failures, whether boxes are real windows,
// the boxes on screen, and the log of every box shown.
#pragma once
#include <qxMsgBox/qxMsgBox.h>
#include <suite/CallLog.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qxmsgbox {

// Live objects of the library, for GetObjectCount.
extern std::atomic<uint32_t> g_liveObjects;

constexpr uint32_t kFirstPosition = 3;
constexpr uint32_t kShowPosition = 53;
constexpr uint32_t kNotSet = 0xFFFFFFFF;

// What a box was set up with.
struct BoxSetup {
  std::wstring title, caption, text, secondText;
  uint32_t kind = kNotSet;
  uint32_t buttonSet = kNotSet;
  uint32_t defaultButton = QX_MSGBOX_OK;
  HWND owner = nullptr;
  HWND insertAfter = nullptr;
  bool ownerSet = false;
  HMODULE iconModule = nullptr;
  uint32_t iconId = 0;
  std::vector<uint32_t> calls;
};

// The buttons of a set, in the order shown; empty for an unknown set.
std::vector<uint32_t> ButtonsOf(uint32_t buttonSet);
const wchar_t* ButtonText(uint32_t code);

class CState {
 public:
  bool Fails(uint32_t position);
  void SetFailure(uint32_t position, bool fail);
  // The queued answer, or the box's default button.
  uint32_t NextAnswer(const BoxSetup& box);
  void QueueAnswer(uint32_t code);
  bool ShowsWindows() const { return m_windows.load(); }
  void ShowWindows(bool show) { m_windows.store(show); }

  void AddOpenWindow(HWND window);
  void RemoveOpenWindow(HWND window);
  HWND NewestOpenWindow();

  void Reset();

  suite::CCallLog<qxMsgBoxLogRecord> log;

 private:
  std::mutex m_lock;
  std::deque<uint32_t> m_answers;
  bool m_failures[kShowPosition + 1] = {};
  std::vector<HWND> m_open;
  std::atomic<bool> m_windows{false};
};

CState& State();

// Shows the box as a real window on the calling thread until a button is pressed or it is closed; the answer, or 0
// when the window could not be made.
uint32_t ShowBoxWindow(const BoxSetup& box);

}  // namespace qxmsgbox
