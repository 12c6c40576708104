// Barrier worker pool: spinning-then-parking workers, one epoch slot each.
#include "ondrel/cpu_backend/pool/barrier_pool.hpp"

#include <algorithm>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"
#include "platform/cpu_features.hpp"

namespace ondrel::cpu {

namespace {

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace

// A named namespace, not an anonymous one: BarrierPoolInner, declared in the
// header, holds these.
namespace barrier_pool_slots {

// A park token: unpark before park makes the next park return at once.
struct Parker {
  std::mutex m;
  std::condition_variable cv;
  bool token = false;
  void park() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return token; });
    token = false;
  }
  void unpark() {
    {
      std::lock_guard lock(m);
      token = true;
    }
    cv.notify_one();
  }
};

// Two epochs alone on a 64-byte line.
struct alignas(64) WorkerSlot {
  std::atomic<uint64_t> start_epoch{0};
  std::atomic<uint64_t> done_epoch{0};
};
static_assert(sizeof(WorkerSlot) == 64);

}  // namespace barrier_pool_slots
using barrier_pool_slots::Parker;
using barrier_pool_slots::WorkerSlot;

namespace {

void set_thread_name(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.c_str());
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), name.c_str());
#else
  (void)name;
#endif
}

thread_local bool t_in_share = false;

// How long an idle worker waits for the next job before it parks: first
// spinning on the job slot, then giving its time slice away between looks
// (a machine with other runnable threads runs them; a quiet one hands the
// processor straight back), then asleep until woken. A job that finds its
// workers parked pays the operating system's wake-up for each, several to
// tens of microseconds, and runs on the caller alone meanwhile; the serial
// stretches of a training step or a decode step between parallel kernels
// (the interpreter, small operators) often outlast 30 us, seldom 2 ms.
// Measured on GPT-2 small at 4 threads (bench/gpt2_bench.py's step and
// generation, pinned to 4 processors of a shared machine): parking after
// 30 us of spinning made generation about 1.4x and the training step about
// 1.1x slower than waiting 2 ms.
//
// Within the yielding stretch a worker gives its slice away at most once per
// kYieldEvery and spins between: a yield is a system call, and yielding after
// every 64 spin hints (about 3 us) put a generation's idle workers in the
// kernel for about a fifth of their waiting, some 140 ms of system time per
// GPT-2 generation of 32 tokens at 4 threads, while a busy machine's other
// threads still get the processor within tens of microseconds.
constexpr std::chrono::microseconds kSpinWindow{50};
constexpr std::chrono::microseconds kYieldWindow{2000};
constexpr std::chrono::microseconds kYieldEvery{40};

}  // namespace

using Entry = void (*)(void*, std::size_t);

struct BarrierPoolInner {
  explicit BarrierPoolInner(std::size_t n) : slots(n), parkers(n) {}
  std::vector<WorkerSlot> slots;
  std::vector<Parker> parkers;
  // The current job: its shares are claimed one at a time from `state`
  // (epoch in the high 32 bits, next share in the low 32), so whichever
  // threads are running take them and the caller never waits for a worker
  // that the system has not scheduled yet. `done` counts finished shares.
  alignas(64) std::atomic<uint64_t> state{0};
  alignas(64) std::atomic<uint64_t> done{0};
  std::atomic<Entry> entry{nullptr};
  std::atomic<void*> data{nullptr};
  std::atomic<uint64_t> count{0};
  std::mutex panic_mutex;
  std::exception_ptr panic_slot;
  std::atomic<bool> shutdown{false};
};

