// The reader-writer lock of a storage cell: one atomic word, so an
// uncontended read or write lock and its release are a compare-and-swap and
// an atomic subtraction or exchange, without a call into the thread library.
// A thread that must wait parks on one of a fixed set of mutex and condition
// variable pairs chosen by the lock's address (storage_mutex.cpp), after
// marking the word; whoever releases a marked word wakes that pair's
// sleepers, who look at the word again.
//
// Readers share the lock while no writer holds it; a writer waits until no
// reader and no writer holds it. It meets the standard library's shared
// mutex requirements, so std::shared_lock and std::unique_lock hold it.
#pragma once
#include <atomic>
#include <cstdint>

namespace ondrel {

class StorageMutex {
 public:
  StorageMutex() = default;
  StorageMutex(const StorageMutex&) = delete;
  StorageMutex& operator=(const StorageMutex&) = delete;

  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0 && (s & kReaders) != kReaders &&
        state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    wait_shared();
  }
  bool try_lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0 && (s & kReaders) != kReaders)
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }
  void unlock_shared() {
    const uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the writers waiting for it.
    if ((before & kWaiting) != 0 && (before & kReaders) == 1) wake();
  }

  void lock() {
    uint32_t s = 0;
    if (state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    wait_exclusive();
  }
  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaders)) == 0)
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }
  void unlock() {
    const uint32_t before = state_.exchange(0, std::memory_order_release);
    if ((before & kWaiting) != 0) wake();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiting = 1u << 30;  // a thread sleeps on the word
  static constexpr uint32_t kReaders = kWaiting - 1;

  void wait_shared();
  void wait_exclusive();
  // Clears the mark and wakes the threads parked for this lock.
  void wake();

  std::atomic<uint32_t> state_{0};
};

}  // namespace ondrel
