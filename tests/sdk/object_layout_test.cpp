// The tables of the three layouts, called through plain tables of function pointers as a caller in another
// module would.
#include "ComponentObject.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ostra::CInterfaceObject;
using ostra::CSingleTableObjectT;
using ostra::CSinkObject;

// {C0FFEE00-1111-2222-3333-444455556666}
constexpr _VELGUID IID_ITestWidget = {0xC0FFEE00, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// The three ids differ only in the last digit of their first field, so telling IID_ITestSink from
// IID_Other takes a comparison of that field.
constexpr _VELGUID IID_ITestSink = {0xC0FFEE01, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr _VELGUID IID_Other = {0xC0FFEE02, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Written by CWidget in call order. A test empties it just before the stretch it checks, since
// entries of earlier widgets and steps stay in it.
std::vector<std::string> g_calls;

struct ITestWidget : IVelUnknown {
  virtual int Poke(int value) = 0;
};

// Logs Init, Uninit and its destruction, so that a test can see whether the base runs them and in
// which order.
class CWidget : public CInterfaceObject<CWidget, ITestWidget> {
 public:
  ~CWidget() { g_calls.push_back("destructor"); }
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_ITestWidget); }
  VELRESULT Init() override {
    g_calls.push_back("Init");
    return m_initResult;
  }
  void Uninit() override { g_calls.push_back("Uninit"); }
  // Declared before the interface's operations: overriders of the interface come after it in the primary table.
  virtual int OwnOperation() { return 77; }
  int Poke(int value) override { return value * 2; }
  VELRESULT m_initResult = VELRESULT_OK;
};

// Has no interface and no AnswersInterface, which is why its QueryInterface refuses even the null
// id.
class CThread : public CSingleTableObjectT<CThread> {
 public:
  virtual int OwnOperation() { return 5; }
};

// The three host operations follow OnEvent and so take slots 4 to 6, behind the three of
// IVelUnknown and OnEvent in slot 3. CSink does not override them, so CSinkObject has to supply
// them.
struct ITestSink : IVelUnknown {
  virtual int OnEvent(int value) = 0;
  virtual IComponentHost* GetHost() = 0;
  virtual VELRESULT SetHost(IComponentHost* host) = 0;
  virtual VELRESULT AttachHost(IComponentHost* host) = 0;
};

class CSink : public CSinkObject<CSink, ITestSink> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_ITestSink); }
  int OnEvent(int value) override { return value + 1; }
};

// Raw slot signatures: every operation takes the object pointer first, as the x64 convention passes it.
using QiSlot = VELRESULT (*)(void*, const _VELGUID&, void**);
using RefSlot = uint64_t (*)(void*);
using DestroySlot = void* (*)(void*, unsigned);
using InitSlot = VELRESULT (*)(void*);
using UninitSlot = void (*)(void*);
using GetHostSlot = IComponentHost* (*)(void*);
using SetHostSlot = VELRESULT (*)(void*, IComponentHost*);
using IntSlot = int (*)(void*, int);
using Int0Slot = int (*)(void*);

// A polymorphic object starts with its table pointer. Nothing adjusts a void pointer, so the
// caller must pass the address of the very base part whose table it wants.
void** Table(void* object) { return *static_cast<void***>(object); }
template <class F>
F Slot(void* object, int index) {
  // Nothing checks F against the entry at index. A wrong pair calls the function with the wrong
  // arguments, so both have to change together when a slot moves.
  return reinterpret_cast<F>(Table(object)[index]);
}

TEST(ObjectLayout, InterfaceLayoutTablesInSlotOrder) {
  uint32_t before = ostra::GetLiveObjectCount();
  auto* widget = new CWidget();
  EXPECT_EQ(ostra::GetLiveObjectCount(), before + 1);
  void* primary = static_cast<ostra::CHostedComponentObject*>(widget);
  void* iface = static_cast<ITestWidget*>(widget);
  ASSERT_EQ(primary, static_cast<void*>(widget)) << "the primary table comes first";
  // The reference count lies just before the interface table pointer.
  EXPECT_EQ(static_cast<char*>(iface) - static_cast<char*>(primary), 16);

  g_calls.clear();
  EXPECT_EQ(Slot<InitSlot>(primary, 1)(primary), VELRESULT_OK);
  Slot<UninitSlot>(primary, 2)(primary);
  EXPECT_EQ((g_calls), (std::vector<std::string>{"Init", "Uninit"}));
  EXPECT_EQ(Slot<GetHostSlot>(primary, 3)(primary), nullptr);
  EXPECT_EQ(Slot<SetHostSlot>(primary, 4)(primary, nullptr), VELRESULT_OK);
  EXPECT_EQ(Slot<SetHostSlot>(primary, 5)(primary, nullptr), VELRESULT_OK) << "AttachHost(null) clears the host";
  EXPECT_EQ(Slot<Int0Slot>(primary, 6)(primary), 77) << "own operations follow AttachHost";

  void* out = nullptr;
  EXPECT_EQ(Slot<QiSlot>(iface, 0)(iface, IID_ITestWidget, &out), VELRESULT_OK);
  EXPECT_EQ(out, iface);
  // A new object starts with no reference: the QueryInterface above made it 1 and this makes it 2.
  // The two releases below go back to 1 and then to 0, which destroys the widget.
  EXPECT_EQ(Slot<RefSlot>(iface, 1)(iface), 2u);
  EXPECT_EQ(Slot<IntSlot>(iface, 3)(iface, 21), 42);
  EXPECT_EQ(Slot<RefSlot>(iface, 2)(iface), 1u);
  // Without this, the entries of the direct Init and Uninit calls would stand before the pair that
  // the last release has to produce.
  g_calls.clear();
  EXPECT_EQ(Slot<RefSlot>(iface, 2)(iface), 0u);
  EXPECT_EQ((g_calls), (std::vector<std::string>{"Uninit", "destructor"}));
  EXPECT_EQ(ostra::GetLiveObjectCount(), before);
}

