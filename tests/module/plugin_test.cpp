// The plug-in object's life cycle through the module's exports, as the suite's host drives it.
#include "OstraAppPlugin.h"  // the host marker's name

#include <ProcessCounts.h>
#include <TestFiles.h>
#include <TraceFile.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxLib.h>
#include <qxReport/qxReport.h>
#include <qxRmtTask/qxRmtTask.h>
#include <qxVrTrst/qxVrTrst.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostra::test::BinFolder;
using ostra::test::ForeignThreadCount;
using ostra::test::HandleCount;
using ostra::test::TraceFile;

// Sources that trace on threads of their own, which the plug-in's operations never reach: the tray thread waits for
// the settings service and traces every check; the tray window's worker fetches the suite's components through the
// feature service's client and the broker.
constexpr const char* kOtherThreadsTraces[] = {
    "{6B1F3D92-4E07-4A8C-952D-70C41EB8635F}",  // OstraAppThread
    "{7D3B95E2-46A1-4C8F-A07E-5B19D4620FC3}",  // TrayWndWorker
    "{D365A8E7-8685-47DC-98AF-7E1C3A60186D}",  // ZUL_FeatureManager
    "{4A9C03E1-57B2-4D6A-910E-8B236FD415C7}",  // ZUL_ProductUtils
    // The worker's services, force-load and policy waits, and its events.
    "{17E90BB8-52E2-42EC-82F3-1A516493A16A}",  // BREL_KVFForceLoad
    "{6DDDEE55-292D-40E1-9528-7017A3C52B59}",  // TrayWndEvents
    "{5BD1AF49-37AF-40CA-B2AB-1AD6013FF0EB}",  // ZUL_PolicyManager
    "{7C2E94D1-0B5A-4F63-9E18-D46A3C71B205}",  // ZUL_SettingsHelper
    "{BCAFA5A7-5038-43C8-A550-B194868F1060}",  // ZUL_FeatureWrapper
};

// The handle sits in a temporary that ends with this statement. A probe that kept its handle would
// itself keep the named event in existence, and the check in Unload that the marker is gone would
// fail.
bool MarkerExists() { return static_cast<bool>(suite::Handle(OpenEventW(SYNCHRONIZE, FALSE, kHostMarker))); }

// The outside call in which a test double throws, standing for a suite component that lets an exception out.
enum class Raise { None, CreateService, RegisterHandler, UnregisterHandler, UnregisterSink, ServiceShutdown };

// Base of the test doubles: it counts references but never deletes itself, because the doubles are
// members of the fixture and not heap objects. QueryInterface refuses each request, so a plug-in
// can use a double only through the interface pointer it was handed.
template <class Interface>
class Counted : public Interface {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  // Starts at 0 because the test holds no reference of its own. A value other than 0 in TearDown
  // therefore means that the plug-in released too little or too much.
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
    // The throw comes before the count, so a call that throws leaves `registered` as it was.
    if (raise == Raise::RegisterHandler) throw std::bad_alloc();
    // Only an object that answers for the command-handler interface is counted. A wrong object
    // still gets VELRESULT_OK, but shows up in the tests as a count that stays 0.
    if (suite::Ref<IVelUnknown>::Query(handler, IID_IIpcCommandHandler)) ++registered;
    return VELRESULT_OK;
  }
  VELRESULT UnregisterRequestHandler(IVelUnknown*) override {
    // A different exception type from the bad_alloc above, although the test expects the same
    // E_OUTOFMEMORY from the plug-in for both.
    if (raise == Raise::UnregisterHandler) throw std::runtime_error("host gone");
    ++unregistered;
    return VELRESULT_OK;
  }
  int registered = 0, unregistered = 0;
  Raise raise = Raise::None;
};

