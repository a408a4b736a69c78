// Stand-in for the suite's data-protection library: scripted answers, calls that can be held, every call logged,
// and for the demo a small window asking how long protection stays off.
#include <cvDataPr/cvDataPr.h>
#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/SelfModule.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace {

// An Apply call on any component object ends up in one process-wide state, so scripting from the
// test exports reaches every object whichever factory made it. There it waits while held, then
// takes the next queued answer, or else S_OK or the choice window's result, and is logged last.
// The state's mutex guards the script and the hold, while the call log has its own lock. The
// counter below covers living factories as well as objects and is what GetObjectCount reports.
std::atomic<uint32_t> g_liveObjects{0};

// The demo's choice: how long to stay off, or not now.
enum : INT_PTR { kChoiceNotNow = 100, kChoice15Minutes, kChoiceHour, kChoiceRestart };

class CChoiceWindow {
 public:
  // S_OK for a chosen time, S_FALSE when the user chose not now or closed the window.
  static HRESULT Ask(HWND owner) {
    if (!Register()) return S_OK;
    // Preset, so that closing the window without pressing a button reads as not now. The window
    // procedure writes through the pointer passed as the creation parameter.
    INT_PTR choice = kChoiceNotNow;
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_DLGMODALFRAME, kClass, L"Turn protection off",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                                  200, owner, nullptr, suite::SelfModule(), &choice);
    if (window) {
      MSG msg;
      // The window is destroyed while one of its own messages is handled, so its existence is
      // checked before each wait for the next message.
      while (IsWindow(window) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(window, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // The class goes with its last window (refused while another call's window is up), so that the library can be
    // unloaded and loaded again.
    UnregisterClassW(kClass, suite::SelfModule());
    // Without a window there is nobody to ask, and the call answers S_OK as it does with the
    // window off.
    return !window ? S_OK : choice == kChoiceNotNow ? S_FALSE : S_OK;
  }

 private:
  static constexpr wchar_t kClass[] = L"cvDataPr.Choice";

  static bool Register() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Proc;
    wc.hInstance = suite::SelfModule();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    // The class may still be registered for a window that another thread's call has up; that
    // registration serves this call too.
    return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* choice = reinterpret_cast<INT_PTR*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_CREATE: {
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        const std::pair<INT_PTR, const wchar_t*> buttons[] = {{kChoice15Minutes, L"For 15 minutes"},
                                                               {kChoiceHour, L"For 1 hour"},
                                                               {kChoiceRestart, L"Until restart"},
                                                               {kChoiceNotNow, L"Not now"}};
        int y = 10;
        // The buttons start at y = 10, 46, 82 and 118.
        for (auto [id, text] : buttons) {
          CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 60, y, 190, 28,
                          window, reinterpret_cast<HMENU>(id), suite::SelfModule(), nullptr);
          y += 36;
        }
        return 0;
      }
      case WM_COMMAND:
        // The pointer is null until WM_CREATE has stored it. Ids outside 100 to 103 are ignored,
        // such as the IDCANCEL that IsDialogMessageW sends for Esc.
        if (choice && LOWORD(wParam) >= kChoiceNotNow && LOWORD(wParam) <= kChoiceRestart) {
          *choice = LOWORD(wParam);
          DestroyWindow(window);
        }
        return 0;
      case WM_CLOSE:
        DestroyWindow(window);
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }
};

