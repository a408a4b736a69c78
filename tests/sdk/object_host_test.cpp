// Host handling of the object base, internal creation, and the factory's creation order.
#include "ComponentFactory.h"
#include "ComponentObject.h"

#include <TestHost.h>
#include <atl/atlexcept.h>
#include <suite/Ref.h>
#include <TraceCapture.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostra::test::TestHost;
using ostra::test::TraceCapture;

constexpr _VELGUID IID_ITestGadget = {0xBADC0DE0, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr _VELGUID IID_Unknown = {0xBADC0DE1, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

std::vector<std::string> g_events;
VELRESULT g_initAnswer = VELRESULT_OK;

// The step of the factory's creation order at which the gadget throws.
enum class Step { None, Constructor, QueryInterface, Init, SetHost };
Step g_throwAt = Step::None;

struct ITestGadget : IVelUnknown {};

class CGadget : public ostra::CInterfaceObject<CGadget, ITestGadget> {
 public:
  CGadget() {
    if (g_throwAt == Step::Constructor) throw std::bad_alloc();
  }
  ~CGadget() { g_events.push_back("destructor"); }
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_ITestGadget); }
  // Throws after the reference for the caller was taken.
  VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out) {
    VELRESULT r = CInterfaceObject::QueryObjectInterface(iid, out);
    if (g_throwAt == Step::QueryInterface) throw std::bad_alloc();
    return r;
  }
  VELRESULT Init() override {
    g_events.push_back("Init");
    if (g_throwAt == Step::Init) ATL::AtlThrow(E_OUTOFMEMORY);
    return g_initAnswer;
  }
  VELRESULT SetHost(IComponentHost* host) override {
    if (g_throwAt == Step::SetHost) throw std::runtime_error("host refused");
    return CInterfaceObject::SetHost(host);
  }
  void Uninit() override { g_events.push_back("Uninit"); }
};

class CWorker : public ostra::CSingleTableObjectT<CWorker> {
 public:
  VELRESULT Init() override { return g_initAnswer; }
};

class ObjectHost : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_initAnswer = VELRESULT_OK;
    g_throwAt = Step::None;
    m_live = ostra::GetLiveObjectCount();
    host.OnReleaseModuleRef([this](HMODULE) {
      g_events.push_back("ReleaseModuleRef");
      m_liveAtRelease = ostra::GetLiveObjectCount();
    });
  }
  void TearDown() override { EXPECT_EQ(ostra::GetLiveObjectCount(), m_live) << "every object is gone again"; }

  TestHost host;
  uint32_t m_live = 0;
  uint32_t m_liveAtRelease = 0;
};

TEST_F(ObjectHost, LastReleaseRunsUninitThenDestroysThenReleasesTheModuleReference) {
  auto* gadget = new CGadget();
  gadget->AddRef();
  ASSERT_EQ(gadget->AttachHost(&host), VELRESULT_OK);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 1u);
  EXPECT_EQ(host.RefCount(), 1u);
  EXPECT_EQ(gadget->GetHost(), &host);
  gadget->Release();
  EXPECT_EQ((g_events), (std::vector<std::string>{"Uninit", "destructor", "ReleaseModuleRef"}));
  EXPECT_EQ(m_liveAtRelease, m_live) << "the object is gone before the host hears of it";
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u);
  EXPECT_EQ(host.RefCount(), 0u) << "the host's references are all given back";
}

TEST_F(ObjectHost, SetHostAloneStillEndsInAModuleRelease) {
  auto* worker = new CWorker();
  worker->AddRef();
  EXPECT_EQ(worker->SetHost(&host), VELRESULT_OK);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 0u) << "SetHost adds no module reference";
  EXPECT_EQ(worker->SetHost(&host), VELRESULT_OK);
  EXPECT_EQ(host.RefCount(), 1u) << "the same host again changes nothing";
  worker->Release();
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u);
  EXPECT_EQ(host.RefCount(), 0u);
}