// The remote-task notification service, as the broker hands it to the plug-in.
class RemoteTaskService : public Counted<IRemoteTaskService> {
 public:
  HRESULT RegisterSink(IVelUnknown* sink) override {
    // A sink without the event interface is turned away before it is counted, so `registered`
    // counts usable sinks only.
    if (!suite::Ref<IVelUnknown>::Query(sink, IID_IRemoteTaskEventSink)) return E_NOINTERFACE;
    // Counted even when `registerAnswer` is a failure: the refused-sink test needs to see that the
    // plug-in did ask once.
    ++registered;
    return registerAnswer;
  }
  HRESULT UnregisterSink() override {
    // The hex literal does not fit an int, so this throws an unsigned int. A handler for
    // std::exception alone would miss it, and the plug-in has to turn it into a result code all
    // the same.
    if (raise == Raise::UnregisterSink) throw 0x80004005;
    ++unregistered;
    return S_OK;
  }
  HRESULT Shutdown() override {
    if (raise == Raise::ServiceShutdown) throw std::bad_alloc();
    ++shutdowns;
    return S_OK;
  }
  // The broker calls it: an exception passes through the broker into the plug-in.
  static VELRESULT Create(const _VELGUID&, void** out, void* context) {
    // The context is the `&service` that SetUp gave to RegisterCreator, which is how a static
    // function reaches the fixture's double.
    auto* self = static_cast<RemoteTaskService*>(context);
    // Thrown before AddRef and before `*out` is written, so a failed creation leaves no reference
    // behind and TearDown still finds the count at 0.
    if (self->raise == Raise::CreateService) throw std::bad_alloc();
    // This reference belongs to whoever receives `*out`. The cast to the interface on the next
    // line matters because `out` is untyped: the receiver reads the pointer back as an
    // IRemoteTaskService.
    self->AddRef();
    *out = static_cast<IRemoteTaskService*>(self);
    return VELRESULT_OK;
  }
  HRESULT registerAnswer = S_OK;
  int registered = 0, unregistered = 0, shutdowns = 0;
  Raise raise = Raise::None;
};

// Copies the recorded error reports in their order. The count is read again on each pass, and an
// index that cannot be read is skipped.
std::vector<qx::ErrorReportRecord> Reports() {
  std::vector<qx::ErrorReportRecord> all;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord r;
    if (qxTestErrorReportGet(i, &r)) all.push_back(r);
  }
  return all;
}

// True if at least one report has this id, exactly this label and the values 1, 0, 1, 1. Other
// reports do not disturb the result, so callers clear the list first when an earlier report with
// the same id could answer for a later one.
bool HasReport(unsigned id, const wchar_t* label) {
  for (const auto& r : Reports())
    if (r.reportId == id && wcscmp(r.label, label) == 0 && r.values[0] == 1 && r.values[1] == 0 && r.values[2] == 1 &&
        r.values[3] == 1)
      return true;
  return false;
}

// Each test loads the module afresh with Load, drives the plug-in through Start, Stop and
// Shutdown, and ends with Unload, which checks that nothing stays behind. The broker, the path
// macro and the thread-start failures are process-wide, so SetUp and TearDown put them in order
// around each test.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    qxTestErrorReportClear();
    // Taken before the module is loaded. Unload compares with it, so threads the module starts on
    // loading or creation would be noticed as well.
    threadsBefore = ForeignThreadCount();
    qx::GetObjectBroker()->RegisterCreator(CLSID_RemoteTaskService, &RemoteTaskService::Create, &service);
    qxTestBrokerSetMapping(&CLSID_ReportComponent, L"qxReport.dll");
  }
  // Undoes the settings here and not only in the tests, since a failed ASSERT leaves a test early.
  // The creator has to go while `service` still exists, because the broker holds its address.
  void TearDown() override {
    qx::GetObjectBroker()->UnregisterCreator(CLSID_RemoteTaskService);
    qxTestBrokerSetMapping(&CLSID_ReportComponent, nullptr);
    qxTestSetPathMacro(L"APPID", nullptr);
    qxTestFailThreadStarts(0, 0);
    EXPECT_EQ(service.refs, 0u) << "the service is released";
    EXPECT_EQ(host.refs, 0u) << "the host is released";
  }

  // Loads the module and creates the plug-in through its factory; `beforeCreate` runs just before the creation.
  suite::Ref<IAppPlugin> Load(VELRESULT expected = VELRESULT_OK, const std::function<void()>& beforeCreate = {}) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one. Failure is passed on as an empty Ref, which callers test with
    // ASSERT_TRUE.
    EXPECT_TRUE(module.Load((BinFolder() + L"\\OstraTray.dll").c_str()));
    if (!module.Get()) return {};
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(module.GetProc("GetFactory")));
    getObjectCount = reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(module.GetProc("GetObjectCount")));
    // Local, so the factory is released on return and plays no part in the object counts read
    // later.
    suite::Ref<IComponentFactory> factory;
    EXPECT_EQ(getFactory(IID_IAppPlugin, factory.Out()), VELRESULT_OK);
    if (!factory) return {};
    suite::Ref<IAppPlugin> plugin;
    // Runs after loading and after the factory is fetched, so a mark set here separates what the
    // creation traces from what loading traced.
    if (beforeCreate) beforeCreate();
    EXPECT_EQ(factory->CreateInstance(IID_IAppPlugin, plugin.Out()), expected);
    return plugin;
  }
  // The last Release, then the module unloaded with nothing of it left running.
  void Unload(suite::Ref<IAppPlugin> plugin) {
    if (plugin) {
      // Detach takes the pointer out of the Ref, making this the one and only Release, whose
      // result can be checked. Without it the Ref would release a second time on leaving.
      EXPECT_EQ(plugin.Detach()->Release(), 0u) << "the last reference";
    }
    // Must come before the unload: `getObjectCount` points into the module's code and cannot be
    // called once that is unmapped.
    EXPECT_EQ(getObjectCount(), 0u);
    EXPECT_FALSE(MarkerExists()) << "the host marker is closed by the last Release";
    module.Unload();
    // A reference to the module still held elsewhere would keep it mapped, and the next Load would
    // then not start from a fresh module.
    EXPECT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr);
    EXPECT_EQ(ForeignThreadCount(), threadsBefore) << "no thread of the module is left";
  }

  qx::CLoadedModule module;
  VelGetObjectCountFn getObjectCount = nullptr;
  PluginHost host;
  // The broker keeps its address from SetUp to TearDown.
  RemoteTaskService service;
  DWORD threadsBefore = 0;
};

