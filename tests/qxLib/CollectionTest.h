// Helpers of the collection tests: a fixture that proves every test frees what it made.
#pragma once
#include <qxLib/qxCollection.h>

#include <gtest/gtest.h>

#include <SuiteTest.h>

namespace collection_test {

// Every object a test makes must be gone at its end, however its checks went.
class CollectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), m_liveBefore) << "collection objects left alive";
  }

 private:
  DWORD m_liveBefore = qxTestLiveCollectionObjects(qx::kLiveAll);
};

// The object's reference count, as its AddRef and Release answer it.
inline uint64_t RefCount(IVelUnknown* object) {
  object->AddRef();
  return object->Release();
}

}  // namespace collection_test
