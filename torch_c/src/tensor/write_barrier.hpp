// Strided write barriers.
//
// Gathered copies stand in for aliasing views (as_strided, unfold): while such
// a result lives, an in-place write through either tensor would go unseen by
// the other. A barrier registers both storages in a process-wide table for as
// long as it lives, and the in-place write path refuses barred storages.
#pragma once
#include <array>
#include <cstddef>
#include <memory>

namespace torch_c::write_barrier {

// The identity of an engine storage: the address of its shared storage object.
using StorageId = const void*;

class StridedBarrier {
 public:
  // Registers the two storages (one key when they are the same). The owners
  // keep the storages alive, so their addresses cannot be reused while the
  // keys are registered. The returned handle unregisters when its last holder
  // drops it.
  static std::shared_ptr<StridedBarrier> over_storages(StorageId input, std::shared_ptr<const void> input_owner,
                                                       StorageId result, std::shared_ptr<const void> result_owner);
  ~StridedBarrier();
  StridedBarrier(const StridedBarrier&) = delete;
  StridedBarrier& operator=(const StridedBarrier&) = delete;

  size_t key_count() const { return key_count_; }
  StorageId key(size_t i) const { return keys_[i]; }

 private:
  StridedBarrier() = default;
  std::array<StorageId, 2> keys_{};
  size_t key_count_ = 0;
  std::shared_ptr<const void> input_owner_;
  std::shared_ptr<const void> result_owner_;
};

// Whether a live barrier names this storage.
bool storage_is_barred(StorageId id);

}  // namespace torch_c::write_barrier
