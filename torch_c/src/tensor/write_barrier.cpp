#include "tensor/write_barrier.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace torch_c::write_barrier {
namespace {

// Storage identity -> number of live barriers naming it. Created by the first
// registration. No other lock is taken while this one is held.
std::mutex g_strided_barrier;
std::optional<std::unordered_map<StorageId, uint64_t>> g_barred;

}  // namespace

std::shared_ptr<StridedBarrier> StridedBarrier::over_storages(StorageId input, std::shared_ptr<const void> input_owner,
                                                              StorageId result,
                                                              std::shared_ptr<const void> result_owner) {
  std::shared_ptr<StridedBarrier> b(new StridedBarrier());
  StorageId lo = std::less<StorageId>{}(input, result) ? input : result;
  StorageId hi = lo == input ? result : input;
  b->keys_ = {lo, hi};
  b->key_count_ = lo == hi ? 1 : 2;
  {
    std::lock_guard<std::mutex> lock(g_strided_barrier);
    if (!g_barred) g_barred.emplace();
    for (size_t i = 0; i < b->key_count_; ++i) ++(*g_barred)[b->keys_[i]];
  }
  b->input_owner_ = std::move(input_owner);
  b->result_owner_ = std::move(result_owner);
  return b;
}

StridedBarrier::~StridedBarrier() {
  {
    std::lock_guard<std::mutex> lock(g_strided_barrier);
    if (g_barred) {
      for (size_t i = 0; i < key_count_; ++i) {
        auto it = g_barred->find(keys_[i]);
        if (it == g_barred->end()) continue;
        if (--it->second == 0) g_barred->erase(it);
      }
    }
  }
  // The owners (and with them the storages) go after the keys are gone.
}

bool storage_is_barred(StorageId id) {
  std::lock_guard<std::mutex> lock(g_strided_barrier);
  return g_barred && g_barred->count(id) != 0;
}

}  // namespace torch_c::write_barrier
