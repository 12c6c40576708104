// Bool tensors from host values.
#include "ondrel/cpu_backend/memory/bool_bytes.hpp"

#include <utility>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel::cpu {
namespace {

// The flags are exactly 0 or 1: a byte of 255 becomes 1, NaN compares unequal to zero and becomes
// 1, and -0.0 becomes 0.
template <class T>
Result<Tensor> nonzero_flags(std::span<const T> values, Shape shape, const Device& device) {
  HostVec<uint8_t> flags(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) flags[i] = values[i] != T{0} ? 1 : 0;
  return Tensor::from_vec_impl(std::move(flags), std::move(shape), device, false);
}

}  // namespace

Result<Tensor> bool_tensor_from_bytes(std::span<const uint8_t> bytes, Shape shape, const Device& device) {
  return nonzero_flags(bytes, std::move(shape), device);
}

// The double itself is tested, so 0.5 counts as true.
Result<Tensor> bool_tensor_from_values(std::span<const double> values, Shape shape, const Device& device) {
  return nonzero_flags(values, std::move(shape), device);
}

// Compared at full width: 256 becomes 1 although its low byte is zero.
Result<Tensor> bool_tensor_from_integers(std::span<const int64_t> values, Shape shape, const Device& device) {
  return nonzero_flags(values, std::move(shape), device);
}

}  // namespace ondrel::cpu
