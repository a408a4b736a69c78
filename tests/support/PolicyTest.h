// The policy service stand-in for the tests of the service and of its client: the service reached through the
// broker, live-object counts, and small collection builders.
#pragma once
#include <qxPolicy/qxPolicy.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <SuiteTest.h>
#include <TestFiles.h>
#include <TestIds.h>

#include <string>

namespace policy_test {

// A component the service has never heard of.
constexpr _VELGUID kUnknown = ostra::test::kUnknownId;

using suite::Ref;

// Every test starts from the service's initial policy, reached through the broker as the module reaches it, and
// ends with every object of the service and the collection library released.
class PolicyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxPolicyTestReset();
    std::wstring path = ostra::test::BinFolder() + L"\\qxPolicy.dll";
    ASSERT_TRUE(qxTestBrokerSetMapping(&CLSID_PolicyManager, path.c_str()));
    m_serviceObjects = ostra::test::LibraryObjectCount(L"qxPolicy.dll");
    m_collections = qxTestLiveCollectionObjects(qx::kLiveAll);
  }
  void TearDown() override {
    EXPECT_TRUE(qxPolicyTestWaitIdle(5000));
    AfterServiceIdle();
    EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxPolicy.dll"), m_serviceObjects);
    // The values in force are the service's own until it resets.
    qxPolicyTestReset();
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), m_collections);
  }
  // What a client's test checks once nothing of the service is in flight any more.
  virtual void AfterServiceIdle() {}

 private:
  uint32_t m_serviceObjects = 0;
  DWORD m_collections = 0;
};

// A collection of one bool, as the module hands to SetValues.
inline qx::IKeyValueCollection* OneBool(uint32_t key, bool value) {
  qx::IKeyValueCollection* c = qx::CreateKeyValueCollection();
  if (c) c->SetBool(key, value);
  return c;
}

// The bool under `key` of the component's values in force: 0 false, 1 true, -1 absent.
inline int ValueInForce(const _VELGUID& component, uint32_t key) {
  auto values = Ref<qx::IKeyValueCollection>::Attach(qxPolicyTestGetFeatureValues(&component));
  bool value = false;
  if (!values || !values->GetBool(key, &value)) return -1;
  return value ? 1 : 0;
}

}  // namespace policy_test