TEST_F(Plugin, WholeLifeCycleTwiceInOneProcess) {
  // The first round may leave what a process keeps once (Wine's own caches); a later round must leave nothing.
  DWORD handlesAfterFirst = 0;
  // Round 1 sets the handle level, for instance 120, and rounds 2 and 3 may then end at 120 or
  // lower but not at 121.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The doubles live as long as the fixture, so their counters would otherwise add up over the
    // rounds.
    service.registered = service.unregistered = service.shutdowns = 0;
    host.registered = host.unregistered = 0;
    suite::Ref<IAppPlugin> plugin = Load();
    ASSERT_TRUE(plugin);
    // The count goes 6, 7, 6 through a round: the six objects exist from creation on, Start adds
    // the sink and Stop takes it away again.
    EXPECT_EQ(getObjectCount(), 6u) << "the plug-in, its two thread objects, the main-UI host window object, the tray "
                                       "window object and its icon keeper";
    ASSERT_EQ(plugin->Start(&host), S_OK);
    EXPECT_TRUE(MarkerExists());
    // A lower bound, because further threads, such as the tray window's worker, may already be
    // running.
    EXPECT_GE(ForeignThreadCount(), threadsBefore + 2) << "the main-UI and tray threads run";
    EXPECT_EQ(service.registered, 1);
    EXPECT_EQ(host.registered, 1);
    EXPECT_EQ(getObjectCount(), 7u) << "and the remote-task sink";
    EXPECT_TRUE(HasReport(0, L"diDisappearingAct")) << "no installer support service here";

    EXPECT_EQ(plugin->Stop(), S_OK);
    EXPECT_EQ(host.unregistered, 1);
    EXPECT_EQ(service.unregistered, 1);
    EXPECT_EQ(getObjectCount(), 6u) << "the sink is released";
    // The service's own Shutdown is expected from the plug-in's Shutdown, after Stop has taken
    // back the sink and the handler.
    EXPECT_EQ(plugin->Shutdown(), S_OK);
    EXPECT_EQ(service.shutdowns, 1);
    Unload(std::move(plugin));
    // Counted after the unload, so handles the module frees only at the very end are not held
    // against it.
    DWORD handles = HandleCount();
    // A count of 0 would make the comparison below pass without saying anything.
    ASSERT_GT(handles, 0u);
    if (round == 1)
      handlesAfterFirst = handles;
    else
      EXPECT_LE(handles, handlesAfterFirst) << "no handle left behind by a round";
  }
}

// A null host is refused only after the marker has been created, so even a failed Start leaves
// something to clean up. Stop and Shutdown must accept that half-started state and succeed.
TEST_F(Plugin, StartWithoutAHostStartsNothing) {
  suite::Ref<IAppPlugin> plugin = Load();
  ASSERT_TRUE(plugin);
  // Taken after creation, so the comparison shows what Start alone did.
  DWORD before = ForeignThreadCount();
  EXPECT_EQ(plugin->Start(nullptr), E_POINTER);
  EXPECT_TRUE(MarkerExists()) << "the marker comes first";
  EXPECT_EQ(ForeignThreadCount(), before);
  EXPECT_EQ(service.registered, 0);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  Unload(std::move(plugin));
}

