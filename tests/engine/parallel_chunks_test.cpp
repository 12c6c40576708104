#include "ondrel/cpu_backend/pool/barrier_pool.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ondrel::cpu {
namespace {

// Every element of a range above the threshold is visited exactly once, in
// chunks on the fixed grid, for several thread counts.
TEST(ParallelChunks, CoversEachElementOnceOnTheFixedGrid) {
  const std::size_t n = split_min(kGrainPlain) + 3 * kGrainPlain + 17;
  for (std::size_t threads : {1, 2, 3, 64}) {
    set_parallel_threads(threads);
    std::vector<std::atomic<int>> seen(n);
    std::atomic<bool> off_grid{false};
    parallel_chunks(n, [&](std::size_t b, std::size_t e) {
      if (b % kGrainPlain != 0 || (e != n && e - b != kGrainPlain)) off_grid = true;
      for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
    EXPECT_FALSE(off_grid) << threads;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  set_parallel_threads(barrier_pool().participants());
}

// Small ranges and loops started inside a share run on the calling thread.
TEST(ParallelChunks, SmallAndNestedRunSerially) {
  std::size_t calls = 0;
  parallel_chunks(split_min(kGrainPlain) - 1, [&](std::size_t b, std::size_t e) {
    ++calls;
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, split_min(kGrainPlain) - 1);
  });
  EXPECT_EQ(calls, 1u);
  std::atomic<int> nested_calls{0};
  parallel_indices(4, [&](std::size_t) {
    EXPECT_TRUE(in_pool_job() || parallel_threads() < 2);
    parallel_chunks(split_min(kGrainPlain), [&](std::size_t b, std::size_t e) {
      EXPECT_EQ(e - b, split_min(kGrainPlain));
      nested_calls.fetch_add(1);
    });
  });
  EXPECT_EQ(nested_calls.load(), 4);
  EXPECT_FALSE(in_pool_job());
}

TEST(ParallelChunks, SerialScopeKeepsWorkOnTheCallingThread) {
  {
    SerialScope serial;
    EXPECT_TRUE(in_pool_job());
  }
  EXPECT_FALSE(in_pool_job());
}

// A caller that finds the workers busy with another caller's job runs its
// own shares on its thread, every one of them, instead of waiting for the
// other job to end.
TEST(ParallelChunks, SecondCallerRunsItsSharesWhileThePoolIsBusy) {
  if (barrier_pool().participants() < 2) GTEST_SKIP() << "one participant: every job runs on its caller";
  set_parallel_threads(barrier_pool().participants());
  std::atomic<bool> first_running{false}, release{false}, second_done{false};
  std::thread first([&] {
    parallel_indices(2, [&](std::size_t i) {
      if (i != 0) return;
      first_running = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!first_running) std::this_thread::yield();
  std::vector<int> hits(64, 0);
  std::thread second([&] {
    parallel_indices(hits.size(), [&](std::size_t i) { ++hits[i]; });
    second_done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!second_done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const bool finished_while_busy = second_done;
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(finished_while_busy);
  EXPECT_EQ(hits, std::vector<int>(64, 1));
}

// Back-to-back jobs whose share counts grow: a worker that looked at the
// finished job just before the next one was set up must not claim a share
// of the next job through the finished job's exhausted state (that ran a
// share twice and counted it twice, and the caller then waited forever for
// a count it had passed). Every share runs exactly once and every job ends.
TEST(BarrierPool, SharesOfGrowingJobsRunOnceEach) {
  BarrierPool& pool = barrier_pool();
  if (pool.participants() < 2) GTEST_SKIP() << "one participant: every job runs on its caller";
  std::vector<std::atomic<int>> hits(96);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t shares = 2 + static_cast<std::size_t>(round % 3) * 40;  // 2, 42, 82, 2, ...
    for (std::size_t i = 0; i < shares; ++i) hits[i].store(0, std::memory_order_relaxed);
    auto job = [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); };
    pool.execute_shares(job, shares, pool.participants());
    for (std::size_t i = 0; i < shares; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " share " << i;
  }
}

}  // namespace
}  // namespace ondrel::cpu
