/*
 * Holds the one state shared by alert objects, window thread and test calls, with the small steps
 * they build on. Functions ending in Locked expect the caller to hold the state's lock and do not
 * take it themselves.
 */
#include "state.h"

#include "alert.h"  // what the queue of alerts holds

#include <suite/Singleton.h>

#include <cwchar>

namespace qxalert {

std::atomic<uint32_t> g_liveObjects{0};

CState& State() { return suite::LeakySingleton<CState>(); }

uint32_t NewAlertLocked() {
  CState& s = State();
  uint32_t serial = ++s.lastSerial;
  s.alerts[serial] = AlertData();
  // Goes from the oldest serial and stops once the count fits. If 3 were kept and 1 was still in
  // use, adding 4 would erase a finished 2 and leave 1, 3 and 4. Alerts in use are skipped, so the
  // map can exceed the limit.
  for (auto it = s.alerts.begin(); s.alerts.size() > QX_ALERT_KEPT_ALERTS && it != s.alerts.end();) {
    if (it->second.released && it->second.stage == QX_ALERT_STAGE_CLOSED)
      it = s.alerts.erase(it);
    else
      ++it;
  }
  return serial;
}

AlertData* FindLocked(uint32_t serial) {
  auto it = State().alerts.find(serial);
  return it == State().alerts.end() ? nullptr : &it->second;
}

bool FailsLocked(uint32_t operation) {
  auto& failures = State().failures;
  auto it = failures.find(operation);
  if (it == failures.end() || it->second == 0) return false;
  // Each failing call uses up one, except under QX_ALERT_FAIL_ALWAYS.
  if (it->second != QX_ALERT_FAIL_ALWAYS) --it->second;
  return true;
}

bool CloseLocked(uint32_t serial, AlertData& data, uint32_t reason) {
  // The first reason stands; later closes change and log nothing.
  if (data.stage == QX_ALERT_STAGE_CLOSED) return false;
  data.stage = QX_ALERT_STAGE_CLOSED;
  data.closed = reason;
  Log(serial, QX_ALERT_EVENT_CLOSED, 0, reason);
  return true;
}

void Log(uint32_t alert, uint32_t operation, uint32_t result, uint32_t first, uint32_t second, const wchar_t* text,
         uint64_t value) {
  qxAlertLogRecord record = {};
  record.alert = alert;
  record.operation = operation;
  record.arguments[0] = first;
  record.arguments[1] = second;
  record.value = value;
  record.result = result;
  record.threadId = GetCurrentThreadId();
  if (text) {
    constexpr size_t kChars = sizeof record.text / sizeof record.text[0];
    wcsncpy(record.text, text, kChars - 1);
    record.text[kChars - 1] = 0;
  }
  State().log.Add(record);
}

uint32_t ResolveLocked(uint32_t alert) {
  if (alert) return alert;
  const auto& shown = State().shown;
  return shown.empty() ? 0 : shown.back();
}

}  // namespace qxalert
