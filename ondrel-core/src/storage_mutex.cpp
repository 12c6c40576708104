// The waiting side of the storage cells' reader-writer lock.
#include "ondrel/storage_mutex.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ondrel {

namespace {

// Where the threads waiting for a lock sleep: one of a fixed set of places,
// picked by the lock's address (locks sharing a place wake each other's
// sleepers, who then look at their own word again).
struct Parking {
  std::mutex mutex;
  std::condition_variable wakeup;
};

constexpr std::size_t kParkings = 64;

Parking& parking_of(const void* lock) {
  // Never destroyed: a thread may still wait while the process ends.
  static Parking* const places = new Parking[kParkings];
  return places[(reinterpret_cast<std::uintptr_t>(lock) >> 6) % kParkings];
}

}  // namespace

void StorageMutex::wait_shared() {
  Parking& park = parking_of(this);
  for (;;) {
    if (try_lock_shared()) return;
    std::unique_lock<std::mutex> hold(park.mutex);
    // Sleep only while a writer holds the word and the word is marked, so
    // that the writer's release wakes this place (it takes the place's mutex
    // before it wakes anyone, so the mark cannot be seen before the sleep).
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) != 0) {
      if ((s & kWaiting) != 0 ||
          state_.compare_exchange_weak(s, s | kWaiting, std::memory_order_relaxed, std::memory_order_relaxed)) {
        park.wakeup.wait(hold);
        break;
      }
    }
  }
}

void StorageMutex::wait_exclusive() {
  Parking& park = parking_of(this);
  for (;;) {
    if (try_lock()) return;
    std::unique_lock<std::mutex> hold(park.mutex);
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaders)) != 0) {
      if ((s & kWaiting) != 0 ||
          state_.compare_exchange_weak(s, s | kWaiting, std::memory_order_relaxed, std::memory_order_relaxed)) {
        park.wakeup.wait(hold);
        break;
      }
    }
  }
}

void StorageMutex::wake() {
  state_.fetch_and(~kWaiting, std::memory_order_relaxed);
  Parking& park = parking_of(this);
  // Taking the mutex orders this wake after the sleep of any thread that
  // marked the word before the mark was cleared.
  std::lock_guard<std::mutex> hold(park.mutex);
  park.wakeup.notify_all();
}

}  // namespace ondrel
