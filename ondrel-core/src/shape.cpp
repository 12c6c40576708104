/*
 * Turns dimension lists and axis numbers into checked values, and derives result shapes for
 * broadcasting, batched matrix products and 2D convolution. Axis lookups go through the to_index
 * overloads, which settle the range before a dimension is read or an axis list handed back. The
 * matmul rule splits off the last two axes and passes the leading ones to the elementwise
 * broadcast rule. Failures come back as Error values inside Result, carrying the shapes or
 * arguments involved.
 */
#include "ondrel/shape.hpp"

#include <algorithm>
#include <ostream>

#include "layout_buffers.hpp"
#include "ondrel/error.hpp"

namespace ondrel {

// The separator goes in before every entry but the first, so an empty list prints as "[]" and {2,
// 3} as "[2, 3]".
std::string dims_debug(std::span<const std::size_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  out += ']';
  return out;
}

std::string Shape::debug() const { return dims_debug(dims_); }

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.debug(); }

Shape::Shape(const Shape& o) : dims_(layout_buffers::copy_of(o.dims_)) {}

std::vector<std::size_t> Shape::stride_contiguous() const { return layout_buffers::row_major_stride(dims_); }

std::vector<std::size_t> reused_zeros(std::size_t n) { return layout_buffers::zeros(n); }

std::vector<std::size_t> reused_copy(std::span<const std::size_t> values) { return layout_buffers::copy_of(values); }

namespace {

template <std::size_t N>
Result<std::array<std::size_t, N>> fixed_dims(std::span<const std::size_t> dims) {
  // The length has to match before the copy below, because out has room for exactly N values.
  if (dims.size() != N) return Error::bt(Error::RankMismatch{N, dims.size(), Shape::from_dims(dims)});
  std::array<std::size_t, N> out{};
  std::copy(dims.begin(), dims.end(), out.begin());
  return out;
}

Error out_of_range(std::string_view op, int32_t dim, const Shape& shape) {
  return Error::bt(Error::DimIndexOutOfRange{std::string(op), dim, shape});
}

}  // namespace

Result<std::array<std::size_t, 2>> Shape::dims2() const { return fixed_dims<2>(dims_); }
Result<std::array<std::size_t, 3>> Shape::dims3() const { return fixed_dims<3>(dims_); }
Result<std::array<std::size_t, 4>> Shape::dims4() const { return fixed_dims<4>(dims_); }
Result<std::array<std::size_t, 3>> dims3(std::span<const std::size_t> dims) { return fixed_dims<3>(dims); }
Result<std::array<std::size_t, 4>> dims4(std::span<const std::size_t> dims) { return fixed_dims<4>(dims); }

Result<std::size_t> to_index(std::size_t dim, const Shape& shape, std::string_view op) {
  if (dim < shape.rank()) return dim;
  return out_of_range(op, static_cast<int32_t>(dim), shape);
}

// Accepts one position more than to_index, the one just past the last axis: at rank 3, 0 to 3 pass
// here but only 0 to 2 there.
Result<std::size_t> to_index_plus_one(std::size_t dim, const Shape& shape, std::string_view op) {
  if (dim <= shape.rank()) return dim;
  return out_of_range(op, static_cast<int32_t>(dim), shape);
}

Result<std::size_t> to_index(D dim, const Shape& shape, std::string_view op) {
  std::size_t r = shape.rank();
  // n counts from the end starting at 1, so at rank 4 Last gives index 3 and SecondLast gives 2.
  // Zero names no axis and is refused along with counts above the rank; the error reports the
  // count negated, such as -2 for SecondLast at rank 1.
  std::size_t n = dim.kind == D::Kind::Last ? 1 : dim.kind == D::Kind::SecondLast ? 2 : dim.n;
  if (n == 0 || n > r) return out_of_range(op, -static_cast<int32_t>(n), shape);
  return r - n;
}

Result<std::size_t> Shape::dim(D d) const {
  std::size_t i = ONDREL_TRY(to_index(d, *this, "dim"));
  return dims_[i];
}

Result<std::size_t> Shape::dim(std::size_t index) const {
  std::size_t i = ONDREL_TRY(to_index(index, *this, "dim"));
  return dims_[i];
}

Result<std::vector<std::size_t>> to_indexes(std::vector<std::size_t> dims, const Shape& shape, std::string_view op) {
  for (std::size_t i = 0; i < dims.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Each entry is compared only with earlier ones, which have already passed the range check
      // below. The caller's order is kept, not sorted.
      if (dims[j] == dims[i]) return Error::bt(Error::DimIndexRepeated{std::string(op), dims, shape});
    }
    if (dims[i] >= shape.rank()) return out_of_range(op, static_cast<int32_t>(dims[i]), shape);
  }
  return dims;
}

