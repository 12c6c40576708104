/*
 * Derives new views of a storage by computing shape, strides and start offset, without touching an
 * element. narrow, permute, transpose and broadcast_as each check their arguments and return a
 * fresh Layout, leaving this one as it was. The other queries tell kernels how far a view is made
 * of consecutive elements, from one contiguous range to blocks at walked offsets.
 */
#include "ondrel/layout.hpp"

#include <algorithm>
#include <ostream>

#include "ondrel/error.hpp"

namespace ondrel {

std::optional<std::pair<std::size_t, std::size_t>> Layout::contiguous_offsets() const {
  if (!is_contiguous()) return std::nullopt;
  // A half-open range: shape (2, 3) starting at 4 gives (4, 10).
  return std::pair<std::size_t, std::size_t>(start_offset_, start_offset_ + shape_.elem_count());
}

// Answers whether the view is equally spaced rows, each made of the dimensions from dim on, and
// returns the spacing. With dims (2, 3, 4), strides (18, 6, 1) and dim 2, the rows hold 4 elements
// and 6 * 3 = 18 matches the outer stride, so the result is 6. Size-1 dimensions get no exemption
// here, unlike in strided_blocks().
std::optional<std::size_t> Layout::outer_stride_for_dim(std::size_t dim) const {
  const auto& dims = shape_.dims();
  if (dim >= dims.size() || stride_.size() != dims.size()) return std::nullopt;
  std::size_t expected = 1;
  for (std::size_t i = dims.size(); i-- > dim;) {
    if (stride_[i] != expected) return std::nullopt;
    expected *= dims[i];
  }
  // With no outer dimension the view is a single packed row, and its length stands in for the
  // spacing.
  if (dim == 0) return expected;
  std::size_t outer = stride_[dim - 1];
  std::size_t acc = outer;
  for (std::size_t j = dim - 1; j >= 1; --j) {
    acc *= dims[j];
    if (stride_[j - 1] != acc) return std::nullopt;
  }
  return outer;
}

Result<Layout> Layout::narrow(std::size_t dim, std::size_t start, std::size_t len) const {
  const auto& dims = shape_.dims();
  if (dim >= dims.size()) {
    return Error::bt(Error::DimIndexOutOfRange{"narrow", static_cast<int32_t>(dim), shape_});
  }
  // Testing len against what is left after start avoids forming start + len, which could overflow;
  // the first test keeps the subtraction from wrapping. start equal to the size is accepted with
  // len 0.
  if (start > dims[dim] || len > dims[dim] - start) {
    return Error::bt(Error::NarrowArgs{"start + len > dim_len", shape_, dim, start, len});
  }
  std::vector<std::size_t> new_dims = dims;
  new_dims[dim] = len;
  // Strides stay the same and the start moves: taking 2 from index 2 of dimension 1 in a (2, 5)
  // view with strides (5, 1) adds 2 to the offset.
  return Layout(Shape(std::move(new_dims)), stride_, start_offset_ + start * stride_[dim]);
}

Result<Layout> Layout::permute(const std::vector<std::size_t>& idxs) const {
  const auto& dims = shape_.dims();
  bool ok = idxs.size() == dims.size();
  for (std::size_t i = 0; ok && i < dims.size(); ++i) {
    // Since the lengths are equal, finding each index once rules out repeats as well: (0, 0, 2)
    // fails because 1 is missing.
    ok = std::find(idxs.begin(), idxs.end(), i) != idxs.end();
  }
  if (!ok) {
    return Error::bt(Error::msg("dimension mismatch in permute, tensor " + dims_debug(dims) +
                                ", dims: " + dims_debug(idxs)));
  }
  std::vector<std::size_t> new_dims(dims.size());
  std::vector<std::size_t> new_stride(dims.size());
  for (std::size_t j = 0; j < idxs.size(); ++j) {
    new_dims[j] = dims[idxs[j]];
    new_stride[j] = stride_[idxs[j]];
  }
  return Layout(Shape(std::move(new_dims)), std::move(new_stride), start_offset_);
}

Result<Layout> Layout::transpose(std::size_t dim1, std::size_t dim2) const {
  std::size_t rank = shape_.rank();
  if (dim1 >= rank || dim2 >= rank) {
    return Error::bt(Error::RankMismatch{std::max(dim1, dim2), rank, shape_});
  }
  std::vector<std::size_t> new_dims = shape_.dims();
  std::vector<std::size_t> new_stride = stride_;
  std::swap(new_dims[dim1], new_dims[dim2]);
  std::swap(new_stride[dim1], new_stride[dim2]);
  return Layout(Shape(std::move(new_dims)), std::move(new_stride), start_offset_);
}

Result<Layout> Layout::broadcast_as(const Shape& target) const {
  const auto& own = shape_.dims();
  const auto& dst = target.dims();
  if (dst.size() < own.size()) return Error::bt(Error::NotBroadcastable{shape_, target});
  // Shapes are aligned at their last dimensions, and the added leading ones keep stride 0, so they
  // repeat the same elements. Shape (3, 1) with strides (1, 1) broadcast to (2, 3, 4) gets strides
  // (0, 1, 0).
  std::size_t added = dst.size() - own.size();
  std::vector<std::size_t> stride(dst.size(), 0);
  for (std::size_t i = 0; i < own.size(); ++i) {
    std::size_t t = dst[added + i];
    if (own[i] == t) {
      stride[added + i] = stride_[i];
    } else if (own[i] == 1) {
      stride[added + i] = 0;
    } else {
      return Error::bt(Error::NotBroadcastable{shape_, target});
    }
  }
  // A target whose element count overflows cannot be walked.
  if (!target.checked_elem_count()) return Error::bt(Error::NotBroadcastable{shape_, target});
  return Layout(target, std::move(stride), start_offset_);
}

StridedBlockPlan Layout::strided_blocks() const& {
  const auto& dims = shape_.dims();
  std::size_t block_len = 1;
  std::size_t outer = 0;  // number of outer dimensions (0: every dimension joined)
  for (std::size_t i = dims.size(); i-- > 0;) {
    if (dims[i] == 1) continue;
    // The dimension continues the block when its step equals the block's length. With dims (2, 3,
    // 4) and strides (24, 4, 1) the block grows to 4, then 12, and stops at 24: two rows of 12,
    // spaced 24 apart.
    if (stride_[i] == block_len) {
      block_len *= dims[i];
      continue;
    }
    outer = i + 1;
    break;
  }
  // A layout without dimensions also ends here, as one block of length 1.
  if (outer == 0) return StridedBlockPlan{StridedBlockPlan::Single{start_offset_, block_len}};
  if (outer == 1) {
    return StridedBlockPlan{StridedBlockPlan::Rows{start_offset_, block_len, dims[0], stride_[0]}};
  }
  std::span<const std::size_t> d(dims);
  std::span<const std::size_t> s(stride_);
  // The index is built from spans over this layout's own dims and strides, cut to the outer
  // dimensions that did not join the block.
  return StridedBlockPlan{
      StridedBlockPlan::Indexed{StridedIndex(d.first(outer), s.first(outer), start_offset_), block_len}};
}

std::string Layout::debug() const {
  return "Layout { shape: " + shape_.debug() + ", stride: " + dims_debug(stride_) +
         ", start_offset: " + std::to_string(start_offset_) + " }";
}

std::ostream& operator<<(std::ostream& os, const Layout& l) { return os << l.debug(); }

std::string MatMulUnexpectedStriding::debug() const {
  return "MatMulUnexpectedStriding { lhs_l: " + lhs_l.debug() + ", rhs_l: " + rhs_l.debug() + ", bmnk: (" +
         std::to_string(bmnk[0]) + ", " + std::to_string(bmnk[1]) + ", " + std::to_string(bmnk[2]) + ", " +
         std::to_string(bmnk[3]) + "), msg: " + debug_quoted(msg) + " }";
}

}  // namespace ondrel
