// The waiting side of the storage cells' reader-writer lock.
#include "ondrel/storage_mutex.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// Until `take` succeeds: sleep on the lock's place while `state` holds any of
// the `blocking` bits, with `mark` set on the word so that the holder's
// release wakes the place (the releaser takes the place's mutex before it
// wakes anyone, so it cannot see the mark before the sleep has begun).
template <class Take>
void park_until(std::atomic<uint32_t>& state, const void* lock, uint32_t blocking, uint32_t mark, Take take) {
  Parking& park = parking_of(lock);
  for (;;) {
    if (take()) return;
    std::unique_lock<std::mutex> hold(park.mutex);
    uint32_t s = state.load(std::memory_order_relaxed);
    while ((s & blocking) != 0) {
      if ((s & mark) != 0 ||
          state.compare_exchange_weak(s, s | mark, std::memory_order_relaxed, std::memory_order_relaxed)) {
        park.wakeup.wait(hold);
        break;
      }
    }
  }
}

}  // namespace

// A reader waits only while a writer holds the word.
void StorageMutex::wait_shared() {
  park_until(state_, this, kWriter, kWaiting, [this] { return try_lock_shared(); });
}

// A writer waits while anyone holds it.
void StorageMutex::wait_exclusive() {
  park_until(state_, this, kWriter | kReaders, kWaiting, [this] { return try_lock(); });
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
