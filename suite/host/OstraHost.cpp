// Stand-in for the suite's host process: loads OstraTray.dll as a plug-in, drives what it offers, and unloads it
// once no object of it is alive.
//
//   OstraHost.exe [--module PATH] [--seconds N] [--screenshot FILE.png]
//   OstraHost.exe --stop          asks a running host to stop
#include <windows.h>

#include "HostSuite.h"
#include "IconWatch.h"
#include "PngFile.h"

#include <qxIPC/qxIPC.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxCollection.h>
#include <suite/Handle.h>
#include <suite/HostBase.h>
#include <suite/Ref.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kStopEventName[] = L"Local\\OstraHost.Stop";


struct Options {
  std::wstring module;
  DWORD seconds = INFINITE;
  std::wstring screenshot;
  bool stop = false;
};

void Step(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  fwprintf(stdout, L"host: ");
  vfwprintf(stdout, format, args);
  fwprintf(stdout, L"\n");
  fflush(stdout);
  va_end(args);
}

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L".";
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\'));
}

bool ParseOptions(int argc, wchar_t** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--module" && i + 1 < argc) {
      o.module = argv[++i];
    } else if (a == L"--seconds" && i + 1 < argc) {
      o.seconds = static_cast<DWORD>(wcstoul(argv[++i], nullptr, 10));
    } else if (a == L"--screenshot" && i + 1 < argc) {
      o.screenshot = argv[++i];
    } else if (a == L"--stop") {
      o.stop = true;
    } else {
      fwprintf(stderr, L"usage: OstraHost.exe [--module PATH] [--seconds N] [--screenshot FILE.png] | --stop\n");
      return false;
    }
  }
  if (o.module.empty()) o.module = ExeFolder() + L"\\OstraTray.dll";
  return true;
}

suite::Handle g_stopEvent;

// The host of the module's objects: counts the module references it is given. It never unloads anything itself:
// ReleaseModuleRef arrives from inside an object's last Release, while the module's code is still running.
class CHostObject final : public suite::CHostBase {
 public:
  VELRESULT GetModuleRefCount(HMODULE module, uint32_t* count) override {
    if (!count) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_refCounts.find(module);
    *count = it == m_refCounts.end() ? 0 : it->second;
    return VELRESULT_OK;
  }
  VELRESULT ReleaseModuleRef(HMODULE module) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_released;
    // Objects whose host was only set release without having added: the count stays at 0.
    if (m_refCounts[module] > 0) --m_refCounts[module];
    m_unloadCheckDue = true;
    return VELRESULT_OK;
  }
  VELRESULT AddModuleRef(HMODULE module) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_added;
    ++m_refCounts[module];
    return VELRESULT_OK;
  }

  // Whether a module reference was released since the last question.
  bool TakeUnloadCheck() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::exchange(m_unloadCheckDue, false);
  }
  void Report() {
    std::lock_guard<std::mutex> guard(m_lock);
    Step(L"module references: %u added, %u released", m_added, m_released);
  }

 private:
  std::mutex m_lock;
  std::map<HMODULE, uint32_t> m_refCounts;
  uint32_t m_added = 0, m_released = 0;
  bool m_unloadCheckDue = false;
};

