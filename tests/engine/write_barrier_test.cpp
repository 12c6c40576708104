/*
 * Drives the barrier registry with heap pointers as storage identities, asking before and after
 * each release whether an address is barred and with what reason. A barrier is built from a list
 * of raw addresses plus a list of owning pointers. It lasts as long as its last shared handle, or,
 * once parked, until its watch callback returns false. The registry is reached through free
 * functions and outlives a single test, so the tests use fresh storages and end with theirs
 * unbarred.
 */
#include "tensor/write_barrier.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using torch_c::write_barrier::barred_reason;
using torch_c::write_barrier::park;
using torch_c::write_barrier::storage_is_barred;
using torch_c::write_barrier::StridedBarrier;

namespace {
// Stand-ins for two engine storages: their addresses are their identities.
std::shared_ptr<const void> storage() { return std::make_shared<int>(0); }
}  // namespace

TEST(StridedBarrier, BarsBothStoragesWhileAlive) {
  auto in = storage(), out = storage();
  EXPECT_FALSE(storage_is_barred(in.get()));
  auto b = StridedBarrier::over_storages({in.get(), out.get()}, {in, out}, "why");
  EXPECT_TRUE(storage_is_barred(in.get()));
  EXPECT_TRUE(storage_is_barred(out.get()));
  EXPECT_EQ(b->key_count(), 2u);
  // Keys come back sorted by address, so this holds whichever of the two allocations landed lower.
  EXPECT_LT(reinterpret_cast<uintptr_t>(b->key(0)), reinterpret_cast<uintptr_t>(b->key(1)));
  auto holder = b;  // a second holder of the same handle
  b.reset();
  EXPECT_TRUE(storage_is_barred(in.get()));
  holder.reset();
  EXPECT_FALSE(storage_is_barred(in.get()));
  EXPECT_FALSE(storage_is_barred(out.get()));
}

TEST(StridedBarrier, OverlappingBarriersAreIndependent) {
  auto in = storage(), r1 = storage(), r2 = storage();
  auto b1 = StridedBarrier::over_storages({in.get(), r1.get()}, {in, r1}, "why");
  auto b2 = StridedBarrier::over_storages({in.get(), r2.get()}, {in, r2}, "why");
  // Two barriers cover in, so dropping b1 frees r1 but leaves in barred until b2 goes too.
  b1.reset();
  EXPECT_TRUE(storage_is_barred(in.get()));
  EXPECT_FALSE(storage_is_barred(r1.get()));
  EXPECT_TRUE(storage_is_barred(r2.get()));
  b2.reset();
  EXPECT_FALSE(storage_is_barred(in.get()));
}

TEST(StridedBarrier, OneStorageRegistersOnce) {
  auto s = storage();
  // The repeated address collapses to one key, and a single release must clear it.
  auto b = StridedBarrier::over_storages({s.get(), s.get()}, {s, s}, "why");
  EXPECT_EQ(b->key_count(), 1u);
  EXPECT_TRUE(storage_is_barred(s.get()));
  b.reset();
  EXPECT_FALSE(storage_is_barred(s.get()));
}

TEST(StridedBarrier, KeepsTheStoragesAliveUntilReleased) {
  std::weak_ptr<const void> watch;
  std::shared_ptr<StridedBarrier> b;
  {
    auto in = storage(), out = storage();
    // watch doesn't own the storage, so once the block ends the barrier's owner list is what keeps
    // it alive.
    watch = in;
    b = StridedBarrier::over_storages({in.get(), out.get()}, {in, out}, "why");
  }
  EXPECT_FALSE(watch.expired());
  b.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(StridedBarrier, ConcurrentRegistrationAndRelease) {
  auto shared_in = storage();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // out is private to an iteration while shared_in is contended by four threads, 2000
        // registrations in all; a lost count would show in the check after the joins.
        auto out = storage();
        auto b = StridedBarrier::over_storages({shared_in.get(), out.get()}, {shared_in, out}, "why");
        EXPECT_TRUE(storage_is_barred(shared_in.get()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(storage_is_barred(shared_in.get()));
}

TEST(StridedBarrier, NamesItsReasonAndBarsEveryStorage) {
  auto a = storage(), b = storage(), c = storage();
  EXPECT_FALSE(barred_reason(a.get()).has_value());
  auto first = StridedBarrier::over_storages({a.get(), b.get(), c.get(), a.get()}, {a, b, c}, "first reason");
  EXPECT_EQ(first->key_count(), 3u);
  auto second = StridedBarrier::over_storages({b.get()}, {b}, "second reason");
  EXPECT_EQ(barred_reason(a.get()).value_or(""), "first reason");
  EXPECT_EQ(barred_reason(b.get()).value_or(""), "first reason");
  first.reset();
  EXPECT_FALSE(storage_is_barred(a.get()));
  EXPECT_FALSE(storage_is_barred(c.get()));
  // The reason recorded first stays with b after its barrier is gone: second still bars b, yet its
  // own text doesn't surface.
  EXPECT_EQ(barred_reason(b.get()).value_or(""), "first reason");
  second.reset();
  EXPECT_FALSE(barred_reason(b.get()).has_value());
}

TEST(StridedBarrier, AParkedBarrierLastsWhileItsWatchSaysAlive) {
  auto a = storage();
  auto alive = std::make_shared<bool>(true);
  // park takes over the handle, so from here the flag read by the callback decides the lifetime.
  park(StridedBarrier::over_storages({a.get()}, {a}, "parked"), [alive] { return *alive; });
  EXPECT_TRUE(storage_is_barred(a.get()));
  EXPECT_EQ(barred_reason(a.get()).value_or(""), "parked");
  *alive = false;
  EXPECT_FALSE(storage_is_barred(a.get()));
  EXPECT_FALSE(barred_reason(a.get()).has_value());
}

TEST(StridedBarrier, APrunedWatchCanEndAnEarlierOne) {
  // The first entry watches a storage that, once parked, only the second
  // entry's watch holds: the query that drops the second drops the first.
  auto first = storage(), second = storage();
  std::weak_ptr<const void> shared = second;
  park(StridedBarrier::over_storages({first.get()}, {}, "first"), [shared] { return !shared.expired(); });
  EXPECT_TRUE(storage_is_barred(first.get()));
  // The owner lists are empty, so held is the last reference to the second storage. Its use count
  // of 1 makes the callback return false, and destroying the callback expires shared, which in
  // turn ends the first entry.
  park(StridedBarrier::over_storages({second.get()}, {}, "second"),
       [held = std::move(second)] { return held.use_count() > 1; });
  EXPECT_FALSE(storage_is_barred(first.get()));
  EXPECT_TRUE(shared.expired());
}
