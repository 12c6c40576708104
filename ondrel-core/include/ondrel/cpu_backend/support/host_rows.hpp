// Read access to CPU tensors' elements in row-major order for the row
// kernels: the storage itself when a tensor is contiguous, else a
// contiguous copy. The operands of one call are read together: the copies
// are taken first, each under its own lock alone, and the storages read in
// place are then locked at once through StorageLocks (each storage once, in
// the process-wide order), so no storage's lock is ever awaited while
// another is held.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

template <class T>
class HostRows {
 public:
  HostRows() = default;
  HostRows(HostRows&&) noexcept = default;
  HostRows& operator=(HostRows&&) noexcept = default;
  HostRows(const HostRows&) = delete;
  HostRows& operator=(const HostRows&) = delete;

  static Result<HostRows> of(const Tensor& t, DType want) {
    std::array<HostRows, 1> one = ONDREL_TRY(of_all({&t}, want));
    return std::move(one[0]);
  }

  // The rows of every operand, in the order given; all must be of the
  // engine type `want`.
  template <std::size_t N>
  static Result<std::array<HostRows, N>> of_all(const Tensor* const (&ts)[N], DType want) {
    static_assert(N <= StorageLocks::kMax);
    std::array<HostRows, N> rows;
    std::array<StorageLocks::Entry, N> entries{};
    std::array<std::size_t, N> entry_of{};
    std::size_t locked = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const Tensor& t = *ts[i];
      if (t.dtype() != want) return Error::msg("row kernel: an operand is not of the expected type");
      if (t.is_contiguous()) {
        entry_of[i] = locked;
        entries[locked++] = StorageLocks::Entry{&t};
        continue;
      }
      rows[i].copy_ = ONDREL_TRY(ONDREL_TRY(t.flatten_all()).template to_vec1<T>());
      rows[i].data_ = rows[i].copy_.data();
    }
    if (locked == 0) return rows;
    auto locks = std::make_shared<const StorageLocks>(std::span<const StorageLocks::Entry>(entries.data(), locked));
    for (std::size_t i = 0; i < N; ++i) {
      if (!ts[i]->is_contiguous()) continue;
      const CpuStorage* cpu = locks->read(entry_of[i]).as_cpu();
      if (!cpu) return Error::msg("row kernel: an operand is not in host memory");
      rows[i].data_ = ONDREL_TRY(cpu->as_slice<T>()).data() + ts[i]->layout().start_offset();
      rows[i].locks_ = locks;
    }
    return rows;
  }

  const T* data() const { return data_; }

 private:
  std::vector<T> copy_;
  std::shared_ptr<const StorageLocks> locks_;
  const T* data_ = nullptr;
};

}  // namespace ondrel::cpu
