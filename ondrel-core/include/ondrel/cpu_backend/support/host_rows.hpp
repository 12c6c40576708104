// Read access to a CPU tensor's elements in row-major order for the row
// kernels: the storage itself under its read lock when the tensor is
// contiguous, else a contiguous copy. `other`, when given and over the same
// storage, is read through a copy so that one storage is never locked twice.
#pragma once
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

template <class T>
class HostRows {
 public:
  static Result<HostRows> of(const Tensor& t, DType want, const Tensor* other = nullptr) {
    if (t.dtype() != want) return Error::msg("row kernel: an operand is not of the expected type");
    HostRows r;
    if (!t.is_contiguous() || (other && other->same_storage(t))) {
      r.copy_ = ONDREL_TRY(ONDREL_TRY(t.flatten_all()).template to_vec1<T>());
      r.data_ = r.copy_.data();
      return r;
    }
    r.guard_.emplace(t.storage());
    const CpuStorage* cpu = (**r.guard_).as_cpu();
    if (!cpu) return Error::msg("row kernel: an operand is not in host memory");
    r.data_ = ONDREL_TRY(cpu->as_slice<T>()).data() + t.layout().start_offset();
    return r;
  }
  const T* data() const { return data_; }

 private:
  std::vector<T> copy_;
  std::optional<StorageReadGuard> guard_;
  const T* data_ = nullptr;
};

}  // namespace ondrel::cpu
