// Stand-in for the suite's main window component: one real main window per object id, opened on the thread that
// asks for it, showing the product's name and the requested page; failures to inject and a call log.
#include <MainUI/MainUI.h>

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/InjectedFailures.h>
#include <suite/SelfModule.h>
#include <suite/Singleton.h>
#include <suite/VelObject.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

namespace {

// The main window's ids (the modules name them in their own headers).
constexpr _VELGUID kMainId = {0xD657B738, 0x5061, 0x433A, {0x9F, 0x52, 0xC8, 0xA2, 0xA9, 0xE8, 0x31, 0xDF}};
constexpr _VELGUID kFexId = {0x00C16869, 0x2581, 0x43A1, {0x9C, 0x97, 0x08, 0x9F, 0xFC, 0xB0, 0x3E, 0x42}};
// Pages of the main window that have a name.
constexpr _VELGUID kHomePage = {0x0B373551, 0xAADD, 0x451B, {0xB1, 0xAB, 0xA6, 0xAD, 0x72, 0x09, 0x7A, 0xD5}};
constexpr _VELGUID kAlternativePage = {0x5ABC34AE, 0x1037, 0x4F5D, {0xBF, 0x93, 0xB2, 0xB7, 0x4C, 0x80, 0xB5, 0xF7}};
constexpr UINT kBrandProductName = 5200;

// Passed both to the factory that creates the windows' objects and to the library exports, so both
// work on one count.
std::atomic<uint32_t> g_liveObjects{0};

struct CWindowRecord {
  HWND window = nullptr;
  std::wstring page;
};

// State shared by the component objects, the window procedure and the test controls. `lock` guards
// `windows`, `shownHandle` and `showDelay`. It is not recursive, so it must not be held across a
// call that can send a message to WindowProc, whose paint and destroy handlers take it too.
struct CState {
  std::mutex lock;
  suite::CInjectedFailures failures;
  HWND shownHandle = nullptr;
  DWORD showDelay = 0;
  // Keyed by object id, so an id has at most one recorded window; MakeFactory accepts two ids,
  // which limits the map to two entries.
  std::map<_VELGUID, CWindowRecord, suite::GuidLess> windows;
  suite::CCallLog<MainUILogRecord> log;

  uint32_t Failure(uint32_t operation) const { return failures.Of(operation); }
};

CState& State() { return suite::LeakySingleton<CState>(); }

std::wstring GuidString(const _VELGUID& g) {
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and the terminator makes 39, so
  // 40 is enough.
  wchar_t text[40];
  swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return text;
}

// A request without a page counts as the home page; a page without a name here appears as its
// braced id.
std::wstring PageName(bool hasPage, const _VELGUID& page) {
  if (!hasPage || IsSameVelGuid(page, kHomePage)) return L"Home";
  if (IsSameVelGuid(page, kAlternativePage)) return L"Alternative";
  return GuidString(page);
}

// The branding module beside the installation's language folder names the product.
std::wstring ProductName() {
  // Tries the language folder first, then the module's own folder. A file that is absent, or that
  // lacks the string, moves the search on, and the fixed name at the end keeps the title from
  // being empty.
  std::wstring folder = suite::SelfFolder();
  for (const wchar_t* sub : {L"\\1033\\cvBrand.loc", L"\\cvBrand.loc"}) {
    HMODULE brand = LoadLibraryExW((folder + sub).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!brand) continue;
    wchar_t text[128] = {};
    int n = LoadStringW(brand, kBrandProductName, text, 128);
    FreeLibrary(brand);
    if (n > 0) return text;
  }
  return L"Veltorin Ostra";
}

// Searches by handle because the window procedure knows only that, not the object id. It returns
// right after the erase, which invalidates the iterator.
void Forget(HWND window) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (auto it = state.windows.begin(); it != state.windows.end(); ++it)
    if (it->second.window == window) {
      state.windows.erase(it);
      return;
    }
}

