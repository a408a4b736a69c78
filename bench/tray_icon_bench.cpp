// How long a protection-status change takes to reach the notification area, against the shell's own cost.
//   tray_icon_bench [changes]
//
// The tray thread and window of the module's sources run in this process over the suite's stand-ins, with the
// icon keeper's shell call passed straight to Shell_NotifyIconW and timed as it returns. Measured, each as the
// median of `changes` status changes (0 and 1 in turn, so that every change is a new picture):
//   bound    a bare NIM_MODIFY of an icon of this process's own, picture and tip changed: the shell's round trip
//   road     from the status set in the feature service to the keeper's finished NIM_MODIFY: the service's event,
//            the worker's subscription posting to the window, the status read, "UpdateTrayIcon", the picture
//            loaded at the DPI's size and handed to the keeper, the keeper's shell call
//   silent   from Silent Mode switched in the feature service to the finished NIM_MODIFY: the component's event,
//            its handler's read of the value and "UpdateTrayIcon" posted, then the same second half
//   message  from "UpdateTrayIcon" posted to the window to the finished NIM_MODIFY: the road's second half
// Each step of the road waits on a message or an event; nothing on it polls. What the process spends on the CPU
// while nothing changes is measured too. The benchmark needs Wine's virtual desktop with its taskbar, and the
// taskbar to itself.
#include <ComponentObject.h>
#include <ModuleLoader.h>
#include <OstraAppThread.h>
#include <OstraTrayModule.h>
#include <TrayIconThread.h>
#include <TrayWnd.h>
#include <atl/atlbase.h>
#include <qxFeature/qxFeature.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxLib.h>
#include <qxPolicy/qxPolicy.h>
#include <qxSet/qxSettings.h>
#include <zulLib/ZUL_Components.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// The keeper's shell, replaced for the measurement.
struct TrayIconThreadTestAccess {
  static void SetShell(CTrayIconThread::ShellNotifyFn shell) { CTrayIconThread::s_shellNotify = shell; }
};

namespace {

double g_tick = 0;  // milliseconds per performance-counter count

double Now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * g_tick;
}

// The keeper's shell call: the real one, then its end time handed to the waiting benchmark.
// Written before the event is set and read after it was waited for.
HANDLE g_modified = nullptr;
double g_modifiedAt = 0;
double g_shellTime = 0;  // of the last NIM_MODIFY itself
BOOL WINAPI TimedShell(DWORD message, PNOTIFYICONDATAW data) {
  const double start = Now();
  BOOL done = Shell_NotifyIconW(message, data);
  if (message == NIM_MODIFY) {
    g_modifiedAt = Now();
    g_shellTime = g_modifiedAt - start;
    SetEvent(g_modified);
  }
  return done;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One change made by `change` and timed to the keeper's finished NIM_MODIFY; a negative time when none came.
double TimeOne(const std::function<void()>& change) {
  ResetEvent(g_modified);
  const double start = Now();
  change();
  if (WaitForSingleObject(g_modified, 5000) != WAIT_OBJECT_0) return -1;
  return g_modifiedAt - start;
}

// The shell's own round trip: a window and an icon of this process, changed as the keeper changes the tray's.
double BareModify(int changes) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstraIconBenchBound";
  RegisterClassW(&wc);
  HWND window = CreateWindowW(wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  HICON icons[2] = {LoadIconW(nullptr, IDI_APPLICATION), LoadIconW(nullptr, IDI_WARNING)};
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 77;
  data.uFlags = NIF_ICON | NIF_TIP;
  data.hIcon = icons[0];
  wcscpy(data.szTip, L"bound");
  std::vector<double> times;
  if (Shell_NotifyIconW(NIM_ADD, &data)) {
    for (int i = 0; i < changes; ++i) {
      data.hIcon = icons[(i + 1) % 2];
      swprintf(data.szTip, 128, L"bound %d", i);
      const double start = Now();
      if (Shell_NotifyIconW(NIM_MODIFY, &data)) times.push_back(Now() - start);
    }
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  DestroyWindow(window);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  return times.empty() ? -1 : Median(times);
}

double CpuMilliseconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
}

std::wstring BinFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s = path;
  return s.substr(0, s.find_last_of(L'\\'));
}

bool WaitUntil(const std::function<bool()>& done, DWORD milliseconds) {
  const ULONGLONG until = GetTickCount64() + milliseconds;
  while (!done()) {
    if (GetTickCount64() >= until) return false;
    Sleep(10);  // setting up only: the measured road never polls
  }
  return true;
}

// Silent Mode as the second terminal's `silent on|off` switches it: the value, its version, the event naming it.
void SetSilentMode(bool on) {
  DWORD key = 0;
  qxFeatureTestSetBool(&GUID_SilentMode, QX_FEATURE_RUNTIME, key, on);
  qxFeatureTestBumpVersion(&GUID_SilentMode);
  qxFeatureTestFireChange(&GUID_SilentMode, QX_FEATURE_RUNTIME, &key, 1);
}

