// The suite's alert component qxAlert.dll: a component library (GetFactory, GetObjectCount) whose objects are
// alerts, created through the object broker with CLSID_Alert as object id and IID_IAlert as interface id (the
// same id), one object per alert. An alert is configured (options, text, display time, progress, one action
// button), then shown once: a small window of its own near the notification area, with its text, an optional
// progress bar, its action button and a close box. The caller may release the alert as soon as it has shown it:
// the component keeps a shown alert, and the callback given to AddAction, until the alert has closed.
//
// Slots in the comments count QueryInterface as 0. A slot marked "reserved" answers E_NOTIMPL; the suite's
// modules never call it.
//
// Threads. Both show operations return at once: every alert window lives on the component's own window thread,
// which starts with the first alert shown and ends once no alert is on screen. The action callback is called on
// that thread; it may call the alert's operations (Close in particular) and show further alerts from there.
//
// Closing. An alert closes, once, for one of these reasons (QX_ALERT_CLOSED_*): dismissed by the user (its close
// box, or a click on it with option 7), its display time over, its action taken (the button, when the callback
// answered true), Close, or the suite taking its alerts down. When the alert has an action, the callback is
// called first with code QX_ALERT_CODE_DISMISSED, QX_ALERT_CODE_TIMED_OUT or the button's code; Close and the
// suite's closing call nothing. A button press whose callback answers false leaves the alert on screen. The
// value handed to OnAction is the alert's serial number.
#pragma once
#include <windows.h>

#include <qxLib/qxComponent.h>

#include <cstdint>

// {5A862B2D-2C8C-47CB-9AC4-CFCF9C1E1034}: the object id of an alert, and its interface id.
constexpr _VELGUID CLSID_Alert = {0x5A862B2D, 0x2C8C, 0x47CB, {0x9A, 0xC4, 0xCF, 0xCF, 0x9C, 0x1E, 0x10, 0x34}};
constexpr _VELGUID IID_IAlert = CLSID_Alert;
// {C8BD076E-BC70-4996-9DF8-ACAAF90CF6F0}: implemented by the caller; QueryInterface answers it and the null id.
constexpr _VELGUID IID_IAlertActionCallback = {0xC8BD076E, 0xBC70, 0x4996, {0x9D, 0xF8, 0xAC, 0xAA, 0xF9, 0x0C, 0xF6, 0xF0}};

// Options of SetOption; any other id answers false.
enum : uint32_t {
  QX_ALERT_OPTION_TOPMOST = 0,            // the window stays above other windows
  QX_ALERT_OPTION_PROGRESS = 1,           // shows a progress bar; SetProgress answers false without it
  QX_ALERT_OPTION_NOTIFICATION_AREA = 4,  // placed above the notification area; otherwise centred on the desktop
  QX_ALERT_OPTION_ACTION = 5,             // may carry an action button: AddAction answers false without it
  QX_ALERT_OPTION_CLICK_DISMISSES = 7,    // a click anywhere on the alert dismisses it
  QX_ALERT_OPTION_DEFAULT_ACTION = 8,     // the action button is the default button
  QX_ALERT_OPTION_POPUP = 500,            // one of the suite's popup alerts: kept and logged, nothing more here
};

// Codes handed to IAlertActionCallback::OnAction. AddAction's code is the one a press of the button hands on; the
// suite's modules always add 3.
enum : uint32_t {
  QX_ALERT_CODE_DISMISSED = 1,
  QX_ALERT_CODE_TIMED_OUT = 2,
  QX_ALERT_CODE_ACTION = 3,
};

// Limits: longer texts and display times are refused (false).
enum : uint32_t {
  QX_ALERT_MAX_TEXT = 4096,         // characters of SetText
  QX_ALERT_MAX_BUTTON_TEXT = 64,    // characters of AddAction's button text
  QX_ALERT_MAX_TIMEOUT = 86400000,  // milliseconds of SetTimeout (a day); 0 keeps the alert until it is closed
};

// Answers of ShowEx (Show answers 1 when it took the alert, 0 otherwise, for the same reasons).
constexpr HRESULT QX_ALERT_E_NO_TEXT = static_cast<HRESULT>(0x8007000D);    // ERROR_INVALID_DATA: SetText never took one
constexpr HRESULT QX_ALERT_E_NOT_FRESH = static_cast<HRESULT>(0x8007139F);  // ERROR_INVALID_STATE: shown or closed before

struct IAlert;

struct IAlertActionCallback : IVelUnknown {
  // value: the alert's serial number; code: QX_ALERT_CODE_* or the button's code; alert: the alert acted on, kept
  // by the component for the call. The answer matters for a button press only: true closes the alert.
  virtual bool OnAction(uint64_t value, uint32_t code, IAlert* alert) = 0;  // 3

