// The suite's message-box component qxMsgBox.dll: a component library (GetFactory, GetObjectCount) whose one
// object, created with CLSID_SuiteMessageBox as object id and interface id, shows a message box in the suite's own
// look. A caller sets the box up one piece at a time and then shows it modally. Positions in the comments count
// QueryInterface as 0, so that 3 is the first operation after Release.
#pragma once
#include <qxLib/qxComponent.h>

// {6066ADD7-FECB-4DB8-9ABF-997267792C26}: object id and interface id.
constexpr _VELGUID CLSID_SuiteMessageBox = {0x6066ADD7, 0xFECB, 0x4DB8, {0x9A, 0xBF, 0x99, 0x72, 0x67, 0x79, 0x2C, 0x26}};
constexpr _VELGUID IID_ISuiteMessageBox = CLSID_SuiteMessageBox;

// Button codes, as Show answers them.
enum : uint32_t {
  QX_MSGBOX_OK = 1,
  QX_MSGBOX_CANCEL = 2,
  QX_MSGBOX_TRY_AGAIN = 3,
  QX_MSGBOX_CONTINUE = 4,
  QX_MSGBOX_RETRY = 5,
  QX_MSGBOX_YES = 6,
  QX_MSGBOX_NO = 7,
};

// Button sets, each with its buttons in the order shown.
enum : uint32_t {
  QX_MSGBOX_SET_OK = 0,                       // OK
  QX_MSGBOX_SET_CANCEL_TRY_CONTINUE = 1,      // Cancel, Try Again, Continue
  QX_MSGBOX_SET_OK_CANCEL = 2,                // OK, Cancel
  QX_MSGBOX_SET_RETRY_CANCEL = 3,             // Retry, Cancel
  QX_MSGBOX_SET_YES_NO = 4,                   // Yes, No
  QX_MSGBOX_SET_YES_NO_CANCEL = 5,            // Yes, No, Cancel
  QX_MSGBOX_SET_COUNT = 6,
};

// The kinds of box the component knows: 0 to 3, 10 to 13 and 20 to 23. SetKind refuses any other.
inline bool IsSuiteMessageBoxKind(uint32_t kind) { return kind % 10 <= 3 && kind <= 23; }

// Each operation from 3 to 50 answers false when the box cannot be shown as asked; the reserved ones always do.
struct ISuiteMessageBox : IVelUnknown {
  virtual bool SetIcon(HMODULE module, uint32_t resourceId) = 0;  // 3: an icon group of the module
  virtual bool Reserved4() = 0;                                    // 4
  virtual bool SetCaption(const wchar_t* text) = 0;                // 5: the heading above the text
  virtual bool Reserved6() = 0;                                    // 6
  virtual bool SetText(const wchar_t* text) = 0;                   // 7
  virtual bool Reserved8() = 0;                                    // 8
  virtual bool SetSecondText(const wchar_t* text) = 0;             // 9: below the text; empty: none
  virtual bool Reserved10() = 0;                                   // 10
  virtual bool SetKind(uint32_t kind) = 0;                         // 11
  virtual bool Reserved12() = 0;                                   // 12
  virtual bool Reserved13() = 0;                                   // 13
  virtual bool SetTitle(const wchar_t* text) = 0;                  // 14: the window's title
  virtual bool Reserved15() = 0;                                   // 15
  virtual bool Reserved16() = 0;                                   // 16
  virtual bool Reserved17() = 0;                                   // 17
  virtual bool Reserved18() = 0;                                   // 18
  virtual bool Reserved19() = 0;                                   // 19
  virtual bool Reserved20() = 0;                                   // 20
  virtual bool Reserved21() = 0;                                   // 21
  virtual bool Reserved22() = 0;                                   // 22
  virtual bool Reserved23() = 0;                                   // 23
  virtual bool Reserved24() = 0;                                   // 24
  virtual bool Reserved25() = 0;                                   // 25
  virtual bool Reserved26() = 0;                                   // 26
  virtual bool Reserved27() = 0;                                   // 27
  virtual bool Reserved28() = 0;                                   // 28
  virtual bool Reserved29() = 0;                                   // 29
  virtual bool Reserved30() = 0;                                   // 30
  virtual bool Reserved31() = 0;                                   // 31
  virtual bool Reserved32() = 0;                                   // 32
  virtual bool Reserved33() = 0;                                   // 33
  virtual bool Reserved34() = 0;                                   // 34
  virtual bool Reserved35() = 0;                                   // 35
  virtual bool Reserved36() = 0;                                   // 36
  virtual bool Reserved37() = 0;                                   // 37
  virtual bool Reserved38() = 0;                                   // 38
  virtual bool Reserved39() = 0;                                   // 39
  // The owner and the window the box is placed after (HWND_TOPMOST or HWND_TOP).
  virtual bool SetOwner(HWND owner, HWND insertAfter) = 0;         // 40
  virtual bool Reserved41() = 0;                                   // 41
  virtual bool Reserved42() = 0;                                   // 42
  virtual bool Reserved43() = 0;                                   // 43
  virtual bool Reserved44() = 0;                                   // 44
  virtual bool Reserved45() = 0;                                   // 45
  virtual bool Reserved46() = 0;                                   // 46
  virtual bool Reserved47() = 0;                                   // 47
  virtual bool Reserved48() = 0;                                   // 48
  virtual bool Reserved49() = 0;                                   // 49
  // A button set and its default button, which must be one of the set's.
  virtual bool SetButtons(uint32_t buttonSet, uint32_t defaultButton) = 0;  // 50
  virtual bool Reserved51() = 0;                                            // 51
  virtual bool Reserved52() = 0;                                            // 52
  // Shows the box modally and answers the code of the button pressed; 0 when nothing could be shown.
  virtual uint32_t Show() = 0;  // 53

