/*
 * Runs one thread that shows queued alerts as popup windows and tells their callbacks what the
 * user did. QueueForDisplay adds an alert to State().pending and starts ThreadBody or wakes it
 * with kDrainMessage; Drain then passes each waiting alert to CAlertWindow::Create. Window
 * messages drive it from there: they lead to Act or straight to DestroyWindow, and WM_NCDESTROY
 * ends in OnFinalMessage, which deletes the object. State().lock is a plain std::mutex, so it is
 * released before an alert's window is created, moved or destroyed and before a callback runs. The
 * thread ends once no window and no pending alert is left.
 */
#include "window.h"

#include "alert.h"
#include "text.h"

#include <suite/LibraryThread.h>
#include <suite/SelfModule.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace qxalert {

namespace {

constexpr wchar_t kClass[] = L"qxAlertWindow";
constexpr int kWidth = 320;
constexpr int kPad = 10;
constexpr int kGap = 8;  // between alerts, and between the last one and the taskbar
constexpr int kBox = 16;
constexpr int kBarHeight = 14;
constexpr int kButtonHeight = 24;
constexpr int kMaxTextHeight = 200;
constexpr int kTextId = 100;
constexpr int kButtonId = 101;
constexpr int kCloseBoxId = 102;
constexpr UINT_PTR kTimerId = 1;

// What a window shows of its alert, copied out of the state.
struct Shown {
  std::wstring text;
  bool topmost = false, progressBar = false, nearTray = false, clickDismisses = false, defaultAction = false;
  bool hasAction = false;
  uint32_t actionCode = 0;
  std::wstring buttonText;
  uint32_t progress = 0;
  bool hasTimeout = false;
  uint32_t timeout = 0;
};

// The caller holds State().lock. Working from this copy lets layout and painting run without the
// lock, while other threads go on changing the alert.
Shown SnapshotLocked(const AlertData& data) {
  Shown s;
  s.text = data.text;
  s.topmost = data.Option(QX_ALERT_OPTION_TOPMOST);
  s.progressBar = data.Option(QX_ALERT_OPTION_PROGRESS);
  s.nearTray = data.Option(QX_ALERT_OPTION_NOTIFICATION_AREA);
  s.clickDismisses = data.Option(QX_ALERT_OPTION_CLICK_DISMISSES);
  s.defaultAction = data.Option(QX_ALERT_OPTION_DEFAULT_ACTION);
  s.hasAction = data.hasAction;
  s.actionCode = data.actionCode;
  s.buttonText = data.buttonText;
  s.progress = data.hasProgress ? data.progress : 0;
  s.hasTimeout = data.hasTimeout;
  s.timeout = data.timeout;
  return s;
}

// The corner alerts stand in: the desktop's bottom right, above the taskbar when there is one.
POINT Corner() {
  RECT area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  RECT work;
  // The work area only ever shrinks the screen rectangle; if the query fails, the full primary
  // screen stands.
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
    area.right = std::min(area.right, work.right);
    area.bottom = std::min(area.bottom, work.bottom);
  }
  RECT tray;
  HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
  // A taskbar along the top or a side starts at the screen's top edge, so it fails the tray.top >
  // area.top test and the bottom stays. One whose top already equals the work area's bottom
  // changes nothing either.
  if (taskbar && IsWindowVisible(taskbar) && GetWindowRect(taskbar, &tray) && tray.top > area.top &&
      tray.top < area.bottom)
    area.bottom = tray.top;
  return {area.right - kGap, area.bottom - kGap};
}

void Drain();

// One alert's window, living on the window thread. It is created with new and, once m_building is
// false, deleted by its own WM_NCDESTROY, so no other code may keep a pointer to it.
class CAlertWindow {
 public:
  // On the window thread: the alert's window, shown; or the alert closed without one.
  static void Create(suite::Ref<CAlert> alert);
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

 private:
  enum class Built { Failed, Shown, ClosedMeanwhile };

