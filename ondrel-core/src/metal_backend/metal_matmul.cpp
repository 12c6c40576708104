// The Metal storage's batched matrix products: one tiled or matrix-vector
// kernel launch reading both operands in place.
#include <optional>

#include "metal_launch.hpp"
#include "ondrel/metal_error.hpp"
#include "ondrel_metal/kernels/matmul.hpp"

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

std::optional<ondrel_metal::GemmDType> gemm_dtype(DType dt) {
  switch (dt) {
    case DType::BF16: return ondrel_metal::GemmDType::BF16;
    case DType::F16: return ondrel_metal::GemmDType::F16;
    case DType::F32: return ondrel_metal::GemmDType::F32;
    default: return std::nullopt;
  }
}

}  // namespace

Result<MetalStorage> MetalStorage::matmul(const MetalStorage& rhs, std::array<std::size_t, 4> bmnk,
                                          const Layout& lhs_layout, const Layout& rhs_layout) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::optional<ondrel_metal::GemmDType> gt = gemm_dtype(dtype_);
  // Operands whose batch dims do not fold into one are read from a
  // contiguous copy.
  if (gt && (!batch_dims_merge(lhs_layout) || !batch_dims_merge(rhs_layout))) {
    auto dense = [](const MetalStorage& s, const Layout& l) -> Result<MetalStorage> {
      return batch_dims_merge(l) ? Result<MetalStorage>(s) : contiguous_copy(s, l);
    };
    auto dense_layout = [](const Layout& l) { return batch_dims_merge(l) ? l : Layout::contiguous(l.shape()); };
    MetalStorage lhs_s = ONDREL_TRY(dense(*this, lhs_layout));
    MetalStorage rhs_s = ONDREL_TRY(dense(rhs, rhs_layout));
    return lhs_s.matmul(rhs_s, bmnk, dense_layout(lhs_layout), dense_layout(rhs_layout));
  }
  auto [b, m, n, k] = bmnk;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(b * m * n, dtype_));
  Status s = with_encoder(*rt, [&](const ondrel_metal::LaunchContext& c) -> Status {
    if (!gt) return Error(Error::Metal{MetalError(std::string("mlx matmul doesn't support ") + dtype_debug_name(dtype_))});
    return launched(ondrel_metal::call_mlx_gemm(c, *gt, b, m, n, k, lhs_layout.stride(),
                                                operand(*this, lhs_layout).offset_in_bytes, *buffer_,
                                                rhs_layout.stride(), operand(rhs, rhs_layout).offset_in_bytes,
                                                *rhs.buffer_, *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, b * m * n, dtype_);
}

}  // namespace ondrel