void SetStatus(DWORD status) {
  qxFeatureTestSetStatus(&GUID_MainComponent, status);
  // A new status comes as a change of the main component's runtime data that names no key.
  qxFeatureTestFireChange(&GUID_MainComponent, QX_FEATURE_RUNTIME, nullptr, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int changes = argc > 1 ? std::max(1, _wtoi(argv[1])) : 50;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_tick = 1000.0 / static_cast<double>(frequency.QuadPart);
  g_modified = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  // The suite: a settings service with a store of this run's own, the feature service with the components the icon
  // reads, the IPC library for the tray's channel, and the module's icons and texts as resource modules.
  if (FAILED(_Module.Init(GetModuleHandleW(nullptr)))) return 1;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring store = std::wstring(temp) + L"ostra_icon_bench_" + std::to_wstring(GetCurrentProcessId()) + L".dat";
  wchar_t silo[64];
  swprintf(silo, 64, L"{7E5D3C1B-0000-4000-8000-%012lX}", GetCurrentProcessId());
  qx::SetIsolationSilo(silo);
  qxTestBrokerSetMapping(&IID_IIpcRoot, L"qxIPC.dll");
  qxTestBrokerSetMapping(&IID_IFeatureManager, L"qxFeature.dll");
  qxTestBrokerSetMapping(&CLSID_SettingsManager, L"qxSet.dll");
  qxTestBrokerSetMapping(&CLSID_PolicyManager, L"qxPolicy.dll");
  qxSetTestSetStoreFile(store.c_str());
  if (VelFailed(qxSetTestStartService(nullptr))) {
    fwprintf(stderr, L"the settings service did not start\n");
    return 1;
  }
  // The worker waits for the probe and the policy service before it subscribes.
  for (auto [id, name] : {std::pair{&GUID_MainComponent, L"Main"}, std::pair{&GUID_ProductState, L"Product state"},
                          std::pair{&GUID_SilentMode, L"Silent Mode"}, std::pair{&GUID_FexMode, L"FEX mode"},
                          std::pair{&GUID_ServiceProbe, L"Probe"}})
    qxFeatureTestAddComponent(id, name, 1);
  qxFeatureTestSetBool(&GUID_FexMode, QX_FEATURE_CONFIGURATION, 0, false);
  qxFeatureTestSetBool(&GUID_SilentMode, QX_FEATURE_RUNTIME, 0, false);
  HMODULE icons = LoadLibraryExW((BinFolder() + L"\\OstraTray.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE texts = LoadLibraryExW((BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE);
  if (!icons || !texts || !ATL::_AtlBaseModule.AddResourceInstance(texts) ||
      !ATL::_AtlBaseModule.AddResourceInstance(icons)) {
    fwprintf(stderr, L"no OstraTray.dll or fixtures\\OstraTray.LOC beside the benchmark\n");
    return 1;
  }

  TrayIconThreadTestAccess::SetShell(&TimedShell);
  int rc = 0;
  {
    IComponentHost* instance = GetQxLibInstance();
    CVelPtr<COstraAppThread> tray;
    HWND window = nullptr;
    if (VelFailed(ostra::CreateInternalObject(tray.Receive(), instance, instance)) || !tray->Start() ||
        !WaitUntil([&] { return (window = FindWindowW(kTrayWindowClass, nullptr)) != nullptr; }, 10000)) {
      fwprintf(stderr, L"no tray window\n");
      return 1;
    }
    // The icon is shown once the worker has its components; the first status change tells that it listens.
    if (TimeOne([] { SetStatus(1); }) < 0) {
      fwprintf(stderr, L"the icon did not follow the status\n");
      rc = 1;
    }
    std::vector<double> road, message, shell, silent;
    for (int i = 0; i < changes && rc == 0; ++i) {
      // A deliberate pause: each change starts with the road quiet, as a real one does.
      Sleep(20);
      double t = TimeOne([i] { SetStatus(i % 2 ? 1 : 0); });
      if (t >= 0) road.push_back(t);
      if (t >= 0) shell.push_back(g_shellTime);
    }
    for (int i = 0; i < changes && rc == 0; ++i) {
      Sleep(20);
      double t = TimeOne([i] { SetSilentMode(i % 2 == 0); });
      if (t >= 0) silent.push_back(t);
    }
    for (int i = 0; i < changes && rc == 0; ++i) {
      Sleep(20);
      double t = TimeOne([window] { PostMessageW(window, WM_UPDATE_TRAY_ICON, 0, 0); });
      if (t >= 0) message.push_back(t);
    }
    // Nothing changes for three seconds, once the last change has settled: the process should not run meanwhile.
    Sleep(500);
    const double cpuBefore = CpuMilliseconds();
    Sleep(3000);
    const double idleCpu = CpuMilliseconds() - cpuBefore;
    const double bound = BareModify(changes);

    wprintf(L"changes measured: %zu of the road, %zu from the message (of %d each)\n", road.size(), message.size(),
            changes);
    wprintf(L"bare NIM_MODIFY round trip (bound):              %7.3f ms\n", bound);
    if (bound > 0 && !road.empty() && !message.empty()) {
      wprintf(L"status change to finished NIM_MODIFY (road):     %7.3f ms  = %.2f x the bound\n", Median(road),
              Median(road) / bound);
      wprintf(L"\"UpdateTrayIcon\" to finished NIM_MODIFY:         %7.3f ms  = %.2f x the bound\n", Median(message),
              Median(message) / bound);
      if (!silent.empty())
        wprintf(L"Silent Mode switched to finished NIM_MODIFY:     %7.3f ms  = %.2f x the bound\n", Median(silent),
                Median(silent) / bound);
    } else {
      rc = 1;
    }
    wprintf(L"  of which the keeper's NIM_MODIFY itself:         %7.3f ms\n", Median(shell));
    wprintf(L"CPU used in 3 s with nothing changing:           %7.3f ms\n", idleCpu);
    (void)tray->UnregisterIpcCommands();
    (void)tray->Shutdown();
  }
  TrayIconThreadTestAccess::SetShell(nullptr);
  ATL::_AtlBaseModule.RemoveResourceInstance(icons);
  ATL::_AtlBaseModule.RemoveResourceInstance(texts);
  FreeLibrary(icons);
  FreeLibrary(texts);
  qxSetTestStopService();
  qxSetTestSetStoreFile(nullptr);
  DeleteFileW(store.c_str());
  CloseHandle(g_modified);
  return rc;
}