 protected:
  ~IAlertActionCallback() = default;
};

struct IAlert : IVelUnknown {
  // Both take the alert for display and return at once. An alert is shown once: an alert without a text, or
  // one shown or closed before, is refused.
  virtual HRESULT ShowEx(uint32_t flags, uint32_t reserved) = 0;  // 3: S_OK, QX_ALERT_E_NO_TEXT, QX_ALERT_E_NOT_FRESH
  virtual uint32_t Show(uint32_t flags) = 0;                       // 4: 1 = taken for display, 0 = refused
  // Closes the alert without calling its callback; also one not shown yet, which then is never shown. S_FALSE
  // when it had closed already.
  virtual HRESULT Close() = 0;   // 5
  virtual HRESULT Reserved6() = 0;  // 6: reserved
  // Options are set before the alert is shown; false afterwards, or for an id not listed above.
  virtual bool SetOption(uint32_t option, bool value) = 0;  // 7
  virtual HRESULT Reserved8() = 0;  // 8: reserved
  virtual HRESULT Reserved9() = 0;  // 9: reserved
  // The display time, counted from when the alert appears (from the call, when it is on screen already).
  virtual bool SetTimeout(uint32_t milliseconds) = 0;  // 10
  virtual HRESULT Reserved11() = 0;  // 11: reserved
  virtual HRESULT Reserved12() = 0;  // 12: reserved
  virtual HRESULT Reserved13() = 0;  // 13: reserved
  virtual HRESULT Reserved14() = 0;  // 14: reserved
  virtual HRESULT Reserved15() = 0;  // 15: reserved
  // HTML-capable: tags are not shown, <br> breaks the line, <b> makes the text bold, and the entities &amp;,
  // &lt;, &gt;, &quot; and &nbsp; are shown as their characters. Also while the alert is on screen.
  virtual bool SetText(const wchar_t* text) = 0;  // 16
  virtual HRESULT Reserved17() = 0;  // 17: reserved
  virtual HRESULT Reserved18() = 0;  // 18: reserved
  // 0 to 100, with option 1 only; also while the alert is on screen.
  virtual bool SetProgress(uint32_t percent) = 0;  // 19
  virtual HRESULT Reserved20() = 0;  // 20: reserved
  // The one action button, before the alert is shown and with option 5: a code other than 0, 1 and 2, a text
  // and a callback, which the component keeps until the alert has closed.
  virtual bool AddAction(uint32_t code, const wchar_t* buttonText, IAlertActionCallback* callback) = 0;  // 21

