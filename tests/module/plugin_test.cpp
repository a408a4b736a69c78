// The plug-in object's life cycle through the module's exports, as the suite's host drives it.
#include <ProcessCounts.h>
#include <TestFiles.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using ostra::test::BinFolder;
using ostra::test::ForeignThreadCount;
using ostra::test::HandleCount;

constexpr _VELGUID CLSID_RemoteTaskService = {0xAAC8F407, 0x2E62, 0x40B5, {0x83, 0xB4, 0xC4, 0xDA, 0xCC, 0x5F, 0x23, 0xED}};
constexpr _VELGUID IID_IRemoteTaskEventSink = {0x09D02617, 0x5CDB, 0x4FD0, {0xA4, 0x1E, 0xFF, 0xBC, 0x52, 0x71, 0xDF, 0x56}};
constexpr _VELGUID IID_IIpcCommandHandler = {0xA0AA42A0, 0xDC12, 0x40F2, {0xB3, 0xC3, 0xA1, 0x50, 0x13, 0xC2, 0x05, 0x69}};
constexpr wchar_t kHostMarker[] = L"UI.Host.{1AFE47BB-FCF1-4096-9039-1FEBC9A0CCCF}";

bool MarkerExists() {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kHostMarker);
  if (h) CloseHandle(h);
  return h != nullptr;
}

template <class Interface>
class Counted : public Interface {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  std::atomic<uint64_t> refs{0};
};

// The host interface a started plug-in sees.
class PluginHost : public Counted<IAppPluginHost> {
 public:
  VELRESULT GetHostProcessId(uint32_t* id) override {
    *id = GetCurrentProcessId();
    return VELRESULT_OK;
  }
  VELRESULT GetHostVersion(uint32_t* version) override {
    *version = 1;
    return VELRESULT_OK;
  }
  VELRESULT RegisterRequestHandler(IVelUnknown* handler) override {
    void* p = nullptr;
    if (handler && VelSucceeded(handler->QueryInterface(IID_IIpcCommandHandler, &p))) {
      static_cast<IVelUnknown*>(p)->Release();
      ++registered;
    }
    return VELRESULT_OK;
  }
  VELRESULT UnregisterRequestHandler(IVelUnknown*) override {
    ++unregistered;
    return VELRESULT_OK;
  }
  int registered = 0, unregistered = 0;
};

// The remote-task notification service, as the broker hands it to the plug-in.
struct IRemoteTaskService : IVelUnknown {
  virtual HRESULT RegisterSink(IVelUnknown* sink) = 0;
  virtual HRESULT UnregisterSink() = 0;
  virtual HRESULT Shutdown() = 0;
};

class RemoteTaskService : public Counted<IRemoteTaskService> {
 public:
  HRESULT RegisterSink(IVelUnknown* sink) override {
    void* p = nullptr;
    if (!sink || VelFailed(sink->QueryInterface(IID_IRemoteTaskEventSink, &p))) return E_NOINTERFACE;
    static_cast<IVelUnknown*>(p)->Release();
    ++registered;
    return registerAnswer;
  }
  HRESULT UnregisterSink() override {
    ++unregistered;
    return S_OK;
  }
  HRESULT Shutdown() override {
    ++shutdowns;
    return S_OK;
  }
  static VELRESULT Create(const _VELGUID&, void** out, void* context) {
    auto* self = static_cast<RemoteTaskService*>(context);
    self->AddRef();
    *out = static_cast<IRemoteTaskService*>(self);
    return VELRESULT_OK;
  }
  HRESULT registerAnswer = S_OK;
  int registered = 0, unregistered = 0, shutdowns = 0;
};

std::vector<qx::ErrorReportRecord> Reports() {
  std::vector<qx::ErrorReportRecord> all;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord r;
    if (qxTestErrorReportGet(i, &r)) all.push_back(r);
  }
  return all;
}

bool HasReport(unsigned id, const wchar_t* label) {
  for (const auto& r : Reports())
    if (r.reportId == id && wcscmp(r.label, label) == 0 && r.values[0] == 1 && r.values[1] == 0 && r.values[2] == 1 &&
        r.values[3] == 1)
      return true;
  return false;
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    qxTestErrorReportClear();
    threadsBefore = ForeignThreadCount();
    qx::GetObjectBroker()->RegisterCreator(CLSID_RemoteTaskService, &RemoteTaskService::Create, &service);
  }
  void TearDown() override {
    qx::GetObjectBroker()->UnregisterCreator(CLSID_RemoteTaskService);
    qxTestSetPathMacro(L"APPID", nullptr);
    qxTestFailThreadStarts(0, 0);
    EXPECT_EQ(service.refs, 0u) << "the service is released";
    EXPECT_EQ(host.refs, 0u) << "the host is released";
  }

  // Loads the module and creates the plug-in through its factory.
  IAppPlugin* Load() {
    module = LoadLibraryExW((BinFolder() + L"\\OstraTray.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(module, nullptr);
    if (!module) return nullptr;
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetFactory")));
    getObjectCount =
        reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
    IComponentFactory* factory = nullptr;
    EXPECT_EQ(getFactory(IID_IAppPlugin, &factory), VELRESULT_OK);
    if (!factory) return nullptr;
    void* out = nullptr;
    EXPECT_EQ(factory->CreateInstance(IID_IAppPlugin, &out), VELRESULT_OK);
    factory->Release();
    return static_cast<IAppPlugin*>(out);
  }
  // The last Release, then the module unloaded with nothing of it left running.
  void Unload(IAppPlugin* plugin) {
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(getObjectCount(), 0u);
    EXPECT_FALSE(MarkerExists()) << "the host marker is closed by the last Release";
    FreeLibrary(module);
    EXPECT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr);
    EXPECT_EQ(ForeignThreadCount(), threadsBefore) << "no thread of the module is left";
  }

  HMODULE module = nullptr;
  VelGetObjectCountFn getObjectCount = nullptr;
  PluginHost host;
  RemoteTaskService service;
  DWORD threadsBefore = 0;
};