  explicit CAlertWindow(suite::Ref<CAlert> alert) : m_alert(std::move(alert)), m_serial(m_alert->Serial()) {}
  ~CAlertWindow() {
    if (m_bold) DeleteObject(m_bold);
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  // While it runs the window does not own this object: a window that goes meanwhile leaves it to Create.
  Built Build(const Shown& shown);
  // Sizes the window's inside for what it shows; its height.
  int Layout(const Shown& shown);
  void Refresh();
  void Paint();
  void RestartTimer(const Shown& shown);
  // The user's act (or the time's): the callback, then the window goes unless a pressed action was refused.
  // When the window went, so did this object.
  HRESULT Act(uint32_t reason, uint32_t code);
  void OnFinalMessage();

  suite::Ref<CAlert> m_alert;
  // Used to find the alert's data again after each time the lock was released, since the entry may
  // have gone meanwhile.
  const uint32_t m_serial;
  // Set by Proc during WM_NCCREATE, so Handle can use it while CreateWindowExW is still running.
  HWND m_window = nullptr;
  HWND m_text = nullptr;
  HWND m_button = nullptr;
  HWND m_closeBox = nullptr;
  HFONT m_bold = nullptr;
  bool m_building = true;
  // Keeps the count balanced: a window that failed before Build registered it must not be
  // subtracted in OnFinalMessage.
  bool m_counted = false;  // in the state's window count
  bool m_progressBar = false;
  bool m_clickDismisses = false;
  uint32_t m_progress = 0;
  uint32_t m_actionCode = 0;
  // The value of the data's timeoutSets that the running timer belongs to; Refresh restarts the
  // timer only when the two differ.
  uint32_t m_timeoutSets = 0;
  // True while the callback runs. A callback may pump messages, so acts and closes can arrive
  // inside it; they are held in m_deferred instead of destroying the object under Act.
  bool m_acting = false;
  uint32_t m_deferred = QX_ALERT_CLOSED_NOT;  // a close that came while the callback ran
};

// Bottom up from the corner: the alerts near the notification area, the newest at the bottom.
void Arrange() {
  struct Slot {
    HWND window;
    int width, height;
  };
  // The slots are gathered under the lock and the windows moved without it, because SetWindowPos
  // sends messages to window procedures that may take the lock themselves.
  std::vector<Slot> slots;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    for (uint32_t serial : State().shown) {
      AlertData* data = FindLocked(serial);
      if (data && data->window && data->Option(QX_ALERT_OPTION_NOTIFICATION_AREA))
        slots.push_back({data->window, data->rect.right - data->rect.left, data->rect.bottom - data->rect.top});
    }
  }
  POINT corner = Corner();
  int bottom = corner.y;
  // With the corner at y 1032, a newest alert 60 high gets top 972; the next one, 100 high, ends
  // at 964 and gets top 864.
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    int top = bottom - it->height;
    SetWindowPos(it->window, nullptr, corner.x - it->width, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    bottom = top - kGap;
  }
  // Reads back where the windows really stand, for centred alerts too, so the stored rectangles
  // match the screen.
  std::lock_guard<std::mutex> guard(State().lock);
  for (uint32_t serial : State().shown)
    if (AlertData* data = FindLocked(serial); data && data->window) GetWindowRect(data->window, &data->rect);
}

void CAlertWindow::Create(suite::Ref<CAlert> alert) {
  const uint32_t serial = alert->Serial();
  Shown shown;
  uint32_t timeoutSets = 0;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(serial);
    // An alert can be closed between queueing and this point; only one still in the queued stage
    // gets a window.
    fresh = data && data->stage == QX_ALERT_STAGE_QUEUED;
    if (fresh) {
      shown = SnapshotLocked(*data);
      timeoutSets = data->timeoutSets;
    }
  }
  if (!fresh) {  // closed while it waited
    alert->DropCallback();
    return;
  }
  auto* self = new CAlertWindow(std::move(alert));
  self->m_timeoutSets = timeoutSets;
  Built built = self->Build(shown);
  if (built == Built::Failed) {
    // Read before DestroyWindow and the calls after it, which could overwrite the thread's last
    // error.
    DWORD error = GetLastError();
    // m_building is still true, so OnFinalMessage only clears m_window and the object survives
    // until the delete below.
    if (self->m_window) DestroyWindow(self->m_window);
    {
      std::lock_guard<std::mutex> guard(State().lock);
      if (AlertData* data = FindLocked(serial)) CloseLocked(serial, *data, QX_ALERT_CLOSED_NO_WINDOW);
      Log(serial, QX_ALERT_EVENT_SHOWN, static_cast<uint32_t>(HRESULT_FROM_WIN32(error ? error : ERROR_NOT_ENOUGH_MEMORY)));
    }
    self->m_alert->DropCallback();
    delete self;
    return;
  }
  // From here the window owns the object.
  self->m_building = false;
  // Now that m_building is false, this takes the normal way out: OnFinalMessage lowers the window
  // count, drops the callback and deletes the object.
  if (built == Built::ClosedMeanwhile) DestroyWindow(self->m_window);
}