// Returns a copy, so the caller can draw the text after the lock is released; a window that is not
// recorded gives an empty text.
std::wstring PageOf(HWND window) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (const auto& entry : state.windows)
    if (entry.second.window == window) return entry.second.page;
  return L"";
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      wchar_t title[128] = {};
      GetWindowTextW(hwnd, title, 128);
      std::wstring line = std::wstring(title) + L" - " + PageOf(hwnd);
      TextOutW(dc, 24, 24, line.c_str(), static_cast<int>(line.size()));
      EndPaint(hwnd, &ps);
      return 0;
    }
    // WM_CLOSE reaches this through the default procedure, which destroys the window. No quit
    // message is posted: closing the window must not end the message loop of the thread that
    // called Show.
    case WM_DESTROY:
      Forget(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Runs before each new window, so a class that an earlier call registered counts as success.
bool RegisterWindowClass() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = suite::SelfModule();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kMainUiWindowClass;
  return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The object holds only its id, while the window is recorded in the shared state. Releasing the
// object therefore does not close the window, and a later object with the same id finds it again.
class CMainWindow final : public suite::CHosted<IUiComponent> {
 public:
  CMainWindow(std::atomic<uint32_t>& live, const _VELGUID& id, IComponentHost* host) : CHosted(live, host), m_id(id) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IUiComponent),
                              static_cast<IUiComponent*>(this), out);
  }

  HRESULT Show(HWND owner, qx::IKeyValueCollection* request, HWND* window) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      MainUILogRecord record = {};
      record.operation = MAINUI_OP_SHOW;
      record.id = m_id;
      record.owner = owner;
      record.threadId = GetCurrentThreadId();
      // Key 2 may hold a page or a number, so it is read here as a GUID and below as a u32; the
      // record tells the two apart.
      bool hasPage = request && request->GetGuid(2, &record.page);
      if (request) {
        uint32_t u = 0;
        record.keys = request->GetCount();
        if (request->GetUInt32(5, &u)) record.launchCode = u;
        record.hasSubTargetU32 = request->GetUInt32(2, &u);
      }
      // The delay is copied out so that the sleep does not hold the lock, which would block
      // painting and the test controls on other threads.
      DWORD delay = 0;
      {
        std::lock_guard<std::mutex> guard(State().lock);
        delay = State().showDelay;
      }
      if (delay) Sleep(delay);  // the component's own time, deliberately
      if (window) *window = nullptr;
      // An injected failure skips the window but still reaches the log. The null check comes after
      // it, so the injected code wins over E_POINTER.
      HRESULT hr = static_cast<HRESULT>(State().Failure(MAINUI_OP_SHOW));
      if (SUCCEEDED(hr) && !window) hr = E_POINTER;
      if (SUCCEEDED(hr)) hr = Open(owner, PageName(hasPage, record.page), record);
      if (SUCCEEDED(hr)) *window = record.window;
      record.result = hr;
      State().log.Add(record);
      return hr;
    });
  }

 private:
  // Reuses the id's live window or creates one, and puts the handle to report in `record`. It must
  // be called without the lock, which it takes for short stretches only.
  HRESULT Open(HWND owner, const std::wstring& page, MainUILogRecord& record) {
    CState& state = State();
    HWND open = nullptr;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      auto it = state.windows.find(m_id);
      // A record whose window no longer exists is ignored here and overwritten when the new window
      // is stored.
      if (it != state.windows.end() && IsWindow(it->second.window)) {
        open = it->second.window;
        it->second.page = page;
      }
    }
    if (open) {
      record.reused = TRUE;
      // The page name is drawn only while painting, so the new page needs a repaint. Erasing
      // matters when the text gets shorter, as from "Alternative" to "Home".
      InvalidateRect(open, nullptr, TRUE);
      ShowWindow(open, SW_SHOWNORMAL);
      SetForegroundWindow(open);
    } else {
      if (!RegisterWindowClass()) return HRESULT_FROM_WIN32(GetLastError());
      std::wstring title = ProductName();
      if (IsSameVelGuid(m_id, kFexId)) title += L" (FEX)";
      // The owner is the host's message-only window, which no top-level window can have: the window stands alone.
      open = CreateWindowExW(0, kMainUiWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 80, 640,
                             420, nullptr, nullptr, suite::SelfModule(), nullptr);
      if (!open) return HRESULT_FROM_WIN32(GetLastError());
      std::lock_guard<std::mutex> guard(state.lock);
      state.windows[m_id] = CWindowRecord{open, page};
    }
    (void)owner;
    std::lock_guard<std::mutex> guard(state.lock);
    // A substituted handle changes only what is reported; the real window is still open and
    // recorded.
    record.window = state.shownHandle ? state.shownHandle : open;
    return S_OK;
  }

  const _VELGUID m_id;
};

// An unknown id is turned away before anything is logged. For the two known ids every outcome is
// logged, and a non-zero injected code means that no factory is made.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, kMainId) && !IsSameVelGuid(objectId, kFexId)) return VELRESULT_INVALIDARG;
  VELRESULT code = State().Failure(MAINUI_OP_CREATE);
  if (!code) code = suite::ServeFactory<CMainWindow>(g_liveObjects, objectId, out);
  MainUILogRecord record = {};
  record.operation = MAINUI_OP_CREATE;
  record.id = objectId;
  record.result = static_cast<HRESULT>(code);
  record.threadId = GetCurrentThreadId();
  State().log.Add(record);
  return code;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(MainUITestLog, MainUILogRecord, State().log)

extern "C" void MainUITestSetFailure(uint32_t operation, uint32_t code) {
  // The bool only gives the wrapper a value to return; the caller is not told whether the setting
  // was stored.
  suite::CatchAll<bool>(false, false, [&] {
    State().failures.Set(operation, code);
    return true;
  });
}

extern "C" void MainUITestSetShownHandle(HWND handle) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.shownHandle = handle;
}

extern "C" void MainUITestSetShowDelay(DWORD milliseconds) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.showDelay = milliseconds;
}

// The answer is a snapshot: the window belongs to the thread that opened it and may close as soon
// as the lock is released.
extern "C" HWND MainUITestWindow(const _VELGUID* id) {
  if (!id) return nullptr;
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.windows.find(*id);
  return it != state.windows.end() && IsWindow(it->second.window) ? it->second.window : nullptr;
}

extern "C" BOOL MainUITestPage(const _VELGUID* id, wchar_t* text, DWORD chars) {
  if (!id || !text || !chars) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.windows.find(*id);
    if (it == state.windows.end() || !IsWindow(it->second.window)) return FALSE;
    // wcsncpy adds no terminator when it cuts the text, so the next line does: with `chars` 5,
    // "Alternative" becomes "Alte".
    wcsncpy(text, it->second.page.c_str(), chars - 1);
    text[chars - 1] = 0;
    return TRUE;
  });
}

extern "C" DWORD MainUITestWindowCount(void) {
  CState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  DWORD count = 0;
  for (const auto& entry : state.windows)
    if (IsWindow(entry.second.window)) ++count;
  return count;
}

// `windows` is left alone because open windows still need their records for painting and for reuse
// by the next Show. The log is cleared after the lock is released.
extern "C" void MainUITestReset(void) {
  {
    CState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failures.Clear();
    state.shownHandle = nullptr;
    state.showDelay = 0;
  }
  MainUITestLogClear();
}
