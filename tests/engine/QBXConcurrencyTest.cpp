// Threaded use of the bridge client and the bridge: the first engine call racing on several threads,
// client-side table lookups of one instance, and the bridge's objects made and given back at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/KROEngine.h"
#include "engine/QBXRegistry.h"
#include "tests/engine/ClientFixture.h"

using namespace bridge_test;

namespace {
constexpr int kThreads = 8;

// Gives an empty block and a null error, which means success. The tests use it mainly for its
// address, which shows that the right proc was bound.
QBXError GetBlock(const void*, const void** block, size_t* size) {
  *block = nullptr;
  *size = 0;
  return nullptr;
}

// Runs fn(0) to fn(7) on separate threads. They spin on a flag until all have been created, so
// that the calls overlap instead of running one after another. The joins come before the return,
// which is why callers may capture their locals by reference.
template <class Fn>
void RunTogether(Fn fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      fn(t);
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
}
}  // namespace

// The table isn't bound before the threads start, so the first of the 8 x 200 = 1600 calls compete
// to bind it. A second binding pass would push the lookup count above one per slot.
TEST_F(BridgeClientTest, FirstEngineCallsOnManyThreadsBindOnce) {
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  // Atomic because several threads may count a failure at once; it is checked after they have
  // joined.
  std::atomic<int> wrong{0};
  RunTogether([&](int) {
    for (int i = 0; i < 200; ++i) {
      if (KRO_CALL(BuildDatabase, 0u, 0u) != FakeSlotResult(kKROSlot_BuildDatabase)) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LookupCount(KRO_INTERFACE_NAME), kKROInterfaceProcCount);
}

TEST_F(BridgeClientTest, ConcurrentLookupsOfOneInstanceShareOneTable) {
  // Published before the lookups, because a table for the instance can only be filled with procs
  // the bridge knows by name.
  bridge.RegisterProc(QBX_DATA_STORE_INTERFACE, "GetBlock", "QBXDataStoreGetBlockProcV2",
                      reinterpret_cast<QBXProc>(&GetBlock));
  ASSERT_TRUE(QBXClientStart(&CountingEntry));
  auto new_container =
      BridgeProc<QBXNewContainerProc>(bridge, QBX_CONTAINER_INTERFACE, "NewContainer", "QBXNewContainerV2Proc");
  auto register_instance = BridgeProc<QBXRegisterInstanceProc>(bridge, QBX_CONTAINER_INTERFACE, "RegisterInstance",
                                                               "QBXRegisterInstanceV2Proc");
  auto new_atom = BridgeProc<QBXNewStringAtomProc>(bridge, QBX_STRING_INTERFACE, "NewStringAtom", "QBXNewStringAtomProc");
  auto delete_atom =
      BridgeProc<QBXDeleteStringAtomProc>(bridge, QBX_STRING_INTERFACE, "DeleteStringAtom", "QBXDeleteStringAtomProc");
  QBXContainer container = nullptr;
  ASSERT_EQ(new_container(&container), nullptr);
  // The atom names the interface the instance is registered under. It belongs to the test and is
  // given back right after registration, or the live-object check in TearDown would count it.
  QBXStringAtom name = new_atom(QBX_DATA_STORE_INTERFACE);
  void* instance = nullptr;
  ASSERT_EQ(register_instance(container, name, &instance), nullptr);
  delete_atom(name);

  std::vector<QBXProc*> found(kThreads, nullptr);
  RunTogether([&](int t) {
    // Each thread writes its own element, so the vector needs no lock. The element keeps the
    // result of the last of 100 lookups.
    for (int i = 0; i < 100; ++i) found[t] = QBXDataStoreVTabs().Lookup(instance);
  });
  for (QBXProc* procs : found) EXPECT_EQ(procs, found[0]);
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(found[0][0], reinterpret_cast<QBXProc>(&GetBlock));
  // Equal pointers alone wouldn't show a surplus table made by a thread that lost the race; the
  // count of 1 does.
  EXPECT_EQ(QBXDataStoreVTabs().Count(), 1u);

  QBXClientStop();
  // The container was made directly through the bridge, so stopping the client doesn't free it. It
  // must be released here, before TearDown expects no live objects.
  BridgeProc<QBXReleaseContainerProc>(bridge, QBX_CONTAINER_INTERFACE, "Release", "QBXReleaseContainerProc")(container);
}

TEST(BridgeConcurrency, ObjectsMadeAndGivenBackOnManyThreads) {
  corvane::qbx::Bridge bridge;
  // The entry is static and finds the current bridge, so the bridge above has to exist before any
  // lookup through it.
  QBXGetProcEntry entry = corvane::qbx::Bridge::LookupEntry();
  auto new_atom = reinterpret_cast<QBXNewStringAtomProc>(entry(QBX_STRING_INTERFACE, "NewStringAtom", "QBXNewStringAtomProc"));
  auto delete_atom =
      reinterpret_cast<QBXDeleteStringAtomProc>(entry(QBX_STRING_INTERFACE, "DeleteStringAtom", "QBXDeleteStringAtomProc"));
  auto new_error = reinterpret_cast<QBXNewErrorProc>(entry(QBX_ERROR_INTERFACE, "NewError", "QBXNewErrorProc"));
  auto release_error = reinterpret_cast<QBXErrorReleaseProc>(entry(QBX_ERROR_INTERFACE, "Release", "QBXErrorReleaseProc"));
  auto alloc = reinterpret_cast<QBXMemAllocProc>(entry(QBX_MEMORY_INTERFACE, "Alloc", "QBXMemAllocProc"));
  auto free_block = reinterpret_cast<QBXMemFreeProc>(entry(QBX_MEMORY_INTERFACE, "Free", "QBXMemFreeProc"));
  std::atomic<int> wrong{0};
  RunTogether([&](int t) {
    for (int i = 0; i < 300; ++i) {
      // The same text on all threads makes them compete for one name, while each iteration still
      // pairs its own atom with one delete.
      QBXStringAtom shared = new_atom("shared name");
      QBXError error = new_error("busy", "QBX", uint32_t(t), nullptr, nullptr);
      void* block = alloc(64);
      if (!shared || !error || !block) ++wrong;
      // Registers at i = 0, 50, 100, 150, 200 and 250, so writes to the proc table fall among the
      // other threads' lookups.
      if (i % 50 == 0) bridge.RegisterProc("Busy", "Method", "Proc", reinterpret_cast<QBXProc>(&GetBlock));
      // This proc name is never registered, so the answer must be null whatever the registrations
      // on other threads are doing.
      if (entry("Busy", "Method", "Nothing") != nullptr) ++wrong;
      free_block(block);
      release_error(error);
      delete_atom(shared);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // Each thread gave back what it made, so any count left here means that a concurrent update was
  // lost.
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();
}
