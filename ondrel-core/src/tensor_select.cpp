// Selection along a dimension, reductions and matrix products of tensors.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {
namespace {

const char* reduce_name(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "sum";
    case ReduceOp::Min: return "min";
    case ReduceOp::Max: return "max";
    case ReduceOp::ArgMin: return "argmin";
    case ReduceOp::ArgMax: return "argmax";
  }
  return "reduce";
}

// Keeps the rank and sets each reduced size to 1: {2, 3, 4} reduced over 0 and 2 becomes {1, 3,
// 1}. Since no axis moves, the same indexes can be handed to squeeze_dims afterwards. They must
// already be resolved and in range.
std::vector<std::size_t> kept_dims(const std::vector<std::size_t>& sizes, std::span<const std::size_t> reduced) {
  std::vector<std::size_t> kept = sizes;
  for (std::size_t d : reduced) kept[d] = 1;
  return kept;
}

}  // namespace

// Picks slices along one dimension by a list of rank 1. Size d of the result is the length of ids
// and the others stay: a 4x5 tensor with 3 ids at dimension 1 gives 4x3.
Result<Tensor> Tensor::index_select(const Tensor& ids, std::size_t dim) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "index-select"));
  if (ids.rank() != 1) return Error::bt(Error(Error::BinaryShapeMismatch{"index-select", shape(), ids.shape()}));
  Result<Storage> r = [&] {
    // Locks are addressed by their place in the list: read(0) is this tensor, read(1) is ids. Both
    // are released when the lambda returns.
    StorageLocks locks{{this}, {&ids}};
    return locks.read(0).index_select(locks.read(1), layout(), ids.layout(), d);
  }();
  Storage out = ONDREL_TRY(std::move(r));
  std::vector<std::size_t> sizes = dims();
  sizes[d] = ids.dims()[0];
  BackpropOp op = BackpropOp::new_n(std::array<Tensor, 2>{*this, ids}, OpKind::IndexSelect, {d});
  return from_storage(std::move(out), Shape(std::move(sizes)), std::move(op), false);
}

// The result has the shape of ids, which may be smaller than this tensor off dimension d and of
// whatever size along it. For a 3x4 tensor at dimension 1, ids of 2x7 fit and give 2x7, while ids
// of 4x1 are refused because 4 exceeds 3.
Result<Tensor> Tensor::gather(const Tensor& ids, std::size_t dim) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "gather"));
  bool fits = ids.rank() == rank();
  // A rank mismatch clears fits before the loop starts, so ids.dims() is not read beyond its end.
  for (std::size_t i = 0; fits && i < rank(); ++i)
    if (i != d && ids.dims()[i] > dims()[i]) fits = false;
  if (!fits) return Error::bt(Error(Error::BinaryShapeMismatch{"gather", shape(), ids.shape()}));
  Result<Storage> r = [&] {
    StorageLocks locks{{this}, {&ids}};
    return locks.read(0).gather(layout(), locks.read(1), ids.layout(), d);
  }();
  Storage out = ONDREL_TRY(std::move(r));
  BackpropOp op = BackpropOp::new_n(std::array<Tensor, 2>{*this, ids}, OpKind::Gather, {d});
  return from_storage(std::move(out), ids.shape(), std::move(op), false);
}

// Requires src to match this tensor in each size but the one at dim, and ids to have exactly the
// shape of src. For a 3x4 tensor at dimension 1, a 3x9 src with 3x9 ids passes. dim must already
// be a resolved index.
Status Tensor::scatter_checks(const Tensor& ids, const Tensor& src, std::size_t dim) const {
  bool same = src.rank() == rank();
  for (std::size_t i = 0; same && i < rank(); ++i)
    if (i != dim && src.dims()[i] != dims()[i]) same = false;
  if (!same) return Error::bt(Error(Error::BinaryShapeMismatch{"scatter (self, src)", shape(), src.shape()}));
  if (!(ids.shape() == src.shape()))
    return Error::bt(Error(Error::BinaryShapeMismatch{"scatter (indexes, src)", ids.shape(), src.shape()}));
  return {};
}

// Copies this tensor into a new storage and then writes src over the copy at the places named by
// ids, so the original keeps its values.
Result<Tensor> Tensor::scatter(const Tensor& ids, const Tensor& src, std::size_t dim) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "scatter"));
  ONDREL_TRY(scatter_checks(ids, src, d));
  Storage out = ONDREL_TRY(device().alloc_uninit(shape(), dtype()));
  {
    StorageReadGuard self = storage();
    // The copy is packed from offset 0, which is why the scatter below addresses it with a
    // contiguous layout of the same shape and not with layout().
    ONDREL_TRY(self->copy_strided_src(out, 0, layout()));
  }
  {
    // The new storage is not shared yet: it is written without a lock.
    StorageLocks locks{{&ids}, {&src}};
    ONDREL_TRY(out.scatter_set(Layout::contiguous(shape()), locks.read(0), ids.layout(), locks.read(1), src.layout(), d));
  }
  BackpropOp op = BackpropOp::new_n(std::array<Tensor, 3>{*this, ids, src}, OpKind::Scatter, {d});
  return from_storage(std::move(out), shape(), std::move(op), false);
}

