// Host handling of the object base and internal creation.
#include "ComponentObject.h"

#include <TestHost.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ostra::test::TestHost;

constexpr _VELGUID IID_ITestGadget = {0xBADC0DE0, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// One log shared by the gadget and the host's callback, so their calls can be compared as a single
// sequence.
std::vector<std::string> g_events;
// Lets a test choose what CWorker's Init answers; SetUp puts it back to success.
VELRESULT g_initAnswer = VELRESULT_OK;

struct ITestGadget : IVelUnknown {};

class CGadget : public ostra::CInterfaceObject<CGadget, ITestGadget> {
 public:
  ~CGadget() { g_events.push_back("destructor"); }
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_ITestGadget); }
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
    m_live = ostra::GetLiveObjectCount();
    // Samples the live count at the moment the host is told, which shows whether the object had
    // already been destroyed by then.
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

// The module reference has to go last: Uninit and the destructor are code in that module, and the
// host may let go of it once the reference is returned.
TEST_F(ObjectHost, LastReleaseRunsUninitThenDestroysThenReleasesTheModuleReference) {
  auto* gadget = new CGadget();
  // A new object starts with no references, so this one is the reference that the single Release
  // below gives back.
  gadget->AddRef();
  ASSERT_EQ(gadget->AttachHost(&host), VELRESULT_OK);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 1u);
  EXPECT_EQ(host.RefCount(), 1u);
  EXPECT_EQ(gadget->GetHost(), &host);
  gadget->Release();
  // The outer parentheses around the vector are needed because the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ((g_events), (std::vector<std::string>{"Uninit", "destructor", "ReleaseModuleRef"}));
  EXPECT_EQ(m_liveAtRelease, m_live) << "the object is gone before the host hears of it";
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u);
  EXPECT_EQ(host.RefCount(), 0u) << "the host's references are all given back";
}

// The counts are uneven on purpose: 0 added and 1 released. The last release tells the host
// whether or not the object itself added a module reference.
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

// AttachHost must get the module reference before it changes hosts. On failure the old host stays,
// the new one holds no extra reference, and the host's code is returned unchanged.
TEST_F(ObjectHost, FailedAddModuleRefLeavesTheHostUnchanged) {
  TestHost other;
  auto* worker = new CWorker();
  worker->AddRef();
  EXPECT_EQ(worker->SetHost(&other), VELRESULT_OK);
  host.SetAddModuleRefResult(0x80010300);
  EXPECT_EQ(worker->AttachHost(&host), 0x80010300u);
  EXPECT_EQ(worker->GetHost(), &other);
  EXPECT_EQ(host.RefCount(), 0u);
  // Null detaches the object and returns the reference it held on the old host.
  EXPECT_EQ(worker->AttachHost(nullptr), VELRESULT_OK);
  EXPECT_EQ(worker->GetHost(), nullptr);
  EXPECT_EQ(other.RefCount(), 0u);
  worker->Release();
}

TEST_F(ObjectHost, InternalCreationReleasesAnObjectWhoseInitFails) {
  CWorker* worker = nullptr;
  g_initAnswer = 0x80010304;
  // Init fails after the host is set but before a module reference is added, which gives 0 adds
  // and 1 release. The caller's pointer stays null, so there is nothing to release.
  EXPECT_EQ(ostra::CreateInternalObject(&worker, &host, &host), 0x80010304u);
  EXPECT_EQ(worker, nullptr);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 0u);
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u) << "the release at zero still tells the host";
  EXPECT_EQ(host.RefCount(), 0u);

  g_initAnswer = VELRESULT_OK;
  ASSERT_EQ(ostra::CreateInternalObject(&worker, &host, &host), VELRESULT_OK);
  // The count covers both attempts, so 1 means that only the successful one added a module
  // reference.
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 1u);
  worker->Release();
}

// The mapping isn't reversible. Codes 0x80000208 and 0x80000201 both give 0x80028CA0, which maps
// back to the first. 0x80004003 becomes 0x80010203, which maps forward to 0x80070057.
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
  // A code outside the table keeps only its success or failure: 0x00010002 becomes 0, while
  // 0x80010304 becomes 0x80004005.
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
  // In this direction an unlisted value becomes the general failure 0x8001FFFF, even a success
  // value such as 0x00000002.
  for (const auto& c : toCode) EXPECT_EQ(MapHResultToResult(static_cast<HRESULT>(c.hr)), c.code) << std::hex << c.hr;
}

}  // namespace