// What a started plug-in sees of the host: it keeps the request handlers the plug-in registers.
class CPluginHost final : public IAppPluginHost {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IAppPluginHost),
                              static_cast<IAppPluginHost*>(this), out);
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  VELRESULT GetHostProcessId(uint32_t* id) override {
    if (!id) return VELRESULT_INVALIDARG;
    *id = GetCurrentProcessId();
    return VELRESULT_OK;
  }
  VELRESULT GetHostVersion(uint32_t* version) override {
    if (!version) return VELRESULT_INVALIDARG;
    *version = 1;
    return VELRESULT_OK;
  }
  VELRESULT RegisterRequestHandler(IVelUnknown* handler) override {
    if (!handler) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    m_handlers.push_back(suite::Ref<IVelUnknown>::Share(handler));
    Step(L"request handler registered");
    return VELRESULT_OK;
  }
  VELRESULT UnregisterRequestHandler(IVelUnknown* handler) override {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
      if (it->Get() != handler) continue;
      m_handlers.erase(it);
      Step(L"request handler unregistered");
      return VELRESULT_OK;
    }
    return VELRESULT_FALSE;
  }
  // A request of the suite's services, to every registered handler: as the host delivers them, with the request's
  // id as the text.
  HRESULT Deliver(const wchar_t* request, qx::IKeyValueCollection* collection, std::wstring& answer) {
    std::vector<suite::Ref<IVelUnknown>> handlers;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      handlers = m_handlers;
    }
    HRESULT result = S_OK;
    answer.clear();
    for (const auto& handler : handlers) {
      auto invoke = suite::Ref<IIpcCommandHandler>::Query(handler.Get(), IID_IIpcCommandHandler);
      auto reply = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
      HRESULT hr = invoke ? invoke->Invoke(0, request, collection, reply.Get()) : E_NOINTERFACE;
      wchar_t line[128];
      swprintf(line, 128, L"request %ls: a handler answered 0x%08lX\n", request, static_cast<unsigned long>(hr));
      answer += line;
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    if (handlers.empty()) {
      answer = L"no request handler is registered with the host\n";
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    Step(L"%ls", answer.substr(0, answer.size() - 1).c_str());
    return result;
  }
  // Handlers a plug-in left behind are released, so that its objects can go.
  void ReleaseHandlers() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handlers.clear();
  }
  uint64_t RefCount() const { return m_refs.load(); }

 private:
  std::atomic<uint64_t> m_refs{0};
  std::mutex m_lock;
  std::vector<suite::Ref<IVelUnknown>> m_handlers;
};

// The loaded module. It is freed only from the driving loop, after the host's call into it has returned, and
// only while no object of it is alive.
class CPluginModule {
 public:
  bool Load(const std::wstring& path) {
    m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_module) return false;
    m_getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(m_module, "GetFactory")));
    m_getObjectCount =
        reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(m_module, "GetObjectCount")));
    return true;
  }
  bool HasExports() const { return m_getFactory && m_getObjectCount; }
  VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out) { return m_getFactory(objectId, out); }
  uint32_t ObjectCount() const { return m_getObjectCount(); }
  bool IsLoaded() const { return m_module != nullptr; }
  HMODULE Get() const { return m_module; }
  bool UnloadIfUnused() {
    if (!m_module || ObjectCount() != 0) return false;
    FreeLibrary(std::exchange(m_module, nullptr));
    m_getFactory = nullptr;
    m_getObjectCount = nullptr;
    return true;
  }
  void Free() {
    if (m_module) FreeLibrary(std::exchange(m_module, nullptr));
  }

 private:
  HMODULE m_module = nullptr;
  VelGetFactoryFn m_getFactory = nullptr;
  VelGetObjectCountFn m_getObjectCount = nullptr;
};

// Run after every call of the host into the module: a module reference released during the call may have been
// the module's last object.
void AfterModuleCall(CHostObject& host, CPluginModule& module) {
  if (host.TakeUnloadCheck() && module.UnloadIfUnused()) Step(L"module unloaded");
}

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stopEvent.Get());
  return TRUE;
}

// The whole (virtual) desktop with its taskbar, as a PNG file.
HRESULT SaveScreenshot(const std::wstring& path) {
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return E_UNEXPECTED;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top-down, as the encoder takes its rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HRESULT hr = E_OUTOFMEMORY;
  if (bitmap) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    bool copied = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != FALSE;
    GdiFlush();
    SelectObject(memory, old);
    suite::host::BgrPicture picture;
    picture.width = static_cast<UINT>(width);
    picture.height = static_cast<UINT>(height);
    picture.stride = (picture.width * 3 + 3) & ~3u;
    picture.rows = static_cast<const BYTE*>(bits);
    hr = copied ? suite::host::SavePng(path.c_str(), picture) : HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return hr;
}

