// The component's window thread and its alert windows.
#pragma once
#include <windows.h>

#include <suite/Ref.h>

namespace qxalert {

class CAlert;

// What an alert window takes from other threads (posted or sent). The sent ones answer an HRESULT.
enum : UINT {
  kCloseMessage = WM_APP + 1,  // posted: the alert has closed (its data says why); the window goes
  kRefreshMessage,             // posted: the text, progress or display time changed
  kPressMessage,               // sent: as a click on the action button
  kDismissMessage,             // sent: as a click on the close box
  kExpireMessage,              // sent: the display time is over now
  kDrainMessage,               // posted to the thread's hidden window: alerts are waiting
};

// Takes an alert that is queued for display to the window thread, starting the thread when none runs; false
// when no thread could be started.
bool QueueForDisplay(suite::Ref<CAlert> alert);
// Waits up to `milliseconds` until no window thread runs (its windows and what they held gone); false when one
// still does, or when this is the window thread.
bool WaitForWindowThreadEnd(DWORD milliseconds);

}  // namespace qxalert
