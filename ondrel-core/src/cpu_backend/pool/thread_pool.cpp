/*
 * Runs a loop of n indexed tasks on the calling thread together with a fixed set of worker
 * threads. parallel_for passes the task to one process-wide Pool, which queues a Job and wakes the
 * workers when they may help, while the caller claims indices too. Claims come from an atomic
 * counter, so each index goes to one thread, and a second counter tells the caller when the last
 * task has finished. The pool's mutex guards the queue, the join counts and the stop flag.
 */
#include "ondrel/thread_pool.hpp"

#include "ondrel/cpu_backend/pool/barrier_pool.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ondrel {
namespace {

struct Job {
  // Borrowed from the caller of run, which does not return before n tasks are counted as done. A
  // worker that still holds the Job after that finds no index left and does not touch the pointer.
  const std::function<Status(std::size_t)>* task;
  std::size_t n;
  std::size_t max_workers = 0;  // pool workers that may join (the caller aside)
  std::size_t joined = 0;       // guarded by the pool's mutex
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  std::optional<Error> err;
};

class Pool {
 public:
  // The threads start in the constructor body, after all members, stop_ included, are initialised,
  // because work reads them at once.
  explicit Pool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Status run(std::size_t n, const std::function<Status(std::size_t)>& task, std::size_t max_workers) {
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->n = n;
    job->max_workers = max_workers;
    if (!threads_.empty() && n > 1 && max_workers > 0) {
      {
        std::lock_guard lk(mu_);
        jobs_.push_back(job);
      }
      cv_.notify_all();
    }
    // The caller takes indices itself, so a job that was not queued runs completely here.
    run_some(*job);
    while (job->done.load(std::memory_order_acquire) < n) {
      // Help with any pending work while this loop's last tasks finish.
      if (std::shared_ptr<Job> other = pending()) {
        run_some(*other);
        continue;
      }
      std::unique_lock lk(mu_);
      // The wait is timed because a newly queued job does not signal done_cv_; after a millisecond
      // at most the caller looks for work to help with again.
      done_cv_.wait_for(lk, std::chrono::milliseconds(1),
                        [&] { return job->done.load(std::memory_order_acquire) >= n; });
    }
    // The error is read without err_mu: it was stored before its task was counted in done, and all
    // n have been counted.
    if (job->failed.load()) return std::move(*job->err);
    return {};
  }

 private:
  // A queued job that still has tasks to start; finished ones are dropped.
  std::shared_ptr<Job> pending() {
    std::lock_guard lk(mu_);
    while (!jobs_.empty() && jobs_.front()->next.load() >= jobs_.front()->n) jobs_.pop_front();
    return jobs_.empty() ? nullptr : jobs_.front();
  }

  void run_some(Job& job) {
    for (;;) {
      const std::size_t i = job.next.fetch_add(1);
      if (i >= job.n) return;
      // After a failure the remaining indices are still claimed and counted but not run, otherwise
      // done would not reach n and the caller would wait forever.
      if (!job.failed.load(std::memory_order_relaxed)) {
        Status s = [&] {
          cpu::SerialScope serial;
          return (*job.task)(i);
        }();
        if (!s.ok()) {
          std::lock_guard lk(job.err_mu);
          // The first error to be recorded is kept, which need not be that of the lowest index.
          if (!job.err) job.err = std::move(s).error();
          job.failed.store(true);
        }
      }
      if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n) {
        // Taking the mutex keeps the signal from falling between a waiter's check of done and its
        // sleep.
        std::lock_guard lk(mu_);
        done_cv_.notify_all();
      }
    }
  }

  // The first queued job with tasks to start and room for one more worker;
  // called with the mutex held.
  std::shared_ptr<Job> joinable() {
    while (!jobs_.empty() && jobs_.front()->next.load() >= jobs_.front()->n) jobs_.pop_front();
    for (const auto& j : jobs_)
      if (j->next.load() < j->n && j->joined < j->max_workers) return j;
    return nullptr;
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || (job = joinable()) != nullptr; });
        if (stop_) return;
        // Raised under the same lock as the check in joinable, so two workers cannot both take the
        // last place.
        ++job->joined;
      }
      run_some(*job);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p(pool_threads() - 1);
  return p;
}

}  // namespace

std::size_t pool_threads() {
  static const std::size_t n = cpu::configured_thread_count();
  return n;
}

Status parallel_for(std::size_t n, const std::function<Status(std::size_t)>& task) {
  if (n == 0) return {};
  // The count set by torch.set_num_threads caps the threads of every loop.
  const std::size_t threads = cpu::parallel_threads();
  // The caller is one of the threads: a setting of 4 lets 3 workers join, and a setting of 1 keeps
  // the job off the queue.
  return pool().run(n, task, threads < 2 ? 0 : threads - 1);
}

}  // namespace ondrel
