// One collection used by several threads at once: nothing is lost, torn or leaked.
#include "CollectionTest.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using collection_test::CollectionTest;
using suite::Ref;
using collection_test::RefCount;
using qx::IKeyValueCollection;

using ConcurrencyTest = CollectionTest;

// Shared by all tests here. The expected totals are computed from it, so it can be changed without
// touching them.
constexpr uint32_t kThreads = 8;

// Each thread runs its own copy of the callable with its index, while anything captured by
// reference is shared. All are joined before the return, so those captures stay valid and the
// caller may check results without further waiting.
template <class F>
void RunThreads(uint32_t count, F&& body) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

// The text follows from the key alone, so a reader can tell a whole value from a torn one without
// knowing who wrote it.
std::wstring TextFor(uint32_t key) { return L"value " + std::to_wstring(key); }

// Each writer writes its own keys, in four types, while readers walk the positions.
TEST_F(ConcurrencyTest, WritersOfTheirOwnKeysLoseNothing) {
  constexpr uint32_t kPerThread = 400;
  auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  // Set to the full number before any reader starts; counting up instead would let readers leave
  // before the first write.
  std::atomic<uint32_t> writing{kThreads};
  std::atomic<uint32_t> badWalks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing > 0) {
        uint32_t count = c->GetCount();
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t key = 0;
          // Nothing is deleted: a position once seen stays, and its key stays present.
          if (!c->GetKeyAt(i, &key) || !c->HasKey(key)) ++badWalks;
        }
      }
    });
  }
  RunThreads(kThreads, [&](uint32_t t) {
    for (uint32_t i = 0; i < kPerThread; ++i) {
      // Gives each writer a range of its own: key 20003 belongs to thread 2, item 3, and holds a
      // buffer since 3 % 4 is 3. Items per thread must stay below 10000 or the ranges would
      // overlap.
      uint32_t key = t * 10000 + i;
      bool stored = false;
      switch (i % 4) {
        case 0: stored = c->SetUInt32(key, key); break;
        case 1: stored = c->SetWideText(key, TextFor(key).c_str()); break;
        case 2:
          // The temporary handle drops the creator's reference at the end of the statement,
          // leaving the collection as sole owner.
          stored = c->SetObjectValue(key, Ref<qx::IStringObject>::Attach(qx::CreateStringObject(L"o")).Get());
          break;
        case 3: stored = c->SetBuffer(key, &key, sizeof key); break;
      }
      EXPECT_TRUE(stored) << "key " << key;
    }
    // Comes after the writer's last key; the readers stop once all writers have got here.
    --writing;
  });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(badWalks, 0u);

  ASSERT_EQ(c->GetCount(), kThreads * kPerThread);
  std::map<uint32_t, uint32_t> lastIndexOfThread;  // each writer's keys keep its order
  std::set<uint32_t> seen;
  for (uint32_t position = 0; position < c->GetCount(); ++position) {
    uint32_t key = 0;
    ASSERT_TRUE(c->GetKeyAt(position, &key));
    EXPECT_TRUE(seen.insert(key).second) << "key " << key << " twice";
    // Undoes the key formula: 30017 gives thread 3 and item 17, and 17 % 4 is 1, so a text is
    // expected.
    uint32_t t = key / 10000, i = key % 10000;
    if (lastIndexOfThread.count(t)) {
      EXPECT_LT(lastIndexOfThread[t], i) << "key " << key << " out of order";
    }
    lastIndexOfThread[t] = i;
    switch (i % 4) {
      case 0: {
        uint32_t v = 0;
        EXPECT_TRUE(c->GetUInt32(key, &v) && v == key) << "key " << key;
        break;
      }
      case 1: {
        std::wstring v;
        EXPECT_TRUE(qx::GetCollectionString(c.Get(), key, v) && v == TextFor(key)) << "key " << key;
        break;
      }
      case 2: EXPECT_EQ(c->GetValueType(key), uint32_t{qx::kTypeObject}) << "key " << key; break;
      case 3: {
        uint32_t v = 0;
        EXPECT_TRUE(c->GetBuffer(key, &v, sizeof v) && v == key) << "key " << key;
        break;
      }
    }
  }
}