 protected:
  ~ISuiteMessageBox() = default;
};

// Control surface for tests and the demo; the modules never call these.

// One Show, in call order, with everything the box was set up with.
struct qxMsgBoxLogRecord {
  uint32_t kind;           // 0xFFFFFFFF: never set
  uint32_t buttonSet;      // 0xFFFFFFFF: never set
  uint32_t defaultButton;
  uint64_t owner;          // the owner window's handle value
  int64_t insertAfter;     // -1 (HWND_TOPMOST), 0 (HWND_TOP), ...
  BOOL ownerSet;           // SetOwner was called
  uint64_t iconModule;     // 0: no icon
  uint32_t iconId;
  uint32_t answer;         // what Show answered
  BOOL shownAsWindow;      // a real window was shown and the user (or qxMsgBoxTestPress) answered
  DWORD threadId;          // the thread that called Show
  uint32_t callCount;      // the operations called on the object, in order, Show last
  uint32_t calls[16];      // their positions (the first 16)
  wchar_t title[128];
  wchar_t caption[128];
  wchar_t text[512];
  wchar_t secondText[512];
};

extern "C" {
// The log keeps the most recent boxes: Count answers every Show since the last clear, Get counts from there too
// and answers FALSE for a record it no longer keeps.
DWORD qxMsgBoxTestLogCount(void);
BOOL qxMsgBoxTestLogGet(DWORD index, qxMsgBoxLogRecord* record);
void qxMsgBoxTestLogClear(void);
// The answer of the next Show that shows no window, after those queued before it. With none queued a box answers
// its default button, as a user pressing Enter would.
void qxMsgBoxTestQueueAnswer(uint32_t code);
// The operation at this position (3 to 53) answers false (Show: 0) until called again with FALSE.
BOOL qxMsgBoxTestSetFailure(uint32_t position, BOOL fail);
// Later boxes are shown as real windows, which wait for a button to be pressed (TRUE), or answered at once from the
// queue (FALSE, the state at load).
void qxMsgBoxTestShowWindows(BOOL show);
BOOL qxMsgBoxTestIsShowingWindows(void);
// The box on screen now, or null.
HWND qxMsgBoxTestOpenWindow(void);
// Presses the button of that code on the box on screen, as a user would; FALSE when no box is open or it has no
// such button.
BOOL qxMsgBoxTestPress(uint32_t code);
// Back to the state at load: an empty log and queue, no failures, no windows.
void qxMsgBoxTestReset(void);
}
