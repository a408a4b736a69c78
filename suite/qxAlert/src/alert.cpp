/*
 * Carries out the calls made on one alert object, keeping what they set in an AlertData record
 * that the shared state holds under the object's serial. The setters go through Configure, which
 * finds the record, applies one change under the state's lock and logs the outcome; the window
 * hears of it by a posted message after the lock is released. Show and ShowEx share Display, which
 * moves the alert from configuring to queued and hands it to the window thread. Text must be set
 * before that, and options and the action are accepted only before it.
 */
#include "alert.h"

#include "window.h"

#include <cwchar>
#include <utility>

namespace qxalert {

namespace {

bool IsKnownOption(uint32_t option) {
  switch (option) {
    case QX_ALERT_OPTION_TOPMOST:
    case QX_ALERT_OPTION_PROGRESS:
    case QX_ALERT_OPTION_NOTIFICATION_AREA:
    case QX_ALERT_OPTION_ACTION:
    case QX_ALERT_OPTION_CLICK_DISMISSES:
    case QX_ALERT_OPTION_DEFAULT_ACTION:
    case QX_ALERT_OPTION_POPUP:
      return true;
    default:
      return false;
  }
}

// A text of at most `limit` characters; false for none or a longer one.
bool BoundedText(const wchar_t* text, size_t limit, std::wstring& out) {
  if (!text) return false;
  // Counting stops one past the limit, so a longer text is not read to its end. With a limit of 3,
  // "abc" counts 3 and passes, while "abcdef" counts 4 and is refused. An empty text passes.
  size_t length = wcsnlen(text, limit + 1);
  if (length > limit) return false;
  out.assign(text, length);
  return true;
}

}  // namespace

// The serial is const, so the lock it needs is taken inside the initializer and is released again
// before the creation is logged.
CAlert::CAlert(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host)
    : CHosted(live, host), m_serial([] {
        std::lock_guard<std::mutex> guard(State().lock);
        return NewAlertLocked();
      }()) {
  Log(m_serial, QX_ALERT_EVENT_CREATED, 0);
}

CAlert::~CAlert() {
  std::lock_guard<std::mutex> guard(State().lock);
  // The record outlives the object. This mark lets NewAlertLocked discard it later, once the alert
  // is also closed.
  if (AlertData* data = FindLocked(m_serial)) data->released = true;
  Log(m_serial, QX_ALERT_EVENT_RELEASED, 0);
  // The callback goes with the object, after the lock (a member).
}

VELRESULT CAlert::QueryInterface(const _VELGUID& iid, void** out) {
  return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IAlert),
                            static_cast<IAlert*>(this), out);
}

template <class Change>
bool CAlert::Configure(uint32_t operation, uint32_t first, uint32_t second, const wchar_t* text, Change change) {
  return suite::CatchAll<bool>(false, false, [&] {
    HWND refresh = nullptr;
    bool answer = false;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      AlertData* data = FindLocked(m_serial);
      // A failure asked for by a test is used up only when the alert is known; `change` is then
      // skipped and the record stays as it was.
      if (data && !FailsLocked(operation)) answer = change(*data, refresh);
      // Logging under the lock keeps the records in the order the changes were made. Refused calls
      // are logged too, with result 0.
      Log(m_serial, operation, answer ? 1 : 0, first, second, text);
    }
    if (refresh) Refresh(refresh);
    return answer;
  });
}

void CAlert::Refresh(HWND window) { PostMessageW(window, kRefreshMessage, 0, 0); }

bool CAlert::SetOption(uint32_t option, bool value) {
  return Configure(QX_ALERT_OP_SET_OPTION, option, value ? 1 : 0, nullptr, [&](AlertData& data, HWND&) {
    // Unknown options are refused rather than stored, so the map holds known ones only.
    if (!IsKnownOption(option) || data.stage != QX_ALERT_STAGE_CONFIGURING) return false;
    data.options[option] = value;
    return true;
  });
}

bool CAlert::SetTimeout(uint32_t milliseconds) {
  return Configure(QX_ALERT_OP_SET_TIMEOUT, milliseconds, 0, nullptr, [&](AlertData& data, HWND& refresh) {
    if (milliseconds > QX_ALERT_MAX_TIMEOUT || data.stage == QX_ALERT_STAGE_CLOSED) return false;
    data.hasTimeout = true;
    data.timeout = milliseconds;
    // Counts even when the same value is set again, since the value alone would not show a new
    // call. A timeout of 0 is accepted; hasTimeout tells it from none.
    ++data.timeoutSets;
    refresh = data.window;
    return true;
  });
}

bool CAlert::SetText(const wchar_t* text) {
  return Configure(QX_ALERT_OP_SET_TEXT, 0, 0, text, [&](AlertData& data, HWND& refresh) {
    // Filled first and moved in only on success, so a refused text leaves the earlier one in
    // place.
    std::wstring taken;
    if (data.stage == QX_ALERT_STAGE_CLOSED || !BoundedText(text, QX_ALERT_MAX_TEXT, taken)) return false;
    data.hasText = true;
    data.text = std::move(taken);
    refresh = data.window;
    return true;
  });
}