TEST(ObjectLayout, SingleTableLayoutInSlotOrder) {
  uint32_t before = ostra::GetLiveObjectCount();
  auto* thread = new CThread();
  void* p = thread;
  EXPECT_EQ(Slot<InitSlot>(p, 1)(p), VELRESULT_OK);
  // Starts as something other than null, so the check below proves that a refusal writes null to
  // the result.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(Slot<QiSlot>(p, 3)(p, VELGUID_NULL, &out), VELRESULT_NOINTERFACE) << "even the null id";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Slot<QiSlot>(p, 3)(p, VELGUID_NULL, nullptr), VELRESULT_INVALIDARG);
  // The refused queries left the count at 0, so the first AddRef answers 1.
  EXPECT_EQ(Slot<RefSlot>(p, 4)(p), 1u);
  EXPECT_EQ(Slot<GetHostSlot>(p, 6)(p), nullptr);
  EXPECT_EQ(Slot<SetHostSlot>(p, 7)(p, nullptr), VELRESULT_OK);
  EXPECT_EQ(Slot<SetHostSlot>(p, 8)(p, nullptr), VELRESULT_OK);
  EXPECT_EQ(Slot<Int0Slot>(p, 9)(p), 5);
  EXPECT_EQ(Slot<RefSlot>(p, 5)(p), 0u);
  EXPECT_EQ(ostra::GetLiveObjectCount(), before);
}

TEST(ObjectLayout, SinkLayoutPutsTheInterfaceFirst) {
  uint32_t before = ostra::GetLiveObjectCount();
  auto* sink = new CSink();
  void* iface = static_cast<ITestSink*>(sink);
  ASSERT_EQ(iface, static_cast<void*>(sink));
  void* base = static_cast<ostra::CComponentObject*>(sink);
  EXPECT_EQ(static_cast<char*>(base) - static_cast<char*>(iface), 8) << "the base part follows the interface table";
  EXPECT_EQ(Slot<RefSlot>(iface, 1)(iface), 1u);
  EXPECT_EQ(Slot<IntSlot>(iface, 3)(iface, 1), 2);
  EXPECT_EQ(Slot<GetHostSlot>(iface, 4)(iface), nullptr);
  EXPECT_EQ(Slot<SetHostSlot>(iface, 5)(iface, nullptr), VELRESULT_OK);
  EXPECT_EQ(Slot<SetHostSlot>(iface, 6)(iface, nullptr), VELRESULT_OK);
  EXPECT_EQ(Slot<InitSlot>(base, 1)(base), VELRESULT_OK);
  void* out = nullptr;
  // Unlike the single table layout, this one answers the null id with its interface, which takes
  // the count from 1 to 2. The Release below brings it back to 1, so the last slot call ends the
  // object.
  EXPECT_EQ(Slot<QiSlot>(iface, 0)(iface, VELGUID_NULL, &out), VELRESULT_OK);
  EXPECT_EQ(out, iface);
  sink->Release();
  EXPECT_EQ(Slot<QiSlot>(iface, 0)(iface, IID_Other, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Slot<RefSlot>(iface, 2)(iface), 0u);
  EXPECT_EQ(ostra::GetLiveObjectCount(), before);
}

TEST(ObjectLayout, DeletingDestructorFreesOnlyWithBitZero) {
  uint32_t before = ostra::GetLiveObjectCount();
  // The object is built in a stack array, which must not be given to the heap. Flag 0 has the slot
  // run the destructor and answer the object's address without freeing it.
  alignas(CThread) unsigned char storage[sizeof(CThread)];
  auto* inPlace = new (storage) CThread();
  EXPECT_EQ(ostra::GetLiveObjectCount(), before + 1);
  EXPECT_EQ(Slot<DestroySlot>(inPlace, 0)(inPlace, 0), static_cast<void*>(storage));
  EXPECT_EQ(ostra::GetLiveObjectCount(), before) << "destroyed, storage left to its owner";
}

}  // namespace
