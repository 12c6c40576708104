// Shapes, dimension arguments and the engine's broadcasting rules.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

template <class T>
class Result;
class Error;

// A dimension counted from the end of a shape.
struct D {
  enum class Kind : uint8_t { Last, SecondLast, FromEnd };
  Kind kind;
  std::size_t n;  // for FromEnd: 1 is the last dimension

  static const D Last;
  static const D SecondLast;
  static constexpr D FromEnd(std::size_t n) { return D{Kind::FromEnd, n}; }
  static const D Minus1;  // same as Last
  static const D Minus2;  // same as SecondLast
};
inline constexpr D D::Last{D::Kind::Last, 1};
inline constexpr D D::SecondLast{D::Kind::SecondLast, 2};
inline constexpr D D::Minus1{D::Kind::Last, 1};
inline constexpr D D::Minus2{D::Kind::SecondLast, 2};

// The list of dimension sizes of a tensor. Rank 0 is a scalar of one element.
class Shape {
 public:
  Shape() = default;
  // A copy takes its vector from the thread's kept ones (layout_buffers).
  Shape(const Shape& o);
  Shape(Shape&&) noexcept = default;
  Shape& operator=(const Shape&) = default;
  Shape& operator=(Shape&&) noexcept = default;
  Shape(std::vector<std::size_t> dims) : dims_(std::move(dims)) {}
  Shape(std::initializer_list<std::size_t> dims) : dims_(dims) {}
  explicit Shape(std::size_t d0) : dims_{d0} {}
  static Shape from_dims(std::span<const std::size_t> dims) { return Shape(std::vector<std::size_t>(dims.begin(), dims.end())); }

  const std::vector<std::size_t>& dims() const { return dims_; }
  std::size_t rank() const { return dims_.size(); }
  std::size_t operator[](std::size_t i) const { return dims_[i]; }

  // Product of the sizes: 1 for rank 0, 0 when any size is 0.
  std::size_t elem_count() const {
    std::size_t n = 1;
    for (std::size_t d : dims_) n *= d;
    return n;
  }

  // The product of the sizes, or nothing when it does not fit in size_t
  // (a size 0 anywhere makes it 0, never an overflow).
  std::optional<std::size_t> checked_elem_count() const { return checked_elem_count(dims_); }
  // The same of a list of sizes that is not a shape.
  static std::optional<std::size_t> checked_elem_count(std::span<const std::size_t> dims) {
    std::size_t n = 1;
    bool overflow = false;
    for (std::size_t d : dims) {
      if (d == 0) return 0;
      overflow = __builtin_mul_overflow(n, d, &n) || overflow;
    }
    if (overflow) return std::nullopt;
    return n;
  }

  // Row-major strides in elements; a size 0 counts as 1, so a size 0 leaves
  // the earlier strides those of the other sizes.
  std::vector<std::size_t> stride_contiguous() const;

  // The sizes as a fixed tuple when the rank is exactly 2, 3 or 4.
  Result<std::array<std::size_t, 2>> dims2() const;
  Result<std::array<std::size_t, 3>> dims3() const;
  Result<std::array<std::size_t, 4>> dims4() const;

  // The size of one dimension (not its index); errors name the operation "dim".
  Result<std::size_t> dim(D d) const;
  Result<std::size_t> dim(std::size_t index) const;

  // Element-wise broadcast of this (left) shape with the right one.
  Result<Shape> broadcast_shape_binary_op(const Shape& rhs, std::string_view op) const;
  // Target shapes (left, right) of a batched matrix product.
  Result<std::pair<Shape, Shape>> broadcast_shape_matmul(const Shape& rhs) const;

  // "[2, 3]"; rank 0 prints "[]".
  std::string debug() const;

  // Element by element: the ranks met on the call path are small, where a
  // loop is cheaper than a call to memcmp.
  friend bool operator==(const Shape& a, const Shape& b) {
    const std::size_t n = a.dims_.size();
    if (n != b.dims_.size()) return false;
    const std::size_t* x = a.dims_.data();
    const std::size_t* y = b.dims_.data();
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }

  // The dimension vector, taken out (the shape is left without dimensions).
  std::vector<std::size_t> take_dims() { return std::move(dims_); }

 private:
  std::vector<std::size_t> dims_;
};

std::ostream& operator<<(std::ostream& os, const Shape& s);

// A vector of `n` zeros, and one holding `values`, for the sizes or strides
// of a layout about to be built: taken from the vectors the calling thread's
// dropped layouts handed back when one is free (as a shape's copy is), from
// the heap otherwise. The layout hands it back in turn when it goes.
std::vector<std::size_t> reused_zeros(std::size_t n);
std::vector<std::size_t> reused_copy(std::span<const std::size_t> values);

// "[1, 2]": a list of sizes or indices in the engine's bracketed form.
std::string dims_debug(std::span<const std::size_t> dims);

// Rank checks on a borrowed list of sizes (the error shows that list).
Result<std::array<std::size_t, 3>> dims3(std::span<const std::size_t> dims);
Result<std::array<std::size_t, 4>> dims4(std::span<const std::size_t> dims);

// One dimension argument: an index in [0, rank).
Result<std::size_t> to_index(std::size_t dim, const Shape& shape, std::string_view op);
Result<std::size_t> to_index(D dim, const Shape& shape, std::string_view op);
// An insertion position in [0, rank].
Result<std::size_t> to_index_plus_one(std::size_t dim, const Shape& shape, std::string_view op);

// A list of dimension arguments: every index in range and none repeated;
// returned in the caller's order.
Result<std::vector<std::size_t>> to_indexes(std::vector<std::size_t> dims, const Shape& shape, std::string_view op);
Result<std::vector<std::size_t>> to_indexes(std::span<const std::size_t> dims, const Shape& shape, std::string_view op);
Result<std::vector<std::size_t>> to_indexes(std::size_t dim, const Shape& shape, std::string_view op);

// Parameters of one 2-D convolution (channel counts per group).
struct ParamsConv2D {
  std::size_t b_size = 0;
  std::size_t h_in = 0;
  std::size_t w_in = 0;
  std::size_t h_k = 0;
  std::size_t w_k = 0;
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t padding = 0;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::optional<int> algorithm;  // passed through, not read here

  // [b_size, c_out, h_out, w_out]; fails on a zero stride or dilation, or an
  // input that does not cover the dilated kernel.
  Result<std::vector<std::size_t>> out_dims() const;
};

}  // namespace ondrel

#ifndef ONDREL_ERROR_HPP_INCLUDING
#include "ondrel/result.hpp"
#endif