CAlertWindow::Built CAlertWindow::Build(const Shown& shown) {
  HINSTANCE instance = suite::SelfModule();
  DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | (shown.topmost ? WS_EX_TOPMOST : 0);
  HWND owner = nullptr;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    owner = State().threadWindow;
  }
  // The returned handle is not needed: `this` travels as the creation parameter, and Proc stores
  // the window in m_window. A creation that fails after WM_NCCREATE clears it again through
  // WM_NCDESTROY. The height of 100 is provisional until Layout.
  CreateWindowExW(exStyle, kClass, L"", WS_POPUP | WS_BORDER | WS_CLIPCHILDREN, 0, 0, kWidth, 100, owner, nullptr,
                  instance, this);
  if (!m_window) return Built::Failed;
  // The id goes in the menu parameter, as Windows expects for child windows, and comes back in
  // WM_COMMAND. Position and size stay zero until Layout places the control.
  auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, m_window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  };
  m_text = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kTextId);
  m_closeBox = child(L"BUTTON", L"x", BS_PUSHBUTTON, kCloseBoxId);
  if (shown.hasAction)
    m_button = child(L"BUTTON", shown.buttonText.c_str(), shown.defaultAction ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON,
                     kButtonId);
  if (!m_text || !m_closeBox || (shown.hasAction && !m_button)) return Built::Failed;
  HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
  for (HWND c : {m_closeBox, m_button})
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // These must be set before Layout, which reserves room for the bar by m_progressBar. Refresh
  // does not change them, so they hold for the window's whole life.
  m_progressBar = shown.progressBar;
  m_clickDismisses = shown.clickDismisses;
  m_actionCode = shown.actionCode;
  int height = Layout(shown);

  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(m_serial);
    // Counted before the stage check, so that the window of an alert closed meanwhile is also
    // counted and its destruction subtracts one correctly.
    ++State().windows;
    m_counted = true;
    if (!data || data->stage != QX_ALERT_STAGE_QUEUED) return Built::ClosedMeanwhile;
    // Shown once it is in place and visible; a Close from now on reaches the window.
    data->window = m_window;
    // Only the size matters yet: Arrange takes width and height from this rectangle, and the true
    // position is stored after the window has been placed.
    data->rect = {0, 0, kWidth, height};
    State().shown.push_back(m_serial);
  }
  if (shown.nearTray) {
    Arrange();
  } else {
    // Adding kGap back gives the usable right and bottom edges. With edges at 1920 and 1040 and a
    // height of 92, the window goes to x 800, y 474.
    POINT corner = Corner();
    SetWindowPos(m_window, nullptr, (corner.x + kGap - kWidth) / 2, (corner.y + kGap - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Shows the window without taking the focus from the program the user is working in.
  ShowWindow(m_window, SW_SHOWNOACTIVATE);
  RestartTimer(shown);
  RECT rect = {};
  GetWindowRect(m_window, &rect);
  std::lock_guard<std::mutex> guard(State().lock);
  AlertData* data = FindLocked(m_serial);
  if (data) data->rect = rect;
  if (data && data->stage == QX_ALERT_STAGE_QUEUED) {  // else Close came meanwhile, and its message follows
    data->stage = QX_ALERT_STAGE_SHOWN;
    Log(m_serial, QX_ALERT_EVENT_SHOWN, 0, static_cast<uint32_t>(rect.left), static_cast<uint32_t>(rect.top));
  }
  return Built::Shown;
}

// Must run without the lock, since it sends messages to the controls and resizes the window. The
// width is fixed; only the height follows the content, and the window's top left corner stays put.
int CAlertWindow::Layout(const Shown& shown) {
  bool bold = false;
  std::wstring text = ShownText(shown.text, bold);
  if (m_bold) {
    DeleteObject(m_bold);
    m_bold = nullptr;
  }
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // The bold font is a copy of the stock font with another weight and belongs to this object. If
  // it cannot be made, m_bold stays null and the text is shown in the stock font.
  if (bold) {
    LOGFONTW lf = {};
    GetObjectW(font, sizeof lf, &lf);
    lf.lfWeight = FW_BOLD;
    m_bold = CreateFontIndirectW(&lf);
    if (m_bold) font = m_bold;
  }
  SendMessageW(m_text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  SetWindowTextW(m_text, text.c_str());
  SetWindowTextW(m_window, text.c_str());

  // Three pads and the close box come off the width: 320 - 30 - 16 leaves 274 for the text.
  const int textWidth = kWidth - 3 * kPad - kBox;
  RECT measure = {0, 0, textWidth, 0};
  if (HDC dc = GetDC(m_window)) {
    HGDIOBJ old = SelectObject(dc, font);
    DrawTextW(dc, text.c_str(), -1, &measure, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(dc, old);
    ReleaseDC(m_window, dc);
  }
  // Empty text, or a missing device context, measures 0 and still gets 16 pixels; text taller than
  // 200 is cut off at the control's edge.
  int textHeight = std::clamp(static_cast<int>(measure.bottom), 16, kMaxTextHeight);
  MoveWindow(m_text, kPad, kPad, textWidth, textHeight, TRUE);
  MoveWindow(m_closeBox, kWidth - kPad - kBox, kPad / 2, kBox, kBox, TRUE);
  // With text 16 high, y is 34; a progress bar moves it to 56 and a button to 90, so the window
  // becomes 92 high. Paint derives the bar's place from the text control with the same kGap, so
  // the two must change together.
  int y = kPad + textHeight + kGap;
  if (m_progressBar) y += kBarHeight + kGap;
  if (m_button) {
    int buttonWidth = 80;
    if (HDC dc = GetDC(m_window)) {
      HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      SIZE size = {};
      if (GetTextExtentPoint32W(dc, shown.buttonText.c_str(), static_cast<int>(shown.buttonText.size()), &size))
        buttonWidth = std::clamp(static_cast<int>(size.cx) + 24, 80, kWidth - 2 * kPad);
      SelectObject(dc, old);
      ReleaseDC(m_window, dc);
    }
    MoveWindow(m_button, kWidth - kPad - buttonWidth, y, buttonWidth, kButtonHeight, TRUE);
    y += kButtonHeight + kPad;
  }
  // The border takes a pixel on each side.
  int height = y + 2;
  SetWindowPos(m_window, nullptr, 0, 0, kWidth, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Paint draws from this member, so it is set before the window is invalidated.
  m_progress = shown.progress;
  InvalidateRect(m_window, nullptr, TRUE);
  return height;
}

void CAlertWindow::RestartTimer(const Shown& shown) {
  // Killing first matters when the new display time is absent or zero: no timer is set then, and
  // the old one must not close the alert.
  KillTimer(m_window, kTimerId);
  if (shown.hasTimeout && shown.timeout > 0) SetTimer(m_window, kTimerId, shown.timeout, nullptr);
}

void CAlertWindow::Refresh() {
  Shown shown;
  uint32_t timeoutSets = 0;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(m_serial);
    // An alert not yet shown needs no refresh, because Create copies its data when its turn comes;
    // a closed one is about to lose its window.
    if (!data || data->stage != QX_ALERT_STAGE_SHOWN) return;
    shown = SnapshotLocked(*data);
    timeoutSets = data->timeoutSets;
  }
  int height = Layout(shown);
  // Comparing the counter instead of the duration lets a text or progress change leave the display
  // time running, while setting the same duration again can restart it.
  if (timeoutSets != m_timeoutSets) {
    m_timeoutSets = timeoutSets;
    RestartTimer(shown);
  }
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // The new height must be stored before Arrange, which stacks the alerts by these rectangles.
    if (AlertData* data = FindLocked(m_serial)) data->rect.bottom = data->rect.top + height;
  }
  if (shown.nearTray) Arrange();
}

void CAlertWindow::Paint() {
  PAINTSTRUCT ps;
  // BeginPaint and EndPaint run even when there is no bar to draw; without them the window would
  // stay invalid and WM_PAINT would keep coming.
  HDC dc = BeginPaint(m_window, &ps);
  if (dc && m_progressBar) {
    RECT text = {};
    GetWindowRect(m_text, &text);
    // Turns the control's screen rectangle, taken as two points, into this window's coordinates.
    MapWindowPoints(nullptr, m_window, reinterpret_cast<POINT*>(&text), 2);
    RECT bar = {kPad, text.bottom + kGap, kWidth - 2 * kPad, text.bottom + kGap + kBarHeight};
    FrameRect(dc, &bar, GetSysColorBrush(COLOR_WINDOWTEXT));
    RECT done = bar;
    InflateRect(&done, -1, -1);
    // The bar's inside is 288 pixels wide; at 40 percent, 288 * 40 / 100 gives 115 filled pixels,
    // rounded down.
    done.right = done.left + (done.right - done.left) * static_cast<int>(m_progress) / 100;
    FillRect(dc, &done, GetSysColorBrush(COLOR_HIGHLIGHT));
    wchar_t percent[16];
    swprintf(percent, 16, L"%u %%", m_progress);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, percent, -1, &bar, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, old);
  }
  EndPaint(m_window, &ps);
}

HRESULT CAlertWindow::Act(uint32_t reason, uint32_t code) {
  // Only the first close reason is kept, and a second press of the action button is dropped. If
  // the user clicks the close box during a press that the callback then refuses, the alert closes
  // as dismissed; if the callback accepts, it closes as an action.
  if (m_acting) {
    if (m_deferred == QX_ALERT_CLOSED_NOT && reason != QX_ALERT_CLOSED_ACTION) m_deferred = reason;
    return S_FALSE;
  }
  bool hasAction = false;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(m_serial);
    if (!data || data->stage != QX_ALERT_STAGE_SHOWN) return S_FALSE;
    hasAction = data->hasAction;
    if (hasAction) ++data->actionCalls;
  }
  bool refused = false;
  suite::Ref<IAlertActionCallback> callback;
  // The callback is asked about dismissals and time-outs too, whenever the alert has an action.
  // The local reference keeps it alive through the call even if the alert lets go of it meanwhile.
  if (hasAction) callback = m_alert->Callback();
  if (callback) {
    if (reason == QX_ALERT_CLOSED_TIMED_OUT) KillTimer(m_window, kTimerId);
    m_acting = true;
    bool answer = false;
    try {
      answer = callback->OnAction(m_serial, code, m_alert.Get());
    } catch (...) {
      // A callback that throws has refused.
    }
    m_acting = false;
    Log(m_serial, QX_ALERT_EVENT_ACTION, answer ? 1 : 0, code, 0, nullptr, m_serial);
    // A refusal counts only for a pressed action; after a dismissal or time-out the window goes
    // whatever the callback answered.
    refused = reason == QX_ALERT_CLOSED_ACTION && !answer;
  }
  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(m_serial);
    bool closedMeanwhile = !data || data->stage == QX_ALERT_STAGE_CLOSED;
    // The one way the window survives an act: the press was refused, and no close arrived while
    // the callback ran.
    if (refused && !closedMeanwhile && m_deferred == QX_ALERT_CLOSED_NOT) return S_OK;
    if (data) CloseLocked(m_serial, *data, refused ? m_deferred : reason);
  }
  // The lock has to be free here, because WM_NCDESTROY is handled inside this call and
  // OnFinalMessage takes it. The object is deleted on return, hence the constant result.
  DestroyWindow(m_window);
  return S_OK;
}

