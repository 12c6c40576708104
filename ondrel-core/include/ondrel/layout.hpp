// Where a tensor's elements lie in its storage: shape, strides (in elements)
// and the offset of the first element.
#pragma once
#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/strided_index.hpp"

namespace ondrel {

class Layout {
 public:
  Layout(Shape shape, std::vector<std::size_t> stride, std::size_t start_offset)
      : shape_(std::move(shape)), stride_(std::move(stride)), start_offset_(start_offset) {}

  // Row-major strides of the shape.
  static Layout contiguous_with_offset(Shape shape, std::size_t start_offset) {
    std::vector<std::size_t> stride = shape.stride_contiguous();
    return Layout(std::move(shape), std::move(stride), start_offset);
  }
  static Layout contiguous(Shape shape) { return contiguous_with_offset(std::move(shape), 0); }

  const Shape& shape() const { return shape_; }
  const std::vector<std::size_t>& stride() const { return stride_; }
  std::size_t start_offset() const { return start_offset_; }
  const std::vector<std::size_t>& dims() const { return shape_.dims(); }
  std::size_t rank() const { return shape_.rank(); }
  // The dimension and stride vectors, taken out (the layout is left empty).
  std::vector<std::size_t> take_dims() { return shape_.take_dims(); }
  std::vector<std::size_t> take_stride() { return std::move(stride_); }

  // Row-major contiguous, ignoring the strides of size-0 and size-1 dimensions.
  bool is_contiguous() const {
    const auto& dims = shape_.dims();
    if (stride_.size() != dims.size()) return false;
    // One pass: the strides checked against the row-major ones while their
    // product becomes the element count.
    std::size_t expected = 1;
    bool row_major = true;
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (dims[i] >= 2 && stride_[i] != expected) row_major = false;
      expected *= dims[i];
    }
    // A layout of no elements reads nothing: any strides will do.
    return row_major || expected == 0;
  }
  // (start_offset, start_offset + element count) when contiguous.
  std::optional<std::pair<std::size_t, std::size_t>> contiguous_offsets() const;
  // The spacing of equally spaced blocks of dimensions dim.. when the view is
  // such a sequence of blocks.
  std::optional<std::size_t> outer_stride_for_dim(std::size_t dim) const;

  Result<Layout> narrow(std::size_t dim, std::size_t start, std::size_t len) const;
  Result<Layout> permute(const std::vector<std::size_t>& idxs) const;
  Result<Layout> transpose(std::size_t dim1, std::size_t dim2) const;
  Result<Layout> broadcast_as(const Shape& shape) const;

  // Both borrow this layout's sizes and strides: the layout must outlive
  // them, so they cannot be taken from a temporary.
  StridedIndex strided_index() const& { return StridedIndex(shape_.dims(), stride_, start_offset_); }
  StridedBlockPlan strided_blocks() const&;
  StridedIndex strided_index() const&& = delete;
  StridedBlockPlan strided_blocks() const&& = delete;

  // "Layout { shape: [2, 3], stride: [3, 1], start_offset: 0 }".
  std::string debug() const;

  friend bool operator==(const Layout& a, const Layout& b) {
    return a.shape_ == b.shape_ && a.stride_ == b.stride_ && a.start_offset_ == b.start_offset_;
  }

 private:
  Shape shape_;
  std::vector<std::size_t> stride_;
  std::size_t start_offset_;
};

std::ostream& operator<<(std::ostream& os, const Layout& l);

// Operand strides that the platform's matrix product cannot take.
struct MatMulUnexpectedStriding {
  Layout lhs_l;
  Layout rhs_l;
  std::array<std::size_t, 4> bmnk;  // b, m, n, k
  std::string msg;

  // "MatMulUnexpectedStriding { lhs_l: Layout { .. }, rhs_l: Layout { .. },
  // bmnk: (1, 2, 3, 4), msg: \"...\" }".
  std::string debug() const;
};

}  // namespace ondrel
