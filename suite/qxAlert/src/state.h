// What the alert component knows of its alerts, its call log, the failures tests asked for, and the queue of
// alerts waiting for the window thread. One lock guards all of it; nothing that may call out (a release, a
// callback, a window of another thread) runs under it.
#pragma once
#include <qxAlert/qxAlert.h>

#include <suite/CallLog.h>
#include <suite/Ref.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qxalert {

class CAlert;

struct AlertData {
  uint32_t stage = QX_ALERT_STAGE_CONFIGURING;
  uint32_t closed = QX_ALERT_CLOSED_NOT;
  bool released = false;
  std::map<uint32_t, bool> options;
  bool hasText = false;
  std::wstring text;
  bool hasTimeout = false;
  uint32_t timeout = 0;
  uint32_t timeoutSets = 0;  // each SetTimeout starts the display time again
  bool hasProgress = false;
  uint32_t progress = 0;
  bool hasAction = false;
  uint32_t actionCode = 0;
  std::wstring buttonText;
  uint32_t actionCalls = 0;
  HWND window = nullptr;
  RECT rect = {};

  bool Option(uint32_t id) const {
    auto it = options.find(id);
    return it != options.end() && it->second;
  }
};

struct CState {
  std::mutex lock;
  suite::CCallLog<qxAlertLogRecord> log;
  uint32_t lastSerial = 0;
  std::map<uint32_t, AlertData> alerts;  // by serial, the oldest first
  std::map<uint32_t, uint32_t> failures;  // operation -> calls left to fail
  std::vector<uint32_t> shown;            // on screen, in the order they appeared

  // The window thread's part.
  bool threadRunning = false;
  DWORD threadId = 0;
  std::condition_variable threadEnded;
  HWND threadWindow = nullptr;  // its hidden window, once it takes requests
  uint32_t windows = 0;         // alert windows of the thread
  std::deque<suite::Ref<CAlert>> pending;
};

CState& State();
extern std::atomic<uint32_t> g_liveObjects;

// Under the lock: a new alert's serial; the oldest released and closed alerts beyond the kept count go.
uint32_t NewAlertLocked();
// Under the lock: the alert, or null when it is not known (any more).
AlertData* FindLocked(uint32_t serial);
// Under the lock: whether this call of `operation` is one that tests asked to fail.
bool FailsLocked(uint32_t operation);
// Under the lock: the alert closes for `reason` unless it has closed already; true when it did now.
bool CloseLocked(uint32_t serial, AlertData& data, uint32_t reason);

// Appends one record (the log has a lock of its own: it may be called under the state's lock).
void Log(uint32_t alert, uint32_t operation, uint32_t result, uint32_t first = 0, uint32_t second = 0,
         const wchar_t* text = nullptr, uint64_t value = 0);

// The serial of the alert that appeared last of those on screen when `alert` is 0; else `alert`.
uint32_t ResolveLocked(uint32_t alert);

}  // namespace qxalert
