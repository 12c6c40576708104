// Write barriers.
//
// A copy that stands in for an aliasing view the representation cannot
// express (view_as_real of a complex tensor whose planes are shared) must not
// let the two drift apart: while the copy or any view of it lives, an
// in-place write through either would go unseen by the other. A barrier
// registers the storages involved in a process-wide table for as long as it
// lives (held, or parked until the copy is gone), with the reason, and the
// in-place write path refuses barred storages naming that reason.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torch_c::write_barrier {

// The identity of an engine storage: the address of its shared storage object.
using StorageId = const void*;

class StridedBarrier {
 public:
  // Registers the storages (each once). `owners` keep them alive, so their
  // addresses cannot be reused while the keys are registered. The returned
  // handle unregisters when its last holder drops it.
  static std::shared_ptr<StridedBarrier> over_storages(std::vector<StorageId> storages,
                                                       std::vector<std::shared_ptr<const void>> owners,
                                                       std::string reason);
  ~StridedBarrier();
  StridedBarrier(const StridedBarrier&) = delete;
  StridedBarrier& operator=(const StridedBarrier&) = delete;

  size_t key_count() const { return keys_.size(); }
  StorageId key(size_t i) const { return keys_[i]; }

 private:
  StridedBarrier() = default;
  std::vector<StorageId> keys_;
  std::vector<std::shared_ptr<const void>> owners_;
};

// Keeps `barrier` registered without a holder for as long as `alive()`
// answers true; the answer is asked at every query below, and a barrier whose
// answer is false is dropped then. `alive` runs under this file's lock of the
// parked list, so it must not query barriers itself.
void park(std::shared_ptr<StridedBarrier> barrier, std::function<bool()> alive);

// Whether a live barrier names this storage.
bool storage_is_barred(StorageId id);
// The reason of a live barrier naming this storage (the first registered).
std::optional<std::string> barred_reason(StorageId id);

}  // namespace torch_c::write_barrier