// The two causes weigh differently. A missing application id is only reported and Start still
// succeeds, while a main-UI thread that cannot start is reported and also ends Start with that
// error.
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
    // Each case must find its own report and sink count, not those of the case before.
    qxTestErrorReportClear();
    service.registered = 0;
    suite::Ref<IAppPlugin> plugin = Load();
    ASSERT_TRUE(plugin);
    qxTestSetPathMacro(L"APPID", c.appIdFails ? L"" : nullptr);
    DWORD before = ForeignThreadCount();
    // The Win32 code given here is the one Start must hand back, wrapped as an HRESULT.
    if (c.uiThreadFails) qxTestFailThreadStarts(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(plugin->Start(&host), c.expected);
    EXPECT_TRUE(HasReport(c.report, L""));
    if (c.uiThreadFails) {
      EXPECT_EQ(ForeignThreadCount(), before) << "the tray thread is not started either";
      EXPECT_EQ(service.registered, 0) << "and no sink is created";
    }
    EXPECT_EQ(plugin->Stop(), S_OK);
    EXPECT_EQ(plugin->Shutdown(), S_OK);
    Unload(std::move(plugin));
    qxTestSetPathMacro(L"APPID", nullptr);
  }
}

TEST_F(Plugin, ASecondStartKeepsTheOneSinkAndARefusedSinkIsDropped) {
  suite::Ref<IAppPlugin> plugin = Load();
  ASSERT_TRUE(plugin);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  // A repeated Start succeeds but registers neither the sink nor the handler again, so both
  // counters stay at 1 and a single Stop is enough.
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(service.registered, 1) << "the sink is registered once";
  EXPECT_EQ(host.registered, 1);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  Unload(std::move(plugin));

  // Second half: the service now refuses the sink. `registered` still becomes 1, since the double
  // counts before it answers, but the host gets no handler and the object count stays at 6 instead
  // of rising to 7. Start itself still returns S_OK.
  service.registerAnswer = E_ACCESSDENIED;
  service.registered = service.unregistered = 0;
  host.registered = 0;
  plugin = Load();
  ASSERT_TRUE(plugin);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(service.registered, 1);
  EXPECT_EQ(host.registered, 0) << "a sink the service refused is not handed to the host";
  EXPECT_EQ(getObjectCount(), 6u);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(service.unregistered, 0) << "the released service is not called again";
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  Unload(std::move(plugin));
}

