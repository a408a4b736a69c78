// A hidden window and a message loop until "--stop" (or an hour) ends it. "--wait-ready" waits until a running
// keep-alive has its window, so that Wine's desktop belongs to it and not to whatever starts next.
#include "TestWindow.h"
#include "Waits.h"

#include <suite/Handle.h>

#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* name = L"Local\\OstraTestKeepAlive";
  const wchar_t* readyName = L"Local\\OstraTestKeepAlive.Ready";
  if (argc > 1 && wcscmp(argv[1], L"--wait-ready") == 0) {
    // The keep-alive may not even have made its event yet.
    bool ready = ostra::test::WaitFor(
        [&] {
          suite::Handle event(OpenEventW(SYNCHRONIZE, FALSE, readyName));
          return event && WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0;
        },
        60000);
    return ready ? 0 : 1;
  }
  if (argc > 1 && wcscmp(argv[1], L"--stop") == 0) {
    suite::Handle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    return running && SetEvent(running.Get()) ? 0 : 1;
  }
  suite::Handle stop(CreateEventW(nullptr, TRUE, FALSE, name));
  if (!stop || GetLastError() == ERROR_ALREADY_EXISTS) return 0;  // one is enough
  suite::Handle ready(CreateEventW(nullptr, TRUE, FALSE, readyName));
  ostra::test::TestWindow window({.className = L"OstraKeepAlive", .title = L"OstraKeepAlive"});
  if (ready) SetEvent(ready.Get());
  ULONGLONG deadline = GetTickCount64() + 60ull * 60 * 1000;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    HANDLE waits[1] = {stop.Get()};
    DWORD r = MsgWaitForMultipleObjects(1, waits, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return 0;
}
