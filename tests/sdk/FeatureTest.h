// The feature client under test against the feature service stand-in, reached through the object broker.
#pragma once
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <qxFeature/qxFeature.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <memory>
#include <vector>

namespace feature_test {

// {5D0C7A1E-2B44-4C8F-9E61-0A3F7B9C1D01} and onwards: components of the tests' own.
inline _VELGUID TestComponent(uint8_t n) {
  return {0x5D0C7A1E, 0x2B44, 0x4C8F, {0x9E, 0x61, 0x0A, 0x3F, 0x7B, 0x9C, 0x1D, n}};
}

// The service's log records of one operation, in call order.
inline std::vector<qxFeatureLogRecord> LogOf(uint32_t operation) {
  std::vector<qxFeatureLogRecord> records;
  for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
    qxFeatureLogRecord r;
    if (qxFeatureTestLogGet(i, &r) && r.operation == operation) records.push_back(r);
  }
  return records;
}

inline std::vector<uint32_t> LoggedOperations() {
  std::vector<uint32_t> operations;
  for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
    qxFeatureLogRecord r;
    if (qxFeatureTestLogGet(i, &r)) operations.push_back(r.operation);
  }
  return operations;
}

// Every test starts from an empty service and ends with every object it made gone: the module's own objects
// once its wrappers are gone (before the service lets go of anything), then the service's and the collections.
class FeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&IID_IFeatureManager, (ostra::test::BinFolder() + L"\\qxFeature.dll").c_str());
    m_manager = std::make_unique<CFeatureManager>();
    m_moduleObjects = ostra::GetLiveObjectCount();
    m_serviceObjects = ostra::test::LibraryObjectCount(L"qxFeature.dll");
    m_collections = qxTestLiveCollectionObjects(qx::kLiveAll);
  }
  void TearDown() override {
    EXPECT_TRUE(qxFeatureTestWaitIdle(10000));
    m_manager.reset();
    EXPECT_EQ(ostra::GetLiveObjectCount(), m_moduleObjects) << "sinks or registries left advised";
    qxFeatureTestReset();
    EXPECT_EQ(ostra::test::LibraryObjectCount(L"qxFeature.dll"), m_serviceObjects);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), m_collections);
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
  }

  // A known component fetched into the wrapper.
  void Fetch(const _VELGUID& id, CFeatureWrapper& wrapper, const wchar_t* name = L"Component", DWORD state = 1) {
    ASSERT_TRUE(qxFeatureTestAddComponent(&id, name, state));
    ASSERT_EQ(m_manager->GetFeature(id, wrapper), S_OK);
  }

  CFeatureManager& Manager() { return *m_manager; }

  std::unique_ptr<CFeatureManager> m_manager;

 private:
  uint32_t m_moduleObjects = 0;
  uint32_t m_serviceObjects = 0;
  DWORD m_collections = 0;
};

// A manual-reset event for handshakes with the service thread.
class Signal {
 public:
  Signal() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  void Set() { SetEvent(m_event.Get()); }
  bool Wait(DWORD milliseconds = 10000) { return WaitForSingleObject(m_event.Get(), milliseconds) == WAIT_OBJECT_0; }
  bool IsSet() { return Wait(0); }

 private:
  suite::Handle m_event;
};

}  // namespace feature_test