// Threads fight over a few keys with every kind of write, read and delete; what is left must be whole, and every
// reference to the shared object must come back.
TEST_F(ConcurrencyTest, ContendedKeysStayWholeAndReferencesComeBack) {
  // Few enough keys that eight threads keep meeting on the same ones.
  constexpr uint32_t kKeys = 16;
  auto c = Ref<IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  auto shared = Ref<qx::IStringObject>::Attach(qx::CreateStringObject(L"shared"));
  std::atomic<uint32_t> tornReads{0};
  RunThreads(kThreads, [&](uint32_t t) {
    // A different start for each thread, yet the same in each run, so the draws repeat even if the
    // interleaving does not.
    uint32_t seed = 7919 * (t + 1);
    for (int step = 0; step < 4000; ++step) {
      // The low bits of such a generator repeat after a short period, so the key and the operation
      // are both taken from higher ones.
      seed = seed * 1103515245u + 12345u;
      uint32_t key = (seed >> 8) % kKeys;
      switch ((seed >> 20) % 7) {
        // Whatever is stored under a key follows from it: key 5 may hold 15, the text for 5 or the
        // shared object. A value of the right type with other contents is therefore torn.
        case 0: c->SetUInt32(key, key * 3); break;
        case 1: c->SetWideText(key, TextFor(key).c_str()); break;
        case 2: c->SetObjectValue(key, shared.Get()); break;
        case 3: c->DeleteKey(key); break;
        case 4: {
          Ref<IVelUnknown> object;
          if (c->GetObjectValue(key, object.Out()) && object.Get() != static_cast<IVelUnknown*>(shared.Get()))
            ++tornReads;
          break;
        }
        case 5: {
          std::wstring text;
          // The entry may change type or vanish between the two reads, so each is judged by itself
          // and a failed read is no error.
          if (qx::GetCollectionString(c.Get(), key, text) && text != TextFor(key)) ++tornReads;
          uint32_t v = 0;
          if (c->GetUInt32(key, &v) && v != key * 3) ++tornReads;
          break;
        }
        case 6:
          // At most 8 of a thread's 4000 steps qualify, and only if this operation is drawn, so
          // the collection is not kept empty.
          if (step % 500 == 0) c->Clear();
          break;
      }
    }
  });
  EXPECT_EQ(tornReads, 0u);

  uint32_t count = c->GetCount();
  EXPECT_LE(count, kKeys);
  std::set<uint32_t> keys;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    ASSERT_TRUE(c->GetKeyAt(i, &key));
    EXPECT_TRUE(keys.insert(key).second) << "key " << key << " twice";
    uint32_t type = c->GetValueType(key);
    EXPECT_TRUE(type == qx::kTypeUInt32 || type == qx::kTypeWideText || type == qx::kTypeObject) << type;
  }
  c->Clear();
  // The one reference left is the test's own. A higher count means a lost release, a lower one a
  // release too many.
  EXPECT_EQ(RefCount(shared.Get()), 1u);
}

TEST_F(ConcurrencyTest, ConcurrentAppendsToAListKeepEveryItemInItsThreadsOrder) {
  constexpr uint32_t kPerThread = 2000;
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  RunThreads(kThreads, [&](uint32_t t) {
    for (uint32_t i = 0; i < kPerThread; ++i) EXPECT_TRUE(list->AppendUInt32(t * 100000 + i));
  });
  auto view = Ref<IKeyValueCollection>::Query(list.Get(), qx::IID_IKeyValueCollection);
  ASSERT_EQ(view->GetCount(), kThreads * kPerThread);
  // For each thread, the item number expected next.
  std::vector<uint32_t> next(kThreads, 0);
  for (uint32_t key = 0; key < kThreads * kPerThread; ++key) {
    uint32_t value = 0;
    ASSERT_TRUE(view->GetUInt32(key, &value));
    // 300005 splits into thread 3 and item 5.
    uint32_t t = value / 100000;
    // Stops the test before a damaged value could index outside the vector.
    ASSERT_LT(t, kThreads);
    // Items of different threads may mix freely, but those of one thread must come without a gap
    // and in the order they were appended.
    EXPECT_EQ(value % 100000, next[t]++) << "item " << key;
  }
}

}  // namespace