 protected:
  ~IAlert() = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Control surface for tests and the demo host; the suite's modules never call these.
//
// Alerts are known by their serial number (from 1, in creation order, never reused while the library is loaded);
// 0 names the alert that appeared last of those still on screen. What is known of an alert stays readable after
// its object is gone, for the latest QX_ALERT_KEPT_ALERTS alerts.

enum : uint32_t {
  QX_ALERT_KEPT_ALERTS = 256,
  QX_ALERT_FAIL_ALWAYS = 0xFFFFFFFF,
};

// What a log record is of: an interface operation (its slot, as numbered above) or one of these events.
enum : uint32_t {
  QX_ALERT_OP_SHOW_EX = 3,
  QX_ALERT_OP_SHOW = 4,
  QX_ALERT_OP_CLOSE = 5,
  QX_ALERT_OP_SET_OPTION = 7,
  QX_ALERT_OP_SET_TIMEOUT = 10,
  QX_ALERT_OP_SET_TEXT = 16,
  QX_ALERT_OP_SET_PROGRESS = 19,
  QX_ALERT_OP_ADD_ACTION = 21,
  QX_ALERT_EVENT_CREATED = 100,   // the factory made the object (result: 0 made, else the code it refused with)
  QX_ALERT_EVENT_SHOWN = 101,     // the window appeared (arguments: its left and top; result 0, or the error)
  QX_ALERT_EVENT_ACTION = 102,    // OnAction was called (arguments[0]: code; value; result: the answer)
  QX_ALERT_EVENT_CLOSED = 103,    // the alert closed (arguments[0]: QX_ALERT_CLOSED_*)
  QX_ALERT_EVENT_RELEASED = 104,  // the object's last reference went
};

// Why an alert closed.
enum : uint32_t {
  QX_ALERT_CLOSED_NOT = 0,  // still open
  QX_ALERT_CLOSED_DISMISSED = 1,
  QX_ALERT_CLOSED_TIMED_OUT = 2,
  QX_ALERT_CLOSED_ACTION = 3,
  QX_ALERT_CLOSED_BY_CALLER = 4,      // Close
  QX_ALERT_CLOSED_BY_SUITE = 5,       // qxAlertTestCloseAll
  QX_ALERT_CLOSED_NO_WINDOW = 6,      // its window could not be made
};

// Where an alert is.
enum : uint32_t {
  QX_ALERT_STAGE_CONFIGURING = 0,  // not shown yet
  QX_ALERT_STAGE_QUEUED = 1,       // taken for display, its window not made yet
  QX_ALERT_STAGE_SHOWN = 2,        // on screen
  QX_ALERT_STAGE_CLOSED = 3,
};

// One call or event, in order.
struct qxAlertLogRecord {
  uint32_t alert;         // serial number
  uint32_t operation;     // QX_ALERT_OP_* (any slot, reserved ones too) or QX_ALERT_EVENT_*
  uint32_t arguments[2];  // SetOption: id, value; SetTimeout, SetProgress: the value; AddAction: code, whether a
                          // callback came; Show, ShowEx: their arguments; events: as listed above
  uint64_t value;         // QX_ALERT_EVENT_ACTION: the value handed over
  uint32_t result;        // bools 0 or 1, Show's answer, an HRESULT's 32 bits, OnAction's answer
  DWORD threadId;         // the calling thread (events: the thread they happened on)
  wchar_t text[512];      // SetText's text, AddAction's button text; cut when longer
};

// What is known of one alert now.
struct qxAlertInfo {
  uint32_t alert;
  uint32_t stage;        // QX_ALERT_STAGE_*
  uint32_t closed;       // QX_ALERT_CLOSED_*
  BOOL released;         // the object is gone
  BOOL hasText;
  wchar_t text[QX_ALERT_MAX_TEXT + 1];  // as set
  wchar_t shownText[QX_ALERT_MAX_TEXT + 1];  // as the window shows it
  BOOL bold;
  BOOL hasTimeout;
  uint32_t timeout;
  BOOL hasProgress;      // SetProgress took a value
  uint32_t progress;
  BOOL hasAction;
  uint32_t actionCode;
  wchar_t buttonText[QX_ALERT_MAX_BUTTON_TEXT + 1];
  uint32_t actionCalls;  // OnAction calls made
  HWND window;           // while on screen
  RECT rect;             // where the window is (or was last)
};

extern "C" {
// The log keeps the most recent calls: Count answers every call since the last clear, Get counts from there too
// and answers FALSE for a record it no longer keeps.
DWORD qxAlertTestLogCount(void);
BOOL qxAlertTestLogGet(DWORD index, qxAlertLogRecord* record);
void qxAlertTestLogClear(void);
// FALSE for an alert not known (or no longer kept).
BOOL qxAlertTestGetInfo(uint32_t alert, qxAlertInfo* info);
// An option's value; FALSE when it was never set.
BOOL qxAlertTestGetOption(uint32_t alert, uint32_t option, BOOL* value);
// Alerts on screen now, and the serial number of the index-th of them in the order they appeared (0: none).
DWORD qxAlertTestShownCount(void);
uint32_t qxAlertTestShownAlert(DWORD index);
// The user's acts on an alert on screen, done on its window thread as a mouse click on it would be, waiting up to
// `milliseconds` for that to be over (the callback included). S_OK; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an
// alert not on screen; HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION) to press an alert without a button or expire
// one without a display time; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the window thread did not answer in time.
HRESULT qxAlertTestPress(uint32_t alert, DWORD milliseconds);
HRESULT qxAlertTestDismiss(uint32_t alert, DWORD milliseconds);
// The display time is over now.
HRESULT qxAlertTestExpire(uint32_t alert, DWORD milliseconds);
// The suite takes every alert down, as Close would (no callback): how many were open (also those not on screen
// yet). Their windows go on the window thread; this waits up to `milliseconds` for that thread to end, and with
// it every window and what the alerts held (not when called on that thread).
DWORD qxAlertTestCloseAll(DWORD milliseconds);
// The next `calls` calls of an operation (QX_ALERT_OP_*, or QX_ALERT_EVENT_CREATED for the factory) fail: bools
// answer false, Show 0, ShowEx and Close E_FAIL, the factory VELRESULT_OUTOFMEMORY; nothing else changes. 0
// ends it; QX_ALERT_FAIL_ALWAYS fails every call.
void qxAlertTestSetFailure(uint32_t operation, uint32_t calls);
// No failures, an empty log. Alerts stay as they are.
void qxAlertTestReset(void);
}