// The suite's own service, as the installation's broker maps it: the plug-in's calls reach it in their slots.
TEST_F(Plugin, TheSuitesRemoteTaskServiceHasTheSinkFromStartToStop) {
  // Withdraws the double registered by SetUp, so that the request goes to the library mapped on
  // the next line.
  qx::GetObjectBroker()->UnregisterCreator(CLSID_RemoteTaskService);
  qxTestBrokerSetMapping(&CLSID_RemoteTaskService, (BinFolder() + L"\\qxRmtTask.dll").c_str());
  // Empties the service's log, which is later compared as a whole.
  qxRmtTaskTestReset();
  suite::Ref<IAppPlugin> plugin = Load();
  ASSERT_TRUE(plugin);
  ASSERT_EQ(plugin->Start(&host), S_OK);
  EXPECT_EQ(qxRmtTaskTestSinkCount(), 1u);
  EXPECT_EQ(plugin->Stop(), S_OK);
  EXPECT_EQ(qxRmtTaskTestSinkCount(), 0u);
  EXPECT_EQ(plugin->Shutdown(), S_OK);
  Unload(std::move(plugin));
  qxTestBrokerSetMapping(&CLSID_RemoteTaskService, nullptr);

  // Read after Unload so that the service's release is in the log too. Comparing the complete list
  // checks the order and also that no operation ran twice.
  std::vector<std::pair<uint32_t, HRESULT>> calls;
  for (DWORD i = 0; i < qxRmtTaskTestLogCount(); ++i) {
    qxRmtTaskLogRecord r;
    if (qxRmtTaskTestLogGet(i, &r)) calls.emplace_back(r.operation, r.result);
  }
  const std::vector<std::pair<uint32_t, HRESULT>> expected = {{QX_RMT_OP_CREATED, S_OK},
                                                              {QX_RMT_OP_REGISTER_SINK, S_OK},
                                                              {QX_RMT_OP_UNREGISTER_SINK, S_OK},
                                                              {QX_RMT_OP_SHUTDOWN, S_OK},
                                                              {QX_RMT_OP_RELEASED, S_OK}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxRmtTask.dll"), 0u);
}

// Errors traced since `before` on the calling thread's way, and how many of them are a caught exception.
struct TracedSince {
  size_t errors;
  // A subset of `errors`: a caught exception adds to both.
  size_t caught;
};
TracedSince Since(const TraceFile& traces, size_t before) {
  std::vector<std::string> all = traces.Errors();
  TracedSince t{0, 0};
  for (size_t i = before; i < all.size(); ++i) {
    // Searching backwards from position 0 can match only at the start of the line, so a listed
    // GUID quoted later in a message does not exclude it.
    if (std::any_of(std::begin(kOtherThreadsTraces), std::end(kOtherThreadsTraces),
                    [&](const char* guid) { return all[i].rfind(guid, 0) == 0; }))
      continue;
    ++t.errors;
    if (all[i].find("caught exception") != std::string::npos) ++t.caught;
  }
  return t;
}

// Throws from one outside call per case and expects the exception to stop at the plug-in's
// boundary: the operation concerned returns an out-of-memory code whatever the type thrown, traces
// once, and leaves the remaining operations working.
TEST_F(Plugin, AnExceptionFromTheSuiteEndsEachOperationWithItsCodeAndOneTrace) {
  struct Case {
    const char* what;
    Raise raise;
  } cases[] = {
      {"Init: the broker's creator", Raise::CreateService},
      {"Start: the host registering the handler", Raise::RegisterHandler},
      {"Stop: the host unregistering the handler", Raise::UnregisterHandler},
      {"Stop: the service unregistering the sink", Raise::UnregisterSink},
      {"Shutdown: the service shutting down", Raise::ServiceShutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TraceFile traces;
    // Both doubles get the same value, but each looks only for its own enumerators, so a single
    // kind of call throws per case.
    service.raise = host.raise = c.raise;
    size_t before = 0;
    suite::Ref<IAppPlugin> plugin = Load(c.raise == Raise::CreateService ? VELRESULT_OUTOFMEMORY : VELRESULT_OK,
                                         [&] { before = traces.Errors().size(); });
    if (c.raise == Raise::CreateService) {
      EXPECT_FALSE(plugin) << "the factory destroyed the plug-in";
      TracedSince t = Since(traces, before);
      EXPECT_EQ(t.caught, 1u);
      EXPECT_EQ(t.errors, 1u);
      // The Ref is empty, so no Release is made, but the checks for objects, marker, library and
      // threads still run on the failed creation.
      Unload(std::move(plugin));
      continue;
    }
    ASSERT_TRUE(plugin);
    before = traces.Errors().size();
    EXPECT_EQ(plugin->Start(&host), c.raise == Raise::RegisterHandler ? E_OUTOFMEMORY : S_OK);
    // For Start only caught exceptions are compared; the stricter check of all errors is kept for
    // Stop and Shutdown.
    EXPECT_EQ(Since(traces, before).caught, c.raise == Raise::RegisterHandler ? 1u : 0u);
    // Calls Stop and then Shutdown through member pointers. At most one of them is expected to
    // fail in a case: after a Stop that threw, for example, Shutdown must still return S_OK.
    for (auto [operation, raises] : {std::pair{&IAppPlugin::Stop, c.raise == Raise::UnregisterHandler ||
                                                                      c.raise == Raise::UnregisterSink},
                                     std::pair{&IAppPlugin::Shutdown, c.raise == Raise::ServiceShutdown}}) {
      before = traces.Errors().size();
      EXPECT_EQ((plugin.Get()->*operation)(), raises ? E_OUTOFMEMORY : S_OK);
      TracedSince t = Since(traces, before);
      EXPECT_EQ(t.caught, raises ? 1u : 0u);
      EXPECT_EQ(t.errors, raises ? 1u : 0u) << "nothing else is traced";
    }
    // Switched off before the last Release, so that the final clean-up meets doubles that no
    // longer throw.
    service.raise = host.raise = Raise::None;
    Unload(std::move(plugin));
  }
}

}  // namespace
