/*
 * Turns a MessageBox-style call into calls on the message-box component and its answer back into
 * an ID value. Bit fields of the flags index two constant tables that choose the kind and the
 * buttons, and ResultOf maps the code the box answers with. Creation, kind, texts, buttons and
 * icon must all succeed before the box is shown, and a refusal of one of them ends the call with
 * 0.
 */
#include "SuiteMessageBox.h"

#include <failure/Failure.h>
#include <qxMsgBox/qxMsgBox.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_VelPtr.h>

OSTRA_TRACE_FILE(0x2f6c90d4, 0x51a7, 0x4b3e, 0x8c, 0x05, 0xe9, 0x7a, 0x14, 0x63, 0xbd, 0x28)

namespace {

constexpr uint32_t kTopmostFlag = 0x40000;

// The component's kind for the kind bits of the flags.
constexpr uint32_t kKinds[16] = {1, 0, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 1, 1, 1, 1};

// Where a set has fewer than three buttons, the missing positions repeat the first button, so a
// default never names a button that the set lacks.
struct ButtonChoice {
  uint32_t buttonSet;
  uint32_t defaults[3];  // for MB_DEFBUTTON1 (and any other value), MB_DEFBUTTON2, MB_DEFBUTTON3
};

// By the button bits: MB_OK, MB_OKCANCEL, MB_ABORTRETRYIGNORE, MB_YESNOCANCEL, MB_YESNO, MB_RETRYCANCEL,
// MB_CANCELTRYCONTINUE; every other value shows OK.
constexpr ButtonChoice kButtons[7] = {
    {QX_MSGBOX_SET_OK, {QX_MSGBOX_OK, QX_MSGBOX_OK, QX_MSGBOX_OK}},
    {QX_MSGBOX_SET_OK_CANCEL, {QX_MSGBOX_OK, QX_MSGBOX_CANCEL, QX_MSGBOX_OK}},
    {QX_MSGBOX_SET_CANCEL_TRY_CONTINUE, {QX_MSGBOX_CANCEL, QX_MSGBOX_TRY_AGAIN, QX_MSGBOX_CONTINUE}},
    {QX_MSGBOX_SET_YES_NO_CANCEL, {QX_MSGBOX_YES, QX_MSGBOX_NO, QX_MSGBOX_CANCEL}},
    {QX_MSGBOX_SET_YES_NO, {QX_MSGBOX_YES, QX_MSGBOX_NO, QX_MSGBOX_YES}},
    {QX_MSGBOX_SET_RETRY_CANCEL, {QX_MSGBOX_RETRY, QX_MSGBOX_CANCEL, QX_MSGBOX_RETRY}},
    {QX_MSGBOX_SET_CANCEL_TRY_CONTINUE, {QX_MSGBOX_CANCEL, QX_MSGBOX_TRY_AGAIN, QX_MSGBOX_CONTINUE}},
};

// An unknown code also becomes IDOK, so 0 stays reserved for a box that could not be shown.
int ResultOf(uint32_t code) {
  switch (code) {
    case QX_MSGBOX_CANCEL: return IDCANCEL;
    case QX_MSGBOX_TRY_AGAIN: return IDTRYAGAIN;
    case QX_MSGBOX_CONTINUE: return IDCONTINUE;
    case QX_MSGBOX_RETRY: return IDRETRY;
    case QX_MSGBOX_YES: return IDYES;
    case QX_MSGBOX_NO: return IDNO;
    default: return IDOK;
  }
}

const wchar_t* Text(const wchar_t* text) { return text ? text : L""; }

}  // namespace

int ShowSuiteMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, const wchar_t* secondText,
                        uint32_t flags, HMODULE iconModule, uint32_t iconId) {
  try {
    CVelPtr<ISuiteMessageBox> box;
    HRESULT hr = CreateObjectById(CLSID_SuiteMessageBox, IID_ISuiteMessageBox, box.ReceiveVoid());
    // Success without an object counts as a failure too, and is logged as E_POINTER.
    if (FAILED(hr) || !box) {
      TRACE_ERROR(L"no message-box component (0x%08lX)", static_cast<unsigned long>(FAILED(hr) ? hr : E_POINTER));
      return 0;
    }
    // The mask keeps the index inside the 16 entries. The topmost bit lies in this field: 0x40000
    // gives index 4, hence kind 10.
    const uint32_t kind = kKinds[(flags >> 16) & 15];
    if (!box->SetKind(kind)) {
      TRACE_ERROR(L"the message box refused kind %u (flags 0x%X)", kind, flags);
      return 0;
    }
    // The one caption fills both the title and the caption, and the chain stops at the first
    // refusal.
    if (!box->SetTitle(Text(caption)) || !box->SetCaption(Text(caption)) || !box->SetSecondText(Text(secondText)) ||
        !box->SetText(Text(text))) {
      TRACE_WARNING(L"the message box refused its texts");
      return 0;
    }
    const uint32_t buttonBits = flags & 15;
    // Button bits 7 to 15 would run past the table, so they take row 0.
    const ButtonChoice& choice = kButtons[buttonBits < 7 ? buttonBits : 0];
    const uint32_t defaultBits = flags & 0xF00;
    // For flags 0x104 the button bits are 4, the yes/no row, and 0x100 is MB_DEFBUTTON2, so No
    // becomes the default. 0x300 falls back to the first button.
    const uint32_t defaultButton = choice.defaults[defaultBits == MB_DEFBUTTON2 ? 1 : defaultBits == MB_DEFBUTTON3 ? 2 : 0];
    if (!box->SetButtons(choice.buttonSet, defaultButton)) {
      TRACE_WARNING(L"the message box refused button set %u with default %u", choice.buttonSet, defaultButton);
      return 0;
    }
    if (iconModule && iconId && !box->SetIcon(iconModule, iconId)) {
      TRACE_WARNING(L"the message box refused icon %u", iconId);
      return 0;
    }
    // The placement is a wish: a box that cannot honour it is still shown.
    (void)box->SetOwner(owner, (flags & kTopmostFlag) ? HWND_TOPMOST : HWND_TOP);
    const uint32_t code = box->Show();
    TRACE_INFO(L"message box answered %u", code);
    return ResultOf(code);
  }
  CATCH_RETURN(0)
}
