// What the installed module costs the process that hosts it: private memory with the module loaded and started,
// against the same process without it.
#include "PluginHost.h"

#include <TestFiles.h>
#include <TestWindow.h>
#include <qxLib/qxAppPlugin.h>

#include <objbase.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr SIZE_T kMiB = 1024 * 1024;
// The started module's threads (tray, main UI, the tray's worker, the icon keeper) with their stacks, and the
// feature service's client; the debug sections the installation leaves out would add 7 MiB more.
constexpr SIZE_T kAllowance = 8 * kMiB;
constexpr int kRounds = 3;

// Private bytes. Wine answers PrivateUsage with 0 and counts the resident anonymous memory as the page-file
// usage instead; an image whose sections cannot be mapped from its file is read into such memory whole, debug
// sections included. VirtualQuery would not show it: those pages count as MEM_IMAGE, not MEM_PRIVATE.
SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX c = {};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) return 0;
  return c.PrivateUsage ? c.PrivateUsage : c.PagefileUsage;
}

// The least of a few readings a moment apart: what another thread holds for an instant only ever adds.
SIZE_T SettledPrivateBytes() {
  SIZE_T least = static_cast<SIZE_T>(-1);
  for (int i = 0; i < 5; ++i) {
    Sleep(40);
    least = std::min(least, PrivateBytes());
  }
  return least;
}

std::wstring InstallFolder() {
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW((ostra::test::BinFolder() + L"\\..\\layout\\Ostra").c_str(), MAX_PATH, full, nullptr);
  return n && n < MAX_PATH ? std::wstring(full, n) : std::wstring();
}

// The module of the installation, with the common-client library beside it, loaded and started as the suite's
// host does it; the host's own folder is not where either comes from.
class InstalledPlugin {
 public:
  explicit InstalledPlugin(traytest::CPluginHost& host) {
    std::wstring folder = InstallFolder();
    m_library = LoadLibraryExW((folder + L"\\qxLib.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    m_module = LoadLibraryExW((folder + L"\\OstraTray.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_library || !m_module) return;
    auto getFactory =
        reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(m_module, "GetFactory")));
    IComponentFactory* factory = nullptr;
    if (!getFactory || VelFailed(getFactory(IID_IAppPlugin, &factory)) || !factory) return;
    void* out = nullptr;
    VELRESULT created = factory->CreateInstance(IID_IAppPlugin, &out);
    factory->Release();
    if (VelFailed(created)) return;
    m_plugin = static_cast<IAppPlugin*>(out);
    m_started = m_plugin->Start(&host);
  }
  InstalledPlugin(const InstalledPlugin&) = delete;
  InstalledPlugin& operator=(const InstalledPlugin&) = delete;
  ~InstalledPlugin() {
    if (m_plugin) {
      m_plugin->Stop();
      m_plugin->Shutdown();
      m_plugin->Release();
    }
    if (m_module) FreeLibrary(m_module);
    if (m_library) FreeLibrary(m_library);
  }
  bool Loaded() const { return m_library && m_module && m_plugin; }
  HRESULT Started() const { return m_started; }

 private:
  HMODULE m_library = nullptr;
  HMODULE m_module = nullptr;
  IAppPlugin* m_plugin = nullptr;
  HRESULT m_started = E_UNEXPECTED;
};

TEST(ModuleMemory, TheStartedModuleCostsTheHostLittlePrivateMemory) {
  ASSERT_FALSE(InstallFolder().empty());
  ASSERT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr);
  traytest::CPluginHost host;
  // The suite's host is a windowed COM process that has the system's libraries loaded: what the first window, the
  // first apartment and those libraries cost a process belongs to the host, not to the module.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)));
  for (const wchar_t* system : {L"ole32.dll", L"oleaut32.dll", L"shell32.dll", L"shlwapi.dll", L"gdi32.dll"})
    ASSERT_NE(LoadLibraryW(system), nullptr) << system;
  ostra::test::WindowSettings settings;
  settings.className = L"OstraMemoryTestHost";
  ostra::test::TestWindow hostWindow(settings);
  ASSERT_NE(hostWindow.Get(), nullptr);
  SIZE_T most = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    SIZE_T without = SettledPrivateBytes();
    SIZE_T with = 0;
    {
      InstalledPlugin plugin(host);
      ASSERT_TRUE(plugin.Loaded()) << "the installation's module and common-client library load";
      ASSERT_EQ(plugin.Started(), S_OK);
      // Its threads settle into their message loops first.
      Sleep(300);
      with = SettledPrivateBytes();
    }
    SIZE_T cost = with > without ? with - without : 0;
    printf("round %d: %.1f MiB without the module, %.1f MiB with it started: %.2f MiB\n", round,
           static_cast<double>(without) / kMiB, static_cast<double>(with) / kMiB, static_cast<double>(cost) / kMiB);
    most = std::max(most, cost);
  }
  EXPECT_LE(most, kAllowance) << "the installed module carries no debug sections and holds little";
  EXPECT_EQ(host.refs, 0u);
}

}  // namespace
