/*
 * Reads one diagonal out of a matrix, or builds a square matrix around a vector, with k choosing
 * the diagonal: above the main one when positive, below it when negative. Both directions take a
 * contiguous host copy, run a typed loop picked by element type and put the result on the input's
 * device. An element type the visitor does not take becomes an error.
 */
#include "ondrel/cpu_backend/indexing/diagonal.hpp"

#include <algorithm>
#include <string>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

// The magnitude of k, negated in unsigned arithmetic so that INT64_MIN gives 2^63 instead of
// overflowing.
uint64_t diagonal_reach(int64_t k) {
  return k >= 0 ? static_cast<uint64_t>(k) : ~static_cast<uint64_t>(k) + 1;
}

Error diagonal_untyped(DType dt) {
  return Error::msg(std::string("diagonal: element type ") + dtype_debug_name(dt) + " is not served");
}

}  // namespace

Result<Tensor> diagonal_of(const Tensor& m, int64_t k) {
  if (m.rank() != 2) return Error::msg("diagonal_of: a two-dimensional tensor is needed");
  const uint64_t rows = m.dims()[0], cols = m.dims()[1], ak = diagonal_reach(k);
  const bool outside = k < 0 ? ak >= rows : ak >= cols;
  const uint64_t r0 = outside || k >= 0 ? 0 : ak, c0 = outside || k < 0 ? 0 : ak;
  // For 3 rows, 4 columns and k = 1, c0 is 1 and len is min(3, 3) = 3, so elements 1, 6 and 11 are
  // read. A diagonal outside the matrix gives an empty vector.
  const std::size_t len = outside ? 0 : static_cast<std::size_t>(std::min(rows - r0, cols - c0));
  Tensor c = ONDREL_TRY(detail::host_contiguous(m));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out = host_vec_uninit<T>(len);
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> src) {
      for (std::size_t i = 0; i < len; ++i) out[i] = src[(r0 + i) * cols + c0 + i];
    }));
    return detail::vec_on(std::move(out), Shape({len}), m.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return diagonal_untyped(c.dtype());
  return std::move(*r);
}

Result<Tensor> diagonal_matrix(const Tensor& v, int64_t k) {
  if (v.rank() != 1) return Error::msg("diagonal_matrix: a one-dimensional tensor is needed");
  const std::size_t n = v.dims()[0];
  const uint64_t ak = diagonal_reach(k);
  std::size_t m = 0, mm = 0;
  // The side n + |k| and its square are both checked before anything is allocated.
  if (__builtin_add_overflow(n, ak, &m) || __builtin_mul_overflow(m, m, &mm))
    return Error::msg("diagonal_matrix: the result is too large");
  Tensor c = ONDREL_TRY(detail::host_contiguous(v));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out(mm, T{});
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> src) {
      for (std::size_t i = 0; i < n; ++i) {
        // With n = 2 and k = -1 the side is 3, and the elements land on (1, 0) and (2, 1).
        const std::size_t row = k >= 0 ? i : i + ak, col = k >= 0 ? i + ak : i;
        out[row * m + col] = src[i];
      }
    }));
    return detail::vec_on(std::move(out), Shape({m, m}), v.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return diagonal_untyped(c.dtype());
  return std::move(*r);
}

}  // namespace ondrel::cpu
