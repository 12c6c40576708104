#include "tensor/write_barrier.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torch_c::write_barrier {
namespace {

struct Entry {
  uint64_t count = 0;
  std::string reason;
};

// Storage identity -> live barriers naming it and the first one's reason.
// Created by the first registration. No other lock is taken while this one
// is held.
std::mutex g_strided_barrier;
std::optional<std::unordered_map<StorageId, Entry>> g_barred;

// `barrier` is declared last so that it goes first: its keys are gone
// before `alive` lets go of the copy it watches.
struct Parked {
  std::function<bool()> alive;
  std::shared_ptr<StridedBarrier> barrier;
};

// Parked barriers; their own lock, taken before (never inside) the table's.
std::mutex g_parked_lock;
std::vector<Parked> g_parked;
std::atomic<std::size_t> g_parked_count{0};

// Drops the parked barriers whose copy is gone. Their destructors take the
// table's lock, so they run after the parked list's lock is released. What a
// dropped entry let go of can end another's watch (a watched copy whose
// memory only that entry still shared), so the pass repeats until it drops
// nothing.
void prune_parked() {
  bool dropped = true;
  while (dropped && g_parked_count.load(std::memory_order_acquire) != 0) {
    std::vector<Parked> dead;
    {
      std::lock_guard<std::mutex> lock(g_parked_lock);
      std::vector<Parked> kept;
      for (Parked& p : g_parked) (p.alive() ? kept : dead).push_back(std::move(p));
      g_parked.swap(kept);
      g_parked_count.store(g_parked.size(), std::memory_order_release);
    }
    dropped = !dead.empty();
  }
}

}  // namespace

void park(std::shared_ptr<StridedBarrier> barrier, std::function<bool()> alive) {
  prune_parked();
  std::lock_guard<std::mutex> lock(g_parked_lock);
  g_parked.push_back(Parked{std::move(alive), std::move(barrier)});
  g_parked_count.store(g_parked.size(), std::memory_order_release);
}

std::shared_ptr<StridedBarrier> StridedBarrier::over_storages(std::vector<StorageId> storages,
                                                              std::vector<std::shared_ptr<const void>> owners,
                                                              std::string reason) {
  std::shared_ptr<StridedBarrier> b(new StridedBarrier());
  std::sort(storages.begin(), storages.end(), std::less<StorageId>{});
  storages.erase(std::unique(storages.begin(), storages.end()), storages.end());
  {
    std::lock_guard<std::mutex> lock(g_strided_barrier);
    if (!g_barred) g_barred.emplace();
    for (StorageId id : storages) {
      Entry& e = (*g_barred)[id];
      if (e.count++ == 0) e.reason = reason;
    }
  }
  b->keys_ = std::move(storages);
  b->owners_ = std::move(owners);
  return b;
}

StridedBarrier::~StridedBarrier() {
  {
    std::lock_guard<std::mutex> lock(g_strided_barrier);
    if (g_barred) {
      for (StorageId id : keys_) {
        auto it = g_barred->find(id);
        if (it == g_barred->end()) continue;
        if (--it->second.count == 0) g_barred->erase(it);
      }
    }
  }
  // The owners (and with them the storages) go after the keys are gone.
}

bool storage_is_barred(StorageId id) {
  prune_parked();
  std::lock_guard<std::mutex> lock(g_strided_barrier);
  return g_barred && g_barred->count(id) != 0;
}

std::optional<std::string> barred_reason(StorageId id) {
  prune_parked();
  std::lock_guard<std::mutex> lock(g_strided_barrier);
  if (!g_barred) return std::nullopt;
  auto it = g_barred->find(id);
  if (it == g_barred->end()) return std::nullopt;
  return it->second.reason;
}

}  // namespace torch_c::write_barrier
