// The Metal storage's batched matrix products: one tiled or matrix-vector
// kernel launch reading both operands in place.
#include <optional>

#include "metal_launch.hpp"
#include "ondrel/metal_error.hpp"
#include "ondrel_metal/kernels/mlx_gemm.hpp"

namespace ondrel {

namespace {

// The batch dims (all but the last two) read as one dim of the stride
// before the last two: each batch stride equals the next one times the next
// size, or the dim has size 1.
bool batch_dims_merge(const Layout& l) {
  const auto& d = l.dims();
  const auto& s = l.stride();
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] != 1 && s[i] != s[i + 1] * d[i + 1]) return false;
  return true;
}

}  // namespace

Result<MetalStorage> MetalStorage::matmul(const MetalStorage& rhs, std::array<std::size_t, 4> bmnk,
                                          const Layout& lhs_layout, const Layout& rhs_layout) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  auto [b, m, n, k] = bmnk;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(b * m * n, dtype_));
  ondrel_metal::GemmDType gt;
  switch (dtype_) {
    case DType::BF16: gt = ondrel_metal::GemmDType::BF16; break;
    case DType::F16: gt = ondrel_metal::GemmDType::F16; break;
    case DType::F32: gt = ondrel_metal::GemmDType::F32; break;
    default:
      return Error(Error::Metal{MetalError(std::string("mlx matmul doesn't support ") + dtype_debug_name(dtype_))});
  }
  // Operands whose batch dims do not fold into one are read from a
  // contiguous copy.
  std::optional<MetalStorage> lhs_copy, rhs_copy;
  Layout ll = lhs_layout, rl = rhs_layout;
  if (!batch_dims_merge(ll)) {
    lhs_copy = ONDREL_TRY(contiguous_copy(*this, ll));
    ll = Layout::contiguous(ll.shape());
  }
  if (!batch_dims_merge(rl)) {
    rhs_copy = ONDREL_TRY(contiguous_copy(rhs, rl));
    rl = Layout::contiguous(rl.shape());
  }
  const MetalStorage& lhs_s = lhs_copy ? *lhs_copy : *this;
  const MetalStorage& rhs_s = rhs_copy ? *rhs_copy : rhs;
  Status s = with_encoder(*rt, [&](const ondrel_metal::LaunchContext& c) -> Status {
    return launched(ondrel_metal::call_mlx_gemm(c, gt, b, m, n, k, ll.stride(), operand(lhs_s, ll).offset_in_bytes,
                                                *lhs_s.buffer(), rl.stride(), operand(rhs_s, rl).offset_in_bytes,
                                                *rhs_s.buffer(), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, b * m * n, dtype_);
}

}  // namespace ondrel
