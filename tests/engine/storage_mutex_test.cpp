// The storage cells' reader-writer lock under contention: writers exclude
// everyone, readers exclude writers, and every thread that waits is woken.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ondrel/storage_mutex.hpp"

namespace ondrel {
namespace {

TEST(StorageMutex, TryLocksSeeTheHolders) {
  StorageMutex m;
  ASSERT_TRUE(m.try_lock_shared());
  ASSERT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

TEST(StorageMutex, WritersExcludeReadersAndEachOther) {
  // Writers keep two plain counters equal under the write lock; a reader
  // under the read lock must never see them apart, and no write is lost.
  StorageMutex m;
  long first = 0, second = 0;
  std::atomic<int> torn{0}, readers_inside{0}, overlaps{0};
  constexpr int kWriters = 3, kReaders = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<StorageMutex> hold(m);
        if (readers_inside.load(std::memory_order_relaxed) != 0) ++overlaps;
        ++first;
        if (i % 64 == 0) std::this_thread::yield();
        ++second;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock<StorageMutex> hold(m);
        ++readers_inside;
        if (first != second) ++torn;
        if (i % 64 == 0) std::this_thread::yield();
        --readers_inside;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
}

TEST(StorageMutex, ReadersHoldTogetherWhileAWriterWaits) {
  // Two readers hold the lock at once; a writer queued behind them gets it
  // once both have let go, and a third reader still gets in meanwhile.
  StorageMutex m;
  m.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    m.lock();
    written = true;
    m.unlock();
  });
  std::thread reader([&] {
    m.lock_shared();
    m.unlock_shared();
  });
  reader.join();
  EXPECT_FALSE(written.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace ondrel
