// Engine kernels run over a tensor's elements on the CPU without a widened
// host copy: the operand is read as a contiguous CPU tensor of the kernel's
// element type (the work type), the kernel fills a result of that type, and
// the result is converted once to the dtype's storage type on its device.
#pragma once
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The work type of a float dtype: float64 for float64, float32 for every
// other (their values are exact there).
ondrel::DType float_work_type(Tag dtype);

// The tensor on the CPU, converted to `work` and made contiguous.
ondrel::Tensor host_operand(std::string_view op, const ondrel::Tensor& t, ondrel::DType work);

// The CPU result converted to the dtype's storage type and moved to `device`.
ondrel::Tensor host_result(std::string_view op, ondrel::Tensor cpu, Tag dtype, const ondrel::Device& device);

// kernel(const T* in, T* out) over the elements of `x` (a contiguous CPU
// tensor of T, see host_operand) into a zeroed CPU tensor of `shape`. An
// empty input passes a null pointer the kernel must not read.
template <ondrel::HostElement T, class Kernel>
ondrel::Tensor host_kernel(std::string_view op, const ondrel::Tensor& x, std::vector<std::size_t> shape,
                           Kernel&& kernel) {
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  ondrel::HostVec<T> out(n, T{});
  if (x.elem_count() == 0) kernel(static_cast<const T*>(nullptr), out.data());
  else red::with_elements<T>(op, x, [&](std::span<const T> s) { kernel(s.data(), out.data()); });
  return red::host_tensor<T>(op, std::move(out), std::move(shape));
}

}  // namespace torch_c::aten