bool CAlert::SetProgress(uint32_t percent) {
  return Configure(QX_ALERT_OP_SET_PROGRESS, percent, 0, nullptr, [&](AlertData& data, HWND& refresh) {
    if (percent > 100 || !data.Option(QX_ALERT_OPTION_PROGRESS) || data.stage == QX_ALERT_STAGE_CLOSED) return false;
    data.hasProgress = true;
    data.progress = percent;
    refresh = data.window;
    return true;
  });
}

bool CAlert::AddAction(uint32_t code, const wchar_t* buttonText, IAlertActionCallback* callback) {
  return Configure(QX_ALERT_OP_ADD_ACTION, code, callback ? 1 : 0, buttonText, [&](AlertData& data, HWND&) {
    std::wstring text;
    // An alert takes one action, and only after the action option was set to true. The code must
    // lie above QX_ALERT_CODE_TIMED_OUT, and the button needs a text that is not empty.
    if (data.stage != QX_ALERT_STAGE_CONFIGURING || data.hasAction || !data.Option(QX_ALERT_OPTION_ACTION) ||
        code <= QX_ALERT_CODE_TIMED_OUT || !callback || !BoundedText(buttonText, QX_ALERT_MAX_BUTTON_TEXT, text) ||
        text.empty())
      return false;
    data.hasAction = true;
    data.actionCode = code;
    data.buttonText = std::move(text);
    // hasAction was false, so m_callback is still empty here and the assignment releases nothing
    // under the lock.
    m_callback = suite::Ref<IAlertActionCallback>::Share(callback);
    return true;
  });
}

HRESULT CAlert::Display(uint32_t operation) {
  {
    std::lock_guard<std::mutex> guard(State().lock);
    AlertData* data = FindLocked(m_serial);
    // Tested ahead of the stage, so the asked-for failure is used up even by an alert that could
    // not be shown. The stage does not change, and a later show can still succeed.
    if (FailsLocked(operation)) return E_FAIL;
    if (!data || data->stage != QX_ALERT_STAGE_CONFIGURING) return QX_ALERT_E_NOT_FRESH;
    if (!data->hasText) return QX_ALERT_E_NO_TEXT;
    // Set before queueing, so a second show, even from another thread, gets QX_ALERT_E_NOT_FRESH.
    data->stage = QX_ALERT_STAGE_QUEUED;
  }
  if (QueueForDisplay(suite::Ref<CAlert>::Share(this))) return S_OK;
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // An alert that could not be queued ends as closed; it cannot go back to configuring and be
    // shown again.
    if (AlertData* data = FindLocked(m_serial)) CloseLocked(m_serial, *data, QX_ALERT_CLOSED_NO_WINDOW);
  }
  DropCallback();
  // A last error of 0 would convert to S_OK, so E_FAIL stands in for it.
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CAlert::ShowEx(uint32_t flags, uint32_t reserved) {
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
    HRESULT hr = Display(QX_ALERT_OP_SHOW_EX);
    Log(m_serial, QX_ALERT_OP_SHOW_EX, static_cast<uint32_t>(hr), flags, reserved);
    return hr;
  });
}

uint32_t CAlert::Show(uint32_t flags) {
  return suite::CatchAll<uint32_t>(0, 0, [&] {
    uint32_t shown = SUCCEEDED(Display(QX_ALERT_OP_SHOW)) ? 1 : 0;
    Log(m_serial, QX_ALERT_OP_SHOW, shown, flags);
    return shown;
  });
}

HRESULT CAlert::Close() {
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
    HRESULT hr = S_FALSE;
    HWND window = nullptr;
    bool drop = false;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      AlertData* data = FindLocked(m_serial);
      if (FailsLocked(QX_ALERT_OP_CLOSE)) {
        hr = E_FAIL;
      } else if (data) {
        // Read before CloseLocked overwrites it, because the old stage decides who drops the
        // callback.
        uint32_t stage = data->stage;
        if (CloseLocked(m_serial, *data, QX_ALERT_CLOSED_BY_CALLER)) {
          hr = S_OK;
          window = data->window;
          // A queued alert's callback goes when the window thread drops it, a shown one's with its window.
          drop = stage == QX_ALERT_STAGE_CONFIGURING;
        }
      }
      Log(m_serial, QX_ALERT_OP_CLOSE, static_cast<uint32_t>(hr));
    }
    if (window) PostMessageW(window, kCloseMessage, 0, 0);
    if (drop) DropCallback();
    return hr;
  });
}

HRESULT CAlert::Reserved(uint32_t slot) {
  Log(m_serial, slot, static_cast<uint32_t>(E_NOTIMPL));
  return E_NOTIMPL;
}

suite::Ref<IAlertActionCallback> CAlert::Callback() {
  std::lock_guard<std::mutex> guard(State().lock);
  return m_callback;
}

void CAlert::DropCallback() {
  // Declared outside the inner block, so the release happens after the guard is gone and may call
  // back into this component.
  suite::Ref<IAlertActionCallback> callback;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    callback = std::move(m_callback);
  }
}

}  // namespace qxalert
