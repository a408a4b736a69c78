// A pending protection change, carried out on a thread of its own by the suite's data-protection library; the
// outcome is posted to the tray window as WM_SNOOZE_RESULT (wParam the component's index, lParam kSnooze*).
#pragma once
#include <ComponentObject.h>
#include <cvDataPr/cvDataPr.h>
#include <zulLib/ZUL_VelPtr.h>

#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

#include <cstdint>

// The helper's answers: applied and now off, applied and now on, the library answered another success, and the
// change did not happen (no library, or it failed): every helper reports back, so no component stays pending.
enum : LPARAM { kSnoozeOff = 0, kSnoozeOn = 1, kSnoozeOther = 2, kSnoozeFailed = 3 };

class CTraySnoozeHelper : public ostra::CSingleTableObjectT<CTraySnoozeHelper>, public qx::CWorkerThread {
 public:
  // How long the tray's shut-down waits for its helpers together.
  static constexpr DWORD kStopWait = 2000;

  CTraySnoozeHelper() = default;
  // The thread reads this object to its end: it is waited for, however long.
  ~CTraySnoozeHelper() override { (void)Stop(INFINITE); }

  void SetRequest(HWND window, const _VELGUID& component, uint64_t key, int32_t index, bool enable);
  // E_UNEXPECTED while the thread runs; 0x8007009B when it cannot start.
  [[nodiscard]] HRESULT Start();
  // Asks the thread to end: the library's own windows on it (a choice put to the user) are closed, as the user
  // closing them would answer, and no result is posted any more.
  void RequestStop();
  // RequestStop, then waits; false when the thread still runs after `milliseconds`.
  [[nodiscard]] bool Stop(DWORD milliseconds);

  DWORD Run() override;

 private:
  DWORD Body();
  HRESULT CallLibrary();

  qx::CLockObject m_lock;
  HWND m_window = nullptr;
  DataProtectionRequest m_request = {};
  int32_t m_index = -1;
  bool m_enable = false;
};

// Creates the object from the library `name` of the install folder, as CreateObjectFromDll: 0x80010300 when the
// folder is unknown, 0x80010303 when the library's path does not fit.
[[nodiscard]] HRESULT CreateInstallFolderObject(const wchar_t* name, const _VELGUID& objectId, const _VELGUID& iid,
                                                void** out);

// Releases what the holder held and makes a helper with the host; whether the holder now holds one. Helpers left
// running by an earlier shut-down are released here once their thread has ended.
bool CreateSnoozeHelper(CVelPtr<CTraySnoozeHelper>& holder, IComponentHost* host);

// Keeps a helper whose thread did not end in time until it has: released, its object would wait for ever.
void LeaveSnoozeHelperRunning(CVelPtr<CTraySnoozeHelper> helper);
