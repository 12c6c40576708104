// The engine's barrier worker pool: one process-wide set of worker threads
// that run a job as a number of shares, claimed one at a time by the workers
// and the calling thread, and return once every share has returned. Jobs are
// released through per-worker epoch counters, so back-to-back jobs allocate
// nothing and, while workers still spin, need no operating-system wake-up.
// An exception thrown in any share is re-raised on the calling thread after
// all shares have finished. A caller that finds the workers busy with another
// caller's job runs its own shares in order on its thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace ondrel::cpu {

struct BarrierPoolInner;

class BarrierPool {
 public:
  // Participants: the workers plus the calling thread.
  std::size_t participants() const { return worker_count_ + 1; }

  // Runs job(i) once for every i in 0 .. participants() - 1 and returns when
  // all have returned. The job is borrowed, never copied. Jobs must not call
  // execute themselves.
  template <class F>
  void execute(F& job) {
    run(&trampoline<F>, static_cast<void*>(&job), participants(), participants());
  }

  // Runs job(i) once for every i in 0 .. shares - 1 on at most `threads`
  // threads (the calling thread included); each thread claims one share at
  // a time, so which thread runs a share depends on timing, never what it
  // computes.
  template <class F>
  void execute_shares(F& job, std::size_t shares, std::size_t threads) {
    run(&trampoline<F>, static_cast<void*>(&job), shares, threads);
  }

 private:
  friend BarrierPool& barrier_pool();
  using Entry = void (*)(void*, std::size_t);
  template <class F>
  static void trampoline(void* data, std::size_t index) {
    (*static_cast<F*>(data))(index);
  }
  explicit BarrierPool(std::size_t workers);
  void run(Entry entry, void* data, std::size_t shares, std::size_t threads);

  std::size_t worker_count_;
  BarrierPoolInner* inner_;  // shared with the workers; never freed
  std::mutex submit_;
  uint64_t epoch_ = 0;
};

// The process-wide pool, created on first use with configured_thread_count()
// participants.
BarrierPool& barrier_pool();

// The thread count the environment asks for: ONDREL_NUM_THREADS when it
// holds a valid count, else OMP_NUM_THREADS (a valid count, at most the
// processors the process may run on), else the count of those processors.
std::size_t configured_thread_count();

// OMP_NUM_THREADS's count: the first entry of a comma-separated list, with
// blanks around it, read as parse_num_threads reads a count.
std::optional<uint64_t> parse_omp_num_threads(std::string_view value);

// The participant count that ONDREL_NUM_THREADS asks for: a decimal unsigned
// 64-bit number with at most one leading "+"; none when unset, invalid or 0.
std::optional<uint64_t> parse_num_threads(std::string_view value);

}  // namespace ondrel::cpu