// Reduces first and settles the shape afterwards. A tracked tensor gets a Reduce step in the kept
// shape, and dropping the axes then goes through squeeze_dims, so the recorded steps mirror the
// shapes. An untracked one skips that detour.
Result<Tensor> Tensor::sum_impl(std::span<const std::size_t> list, bool keepdim) const {
  std::vector<std::size_t> ds = ONDREL_TRY(to_indexes(list, shape(), "sum"));
  Result<Storage> r = [&] {
    StorageReadGuard self = storage();
    return self->reduce_op(ReduceOp::Sum, layout(), ds);
  }();
  Storage out = ONDREL_TRY(std::move(r));
  if (!keepdim && !is_tracked()) {
    // Nothing to record: the result is made in its final shape at once (the
    // kept shape's row-major strides, less its reduced dimensions of one,
    // are the final shape's).
    std::vector<std::size_t> left;
    // The subtraction is unsigned and relies on ds having no more entries than the rank.
    left.reserve(rank() - ds.size());
    for (std::size_t i = 0; i < rank(); ++i)
      if (std::find(ds.begin(), ds.end(), i) == ds.end()) left.push_back(dims()[i]);
    return from_storage(std::move(out), Shape(std::move(left)), BackpropOp::none(), false);
  }
  Shape kept(kept_dims(dims(), ds));
  // The op takes its copy of the kept sizes before the shape is moved into the tensor on the next
  // line.
  BackpropOp op = BackpropOp::new1(*this, OpKind::Reduce, kept.dims());
  Tensor t = from_storage(std::move(out), std::move(kept), std::move(op), false);
  if (keepdim) return t;
  return t.squeeze_dims(ds);
}

// Lists each axis and drops them all, so the result has rank 0.
Result<Tensor> Tensor::sum_all() const {
  std::vector<std::size_t> all(rank());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return sum_impl(all, false);
}

namespace {

// A sum divided by the number of its terms, in the sum's element type (the
// count rounded to it first): one rounding of the quotient, where a product
// with the rounded reciprocal would round twice.
Result<Tensor> divided_by_count(const Tensor& sum, std::size_t count) {
  Tensor zero = ONDREL_TRY(Tensor::zeros_impl(Shape{}, sum.dtype(), sum.device(), false));
  // Starting from a scalar zero, 0 * 1 + count yields the count in the sum's own element type.
  // Being of rank 0, it broadcasts against whatever shape the sum has.
  Tensor n = ONDREL_TRY(zero.affine(1.0, static_cast<double>(count)));
  return sum.broadcast_div(n);
}

// A float32 or float64 mean on the host: the sum kernel divides each total
// by the count before its one rounding. Nothing for other tensors.
template <class T>
Result<std::optional<Tensor>> host_mean(const Tensor& t, const std::vector<std::size_t>& ds, std::size_t count,
                                        bool keepdim) {
  HostVec<T> out;
  {
    StorageReadGuard self = t.storage();
    const CpuStorage* cpu = self->as_cpu();
    // An empty optional is not an error: it sends mean_over on to the sum followed by a division.
    if (!cpu) return std::optional<Tensor>();
    std::span<const T> src = ONDREL_TRY(cpu->as_slice<T>());
    cpu_backend::ReduceSum p = cpu_backend::ReduceSum::make(t.dims(), ds);
    p.divisor = static_cast<double>(count);
    out = cpu_backend::reduce_sum<T>(p, src, t.layout());
  }
  // The reduction fills a vector of its own, so the read lock is already released when the result
  // is built in the kept shape.
  Tensor r = ONDREL_TRY(Tensor::from_vec_impl(std::move(out), Shape(kept_dims(t.dims(), ds)), t.device(), false));
  if (keepdim) return std::optional<Tensor>(std::move(r));
  return std::optional<Tensor>(ONDREL_TRY(r.squeeze_dims(ds)));
}

// Shared by the three mean methods; op only names the caller in index errors. Host floats try
// host_mean first, and other types and devices take the sum and divide it.
Result<Tensor> mean_over(const Tensor& t, std::span<const std::size_t> list, bool keepdim, const char* op) {
  std::vector<std::size_t> ds = ONDREL_TRY(to_indexes(list, t.shape(), op));
  std::size_t count = 1;
  // The number of terms behind each result element: {2, 3, 4} over 0 and 2 gives 8. An empty list
  // leaves it at 1.
  for (std::size_t d : ds) count *= t.dims()[d];
  if (t.device().is_cpu()) {
    std::optional<Tensor> r;
    if (t.dtype() == DType::F32) r = ONDREL_TRY(host_mean<float>(t, ds, count, keepdim));
    else if (t.dtype() == DType::F64) r = ONDREL_TRY(host_mean<double>(t, ds, count, keepdim));
    if (r) return std::move(*r);
  }
  Tensor sum = ONDREL_TRY(t.sum_impl(ds, keepdim));
  return divided_by_count(sum, count);
}

}  // namespace