Result<std::vector<std::size_t>> to_indexes(std::span<const std::size_t> dims, const Shape& shape,
                                            std::string_view op) {
  return to_indexes(std::vector<std::size_t>(dims.begin(), dims.end()), shape, op);
}

Result<std::vector<std::size_t>> to_indexes(std::size_t dim, const Shape& shape, std::string_view op) {
  std::size_t i = ONDREL_TRY(to_index(dim, shape, op));
  return std::vector<std::size_t>{i};
}

Result<Shape> Shape::broadcast_shape_binary_op(const Shape& rhs, std::string_view op) const {
  const auto& l = dims_;
  const auto& r = rhs.dims_;
  std::size_t n = std::max(l.size(), r.size());
  std::vector<std::size_t> out(n);
  for (std::size_t p = 0; p < n; ++p) {
    // q is the distance from the end, which aligns the shapes on their last axes; a shape too
    // short to reach q counts as 1 there. For [3, 1, 5] with [4, 1] the steps give 3, 4 and 5.
    std::size_t q = n - p;
    std::size_t ls = l.size() >= q ? l[l.size() - q] : 1;
    std::size_t rs = r.size() >= q ? r[r.size() - q] : 1;
    // Equality is tested first, then a 1 yields to the other size, even to 0: 0 with 1 gives 0,
    // while 0 with 3 is a mismatch.
    if (ls == rs) {
      out[p] = ls;
    } else if (ls == 1) {
      out[p] = rs;
    } else if (rs == 1) {
      out[p] = ls;
    } else {
      return Error::bt(Error::BinaryShapeMismatch{std::string(op), *this, rhs});
    }
  }
  return Shape(std::move(out));
}

Result<std::pair<Shape, Shape>> Shape::broadcast_shape_matmul(const Shape& rhs) const {
  const auto& l = dims_;
  const auto& r = rhs.dims_;
  if (l.size() < 2 || r.size() < 2) {
    return Error::bt(Error::msg("only 2d matrixes are supported " + debug() + " " + rhs.debug()));
  }
  std::size_t m = l[l.size() - 2];
  std::size_t k = l[l.size() - 1];
  std::size_t k2 = r[r.size() - 2];
  std::size_t n = r[r.size() - 1];
  if (k2 != k) {
    return Error::bt(Error::msg("different inner dimensions in broadcast matmul " + debug() + " " + rhs.debug()));
  }
  // Only the leading axes broadcast; with exactly two axes this part is empty. [5, 1, 2, 3] by [4,
  // 3, 6] has batch [5, 4], giving [5, 4, 2, 3] and [5, 4, 3, 6].
  Shape lb(std::vector<std::size_t>(l.begin(), l.end() - 2));
  Shape rb(std::vector<std::size_t>(r.begin(), r.end() - 2));
  Shape batch = ONDREL_TRY(lb.broadcast_shape_binary_op(rb, "broadcast_matmul"));
  std::vector<std::size_t> lt = batch.dims();
  lt.push_back(m);
  lt.push_back(k);
  std::vector<std::size_t> rt = batch.dims();
  rt.push_back(k);
  rt.push_back(n);
  return std::pair<Shape, Shape>(Shape(std::move(lt)), Shape(std::move(rt)));
}

Result<std::vector<std::size_t>> ParamsConv2D::out_dims() const {
  if (stride == 0 || dilation == 0) {
    return Error::bt(Error::msg("conv2d invalid args: stride " + std::to_string(stride) + " and dilation " +
                                std::to_string(dilation) + " must be at least 1"));
  }
  // Span of the dilated kernel: size 3 at dilation 2 covers 5 inputs. A zero kernel size wraps
  // around here, and the next test rejects it before the span is used.
  std::size_t kh = dilation * (h_k - 1) + 1;
  std::size_t kw = dilation * (w_k - 1) + 1;
  if (h_k == 0 || w_k == 0 || h_in + 2 * padding < kh || w_in + 2 * padding < kw) {
    return Error::bt(Error::msg("conv2d invalid args: padded input " + dims_debug(std::vector<std::size_t>{h_in, w_in}) +
                                " with padding " + std::to_string(padding) + " does not cover the kernel " +
                                dims_debug(std::vector<std::size_t>{h_k, w_k}) + " at dilation " +
                                std::to_string(dilation)));
  }
  // The test above keeps this unsigned subtraction from wrapping. Division drops a last partial
  // step: input 6, padding 1, span 5 and stride 2 give 3 / 2 + 1 = 2.
  std::size_t h_out = (h_in + 2 * padding - kh) / stride + 1;
  std::size_t w_out = (w_in + 2 * padding - kw) / stride + 1;
  return std::vector<std::size_t>{b_size, c_out, h_out, w_out};
}

}  // namespace ondrel