TEST_F(ObjectHost, FailedAddModuleRefLeavesTheHostUnchanged) {
  TestHost other;
  auto* worker = new CWorker();
  worker->AddRef();
  EXPECT_EQ(worker->SetHost(&other), VELRESULT_OK);
  host.SetAddModuleRefResult(0x80010300);
  EXPECT_EQ(worker->AttachHost(&host), 0x80010300u);
  EXPECT_EQ(worker->GetHost(), &other);
  EXPECT_EQ(host.RefCount(), 0u);
  EXPECT_EQ(worker->AttachHost(nullptr), VELRESULT_OK);
  EXPECT_EQ(worker->GetHost(), nullptr);
  EXPECT_EQ(other.RefCount(), 0u);
  worker->Release();
}

TEST_F(ObjectHost, InternalCreationReleasesAnObjectWhoseInitFails) {
  CWorker* worker = nullptr;
  g_initAnswer = 0x80010304;
  EXPECT_EQ(ostra::CreateInternalObject(&worker, &host, &host), 0x80010304u);
  EXPECT_EQ(worker, nullptr);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 0u);
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u) << "the release at zero still tells the host";
  EXPECT_EQ(host.RefCount(), 0u);

  g_initAnswer = VELRESULT_OK;
  ASSERT_EQ(ostra::CreateInternalObject(&worker, &host, &host), VELRESULT_OK);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 1u);
  worker->Release();
}

using GadgetFactory = ostra::CComponentFactory<CGadget>;

TEST_F(ObjectHost, FactoryCreatesInTheOrderQueryInterfaceInitSetHost) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstanceWithHost(IID_ITestGadget, &out, &host), VELRESULT_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 0u) << "a caller's host gets no module reference";
  EXPECT_EQ(host.RefCount(), 1u);
  auto* gadget = static_cast<ITestGadget*>(out);
  EXPECT_EQ(gadget->Release(), 0u) << "the caller holds the only reference";
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u);

  suite::Ref<ITestGadget> plain;
  ASSERT_EQ(factory->CreateInstance(VELGUID_NULL, plain.Out()), VELRESULT_OK);
  EXPECT_EQ(static_cast<CGadget*>(plain.Get())->GetHost(), nullptr);
}

TEST_F(ObjectHost, AFailureAtAnyCreationStepDestroysTheObjectAndLeavesOutNull) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  struct Case {
    const char* what;
    _VELGUID iid;
    VELRESULT init;
    Step throwAt;
    bool withHost;
    VELRESULT expected;
    std::vector<std::string> events;  // what the gadget saw
  } cases[] = {
      {"unknown interface", IID_Unknown, VELRESULT_OK, Step::None, true, VELRESULT_NOINTERFACE, {"destructor"}},
      {"Init fails", IID_ITestGadget, 0x80010304, Step::None, true, 0x80010304, {"Init", "destructor"}},
      // Exceptions answer 0x80010201, each traced once.
      {"constructor throws", IID_ITestGadget, VELRESULT_OK, Step::Constructor, true, VELRESULT_OUTOFMEMORY, {}},
      {"QueryInterface throws", IID_ITestGadget, VELRESULT_OK, Step::QueryInterface, true, VELRESULT_OUTOFMEMORY,
       {"destructor"}},
      {"Init throws", IID_ITestGadget, VELRESULT_OK, Step::Init, true, VELRESULT_OUTOFMEMORY, {"Init", "destructor"}},
      {"Init throws, without a host", IID_ITestGadget, VELRESULT_OK, Step::Init, false, VELRESULT_OUTOFMEMORY,
       {"Init", "destructor"}},
      {"SetHost throws", IID_ITestGadget, VELRESULT_OK, Step::SetHost, true, VELRESULT_OUTOFMEMORY,
       {"Init", "Uninit", "destructor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_events.clear();
    g_initAnswer = c.init;
    g_throwAt = c.throwAt;
    uint32_t live = ostra::GetLiveObjectCount();
    void* out = reinterpret_cast<void*>(0x1234);
    TraceCapture capture;
    VELRESULT r = c.withHost ? factory->CreateInstanceWithHost(c.iid, &out, &host) : factory->CreateInstance(c.iid, &out);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ostra::GetLiveObjectCount(), live) << "the object is gone";
    EXPECT_EQ(g_events, c.events) << "what Init set up is undone before the object goes";
    std::vector<std::wstring> errors = capture.Errors();
    ASSERT_EQ(errors.size(), c.throwAt == Step::None ? 0u : 1u);
    if (!errors.empty()) {
      EXPECT_NE(errors[0].find(L"caught exception"), std::wstring::npos) << errors[0].c_str();
    }
  }
  EXPECT_EQ(host.RefCount(), 0u);
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 0u) << "no object with a host was released";
  EXPECT_EQ(factory->CreateInstanceWithHost(IID_ITestGadget, nullptr, &host), VELRESULT_INVALIDARG);
}

