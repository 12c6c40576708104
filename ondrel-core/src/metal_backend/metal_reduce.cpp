// Reductions of Metal storage over a set of dims: the view is reordered so
// that the kept dims come first and the reduced dims last, which makes every
// output element's inputs one consecutive block of the logical order; one
// launch reduces all blocks.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "metal_launch.hpp"
#include "ondrel_metal/kernels/reduce.hpp"

namespace ondrel {

namespace {

// "sum", "min", "max", "argmin", "argmax": the selector's name in lower case.
std::string op_part(ReduceOp op) {
  std::string n = reduce_op_name(op);
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n;
}

bool reduce_type(DType dt) {
  switch (dt) {
    case DType::U8: case DType::U32: case DType::I64: case DType::BF16: case DType::F16: case DType::F32: return true;
    default: return false;
  }
}

}  // namespace

Result<MetalStorage> MetalStorage::reduce_op(ReduceOp op, const Layout& layout,
                                             std::span<const std::size_t> dims) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  const std::size_t rank = layout.rank();
  std::vector<bool> reduced(rank, false);
  for (std::size_t d : dims) {
    if (d >= rank) panic("reduce: dim " + std::to_string(d) + " out of range for rank " + std::to_string(rank));
    reduced[d] = true;
  }
  std::vector<std::size_t> rdims, rstrides;
  std::size_t count = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (reduced[i]) continue;
    rdims.push_back(layout.dims()[i]);
    rstrides.push_back(layout.stride()[i]);
    count *= layout.dims()[i];
  }
  for (std::size_t d : dims) {
    rdims.push_back(layout.dims()[d]);
    rstrides.push_back(layout.stride()[d]);
  }
  const bool contiguous = layout.is_contiguous() && Layout(Shape(rdims), rstrides, 0).is_contiguous();
  if (!reduce_type(dtype_)) {
    return Error::bt(Error::msg(std::string("Metal ") + (contiguous ? "contiguous" : "strided") + " reduce op " +
                                reduce_op_name(op) + " " + dtype_debug_name(dtype_) + " not implemented"));
  }
  const std::size_t len = layout.shape().elem_count();
  const bool is_arg = op == ReduceOp::ArgMin || op == ReduceOp::ArgMax;
  const DType out_dtype = is_arg ? DType::U32 : dtype_;
  // An empty operand reduces to nothing only when the result is empty too
  // (amax over a non-empty dimension of an empty tensor).
  if (op != ReduceOp::Sum && rank > 0 && len == 0) {
    if (count > 0) return Error::bt(Error(Error::EmptyInput{"reduce"}));
    return MetalStorage(ONDREL_TRY(rt->new_buffer(0, out_dtype)), device_, 0, out_dtype);
  }
  // The kernels index with 32-bit values: every position they compute must fit.
  std::size_t reach = 0;
  for (std::size_t i = 0; i < rank && len != 0; ++i) reach += (layout.dims()[i] - 1) * layout.stride()[i];
  constexpr std::size_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (len > kMax32 || reach > kMax32 || std::any_of(rdims.begin(), rdims.end(), [](std::size_t d) { return d > kMax32; })) {
    return Error::bt(Error::msg(std::string("Metal reduce op ") + reduce_op_name(op) + ": views of 2^32 elements or more are not served"));
  }
  ONDREL_TRY(view_inside(layout, count_, "reduce"));
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, out_dtype));
  const std::string name = kernel_name(std::string("fast_") + op_part(op), dtype_, !contiguous);
  Status s = with_encoder(*rt, [&](const ondrel_metal::LaunchContext& c) -> Status {
    if (contiguous)
      return launched(ondrel_metal::call_reduce_contiguous(c, name, layout.dims(), count, operand(*this, layout), *out));
    return launched(
        ondrel_metal::call_reduce_strided(c, name, rdims, rstrides, count, operand(*this, layout), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, out_dtype);
}

}  // namespace ondrel