Result<Tensor> Tensor::mean(std::span<const std::size_t> list) const { return mean_over(*this, list, false, "mean"); }

Result<Tensor> Tensor::mean_keepdim(std::span<const std::size_t> list) const {
  return mean_over(*this, list, true, "mean-keepdim");
}

Result<Tensor> Tensor::mean_all() const {
  std::vector<std::size_t> all(rank());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return mean_over(*this, all, false, "mean");
}

// Reduces exactly one dimension. The result is first built with that size as 1, then squeezed
// unless keepdim is set.
Result<Tensor> Tensor::reduce_impl(std::size_t dim, bool keepdim, ReduceOp op) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), reduce_name(op)));
  const std::array<std::size_t, 1> ds{d};
  Result<Storage> r = [&] {
    StorageReadGuard self = storage();
    return self->reduce_op(op, layout(), ds);
  }();
  Storage out = ONDREL_TRY(std::move(r));
  Shape kept(kept_dims(dims(), ds));
  // ArgMin and ArgMax yield positions, which have no gradient with respect to the input, so
  // nothing is recorded for them.
  BackpropOp rec = (op == ReduceOp::ArgMin || op == ReduceOp::ArgMax)
                       ? BackpropOp::none()
                       : BackpropOp::new1(*this, OpKind::Reduce, kept.dims());
  Tensor t = from_storage(std::move(out), std::move(kept), std::move(rec), false);
  if (keepdim) return t;
  return t.squeeze_dims(ds);
}

// Multiplies the last two axes and treats those before them as a batch. 5x2x3 times 5x3x4 has b 5,
// m 2, k 3 and n 4, and gives 5x2x4. Both ranks must be equal and at least 2; broadcast_matmul
// brings differing batches into line first.
Result<Tensor> Tensor::matmul(const Tensor& rhs) const {
  const std::size_t r = rank();
  auto mismatch = [&] { return Error::bt(Error(Error::BinaryShapeMismatch{"matmul", shape(), rhs.shape()})); };
  if (r < 2 || rhs.rank() != r) return mismatch();
  const std::size_t m = dims()[r - 2], k = dims()[r - 1];
  const std::size_t k2 = rhs.dims()[r - 2], n = rhs.dims()[r - 1];
  std::vector<std::size_t> out_dims(dims().begin(), dims().end() - 2);
  out_dims.push_back(m);
  out_dims.push_back(n);
  Shape out_shape(std::move(out_dims));
  // This comes before the first elem_count() call, so the product of the sizes is known to fit.
  if (!out_shape.checked_elem_count())
    return Error::bt(Error::msg("matmul: the element count of shape " + out_shape.debug() + " overflows"));
  // With k of 0 each result element is a sum over no terms, hence zero; a result without elements
  // needs no kernel either.
  if (out_shape.elem_count() == 0 || k == 0) {
    Storage z = ONDREL_TRY(device().zeros(out_shape, dtype()));
    return from_storage(std::move(z), std::move(out_shape), BackpropOp::none(), false);
  }
  std::size_t b = 1, b2 = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) {
    b *= dims()[i];
    b2 *= rhs.dims()[i];
  }
  if (k != k2 || b != b2) return mismatch();
  Result<Storage> res = [&] {
    StorageLocks locks{{this}, {&rhs}};
    // The size tuple is ordered b, m, n, k, with the shared inner size last.
    return locks.read(0).matmul(locks.read(1), {b, m, n, k}, layout(), rhs.layout());
  }();
  Storage out = ONDREL_TRY(std::move(res));
  BackpropOp op = BackpropOp::new_n(std::array<Tensor, 2>{*this, rhs}, OpKind::MatMul);
  return from_storage(std::move(out), std::move(out_shape), std::move(op), false);
}

// Expands both operands to a common batch shape and passes them to matmul. For 2x3 times 5x3x4 the
// left operand becomes 5x2x3 and is copied, while the right one is used untouched.
Result<Tensor> Tensor::broadcast_matmul(const Tensor& rhs) const {
  auto [ls, rs] = ONDREL_TRY(shape().broadcast_shape_matmul(rhs.shape()));
  // An operand that only gains leading axes of size 1 keeps its layout (the
  // product reads it as it is); one broadcast over a real batch is copied.
  auto batched = [](const Tensor& t, const Shape& s) -> Result<Tensor> {
    if (s == t.shape()) return t;
    Tensor v = ONDREL_TRY(t.broadcast_as(s));
    // A 3x4 operand viewed as 1x3x4 still has 12 elements, so nothing is repeated and the view
    // will do; as 5x3x4 it has 60 and goes on to the copy.
    if (s.elem_count() == t.elem_count()) return v;
    return v.contiguous();
  };
  Tensor lhs_t = ONDREL_TRY(batched(*this, ls)), rhs_t = ONDREL_TRY(batched(rhs, rs));
  return lhs_t.matmul(rhs_t);
}

}  // namespace ondrel
