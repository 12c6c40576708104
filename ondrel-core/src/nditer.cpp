#include "ondrel/nditer.hpp"

#include <array>
#include <string>
#include <vector>

#include "ondrel/panic.hpp"

namespace ondrel {

namespace {

// Merges the dimensions of a non-empty shape of rank one or more that are
// contiguous for both operands (strides a and b) into entries (size, left
// stride, right stride); the entries' count, or 0 when more than the arrays
// hold are needed.
template <std::size_t N>
std::size_t merge_joint_entries(const std::vector<std::size_t>& dims, const std::vector<std::size_t>& a,
                          const std::vector<std::size_t>& b, std::array<std::size_t, N>& size,
                          std::array<std::size_t, N>& sa, std::array<std::size_t, N>& sb) {
  std::size_t n = 1;
  size[0] = dims[0];
  sa[0] = a[0];
  sb[0] = b[0];
  for (std::size_t i = 1; i < dims.size(); ++i) {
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
      if (n == N) return 0;
      size[n] = d;
      sa[n] = a[i];
      sb[n] = b[i];
      ++n;
    }
  }
  return n;
}

}  // namespace

std::optional<NdIter> NdIter::make(const Layout& lhs, const Layout& rhs) {
  NdIter it;
  if (!it.start(lhs, rhs)) return std::nullopt;
  return it;
}

NdIter::NdIter(const Layout& lhs, const Layout& rhs) {
  if (!start(lhs, rhs))
    panic("NdIter: the operands need more than " + std::to_string(kMaxDims) + " merged dimensions: " + lhs.debug() +
          " and " + rhs.debug());
}

bool NdIter::start(const Layout& lhs, const Layout& rhs) {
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
    return true;
  }
  // An empty view is one empty run, however many empty rows its other
  // dimensions count.
  for (std::size_t d : dims) {
    if (d == 0) {
      inner_len_ = 0;
      inner_strides_ = {a[rank - 1], b[rank - 1]};
      outer_rank_ = 0;
      remaining_ = 1;
      return true;
    }
  }
  // Merged entries: size and the two strides.
  std::array<std::size_t, kMaxDims> size{};
  std::array<std::size_t, kMaxDims> sa{};
  std::array<std::size_t, kMaxDims> sb{};
  const std::size_t n = merge_joint_entries(dims, a, b, size, sa, sb);
  if (n == 0) return false;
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
  return true;
}

}  // namespace ondrel
