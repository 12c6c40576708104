// Tensors read out as host vectors of one element type.
#include "ondrel/cpu_backend/memory/row_major_values.hpp"

#include "ondrel/cpu_backend/casts/reduced.hpp"

namespace ondrel::cpu {

// Any further element type needs its own explicit instantiation below, because the template body
// lives in this source file.
template <class T>
Result<std::vector<T>> row_major_values(const Tensor& t) {
  Tensor x = t.device().is_cpu() ? t : ONDREL_TRY(t.to_device(Device::cpu()));
  // The move to the host comes first, so the cast works on host memory.
  if (x.dtype() != WithDType<T>::dtype) x = ONDREL_TRY(reduced::to_dtype(x, WithDType<T>::dtype));
  // An empty tensor returns before any flattening.
  if (x.elem_count() == 0) return std::vector<T>{};
  return ONDREL_TRY(x.flatten_all()).template to_vec1<T>();
}

template Result<std::vector<float>> row_major_values<float>(const Tensor&);
template Result<std::vector<double>> row_major_values<double>(const Tensor&);
template Result<std::vector<int64_t>> row_major_values<int64_t>(const Tensor&);

}  // namespace ondrel::cpu
