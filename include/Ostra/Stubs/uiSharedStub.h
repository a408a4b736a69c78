// What any thread of the suite's user-interface modules uses to reach the main window's side: the launch of the
// main window over the main-UI channel, the lookups that decide which component is the main window, the launch
// report, and the session id that every per-session name carries.
#pragma once
#include <windows.h>

#include <qxLib/qxCollection.h>
#include <qxLib/qxThread.h>

#include <cstdint>

// The terminal-services session id of this process; 0 when it cannot be learnt.
uint32_t GetCurrentSessionId();

// Hands a show request for `target` to the main-UI application thread, after letting its process take the
// foreground and waiting, within limits, until it is ready and its channel is served. Blocks the calling thread,
// whose window messages keep flowing, for up to 10 s (readiness) and 45 s (install launch) or 300 s (channel).
// `target` may be rewritten in place (callers pass a copy); the show keys are written into `request` when given.
// Results: the connection's closing result once the request went out; the send's failure; E_ABORT when nothing
// was sent because a wait ended early (a wait thread ended, a wait failed, WM_QUIT arrived, which is posted again,
// or the launches were stopped); HRESULT_FROM_WIN32 of a wait thread that did not start; the IPC library's or the
// connection's failure; E_OUTOFMEMORY when an exception was caught.
[[nodiscard]] HRESULT ShowMainUI(_VELGUID* target, qx::IKeyValueCollection* request);

// The module's shut-down: every launch that waits now, or starts later, ends at once with E_ABORT, until the
// launches are allowed again (the plug-in's next Start).
void StopMainUILaunches();
void AllowMainUILaunches();

// Writes the component id of the main window: 0 when it came from FEX mode or the registry, 1 when the built-in
// CLSID_MainUI was used, E_OUTOFMEMORY when the registry read failed by an exception (nothing written).
[[nodiscard]] HRESULT GetMainUIClsid(_VELGUID* clsid);
// FEX display mode, from the feature service or else the settings store; false when neither answers.
[[nodiscard]] bool IsFEXModeEnabled();
// The main window's mode: the main component's configuration value 63, else the settings store's "MainuiMode";
// 33 when neither answers.
[[nodiscard]] uint32_t GetMainUIMode();
// A GUID text value under the product key's sub-key "Ostra" of HKEY_LOCAL_MACHINE: 0 (read and parsed; the id
// written), 1 (missing, unreadable or no GUID; the id untouched), E_OUTOFMEMORY (an exception was caught).
[[nodiscard]] HRESULT ReadProductRegistryGuid(_VELGUID* id, const wchar_t* valueName);

// Report event 8509 with the launch code and the named value "A" = `number` in decimal.
[[nodiscard]] HRESULT ReportUILaunch(uint32_t launchCode, uint32_t number);
// Report event 8509 with the launch code and `count` named values (both arrays may be null with a count of 0).
// E_FAIL without the broker or the report component; a refused report is filed as error report 847.
[[nodiscard]] HRESULT SendUILaunchEvent(uint32_t launchCode, uint32_t count, const wchar_t* const* names,
                                        const wchar_t* const* values);

// A window thread that exists only while a launch waits: its window marks the wait for anyone who looks.
class CWaitWindowThread : public qx::CWindowThread {
 public:
  CWaitWindowThread() = default;
  ~CWaitWindowThread() override;

  void OnWindowCreating() override;
  BOOL OnWindowCreated(HWND window) override;
  void OnWindowDestroyed() override;
};

// The launch's schedule, every wait of which passes through the seam: the milliseconds the schedule asks for in,
// the milliseconds waited out. Only tests set it (TestMainUILaunchAccess); the module waits as scheduled.
class CMainUILaunch {
 public:
  static constexpr DWORD kReadyProbe = 100;
  static constexpr DWORD kReadyWait = 10000;
  static constexpr DWORD kInstallInterval = 1000;
  static constexpr uint32_t kInstallRetries = 45;
  static constexpr DWORD kInterval = 5000;
  static constexpr uint32_t kRetries = 60;

  static DWORD WaitTime(DWORD scheduled) { return s_waitTime ? s_waitTime(scheduled) : scheduled; }
  // The command line whose "install" switch marks an install launch: the process's own unless a test set one.
  static const wchar_t* CommandLine() { return s_commandLine; }

 private:
  friend struct TestMainUILaunchAccess;
  static inline DWORD (*s_waitTime)(DWORD scheduled) = nullptr;
  static inline const wchar_t* s_commandLine = nullptr;
};