namespace {

// Runs shares of the job of `epoch` until none is left to claim. A share is
// only claimed while its job is current, and the job stays current until all
// its claimed shares have finished. The caller closes the state (a new
// epoch, nothing to claim) before it writes the next job's entry, data and
// count, and writes those with release: a thread that reads the next job's
// count here, after seeing the finished job's state, fails its claim, so the
// entry, data and count of a successful claim belong to the claimed job.
void drain(BarrierPoolInner* inner, uint64_t epoch) {
  const uint64_t tag = epoch & 0xffffffffu;
  for (;;) {
    uint64_t st = inner->state.load(std::memory_order_acquire);
    if ((st >> 32) != tag) return;
    const Entry entry = inner->entry.load(std::memory_order_acquire);
    void* data = inner->data.load(std::memory_order_acquire);
    const uint64_t n = inner->count.load(std::memory_order_acquire);
    const uint64_t share = st & 0xffffffffu;
    if (share >= n) return;
    if (!inner->state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      continue;
    try {
      entry(data, static_cast<std::size_t>(share));
    } catch (...) {
      std::lock_guard lock(inner->panic_mutex);
      if (!inner->panic_slot) inner->panic_slot = std::current_exception();
    }
    inner->done.fetch_add(1, std::memory_order_acq_rel);
  }
}

void worker_loop(BarrierPoolInner* inner, std::size_t k) {
  set_thread_name("ondrel-bp-" + std::to_string(k));
  t_in_share = true;
  WorkerSlot& slot = inner->slots[k];
  uint64_t seen = 0;
  for (;;) {
    uint64_t e = slot.start_epoch.load(std::memory_order_acquire);
    unsigned turns = 0;
    auto since = std::chrono::steady_clock::now();
    auto yielded = since;
    while (e == seen) {
      if (inner->shutdown.load(std::memory_order_relaxed)) return;
      spin_hint();
      // Fixed times, whatever a spin hint or a yield costs on this processor.
      if (++turns % 64 == 0) {
        const auto now = std::chrono::steady_clock::now();
        const auto idle = now - since;
        if (idle > kYieldWindow) {
          inner->parkers[k].park();
          since = yielded = std::chrono::steady_clock::now();
        } else if (idle > kSpinWindow && now - yielded > kYieldEvery) {
          std::this_thread::yield();
          yielded = now;
        }
      }
      e = slot.start_epoch.load(std::memory_order_acquire);
    }
    if (inner->shutdown.load(std::memory_order_relaxed)) return;
    drain(inner, e);
    seen = e;
  }
}

// The processors the process may run on: more workers than that would only
// take turns on the same processors.
std::size_t processor_count() { return platform::usable_processors(); }

}  // namespace

std::optional<uint64_t> parse_omp_num_threads(std::string_view s) {
  // The first entry of a comma-separated list, blanks around it ignored.
  s = s.substr(0, s.find(','));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return parse_num_threads(s);
}

std::size_t configured_thread_count() {
  if (const char* v = std::getenv("ONDREL_NUM_THREADS")) {
    if (const auto n = parse_num_threads(v)) return static_cast<std::size_t>(*n);
  }
  // The launcher's setting, as every OpenMP program reads it; never more
  // threads than the processors online (a launcher may ask for more threads
  // than the processors it lets the process run on, as upstream allows).
  if (const char* v = std::getenv("OMP_NUM_THREADS")) {
    if (const auto n = parse_omp_num_threads(v))
      return static_cast<std::size_t>(std::min<uint64_t>(*n, platform::online_processors()));
  }
  return processor_count();
}

std::optional<uint64_t> parse_num_threads(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

BarrierPool::BarrierPool(std::size_t workers) : worker_count_(workers) {
  if (workers > SIZE_MAX / sizeof(WorkerSlot)) panic("capacity overflow");
  inner_ = new BarrierPoolInner(workers);
  for (std::size_t k = 0; k < workers; ++k) {
    try {
      std::thread(worker_loop, inner_, k).detach();
    } catch (const std::system_error& e) {
      // Workers already started exit at their next look at the flag; their
      // shared state is never freed.
      inner_->shutdown.store(true);
      for (std::size_t j = 0; j < k; ++j) inner_->parkers[j].unpark();
      panic(std::string("failed to spawn ondrel barrier pool worker: ") + e.what());
    }
  }
}

namespace {

// Every share of a job in order on the calling thread.
void run_on_caller(Entry entry, void* data, std::size_t shares) {
  const bool was = t_in_share;
  t_in_share = true;
  struct Restore {
    bool was;
    ~Restore() { t_in_share = was; }
  } restore{was};
  for (std::size_t i = 0; i < shares; ++i) entry(data, i);
}

}  // namespace

void BarrierPool::run(Entry entry, void* data, std::size_t shares, std::size_t threads) {
  if (shares == 0) return;
  if (worker_count_ == 0 || threads < 2 || shares < 2) return run_on_caller(entry, data, shares);
  if (shares > 0xffffffffu) panic("barrier pool: too many shares in one job");
  // A job of another caller (another Python thread's kernel) holds the
  // workers: this caller's shares run on its own thread instead of waiting
  // for them. The shares are the same either way, so are the results.
  std::unique_lock submit(submit_, std::try_to_lock);
  if (!submit.owns_lock()) return run_on_caller(entry, data, shares);
  const uint64_t e = ++epoch_;
  const uint64_t job_tag = (e & 0xffffffffu) << 32;
  // Closed first: the new epoch with its share counter at the top, so no
  // thread still draining the last job can claim anything while the job's
  // fields change (see drain).
  inner_->state.store(job_tag | 0xffffffffu, std::memory_order_relaxed);
  inner_->entry.store(entry, std::memory_order_release);
  inner_->data.store(data, std::memory_order_release);
  inner_->count.store(shares, std::memory_order_release);
  inner_->done.store(0, std::memory_order_relaxed);
  inner_->state.store(job_tag, std::memory_order_release);
  std::size_t helpers = threads - 1;
  if (helpers > worker_count_) helpers = worker_count_;
  if (helpers > shares - 1) helpers = shares - 1;
  for (std::size_t w = 0; w < helpers; ++w) {
    inner_->slots[w].start_epoch.store(e, std::memory_order_release);
    inner_->parkers[w].unpark();
  }
  t_in_share = true;
  drain(inner_, e);
  t_in_share = false;
  // Shares claimed by workers may still run. The caller never parks; on a
  // machine with more runnable threads than cores it gives its time slice
  // away between long runs of spins.
  for (unsigned turns = 1; inner_->done.load(std::memory_order_acquire) != shares; ++turns) {
    spin_hint();
    if (turns % 4096 == 0) std::this_thread::yield();
  }
  std::exception_ptr theirs;
  {
    std::lock_guard lock(inner_->panic_mutex);
    std::swap(theirs, inner_->panic_slot);
  }
  if (theirs) std::rethrow_exception(theirs);
}

bool in_pool_job() { return t_in_share; }

bool mark_pool_job(bool in_job) {
  const bool was = t_in_share;
  t_in_share = in_job;
  return was;
}

namespace {
std::atomic<std::size_t> g_parallel_threads{0};
}

std::size_t parallel_threads() {
  const std::size_t n = g_parallel_threads.load(std::memory_order_relaxed);
  return n != 0 ? n : barrier_pool().participants();
}

void set_parallel_threads(std::size_t n) {
  g_parallel_threads.store(n == 0 ? 1 : n, std::memory_order_relaxed);
}

BarrierPool& barrier_pool() {
  // A creation that throws leaves the pool uncreated; the next call retries.
  static BarrierPool* pool = new BarrierPool(configured_thread_count() - 1);
  return *pool;
}

}  // namespace ondrel::cpu