void CAlertWindow::OnFinalMessage() {
  if (m_building) {  // Create does the rest
    m_window = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(State().lock);
    if (m_counted) --State().windows;
    // The last window may go inside a sent message, which GetMessage handles without returning: wake the loop
    // so that it sees the thread has nothing left to do.
    if (State().windows == 0 && State().threadWindow) PostMessageW(State().threadWindow, kDrainMessage, 0, 0);
    auto& shown = State().shown;
    // Taken out before Arrange runs below, so the remaining alerts move together and fill the
    // space.
    shown.erase(std::remove(shown.begin(), shown.end(), m_serial), shown.end());
    if (AlertData* data = FindLocked(m_serial)) {
      CloseLocked(m_serial, *data, QX_ALERT_CLOSED_BY_SUITE);
      data->window = nullptr;
    }
  }
  // Outside the lock, because letting go of a client's callback can run client code.
  m_alert->DropCallback();
  Arrange();
  delete this;
}

LRESULT CAlertWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // Each act may end the window and this object with it: nothing of it is touched after one.
      if (HIWORD(wParam) != BN_CLICKED) return 0;
      if (LOWORD(wParam) == kButtonId)
        Act(QX_ALERT_CLOSED_ACTION, m_actionCode);
      else if (LOWORD(wParam) == kCloseBoxId)
        Act(QX_ALERT_CLOSED_DISMISSED, QX_ALERT_CODE_DISMISSED);
      return 0;
    case WM_LBUTTONUP:
      // The text control has no SS_NOTIFY, so it lets the mouse through and a click on the text
      // arrives here as well; clicks on the buttons do not.
      if (m_clickDismisses) Act(QX_ALERT_CLOSED_DISMISSED, QX_ALERT_CODE_DISMISSED);
      return 0;
    case WM_TIMER:
      if (wParam == kTimerId) {
        // SetTimer repeats until killed; this makes it fire once, even when Act only defers the
        // time-out because a callback is running.
        KillTimer(m_window, kTimerId);
        Act(QX_ALERT_CLOSED_TIMED_OUT, QX_ALERT_CODE_TIMED_OUT);
      }
      return 0;
    case WM_PAINT:
      Paint();
      return 0;
    case WM_CTLCOLORSTATIC:
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_MOUSEACTIVATE:
      // The click is still delivered, but the alert does not become the active window.
      return MA_NOACTIVATE;
    case kCloseMessage:
      // Destroying the window now would delete the object while Act is still waiting for the
      // callback, so Act finishes the close afterwards.
      if (m_acting)
        m_deferred = m_deferred ? m_deferred : QX_ALERT_CLOSED_BY_CALLER;
      else
        DestroyWindow(m_window);
      return 0;
    case kRefreshMessage:
      Refresh();
      return 0;
    case kPressMessage:
      // The sender can tell the cases apart: a failure when there is no button, S_FALSE when the
      // alert is not shown or a callback is already running, and S_OK when the press was carried
      // out, even if refused.
      if (!m_button) return HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION);
      return Act(QX_ALERT_CLOSED_ACTION, m_actionCode);
    case kDismissMessage:
      return Act(QX_ALERT_CLOSED_DISMISSED, QX_ALERT_CODE_DISMISSED);
    case kExpireMessage: {
      bool timed = false;
      {
        std::lock_guard<std::mutex> guard(State().lock);
        AlertData* data = FindLocked(m_serial);
        // An alert without a display time cannot expire, so the request is answered as invalid
        // instead of closing it.
        timed = data && data->hasTimeout && data->timeout > 0;
      }
      if (!timed) return HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION);
      KillTimer(m_window, kTimerId);
      return Act(QX_ALERT_CLOSED_TIMED_OUT, QX_ALERT_CODE_TIMED_OUT);
    }
    case WM_NCDESTROY: {
      // Copied first, since OnFinalMessage either clears m_window or deletes the object, and
      // DefWindowProcW still needs the handle.
      HWND window = m_window;
      OnFinalMessage();
      return DefWindowProcW(window, message, wParam, lParam);
    }
    default:
      return DefWindowProcW(m_window, message, wParam, lParam);
  }
}

