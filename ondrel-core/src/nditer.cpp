#include "ondrel/nditer.hpp"

#include "ondrel/panic.hpp"

namespace ondrel {

NdIter::NdIter(const Layout& lhs, const Layout& rhs) {
  const auto& dims = lhs.dims();
  const auto& a = lhs.stride();
  const auto& b = rhs.stride();
  std::size_t rank = dims.size();
  if (rhs.dims() != dims || a.size() != rank || b.size() != rank) {
    panic("NdIter: operands of different shapes " + lhs.debug() + " and " + rhs.debug());
  }
  offsets_ = {lhs.start_offset(), rhs.start_offset()};
  if (rank == 0) {
    inner_len_ = 1;
    inner_strides_ = {0, 0};
    outer_rank_ = 0;
    remaining_ = 1;
    return;
  }
  // An empty view is one empty run, however many empty rows its other
  // dimensions count.
  for (std::size_t d : dims) {
    if (d == 0) {
      inner_len_ = 0;
      inner_strides_ = {a[rank - 1], b[rank - 1]};
      outer_rank_ = 0;
      remaining_ = 1;
      return;
    }
  }
  // Merged entries: size and the two strides.
  std::array<std::size_t, kMaxDims> size{};
  std::array<std::size_t, kMaxDims> sa{};
  std::array<std::size_t, kMaxDims> sb{};
  std::size_t n = 1;
  size[0] = dims[0];
  sa[0] = a[0];
  sb[0] = b[0];
  for (std::size_t i = 1; i < rank; ++i) {
    std::size_t d = dims[i];
    std::size_t& s = size[n - 1];
    if (s == 1) {
      s = d;
      sa[n - 1] = a[i];
      sb[n - 1] = b[i];
    } else if (d == 1) {
      continue;
    } else if (sa[n - 1] == a[i] * d && sb[n - 1] == b[i] * d) {
      s *= d;
      sa[n - 1] = a[i];
      sb[n - 1] = b[i];
    } else {
      if (n == kMaxDims) {
        panic("NdIter: the operands need more than " + std::to_string(kMaxDims) +
              " merged dimensions: " + lhs.debug() + " and " + rhs.debug());
      }
      size[n] = d;
      sa[n] = a[i];
      sb[n] = b[i];
      ++n;
    }
  }
  inner_len_ = size[n - 1];
  inner_strides_ = {sa[n - 1], sb[n - 1]};
  outer_rank_ = n - 1;
  remaining_ = 1;
  for (std::size_t i = 0; i < outer_rank_; ++i) {
    outer_dims_[i] = size[i];
    outer_strides_[0][i] = sa[i];
    outer_strides_[1][i] = sb[i];
    remaining_ *= size[i];
  }
}

}  // namespace ondrel
