// Stand-in for the suite's host process: loads OstraTray.dll as a plug-in, drives what it offers, and unloads it
// once no object of it is alive.
//
//   OstraHost.exe [--module PATH] [--seconds N] [--screenshot FILE.bmp]
//   OstraHost.exe --stop          asks a running host to stop
#include <windows.h>

#include <suite/HostBase.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kStopEventName[] = L"Local\\OstraHost.Stop";
constexpr GUID kPluginObjectId = {0xA3386E26, 0x46D7, 0x44ED, {0x91, 0x22, 0x4C, 0xA5, 0x73, 0x0E, 0x37, 0x10}};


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
      fwprintf(stderr, L"usage: OstraHost.exe [--module PATH] [--seconds N] [--screenshot FILE.bmp] | --stop\n");
      return false;
    }
  }
  if (o.module.empty()) o.module = ExeFolder() + L"\\OstraTray.dll";
  return true;
}

HANDLE g_stopEvent;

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
  SetEvent(g_stopEvent);
  return TRUE;
}

// A 24-bit bitmap of the whole (virtual) desktop with its taskbar.
bool SaveScreenshot(const std::wstring& path) {
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != FALSE;
    GdiFlush();
    SelectObject(memory, old);
    DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) & ~3u);
    DWORD imageBytes = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + imageBytes;
    HANDLE file = ok ? CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                     : INVALID_HANDLE_VALUE;
    ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
      DWORD written = 0;
      ok = WriteFile(file, &fh, sizeof fh, &written, nullptr) &&
           WriteFile(file, &bi.bmiHeader, sizeof bi.bmiHeader, &written, nullptr) &&
           WriteFile(file, bits, imageBytes, &written, nullptr);
      CloseHandle(file);
    }
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Runs until the time is up or a stop is asked for, keeping this thread's messages flowing.
void RunUntilStopped(DWORD seconds) {
  ULONGLONG deadline = seconds == INFINITE ? 0 : GetTickCount64() + 1000ull * seconds;
  for (;;) {
    DWORD wait = INFINITE;
    if (deadline) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return;
      wait = static_cast<DWORD>(deadline - now);
    }
    DWORD r = MsgWaitForMultipleObjects(1, &g_stopEvent, FALSE, wait, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT || r == WAIT_FAILED) return;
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
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopEventName);
    if (!e) return 1;
    SetEvent(e);
    CloseHandle(e);
    return 0;
  }
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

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

  IComponentFactory* factory = nullptr;
  unsigned code = module.GetFactory(kPluginObjectId, &factory);
  AfterModuleCall(host, module);
  Step(L"GetFactory(plug-in) answered 0x%08X", code);

  Step(options.seconds == INFINITE ? L"running until stopped" : L"running for %lu seconds", options.seconds);
  RunUntilStopped(options.seconds);

  if (!options.screenshot.empty()) {
    bool saved = SaveScreenshot(options.screenshot);
    Step(saved ? L"screenshot saved to %ls" : L"screenshot to %ls failed", options.screenshot.c_str());
  }

  if (factory) {
    factory->Release();
    AfterModuleCall(host, module);
  }
  host.Report();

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
  CloseHandle(g_stopEvent);
  return rc;
}