TEST_F(ObjectHost, FactoryAnswersItsThreeIds) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  const _VELGUID answered[] = {VELGUID_NULL, IID_IComponentFactoryGeneric, IID_IComponentFactory};
  for (const auto& iid : answered) {
    suite::Ref<IComponentFactory> same;
    ASSERT_EQ(factory->QueryInterface(iid, same.Out()), VELRESULT_OK);
    EXPECT_EQ(same.Get(), static_cast<IComponentFactory*>(factory.Get()));
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_ITestGadget, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IComponentFactory, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(factory.Detach()->Release(), 0u) << "the last reference";
}

TEST(ResultCodes, MapInBothDirectionsFirstMatchWins) {
  struct ToHr {
    VELRESULT code;
    uint32_t hr;
  } toHr[] = {
      {0x00010000, 0x00000000}, {0x8001FFFF, 0x80004005}, {0x80010203, 0x80070057}, {0x80010200, 0x80004002},
      {0x80010201, 0x8007000E}, {0x80010202, 0x80004001}, {0x80010204, 0x80070005}, {0x80010300, 0x80070003},
      {0x80010302, 0x8007007F}, {0x80010303, 0x8007000B}, {0x00010001, 0x00000001}, {0x80000100, 0x80070490},
      {0x80000200, 0x8007007A}, {0x80000202, 0x8007054F}, {0x80000203, 0x800401F0}, {0x80000204, 0x80010110},
      {0x80000206, 0x800706F8}, {0x80000207, 0x80004011}, {0x80000208, 0x80028CA0}, {0x8000020D, 0x80070020},
      {0x8000020C, 0x80070070}, {0x8000020F, 0x80070570}, {0x80000213, 0x80071A90}, {0x80000205, 0x8000FFFF},
      {0x80000201, 0x80028CA0},
      // Not in the table.
      {0x80010304, 0x80004005}, {0x00010002, 0x00000000}, {0x80000999, 0x80004005},
  };
  for (const auto& c : toHr)
    EXPECT_EQ(static_cast<uint32_t>(MapResultToHResult(c.code)), c.hr) << std::hex << c.code;

  struct ToCode {
    uint32_t hr;
    VELRESULT code;
  } toCode[] = {
      {0x00000000, 0x00010000}, {0x80004003, 0x80010203}, {0x80070057, 0x80010203}, {0x80028CA0, 0x80000208},
      {0x8000FFFF, 0x80000205}, {0x00000001, 0x00010001}, {0x80070490, 0x80000100},
      // Not in the table.
      {0x80070002, 0x8001FFFF}, {0x00000002, 0x8001FFFF},
  };
  for (const auto& c : toCode) EXPECT_EQ(MapHResultToResult(static_cast<HRESULT>(c.hr)), c.code) << std::hex << c.hr;
}

}  // namespace