// Runs until the time is up or a stop is asked for, keeping this thread's messages flowing and calling `tick`
// every quarter of a second.
void RunUntilStopped(DWORD seconds, const std::function<void()>& tick) {
  constexpr DWORD kTick = 250;
  ULONGLONG deadline = seconds == INFINITE ? 0 : GetTickCount64() + 1000ull * seconds;
  for (;;) {
    tick();
    DWORD wait = kTick;
    if (deadline) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return;
      wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kTick));
    }
    HANDLE stop = g_stopEvent.Get();
    DWORD r = MsgWaitForMultipleObjects(1, &stop, FALSE, wait, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
    if (r == WAIT_TIMEOUT) continue;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (options.stop) {
    suite::Handle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopEventName));
    return running && SetEvent(running.Get()) ? 0 : 1;
  }
  g_stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, kStopEventName));
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  // The suite's services come up before the module loads, and the host serves the stand-ins' controls meanwhile.
  hostsuite::CSuiteServices services(ExeFolder());
  if (!services.BringUp()) {
    Step(L"the suite's stand-in services did not come up");
    return 1;
  }
  // A user at the demo picks how long protection stays off; a timed run has no one to answer.
  if (options.seconds == INFINITE)
    if (auto show = services.StandIns().dataProtection.Get<void (*)(BOOL)>("cvDataPrTestShowWindow")) show(TRUE);
  hostsuite::CWatcher watcher(services.StandIns());
  CPluginHost pluginHost;
  hostsuite::CControlChannel control(
      services, watcher, [&pluginHost](const wchar_t* request, qx::IKeyValueCollection* collection,
                                       std::wstring& answer) { return pluginHost.Deliver(request, collection, answer); });
  if (!control.Start()) Step(L"running without a control channel");

  CHostObject host;
  CPluginModule module;
  Step(L"loading %ls", options.module.c_str());
  if (!module.Load(options.module)) {
    Step(L"the module did not load (error %lu)", GetLastError());
    return 1;
  }
  if (!module.HasExports()) {
    Step(L"the module lacks GetFactory or GetObjectCount");
    module.Free();
    return 1;
  }
  Step(L"resolved GetFactory and GetObjectCount; live objects: %u", module.ObjectCount());
  if (!hostsuite::WatchShellIconCalls(module.Get())) Step(L"the module's notification icon is not watched");

  // The plug-in's life cycle as the suite's host drives it: each call is followed by the host's unload check.
  suite::Ref<IComponentFactory> factory;
  VELRESULT code = module.GetFactory(IID_IAppPlugin, factory.Out());
  AfterModuleCall(host, module);
  Step(L"GetFactory(plug-in) answered 0x%08X", code);
  suite::Ref<IAppPlugin> plugin;
  if (factory) {
    code = factory->CreateInstanceWithHost(IID_IAppPlugin, plugin.Out(), &host);
    Step(L"CreateInstance(plug-in) answered 0x%08X; live objects: %u", code, module.ObjectCount());
    factory.Reset();
    AfterModuleCall(host, module);
  }
  if (plugin) {
    HRESULT hr = plugin->Start(&pluginHost);
    Step(L"Start answered 0x%08lX; live objects: %u", static_cast<unsigned long>(hr), module.ObjectCount());
  }
  Step(options.seconds == INFINITE ? L"running until stopped" : L"running for %lu seconds", options.seconds);
  RunUntilStopped(options.seconds, [&] { watcher.Poll(); });

  if (!options.screenshot.empty()) {
    HRESULT hr = SaveScreenshot(options.screenshot);
    if (SUCCEEDED(hr))
      Step(L"screenshot saved to %ls", options.screenshot.c_str());
    else
      Step(L"screenshot to %ls failed (0x%08lX)", options.screenshot.c_str(), static_cast<unsigned long>(hr));
  }

  // A menu left open holds the tray thread in its loop: close it as the user would before the module stops.
  if (auto menus = watcher.Menus(); menus && suite::host::CloseMenu(*menus)) {
    const size_t closed = menus->Closed();
    RunUntilStopped(2, [&] {
      watcher.Poll();
      if (menus->Closed() > closed || !menus->OpenMenuWindow()) SetEvent(g_stopEvent.Get());
    });
  }

  hostsuite::CloseContainers();
  if (plugin) {
    HRESULT hr = plugin->Stop();
    Step(L"Stop answered 0x%08lX", static_cast<unsigned long>(hr));
    watcher.Poll();
    hr = plugin->Shutdown();
    Step(L"Shutdown answered 0x%08lX", static_cast<unsigned long>(hr));
    services.CloseAlerts();
    watcher.Poll();
    pluginHost.ReleaseHandlers();
    uint64_t left = plugin.Reset();
    Step(L"plug-in released (%llu references left)", static_cast<unsigned long long>(left));
    AfterModuleCall(host, module);
  }
  host.Report();
  control.Stop();
  services.TakeDown();

  int rc = 0;
  if (module.IsLoaded()) {
    unsigned live = module.ObjectCount();
    Step(L"live objects: %u", live);
    if (module.UnloadIfUnused()) {
      Step(L"module unloaded");
    } else {
      Step(L"module kept loaded: objects are still alive");
      rc = 3;
    }
  }
  return rc;
}
