// Softmax of Metal storage along one dimension: the kept dims and their
// strides locate each slice, one launch normalises every slice.
#include "ondrel/metal_backend/metal_softmax.hpp"

#include <limits>
#include <string>
#include <vector>

#include "metal_launch.hpp"
#include "ondrel_metal/kernels/softmax.hpp"

namespace ondrel {

// Returns a new dense tensor of the same shape and dtype with no backprop op attached, so
// gradients do not flow through it. `safe` and `round_exps` go to the kernel launch unchanged.
Result<Tensor> metal_softmax(const Tensor& x, std::size_t dim, bool safe, bool round_exps) {
  const std::size_t rank = x.rank();
  if (dim >= rank)
    return Error::bt(Error::msg("Metal softmax: dim " + std::to_string(dim) + " out of range for rank " +
                                std::to_string(rank)));
  const DType dt = x.dtype();
  if (dt != DType::F32 && dt != DType::F16 && dt != DType::BF16)
    return Error::bt(Error::msg(std::string("Metal softmax ") + dtype_debug_name(dt) + " not implemented"));
  const std::size_t len = x.elem_count();
  // Leaving early for empty input also protects the arithmetic below: a size of 0 would wrap in
  // `dims - 1` and divide by zero in `len / n`.
  if (len == 0) {
    Storage z = ONDREL_TRY(x.device().zeros(x.shape(), dt));
    return Tensor::from_storage(std::move(z), x.shape(), BackpropOp::none(), false);
  }
  // The guard must stay in scope to the end, because `s` points into the storage it gives access
  // to.
  auto [guard, layout] = x.storage_and_layout();
  const MetalStorage* s = guard->as_metal();
  if (s == nullptr) return Error::bt(Error::msg("Metal softmax: the tensor is not on a Metal device"));
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(s->device()));
  ONDREL_TRY(view_inside(layout, s->count(), "softmax"));
  // The kernel indexes with 32-bit values: every position it computes must fit.
  constexpr std::size_t kMax32 = std::numeric_limits<uint32_t>::max();
  std::size_t reach = 0;
  // Sums the offset of the last element from the view's start: dims (2, 3) with strides (3, 1)
  // give 1 * 3 + 2 * 1 = 5.
  for (std::size_t i = 0; i < rank; ++i) reach += (layout.dims()[i] - 1) * layout.stride()[i];
  if (len > kMax32 || reach > kMax32)
    return Error::bt(Error::msg("Metal softmax: views of 2^32 elements or more are not served"));

  std::vector<std::size_t> kept_dims, kept_strides;
  std::size_t inner = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (i == dim) continue;
    kept_dims.push_back(layout.dims()[i]);
    kept_strides.push_back(layout.stride()[i]);
    // The product of the sizes after `dim` is the distance between neighbours of one slice in the
    // dense output. Shape (2, 3, 4) with dim 1 gives inner 4, n 3 and 24 / 3 = 8 slices.
    if (i > dim) inner *= layout.dims()[i];
  }
  const std::size_t n = layout.dims()[dim];
  const ondrel_metal::SoftmaxSlices slices{kept_dims, kept_strides, len / n, n, layout.stride()[dim], inner};
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(len, dt));
  const std::string name = kernel_name("softmax_along", dt, false);
  Status st = with_encoder(*rt, [&](const ondrel_metal::LaunchContext& c) -> Status {
    return launched(ondrel_metal::call_softmax(c, name, slices, safe, round_exps, operand(*s, layout), *out));
  });
  if (!st.ok()) return std::move(st).error();
  MetalStorage result(std::move(out), s->device(), len, dt);
  return Tensor::from_storage(Storage(std::move(result)), x.shape(), BackpropOp::none(), false);
}

}  // namespace ondrel
