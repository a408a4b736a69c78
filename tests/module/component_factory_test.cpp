// The factory's creation order: construction, QueryInterface with the caller's id, Init, SetHost; a failure or an
// exception at any step leaves nothing behind.
#include "ComponentFactory.h"

#include <ComponentObject.h>
#include <TestHost.h>
#include <TestIds.h>
#include <TraceCapture.h>
#include <atl/atlexcept.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostra::test::TestHost;
using ostra::test::TraceCapture;
using ostra::test::kUnknownId;

// Has the factory create a gadget that can be told to fail at a chosen step, then checks what is
// left. The globals carry the instructions in and the gadget's events out, and the fixture resets
// them before each test. Around them, the count of live objects shows leaks, the test host counts
// the references it is given, and a trace capture shows whether an exception was reported.
constexpr _VELGUID IID_ITestGadget = {0xBADC0DE1, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Global because the factory constructs the gadget itself, leaving a test no way to pass anything
// in, and because the record must outlive the gadget.
std::vector<std::string> g_events;
VELRESULT g_initAnswer = VELRESULT_OK;

// The step of the factory's creation order at which the gadget throws.
enum class Step { None, Constructor, QueryInterface, Init, SetHost };
Step g_throwAt = Step::None;

struct ITestGadget : IVelUnknown {};

// Records Init, Uninit and its destruction, but not construction, the query or SetHost; an empty
// record therefore means that neither Init nor the destructor ran.
class CGadget : public ostra::CInterfaceObject<CGadget, ITestGadget> {
 public:
  CGadget() {
    // C++ runs no destructor for an object whose own constructor threw, so this row expects no
    // events at all.
    if (g_throwAt == Step::Constructor) throw std::bad_alloc();
  }
  ~CGadget() { g_events.push_back("destructor"); }
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_ITestGadget); }
  // Throws after the reference for the caller was taken.
  VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out) {
    VELRESULT r = CInterfaceObject::QueryObjectInterface(iid, out);
    // The base has already filled the caller's pointer by now, yet the factory must still hand
    // back null and drop that reference.
    if (g_throwAt == Step::QueryInterface) throw std::bad_alloc();
    return r;
  }
  VELRESULT Init() override {
    g_events.push_back("Init");
    // The event is recorded before the throw, so a failed Init still shows as "Init". With
    // bad_alloc and runtime_error elsewhere, this makes three kinds of exception for which the
    // table expects one and the same answer.
    if (g_throwAt == Step::Init) ATL::AtlThrow(E_OUTOFMEMORY);
    return g_initAnswer;
  }
  VELRESULT SetHost(IComponentHost* host) override {
    // Thrown before the base sees the host, so the host must end up with no reference from this
    // gadget.
    if (g_throwAt == Step::SetHost) throw std::runtime_error("host refused");
    return CInterfaceObject::SetHost(host);
  }
  // Expected only after an Init that succeeded: the SetHost row has it, while the rows where Init
  // fails or throws go straight to the destructor.
  void Uninit() override { g_events.push_back("Uninit"); }
};

class ComponentFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_initAnswer = VELRESULT_OK;
    g_throwAt = Step::None;
    m_live = ostra::GetLiveObjectCount();
  }
  // Runs after the test's locals are gone, so the factories count here as well as the gadgets.
  void TearDown() override { EXPECT_EQ(ostra::GetLiveObjectCount(), m_live) << "every object is gone again"; }

  TestHost host;
  uint32_t m_live = 0;
};

using GadgetFactory = ostra::CComponentFactory<CGadget>;

TEST_F(ComponentFactory, FactoryCreatesInTheOrderQueryInterfaceInitSetHost) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstanceWithHost(IID_ITestGadget, &out, &host), VELRESULT_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(host.AddCount(ostra::ModuleInstance()), 0u) << "a caller's host gets no module reference";
  EXPECT_EQ(host.RefCount(), 1u);
  auto* gadget = static_cast<ITestGadget*>(out);
  EXPECT_EQ(gadget->Release(), 0u) << "the caller holds the only reference";
  // The gadget's end gives back one module reference, although the factory itself added none for
  // the caller's host.
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 1u);

  suite::Ref<ITestGadget> plain;
  ASSERT_EQ(factory->CreateInstance(VELGUID_NULL, plain.Out()), VELRESULT_OK);
  EXPECT_EQ(static_cast<CGadget*>(plain.Get())->GetHost(), nullptr);
}

TEST_F(ComponentFactory, AFailureAtAnyCreationStepDestroysTheObjectAndLeavesOutNull) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  // In the last row the query and Init succeed and SetHost throws, which gives Init, Uninit,
  // destructor.
  struct Case {
    const char* what;
    _VELGUID iid;
    VELRESULT init;
    Step throwAt;
    bool withHost;
    VELRESULT expected;
    std::vector<std::string> events;  // what the gadget saw
  } cases[] = {
      {"unknown interface", kUnknownId, VELRESULT_OK, Step::None, true, VELRESULT_NOINTERFACE, {"destructor"}},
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
    // Counted afresh for each row with the factory already alive, so only what the row creates can
    // change it.
    uint32_t live = ostra::GetLiveObjectCount();
    // A pointer that is not null, so the null found afterwards must have been written by the
    // factory.
    void* out = reinterpret_cast<void*>(0x1234);
    TraceCapture capture;
    VELRESULT r = c.withHost ? factory->CreateInstanceWithHost(c.iid, &out, &host) : factory->CreateInstance(c.iid, &out);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ostra::GetLiveObjectCount(), live) << "the object is gone";
    EXPECT_EQ(g_events, c.events) << "what Init set up is undone before the object goes";
    std::vector<std::wstring> errors = capture.Errors();
    // Only exceptions are traced as errors; a refused interface or a failure code returned by Init
    // leaves the trace empty.
    ASSERT_EQ(errors.size(), c.throwAt == Step::None ? 0u : 1u);
    if (!errors.empty()) {
      EXPECT_NE(errors[0].find(L"caught exception"), std::wstring::npos) << errors[0].c_str();
    }
  }
  EXPECT_EQ(host.RefCount(), 0u);
  EXPECT_EQ(host.ReleaseCount(ostra::ModuleInstance()), 0u) << "no object with a host was released";
  // The last row's SetHost throw is still armed, so this answer also shows that the null pointer
  // is refused before that step is reached.
  EXPECT_EQ(factory->CreateInstanceWithHost(IID_ITestGadget, nullptr, &host), VELRESULT_INVALIDARG);
}

TEST_F(ComponentFactory, FactoryAnswersItsThreeIds) {
  auto factory = suite::Ref<GadgetFactory>::Share(new GadgetFactory());
  const _VELGUID answered[] = {VELGUID_NULL, IID_IComponentFactoryGeneric, IID_IComponentFactory};
  for (const auto& iid : answered) {
    // Lives for one round only, so each reference is given back and the count can reach zero at
    // the end.
    suite::Ref<IComponentFactory> same;
    ASSERT_EQ(factory->QueryInterface(iid, same.Out()), VELRESULT_OK);
    EXPECT_EQ(same.Get(), static_cast<IComponentFactory*>(factory.Get()));
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_ITestGadget, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IComponentFactory, nullptr), VELRESULT_INVALIDARG);
  // Detach takes the pointer away from its holder, which would otherwise release it a second time.
  EXPECT_EQ(factory.Detach()->Release(), 0u) << "the last reference";
}

}  // namespace