TEST_F(Plugin, WholeLifeCycleTwiceInOneProcess) {
  // The first round may leave what a process keeps once (Wine's own caches); a later round must leave nothing.
  DWORD handlesAfterFirst = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    service.registered = service.unregistered = service.shutdowns = 0;
    host.registered = host.unregistered = 0;
    IAppPlugin* plugin = Load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(getObjectCount(), 3u) << "the plug-in and its two thread objects";
    ASSERT_EQ(plugin->Start(&host), S_OK);
    EXPECT_TRUE(MarkerExists());
    EXPECT_GE(ForeignThreadCount(), threadsBefore + 2) << "the main-UI and tray threads run";
    EXPECT_EQ(service.registered, 1);
    EXPECT_EQ(host.registered, 1);
    EXPECT_EQ(getObjectCount(), 4u) << "and the remote-task sink";
    EXPECT_TRUE(HasReport(0, L"diDisappearingAct")) << "no installer support service here";

    EXPECT_EQ(plugin->Stop(), S_OK);
    EXPECT_EQ(host.unregistered, 1);
    EXPECT_EQ(service.unregistered, 1);
    EXPECT_EQ(getObjectCount(), 3u) << "the sink is released";
    EXPECT_EQ(plugin->Shutdown(), S_OK);
    EXPECT_EQ(service.shutdowns, 1);
    Unload(plugin);
    DWORD handles = HandleCount();
    ASSERT_GT(handles, 0u);
    if (round == 1)
      handlesAfterFirst = handles;
    else
      EXPECT_LE(handles, handlesAfterFirst) << "no handle left behind by a round";
  }
}

TEST_F(Plugin, StartWithoutAHostStartsNothing) {
  IAppPlugin* plugin = Load();
  ASSERT_NE(plugin, nullptr);
  DWORD before = ForeignThreadCount();
  EXPECT_EQ(plugin->Start(nullptr), E_POINTER);
  EXPECT_TRUE(MarkerExists()) << "the marker comes first";
  EXPECT_EQ(ForeignThreadCount(), before);
  EXPECT_EQ(service.registered, 0);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  Unload(plugin);
}

TEST_F(Plugin, AStartThatFailsReportsItsCause) {
  struct Case {
    const char* what;
    bool appIdFails, uiThreadFails;
    HRESULT expected;
    unsigned report;
  } cases[] = {
      {"no application user model id", true, false, S_OK, 0xBC0062AD},
      {"the main-UI thread does not start", false, true, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), 0xBC0062AE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxTestErrorReportClear();
    service.registered = 0;
    IAppPlugin* plugin = Load();
    ASSERT_NE(plugin, nullptr);
    qxTestSetPathMacro(L"APPID", c.appIdFails ? L"" : nullptr);
    DWORD before = ForeignThreadCount();
    if (c.uiThreadFails) qxTestFailThreadStarts(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(plugin->Start(&host), c.expected);
    EXPECT_TRUE(HasReport(c.report, L""));
    if (c.uiThreadFails) {
      EXPECT_EQ(ForeignThreadCount(), before) << "the tray thread is not started either";
      EXPECT_EQ(service.registered, 0) << "and no sink is created";
    }
    plugin->Stop();
    plugin->Shutdown();
    Unload(plugin);
    qxTestSetPathMacro(L"APPID", nullptr);
  }
}

TEST_F(Plugin, ASecondStartKeepsTheOneSinkAndARefusedSinkIsDropped) {
  IAppPlugin* plugin = Load();
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(service.registered, 1) << "the sink is registered once";
  EXPECT_EQ(host.registered, 1);
  plugin->Stop();
  plugin->Shutdown();
  Unload(plugin);

  service.registerAnswer = E_ACCESSDENIED;
  service.registered = service.unregistered = 0;
  host.registered = 0;
  plugin = Load();
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(service.registered, 1);
  EXPECT_EQ(host.registered, 0) << "a sink the service refused is not handed to the host";
  EXPECT_EQ(getObjectCount(), 3u);
  plugin->Stop();
  EXPECT_EQ(service.unregistered, 0) << "the released service is not called again";
  plugin->Shutdown();
  Unload(plugin);
}

}  // namespace