class CDataProtectionState {
 public:
  HRESULT Apply(HWND owner, const DataProtectionRequest* request, uint32_t flags) {
    // E_POINTER stands as the answer of a call with a null request. Such a call still waits while
    // held and is logged, but uses up no queued answer and shows no window.
    cvDataPrCallRecord record = {owner, {}, 0, flags, E_POINTER, GetCurrentThreadId()};
    if (request) {
      record.component = request->component;
      record.configurationKey = request->configurationKey;
    }
    bool window = false;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      SeedLocked();
      // A call that need not wait keeps the lock from here to the decrement, so Waiting never sees
      // it.
      ++m_waiting;
      const uint64_t generation = m_releases;
      // A release lets go only the calls already waiting. With the hold on, a call that noted
      // generation 0 goes on once Release makes it 1, while a later call notes 1 and waits for the
      // next release.
      m_changed.wait(lock, [&] { return !m_hold || m_releases != generation; });
      --m_waiting;
      if (request) {
        record.answer = S_OK;
        if (!m_answers.empty()) {
          record.answer = m_answers.front();
          m_answers.pop_front();
        } else {
          // A queued answer takes precedence: the window is considered only when the queue is
          // empty.
          window = m_window;
        }
      }
    }
    // The demo's user answers for the component; no lock is held while the window is up.
    if (window) record.answer = CChoiceWindow::Ask(owner);
    // Logged once the answer is known, so a held call shows up in the waiting count but not yet in
    // the log.
    m_calls.Add(record);
    return record.answer;
  }
  VELRESULT CreationFailure() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_creationFailure;
  }
  void QueueAnswer(HRESULT answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(answer);
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_hold = hold;
    }
    m_changed.notify_all();
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_releases;
    }
    m_changed.notify_all();
  }
  DWORD Waiting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting;
  }
  void FailCreation(VELRESULT code) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_creationFailure = code;
  }
  void ShowWindow(bool show) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Marks the setting as decided, so that the first Apply does not overwrite it from the ini
    // file.
    m_seeded = true;
    m_window = show;
  }
  suite::CCallLog<cvDataPrCallRecord>& Calls() { return m_calls; }
  void Reset() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_answers.clear();
      m_hold = false;
      // Calls waiting now get through even if a new hold is set before they wake.
      ++m_releases;
      m_creationFailure = VELRESULT_OK;
      // The next Apply reads the ini file again.
      m_seeded = false;
      m_window = false;
    }
    m_changed.notify_all();
    m_calls.Clear();
  }

 private:
  // The optional "cvDataPr.ini" beside the library lets the demo turn the window on from outside the process.
  void SeedLocked() {
    if (m_seeded) return;
    m_seeded = true;
    std::wstring file = suite::SelfFolder() + L"\\cvDataPr.ini";
    m_window = GetPrivateProfileIntW(L"settings", L"window", 0, file.c_str()) != 0;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<HRESULT> m_answers;
  bool m_hold = false;
  uint64_t m_releases = 0;
  DWORD m_waiting = 0;
  VELRESULT m_creationFailure = VELRESULT_OK;
  bool m_seeded = false;
  bool m_window = false;
  suite::CCallLog<cvDataPrCallRecord> m_calls;
};

CDataProtectionState& State() { return suite::LeakySingleton<CDataProtectionState>(); }

class CDataProtection final : public suite::CHosted<IDataProtection> {
 public:
  CDataProtection(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, CLSID_DataProtection), this,
                              out);
  }
  HRESULT Apply(HWND owner, const DataProtectionRequest* request, uint32_t flags) override {
    return State().Apply(owner, request, flags);
  }
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // An injected failure comes before the id check, so it answers for unknown ids too.
  VELRESULT failure = State().CreationFailure();
  if (VelFailed(failure)) return failure;
  if (IsSameVelGuid(objectId, CLSID_DataProtection))
    return suite::ServeFactory<CDataProtection>(g_liveObjects, objectId, out);
  return VELRESULT_INVALIDARG;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)

extern "C" void cvDataPrTestQueueAnswer(HRESULT answer) { State().QueueAnswer(answer); }
extern "C" void cvDataPrTestHold(BOOL hold) { State().Hold(hold != FALSE); }
extern "C" void cvDataPrTestRelease(void) { State().Release(); }
extern "C" DWORD cvDataPrTestWaitingCount(void) { return State().Waiting(); }
extern "C" void cvDataPrTestFailCreation(VELRESULT code) { State().FailCreation(code); }
extern "C" void cvDataPrTestShowWindow(BOOL show) { State().ShowWindow(show != FALSE); }
SUITE_EXPORT_CALL_LOG(cvDataPrTestCall, cvDataPrCallRecord, State().Calls())
extern "C" void cvDataPrTestReset(void) { State().Reset(); }
