/*
 * Dispatches a reduction to its kernel: sums accept any set of dims, while minimum, maximum and
 * their positions take exactly one. The dims are checked before an index kernel is set up, and the
 * same check lets a refusal report bad dims ahead of an unsupported element type.
 */
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"

namespace ondrel::cpu_backend {
namespace {

const char* index_op_label(ReduceOp op) {
  switch (op) {
    case ReduceOp::Min: return "min";
    case ReduceOp::Max: return "max";
    case ReduceOp::ArgMin: return "argmin";
    case ReduceOp::ArgMax: return "argmax";
    case ReduceOp::Sum: break;
  }
  return "sum";
}

}  // namespace

std::optional<Error> reduce_single_dim_error(ReduceOp op, std::span<const std::size_t> dims) {
  if (op == ReduceOp::Sum || dims.size() == 1) return std::nullopt;
  // Returned as built, without a backtrace.
  return Error(Error::NotSingleDim{index_op_label(op), {dims.begin(), dims.end()}});
}

// The dims error wins when both apply: an argmax over two dims of an unsupported type reports the
// dims.
Error reduce_op_refusal(ReduceOp op, DType dtype, std::span<const std::size_t> dims) {
  if (auto e = reduce_single_dim_error(op, dims)) return std::move(*e);
  return Error::bt(Error::DTypeNotSupported{dtype, op == ReduceOp::Sum ? "map1" : "map1any"});
}

// Alternative 0 of the result holds element values and alternative 1 holds positions; choosing by
// index stays unambiguous even where T is itself uint32_t.
template <class T>
Result<ReduceOutput<T>> reduce_op(ReduceOp op, std::span<const T> src, const Layout& l,
                                  std::span<const std::size_t> dims) {
  if (op == ReduceOp::Sum) {
    const ReduceSum p = ReduceSum::make(l.dims(), dims);
    return ReduceOutput<T>(std::in_place_index<0>, reduce_sum<T>(p, src, l));
  }
  // This must come before dims[0] is read, since dims may be empty.
  if (auto e = reduce_single_dim_error(op, dims)) return std::move(*e);
  ReduceIndex p;
  p.dim = dims[0];
  p.pick_min = op == ReduceOp::Min || op == ReduceOp::ArgMin;
  p.return_index = op == ReduceOp::ArgMin || op == ReduceOp::ArgMax;
  if (p.return_index) {
    auto r = ONDREL_TRY(reduce_index_positions<T>(p, src, l));
    return ReduceOutput<T>(std::in_place_index<1>, std::move(r));
  }
  auto r = ONDREL_TRY(reduce_index_values<T>(p, src, l));
  return ReduceOutput<T>(std::in_place_index<0>, std::move(r));
}

#define ONDREL_INSTANTIATE(T)                                                             \
  template Result<ReduceOutput<T>> reduce_op<T>(ReduceOp, std::span<const T>, const Layout&, \
                                                std::span<const std::size_t>);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
