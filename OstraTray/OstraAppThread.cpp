/*
 * Runs the tray window and the tray's IPC channel on one thread. Body waits for the settings
 * service, then Serve opens the channel, creates the window and the popup-alert object and pumps
 * messages until the loop ends. Commands from the channel are checked in
 * ForwardCommandToTrayWindow and posted to the window, so a sender learns that its request was
 * queued, not that it was carried out. Other threads reach the window through m_window, which is
 * set only while the loop may run, and end the thread by asking for its exit and closing that
 * window.
 */
#include "OstraAppThread.h"

#include "OstraTrayModule.h"
#include "PopupAlerting.h"
#include "ThreadBody.h"
#include "TrayWnd.h"

#include <Ostra/Stubs/uiSharedStub.h>
#include <Ostra/TrayIpc.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <cwchar>

OSTRA_TRACE_FILE(0x6b1f3d92, 0x4e07, 0x4a8c, 0x95, 0x2d, 0x70, 0xc4, 0x1e, 0xb8, 0x63, 0x5f)

namespace {

// Checks of the settings service after the first, 500 ms apart: three minutes.
constexpr int kSettingsChecks = 360;
constexpr DWORD kSettingsCheckInterval = 500;

// Registered and unregistered in this order.
const IpcCommandRow<COstraAppThread> kTrayCommands[] = {
    {IPC_CMD_TRAY_SHOW_ALERT, &COstraAppThread::ForwardCommandToTrayWindow<WM_TRAY_SHOW_POPUP_ALERT>},
    {IPC_CMD_TRAY_APPID, &COstraAppThread::ForwardCommandToTrayWindow<WM_TRAY_APPID_REQUEST>},
    {IPC_CMD_TRAY_SHOW_SEARCH, &COstraAppThread::ForwardCommandToTrayWindow<WM_TRAY_SHOW_SEARCH>},
    {IPC_CMD_TRAY_WINDOW_SWITCHER, &COstraAppThread::ForwardCommandToTrayWindow<WM_TRAY_WINDOW_SWITCHER>},
    {IPC_CMD_TRAY_SHOW_PEEK, &COstraAppThread::ForwardCommandToTrayWindow<WM_TRAY_SHOW_PEEK>},
};

// The request as a collection; null when it is none.
CVelPtr<qx::IKeyValueCollection> RequestValues(IVelUnknown* request) {
  CVelPtr<qx::IKeyValueCollection> values;
  // A failed query is followed by a reset, so that callers need only test for null.
  if (!request || VelFailed(request->QueryInterface(qx::IID_IKeyValueCollection, values.ReceiveVoid()))) values.Reset();
  return values;
}

// Looked up by class and not taken from m_window, so a command can find the window even before
// Serve has stored its handle.
HWND FindTrayWindow() { return FindWindowW(kTrayWindowClass, nullptr); }

// The thread's message loop in the application module's map while it lives.
class CRegisteredLoop {
 public:
  // The module files a loop under the calling thread's id, so this object has to be created and
  // destroyed on the thread that runs the loop. As a local of Serve it is.
  CRegisteredLoop() : m_registered(_Module.AddMessageLoop(&m_loop) != FALSE) {
    if (!m_registered) TRACE_WARNING(L"the tray thread's message loop is not registered");
  }
  ~CRegisteredLoop() {
    if (m_registered) _Module.RemoveMessageLoop();
  }
  // The module's map holds the address of m_loop; a copy would have a loop the map does not know.
  CRegisteredLoop(const CRegisteredLoop&) = delete;
  CRegisteredLoop& operator=(const CRegisteredLoop&) = delete;
  int Run() { return m_loop.Run(); }

 private:
  WTL::CMessageLoop m_loop;
  bool m_registered;
};

}  // namespace

// Serve creates the popup-alert object through this pointer, so a different creator can be put in
// before the thread starts.
COstraAppThread::PopupAlertingCreator COstraAppThread::s_createPopupAlerting = &CPopupAlerting::Create;

