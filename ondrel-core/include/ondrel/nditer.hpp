// Joint walk of two views of one shape in runs, after merging the dimensions
// that are contiguous for both operands.
#pragma once
#include <array>
#include <cstddef>
#include <optional>

#include "ondrel/layout.hpp"

namespace ondrel {

class NdIter {
 public:
  static constexpr std::size_t kMaxDims = 8;  // merged entries, the inner run included

  // Both layouts must have the same shape (broadcast to the result shape
  // first). Panics when the operands still need more than 8 merged entries.
  NdIter(const Layout& lhs, const Layout& rhs);

  // The joint walk of two layouts of one shape, or nothing when it needs
  // more than kMaxDims merged entries (the dimensions are merged once).
  static std::optional<NdIter> make(const Layout& lhs, const Layout& rhs);

  // Start offsets (left, right) of the next run; element j of the run is at
  // offset + j * inner stride for each operand.
  std::optional<std::array<std::size_t, 2>> next() {
    if (remaining_ == 0) return std::nullopt;
    std::array<std::size_t, 2> current = offsets_;
    for (std::size_t d = outer_rank_; d-- > 0;) {
      ++position_[d];
      offsets_[0] += outer_strides_[0][d];
      offsets_[1] += outer_strides_[1][d];
      if (position_[d] < outer_dims_[d]) break;
      position_[d] = 0;
      offsets_[0] -= outer_dims_[d] * outer_strides_[0][d];
      offsets_[1] -= outer_dims_[d] * outer_strides_[1][d];
    }
    --remaining_;
    return current;
  }

  std::size_t inner_len() const { return inner_len_; }
  const std::array<std::size_t, 2>& inner_strides() const { return inner_strides_; }
  std::size_t outer_rank() const { return outer_rank_; }
  // Runs still to come.
  std::size_t remaining() const { return remaining_; }

 private:
  NdIter() = default;
  // Sets up the walk; false when the operands need more than kMaxDims merged entries.
  bool start(const Layout& lhs, const Layout& rhs);

  std::array<std::array<std::size_t, kMaxDims>, 2> outer_strides_{};
  std::array<std::size_t, kMaxDims> outer_dims_{};
  std::array<std::size_t, kMaxDims> position_{};
  std::array<std::size_t, 2> inner_strides_{};
  std::array<std::size_t, 2> offsets_{};
  std::size_t inner_len_ = 1;
  std::size_t outer_rank_ = 0;
  std::size_t remaining_ = 1;
};

}  // namespace ondrel
