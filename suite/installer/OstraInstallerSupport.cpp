// Stand-in for the suite's installer support service: serves the installer channel and hands every caller an exit
// event duplicated into the caller's process, which it signals when asked to; serves the installer's user-interface
// channel too, signalling an event each time it is told of an installer window.
//
//   OstraInstallerSupport.exe --serve [--reply-none | --reply-mutex]   serve until --stop
//   OstraInstallerSupport.exe --fire                                   signal the exit event
//   OstraInstallerSupport.exe --stop                                   end the server
// The server owns a hidden window; its exit code is the number of WM_CLOSE messages that window received (the
// installer's event must close the windows of the process that asked, and only those).
#include <installer/InstallerSupport.h>
#include <qxIPC/qxIPC.h>
#include <suite/Handle.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <windows.h>

#include <atomic>
#include <cwchar>

namespace {

enum class Reply { Event, None, Mutex };

std::atomic<int> g_closes{0};

// A handler that Serve keeps until its servers stop: the servers' references only keep count.
class CServedHandler : public IIpcCommandHandler {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IIpcCommandHandler), this,
                              out);
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }

 private:
  std::atomic<uint64_t> m_refs{1};
};

class CExitEventHandler final : public CServedHandler {
 public:
  CExitEventHandler(HANDLE exitEvent, HANDLE mutex, Reply reply) : m_event(exitEvent), m_mutex(mutex), m_reply(reply) {}

  HRESULT Invoke(uint32_t, const wchar_t*, IVelUnknown* request, IVelUnknown* reply) override {
    auto in = Collection::Query(request, qx::IID_IKeyValueCollection);
    auto out = Collection::Query(reply, qx::IID_IKeyValueCollection);
    uint32_t pid = 0;
    if (!in || !in->GetUInt32(kExitEventRequestProcessId, &pid) || !out) return E_INVALIDARG;
    if (m_reply == Reply::None) return S_OK;
    // The handle is made in the caller's process; it is the caller's to close from then on.
    suite::Handle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
    HANDLE remote = nullptr;
    HANDLE source = m_reply == Reply::Mutex ? m_mutex : m_event;
    if (!process ||
        !DuplicateHandle(GetCurrentProcess(), source, process.Get(), &remote, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return HRESULT_FROM_WIN32(GetLastError());
    out->SetUInt64(kExitEventReplyHandle, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(remote)));
    return S_OK;
  }

 private:
  using Collection = suite::Ref<qx::IKeyValueCollection>;
  HANDLE m_event;
  HANDLE m_mutex;
  Reply m_reply;
};

// Counts what it is told of installer windows and signals each.
class CUiNotifyHandler final : public CServedHandler {
 public:
  explicit CUiNotifyHandler(HANDLE notified) : m_notified(notified) {}
  HRESULT Invoke(uint32_t, const wchar_t*, IVelUnknown*, IVelUnknown*) override {
    SetEvent(m_notified);
    return S_OK;
  }

 private:
  HANDLE m_notified;
};

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    ++g_closes;  // counted, not obeyed: the server must outlive a wrong close
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool SignalNamed(const wchar_t* name) {
  suite::Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
  return event && SetEvent(event.Get());
}

int Serve(Reply reply) {
  HMODULE library = LoadLibraryExW(L"qxIPC.dll", nullptr, 0);
  auto getFactory = library ? reinterpret_cast<VelGetFactoryFn>(
                                  reinterpret_cast<void*>(GetProcAddress(library, "GetFactory")))
                            : nullptr;
  if (!getFactory) return 10;
  suite::Ref<IComponentFactory> factory;
  suite::Ref<IIpcRoot> root;
  if (VelFailed(getFactory(IID_IIpcRoot, factory.Out())) ||
      VelFailed(factory->CreateInstance(IID_IIpcRoot, root.Out())))
    return 11;
  factory.Reset();

  suite::Handle exitEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  suite::Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  suite::Handle fire(CreateEventW(nullptr, FALSE, FALSE, kInstallerSupportFireEvent));
  suite::Handle stop(CreateEventW(nullptr, TRUE, FALSE, kInstallerSupportStopEvent));
  CExitEventHandler handler(exitEvent.Get(), mutex.Get(), reply);
  suite::Ref<IIpcServer> server;
  if (FAILED(root->OpenServer(kInstallerSupportChannel, server.Out())) || !server) return 12;
  if (FAILED(server->RegisterHandler(IPC_REQ_INSTALLER_EXIT_EVENT, &handler)) || FAILED(server->Start())) return 13;
  suite::Handle notified(CreateEventW(nullptr, FALSE, FALSE, kInstallerSupportUiNotifiedEvent));
  CUiNotifyHandler uiHandler(notified.Get());
  suite::Ref<IIpcServer> uiServer;
  if (FAILED(root->OpenServer(kInstallerUiChannel, uiServer.Out())) || !uiServer) return 14;
  if (FAILED(uiServer->RegisterHandler(IPC_REQ_INSTALLER_UI_NOTIFY, &uiHandler)) || FAILED(uiServer->Start())) return 15;

  WNDCLASSW wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstraInstallerSupport";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  suite::Handle ready(CreateEventW(nullptr, TRUE, FALSE, kInstallerSupportReadyEvent));
  SetEvent(ready.Get());

  HANDLE waits[2] = {stop.Get(), fire.Get()};
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) SetEvent(exitEvent.Get());
    if (r == WAIT_FAILED) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  uiServer->Stop();
  server->Stop();
  if (window) DestroyWindow(window);
  return g_closes.load();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  if (wcscmp(argv[1], L"--fire") == 0) return SignalNamed(kInstallerSupportFireEvent) ? 0 : 1;
  if (wcscmp(argv[1], L"--stop") == 0) return SignalNamed(kInstallerSupportStopEvent) ? 0 : 1;
  if (wcscmp(argv[1], L"--serve") != 0) return 2;
  Reply reply = Reply::Event;
  if (argc > 2 && wcscmp(argv[2], L"--reply-none") == 0) reply = Reply::None;
  if (argc > 2 && wcscmp(argv[2], L"--reply-mutex") == 0) reply = Reply::Mutex;
  return Serve(reply);
}
