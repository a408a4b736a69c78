// Stand-in for the suite's alert component: alerts configured by the suite's modules and shown in small windows of
// the component's own thread, with the controls that tests and the demo host drive them by.
#include "alert.h"
#include "text.h"
#include "window.h"

#include <suite/Exports.h>

#include <cwchar>

namespace qxalert {
namespace {

// A creation failure is tested here, before an object exists, which is why it is logged under
// alert 0. The lock is released before ServeFactory, as the constructor of CAlert takes it too.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_Alert)) return VELRESULT_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    if (FailsLocked(QX_ALERT_EVENT_CREATED)) {
      Log(0, QX_ALERT_EVENT_CREATED, VELRESULT_OUTOFMEMORY);
      return VELRESULT_OUTOFMEMORY;
    }
  }
  return suite::ServeFactory<CAlert>(g_liveObjects, objectId, out);
}

// Cuts a text to what the array holds: with N of 4, "abcdef" becomes "abc". wcsncpy adds no
// terminator when the source fills the count, so the last place is set by hand.
template <size_t N>
void CopyText(wchar_t (&to)[N], const std::wstring& from) {
  wcsncpy(to, from.c_str(), N - 1);
  to[N - 1] = 0;
}

// Sends one of the user's acts to the alert's window and waits for it to be over.
HRESULT SendToWindow(uint32_t alert, UINT message, DWORD milliseconds) {
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
    HWND window = nullptr;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      AlertData* data = FindLocked(ResolveLocked(alert));
      // Only a shown alert can be acted on; a queued, closed or unknown one ends as
      // ERROR_NOT_FOUND.
      if (data && data->stage == QX_ALERT_STAGE_SHOWN) window = data->window;
    }
    if (!window) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    DWORD_PTR answer = 0;
    // Sent without the lock, since this thread waits for the window's thread, which could
    // otherwise be stuck waiting for the same lock. The window may go in the meantime; the send
    // then fails and is reported as not found.
    if (!SendMessageTimeoutW(window, message, 0, 0, SMTO_NORMAL, milliseconds, &answer)) {
      DWORD error = GetLastError();
      // A failed send that leaves no error code counts as a timeout as well.
      return HRESULT_FROM_WIN32(error == ERROR_TIMEOUT || error == 0 ? ERROR_TIMEOUT : ERROR_NOT_FOUND);
    }
    // The window's answer is itself an HRESULT, carried in the low 32 bits.
    return static_cast<HRESULT>(static_cast<uint32_t>(answer));
  });
}

}  // namespace
}  // namespace qxalert

using namespace qxalert;

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxAlertTestLog, qxAlertLogRecord, State().log)

extern "C" BOOL qxAlertTestGetInfo(uint32_t alert, qxAlertInfo* info) {
  if (!info) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    std::lock_guard<std::mutex> guard(State().lock);
    uint32_t serial = ResolveLocked(alert);
    const AlertData* data = FindLocked(serial);
    // An unknown alert leaves the caller's struct untouched. For a known one the whole copy is
    // made under one lock, so the fields belong to the same moment.
    if (!data) return FALSE;
    *info = {};
    info->alert = serial;
    info->stage = data->stage;
    info->closed = data->closed;
    info->released = data->released;
    info->hasText = data->hasText;
    CopyText(info->text, data->text);
    bool bold = false;
    // `text` keeps the markup as it was set, while `shownText` has it resolved by ShownText.
    CopyText(info->shownText, ShownText(data->text, bold));
    info->bold = bold;
    info->hasTimeout = data->hasTimeout;
    info->timeout = data->timeout;
    info->hasProgress = data->hasProgress;
    info->progress = data->progress;
    info->hasAction = data->hasAction;
    info->actionCode = data->actionCode;
    CopyText(info->buttonText, data->buttonText);
    info->actionCalls = data->actionCalls;
    info->window = data->window;
    info->rect = data->rect;
    return TRUE;
  });
}

extern "C" BOOL qxAlertTestGetOption(uint32_t alert, uint32_t option, BOOL* value) {
  if (!value) return FALSE;
  std::lock_guard<std::mutex> guard(State().lock);
  const AlertData* data = FindLocked(ResolveLocked(alert));
  if (!data) return FALSE;
  auto it = data->options.find(option);
  // FALSE means the option was never set. One set to false returns TRUE with a value of FALSE.
  if (it == data->options.end()) return FALSE;
  *value = it->second;
  return TRUE;
}

extern "C" DWORD qxAlertTestShownCount(void) {
  std::lock_guard<std::mutex> guard(State().lock);
  return static_cast<DWORD>(State().shown.size());
}

extern "C" uint32_t qxAlertTestShownAlert(DWORD index) {
  std::lock_guard<std::mutex> guard(State().lock);
  const auto& shown = State().shown;
  // An index past the end gives 0, which is no alert's serial because they count from 1.
  return index < shown.size() ? shown[index] : 0;
}

// As with the two calls below, alert 0 means the one that appeared last.
extern "C" HRESULT qxAlertTestPress(uint32_t alert, DWORD milliseconds) {
  return SendToWindow(alert, kPressMessage, milliseconds);
}

extern "C" HRESULT qxAlertTestDismiss(uint32_t alert, DWORD milliseconds) {
  return SendToWindow(alert, kDismissMessage, milliseconds);
}

extern "C" HRESULT qxAlertTestExpire(uint32_t alert, DWORD milliseconds) {
  return SendToWindow(alert, kExpireMessage, milliseconds);
}

extern "C" DWORD qxAlertTestCloseAll(DWORD milliseconds) {
  return suite::CatchAll<DWORD>(0, 0, [&] {
    std::vector<HWND> windows;
    DWORD count = 0;
    {
      std::lock_guard<std::mutex> guard(State().lock);
      for (auto& [serial, data] : State().alerts) {
        // Alerts still being configured are left alone and not counted.
        if (data.stage != QX_ALERT_STAGE_QUEUED && data.stage != QX_ALERT_STAGE_SHOWN) continue;
        // A queued alert may have no window yet; it is closed and counted all the same.
        if (data.window) windows.push_back(data.window);
        CloseLocked(serial, data, QX_ALERT_CLOSED_BY_SUITE);
        ++count;
      }
    }
    for (HWND window : windows) PostMessageW(window, kCloseMessage, 0, 0);
    // Runs without the lock, which the window thread may need to finish. With 0 milliseconds the
    // call returns at once, and the count does not depend on how the wait ends.
    if (milliseconds) WaitForWindowThreadEnd(milliseconds);
    return count;
  });
}

extern "C" void qxAlertTestSetFailure(uint32_t operation, uint32_t calls) {
  try {
    std::lock_guard<std::mutex> guard(State().lock);
    // A count of 2 makes the next two tested calls fail; 0 withdraws the request. Adding an entry
    // can throw, and no exception may leave this C function.
    if (calls)
      State().failures[operation] = calls;
    else
      State().failures.erase(operation);
  } catch (...) {
  }
}

// Clears the asked-for failures and the log only. Alerts, their windows and the serial count stay
// as they are.
extern "C" void qxAlertTestReset(void) {
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().failures.clear();
  }
  qxAlertTestLogClear();
}