// The service counts as running when its device can be opened; the handle is closed again on
// return. The device name ends in the isolation silo, so silo "abc" gives \\.\qxSet_abc.
bool IsSettingsManagerRunning() {
  wchar_t silo[64] = {};
  if (!qx::GetIsolationSilo(silo, 64)) {
    TRACE_ERROR(L"no isolation silo: no settings service to look for");
    return false;
  }
  wchar_t name[100];
  if (_snwprintf(name, 100, L"\\\\.\\qxSet_%ls", silo) < 0) return false;
  // _snwprintf answers a negative value for a text that is too long, but one of exactly 100
  // characters passes without a terminator.
  name[99] = 0;
  qx::COwnedHandle device(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  if (!device) {
    TRACE_ERROR(L"%ls does not open (%lu)", name, GetLastError());
    return false;
  }
  return true;
}

COstraAppThread::COstraAppThread() {
  GetSettings().first = 2;
  GetSettings().second = 1;
}

// The thread uses this object's members, so it must have ended before they are destroyed.
COstraAppThread::~COstraAppThread() { WaitForEnd(INFINITE); }

VELRESULT COstraAppThread::Init() {
  try {
    m_trayWnd.Reset();
    // Created, started and attached to this object's host; a failed start releases it at once.
    VELRESULT code = ostra::CreateInternalObject(m_trayWnd.Receive(), nullptr, GetHost());
    if (VelFailed(code)) TRACE_ERROR(L"no tray window object (0x%08X)", code);
    // Only the pointer decides: without an object the answer is an allocation failure, whatever
    // code the creation gave.
    return m_trayWnd ? VELRESULT_OK : VELRESULT_OUTOFMEMORY;
  }
  CATCH_RETURN(VELRESULT_OUTOFMEMORY)
}

// Covers a last release without a Shutdown before it. When Shutdown has run, the window is gone
// and the thread has ended, so neither branch is taken.
void COstraAppThread::Uninit() {
  if (m_trayWnd && CloseTrayWindow()) {
    TRACE_ERROR(L"the tray window was still open at the last release");
    m_trayWnd.Reset();
  }
  if (IsRunning()) WaitForThread();
}

// An exception in the body ends the thread with the code of a normal end.
DWORD COstraAppThread::Run() { return ostra::RunThreadBody<COstraAppThread, &COstraAppThread::Body>(this, 0); }

DWORD COstraAppThread::Body() {
  if (!IsSettingsManagerRunning()) {
    TRACE_WARNING(L"the settings service is not up yet");
    bool up = false;
    for (int check = 1; check <= kSettingsChecks && !up; ++check) {
      // This wait is also the pause between two checks, and an exit request cuts it short, so a
      // shutdown need not sit out the three minutes.
      if (WaitForExitRequest(kSettingsCheckInterval)) {
        TRACE_INFO(L"the tray thread was asked to end while waiting for the settings service");
        return 0;
      }
      up = IsSettingsManagerRunning();
      if (!up) TRACE_WARNING(L"the settings service is not up (check %d)", check);
    }
    if (!up) {
      TRACE_ERROR(L"the settings service never came up: no tray window");
      return 0;
    }
  }
  Serve();
  return 0;
}

void COstraAppThread::Serve() {
  // Declared first so that it is destroyed last: the loop stays registered through every return
  // below.
  CRegisteredLoop loop;
  // The channel is served before the window exists. A command that arrives in between finds no
  // window and is answered with an error, not kept for later.
  HRESULT hr = SetUpIpc();
  if (FAILED(hr)) {
    TRACE_ERROR(L"the tray's IPC channel is not served (0x%08lX): no tray window", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR_VALUES(nullptr, 0, hr, {2, 0, 1, 1});
    return;
  }
  HWND window = m_trayWnd ? m_trayWnd->Create(nullptr, nullptr, nullptr, 0, 0) : nullptr;
  if (!window) {
    TRACE_ERROR(L"no tray window (%lu)", GetLastError());
    return;
  }
  // Until this line CloseTrayWindow finds nothing to close, which is why WaitForThread keeps
  // trying.
  m_window = window;
  if (!m_popupAlerting) {
    TRACE_INFO(L"creating the popup-alert object");
    VELRESULT code = s_createPopupAlerting(m_popupAlerting.Receive());
    if (VelFailed(code) || !m_popupAlerting) {
      TRACE_ERROR(L"no popup-alert object (0x%08X)", code);
      m_popupAlerting.Reset();
      // The loop has not started, so no message would take the window down; it is destroyed
      // directly before the thread returns.
      DestroyWindowBeforeEnd();
      return;
    }
  }
  loop.Run();
  // Cleared first, so that other threads stop sending to a window that is gone; then the window
  // object's own worker is waited for.
  m_window = nullptr;
  m_trayWnd->WaitForEnd(INFINITE);
}

// Windows lets only the creating thread destroy a window, so this may be called from the tray
// thread alone.
void COstraAppThread::DestroyWindowBeforeEnd() {
  m_window = nullptr;
  if (m_trayWnd && m_trayWnd->m_hWnd && !m_trayWnd->DestroyWindow())
    TRACE_ERROR(L"the tray window was not destroyed (%lu)", GetLastError());
}

HRESULT COstraAppThread::SetUpIpc() {
  wchar_t channel[96];
  // The session id in the name gives each logon session a channel of its own; session 2 does not
  // meet session 1's tray.
  if (_snwprintf(channel, 96, kTrayIpcChannelFormat, static_cast<int>(GetCurrentSessionId())) < 0) return E_UNEXPECTED;
  channel[95] = 0;
  HRESULT hr = m_ipc.Connect(channel);
  // The handlers are registered before the server starts, so the first command already finds its
  // handler.
  if (SUCCEEDED(hr)) hr = RegisterIpcCommandHandlers(m_ipc, this, kTrayCommands);
  if (SUCCEEDED(hr)) {
    CVelPtr<IIpcServer> server;
    hr = m_ipc.GetServer(server.Receive());
    if (SUCCEEDED(hr)) hr = server->Start();
  }
  if (FAILED(hr))
    TRACE_ERROR(L"the tray's channel %ls is not set up (0x%08lX)", channel, static_cast<unsigned long>(hr));
  else
    TRACE_INFO(L"serving the tray's channel %ls", channel);
  return hr;
}

// A failed stop is traced where the server is stopped.
HRESULT COstraAppThread::UnregisterIpcCommands() { return UnregisterIpcCommandHandlers(m_ipc, kTrayCommands); }

// The window is closed and its worker awaited before the thread itself; both waits have no time
// limit.
HRESULT COstraAppThread::Shutdown() {
  if (m_trayWnd) {
    CloseTrayWindow();
    m_trayWnd->WaitForEnd(INFINITE);
  }
  WaitForThread();
  return S_OK;
}

bool COstraAppThread::CloseTrayWindow() {
  // The handle is read once, because the tray thread may clear m_window between the test and the
  // send.
  HWND window = m_window.load();
  if (!window || !IsWindow(window)) return false;
  // Sent, not posted: the window has handled it when the call returns.
  SendMessageW(window, WM_CLOSE, 0, 0);
  return true;
}

void COstraAppThread::WaitForThread() {
  // The exit request ends a thread still waiting for the settings service, while closing the
  // window ends one in its message loop. Both are needed because the caller cannot tell which of
  // the two it meets.
  RequestExit();
  // The loop ends only with its window: one created while the exit was asked for is closed as well.
  while (!TryWaitForEnd(100)) CloseTrayWindow();
}

template <UINT Message>
HRESULT COstraAppThread::ForwardCommandToTrayWindow(const wchar_t* text, IVelUnknown* request, IVelUnknown*) {
  TRACE_INFO(L"tray command: %ls", text ? text : L"");
  if constexpr (Message == WM_TRAY_SHOW_POPUP_ALERT) {
    try {
      CVelPtr<qx::IKeyValueCollection> values = RequestValues(request);
      if (!values) return E_NOINTERFACE;
      uint32_t id = 0;
      bool show = false;
      // The alert request must hold exactly two values, the id under key 0 and the show flag under
      // key 1.
      if (values->GetCount() != 2 || !values->GetUInt32(0, &id) || !values->GetBool(1, &show)) return E_INVALIDARG;
      CVelPtr<CTrayWnd> tray = m_trayWnd;
      // Alerts are shown only once the tray's worker has its subscriptions.
      if (show) show = tray && tray->IsWorkerReady();
      HWND window = FindTrayWindow();
      if (!window) {
        TRACE_WARNING(L"no tray window for popup alert %u", id);
        return E_FAIL;
      }
      // The id is widened with its sign: 0xFFFFFFFF arrives as -1 in a 64-bit WPARAM, not as
      // 4294967295. A request whose show flag was turned off is posted all the same, with 0.
      PostMessageW(window, Message, static_cast<WPARAM>(static_cast<INT_PTR>(static_cast<int32_t>(id))), show ? 1 : 0);
      return S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  } else if constexpr (Message == WM_TRAY_APPID_REQUEST) {
    if (!qx::IsOsVersionA(qx::kOsVersionOrLater)) {
      TRACE_WARNING(L"no application ids on this system");
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    HWND window = FindTrayWindow();
    if (!window) return E_FAIL;
    PostMessageW(window, Message, 0, 0);
    return S_OK;
  } else if constexpr (Message == WM_TRAY_SHOW_SEARCH || Message == WM_TRAY_SHOW_PEEK) {
    try {
      // The window is looked for before the request is read, so without a tray even a malformed
      // request answers E_HANDLE.
      HWND window = FindTrayWindow();
      if (!window) return E_HANDLE;
      CVelPtr<qx::IKeyValueCollection> values = RequestValues(request);
      if (!values) return E_NOINTERFACE;
      uint32_t value = 0;
      // Further values are ignored here, unlike in the alert request. Without a readable key 0
      // nothing is posted, yet the sender gets S_OK.
      if (values->GetCount() == 0 || !values->GetUInt32(0, &value)) {
        TRACE_ERROR(L"a tray request without its key 0: nothing asked for");
        return S_OK;
      }
      PostMessageW(window, Message, value, 0);
      return S_OK;
    }
    CATCH_RETURN(E_OUTOFMEMORY)
  } else {
    // A message added to the command table without a branch of its own fails to compile here.
    static_assert(Message == WM_TRAY_WINDOW_SWITCHER);
    HWND window = FindTrayWindow();
    if (!window) return E_HANDLE;
    PostMessageW(window, Message, 0, 0);
    return S_OK;
  }
}
