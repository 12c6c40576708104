#include "tensor/write_barrier.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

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

}  // namespace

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
  std::lock_guard<std::mutex> lock(g_strided_barrier);
  return g_barred && g_barred->count(id) != 0;
}

std::optional<std::string> barred_reason(StorageId id) {
  std::lock_guard<std::mutex> lock(g_strided_barrier);
  if (!g_barred) return std::nullopt;
  auto it = g_barred->find(id);
  if (it == g_barred->end()) return std::nullopt;
  return it->second.reason;
}

}  // namespace torch_c::write_barrier