// Serves both the alert windows and the hidden one, as they share a window class. The user data
// tells them apart: it holds the object for an alert and null for the hidden window.
LRESULT CALLBACK CAlertWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
  try {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<CAlertWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      if (self) self->m_window = window;
    }
    auto* self = reinterpret_cast<CAlertWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) return self->Handle(message, wParam, lParam);
    // The thread's hidden window.
    if (message == kDrainMessage) {
      Drain();
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  } catch (...) {
    // Nothing may leave a window procedure.
    return 0;
  }
}

// Takes one alert at a time, in queue order, and releases the lock before building its window.
// Alerts queued meanwhile are picked up on the next pass.
void Drain() {
  for (;;) {
    suite::Ref<CAlert> next;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      if (State().pending.empty()) return;
      next = std::move(State().pending.front());
      State().pending.pop_front();
    }
    CAlertWindow::Create(std::move(next));
  }
}

void ThreadBody() {
  HINSTANCE instance = suite::SelfModule();
  HWND threadWindow = nullptr;
  {
    // Creating the hidden window under the lock is possible because its messages find no object in
    // Proc and go to DefWindowProcW, which never asks for this lock.
    std::lock_guard<std::mutex> guard(State().lock);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CAlertWindow::Proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    wc.lpszClassName = kClass;
    // A thread unregisters the class under the lock before it counts as ended, so a new one can register it.
    // Hidden and top-level: it also owns the alert windows, which keeps them off the taskbar.
    if (RegisterClassExW(&wc))
      threadWindow = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                                      nullptr);
    State().threadWindow = threadWindow;
    State().threadId = GetCurrentThreadId();
  }
  for (;;) {
    // Alerts queued before the hidden window existed had no message posted for them; this call
    // picks them up.
    if (threadWindow) Drain();
    std::vector<suite::Ref<CAlert>> unshown;
    bool end = false;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      CState& s = State();
      // Tested under the lock that QueueForDisplay holds while adding. A new alert is therefore
      // either seen here or finds threadRunning false and starts another thread; none can fall
      // between.
      if (!threadWindow || (s.windows == 0 && s.pending.empty())) {
        for (auto& alert : s.pending) {
          if (AlertData* data = FindLocked(alert->Serial()))
            CloseLocked(alert->Serial(), *data, QX_ALERT_CLOSED_NO_WINDOW);
          unshown.push_back(std::move(alert));
        }
        s.pending.clear();
        s.threadWindow = nullptr;
        // The window goes before the class, since a class cannot be unregistered while a window of
        // it exists.
        if (threadWindow) DestroyWindow(threadWindow);
        UnregisterClassW(kClass, instance);
        s.threadRunning = false;
        s.threadId = 0;
        end = true;
      }
    }
    if (end) {
      for (auto& alert : unshown) alert->DropCallback();
      State().threadEnded.notify_all();
      return;  // the references go here, outside the lock
    }
    MSG msg;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // A WM_QUIT that a callback posted is not the component's: the alerts stay.
    if (got <= 0) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

bool WaitForWindowThreadEnd(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(State().lock);
  // The window thread would be waiting for its own end.
  if (State().threadId == GetCurrentThreadId()) return false;
  // wait_for releases the lock while it sleeps, which lets the thread finish; it returns at once
  // when no thread runs.
  return State().threadEnded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                      [] { return !State().threadRunning; });
}

bool QueueForDisplay(suite::Ref<CAlert> alert) {
  // Declared outside the locked block so that, when no thread starts, the last reference is
  // released after the lock.
  suite::Ref<CAlert> refused;
  bool queued = true;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    CState& s = State();
    s.pending.push_back(std::move(alert));
    if (!s.threadRunning) {
      s.threadRunning = true;
      // The new thread takes the lock before anything else, so it sees the state as left here.
      if (!suite::StartLibraryThread(&ThreadBody)) {
        s.threadRunning = false;
        refused = std::move(s.pending.back());
        s.pending.pop_back();
        queued = false;
      }
    } else if (s.threadWindow) {
      PostMessageW(s.threadWindow, kDrainMessage, 0, 0);
    }
  }
  return queued;
}

}  // namespace qxalert
