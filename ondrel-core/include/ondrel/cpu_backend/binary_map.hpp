// The two drivers of the CPU two-operand kernels.
//
// Both walk the left and the right view jointly (NdIter, merged runs) and
// return a new vector holding one result per element of the left shape, in
// row-major order. The callers have broadcast both layouts to one shape.
//
// - binary_map_vec: the result has the operands' element type. Each run goes
//   to one of four forms chosen by the two inner strides: (1, 1) the run
//   function, (1, 0) the right-scalar function, (0, 1) a loop of the scalar
//   function against the broadcast left value, anything else a strided loop
//   of the scalar function.
// - binary_map: one element function from two T to one U, element by element.
//
// Neither returns an engine Error: a layout that reaches outside its buffer,
// a result too large to reserve or a joint walk needing more than eight
// merged dimensions ends in a panic, and the output is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/host_vec.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/nditer.hpp"

namespace ondrel::cpu_backend {

namespace detail {

[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index);
[[noreturn]] void run_out_of_range(std::uint64_t start, std::uint64_t len, std::uint64_t n);

// Panics with "capacity overflow" when count elements of elem_size bytes do
// not fit below 2^63 bytes.
void check_capacity(std::uint64_t count, std::size_t elem_size);

// The run [start, start + len) must lie inside a buffer of n elements.
inline void check_run(std::uint64_t start, std::uint64_t len, std::uint64_t n) {
  const std::uint64_t end = start + len;
  if (start > n || end < start || end > n) run_out_of_range(start, len, n);
}

inline void check_index(std::uint64_t index, std::uint64_t len) {
  if (index >= len) index_out_of_bounds(len, index);
}

// A vector of n elements whose contents are left for the caller to write
// (the memory is not cleared first).
template <class T>
HostVec<T> output_of(std::uint64_t n) {
  check_capacity(n, sizeof(T));
  return host_vec_uninit<T>(static_cast<std::size_t>(n));
}

}  // namespace detail

template <class T, class Scalar, class Run, class RightScalar>
HostVec<T> binary_map_vec(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                              std::span<const T> rhs, Scalar f, Run f_vec,
                              RightScalar f_scalar_vec) {
  const std::uint64_t n = lhs_l.shape().elem_count();
  HostVec<T> out = detail::output_of<T>(n);
  NdIter it(lhs_l, rhs_l);
  const std::uint64_t len = it.inner_len();
  const std::uint64_t a = it.inner_strides()[0], b = it.inner_strides()[1];
  const T* lp = lhs.data();
  const T* rp = rhs.data();
  T* op = out.data();
  const std::uint64_t ln = lhs.size(), rn = rhs.size();
  std::uint64_t p = 0;
  if (a == 1 && b == 1) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_run(lo, len, ln);
      detail::check_run(ro, len, rn);
      detail::check_run(p, len, n);
      f_vec(lp + lo, rp + ro, op + p, static_cast<std::size_t>(len));
      p += len;
    }
  } else if (a == 1 && b == 0) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_index(ro, rn);
      detail::check_run(lo, len, ln);
      detail::check_run(p, len, n);
      f_scalar_vec(lp + lo, rp[ro], op + p, static_cast<std::size_t>(len));
      p += len;
    }
  } else if (a == 0 && b == 1) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_index(lo, ln);
      const T s = lp[lo];
      // The part of the run that lies inside both buffers runs without tests.
      std::uint64_t safe = 0;
      if (ro <= rn && p <= n) {
        safe = len;
        if (rn - ro < safe) safe = rn - ro;
        if (n - p < safe) safe = n - p;
      }
      const T* r = rp + ro;
      T* o = op + p;
      for (std::uint64_t i = 0; i < safe; ++i) o[i] = f(s, r[i]);
      for (std::uint64_t i = safe; i < len; ++i) {
        detail::check_index(ro + i, rn);
        detail::check_index(p + i, n);
        op[p + i] = f(s, rp[ro + i]);
      }
      p += len;
    }
  } else {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      for (std::uint64_t i = 0; i < len; ++i) {
        const std::uint64_t li = lo + i * a, ri = ro + i * b;
        detail::check_index(li, ln);
        detail::check_index(ri, rn);
        detail::check_index(p + i, n);
        op[p + i] = f(lp[li], rp[ri]);
      }
      p += len;
    }
  }
  return out;
}

template <class U, class T, class F>
HostVec<U> binary_map(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                          std::span<const T> rhs, F f) {
  const std::uint64_t n = lhs_l.shape().elem_count();
  HostVec<U> out = detail::output_of<U>(n);
  NdIter it(lhs_l, rhs_l);
  const std::uint64_t len = it.inner_len();
  const std::uint64_t a = it.inner_strides()[0], b = it.inner_strides()[1];
  const std::uint64_t ln = lhs.size(), rn = rhs.size();
  const T* lp = lhs.data();
  const T* rp = rhs.data();
  U* op = out.data();
  std::uint64_t p = 0;
  while (const auto run = it.next()) {
    const std::uint64_t lo = (*run)[0], ro = (*run)[1];
    for (std::uint64_t i = 0; i < len; ++i) {
      const std::uint64_t li = lo + i * a, ri = ro + i * b;
      detail::check_index(li, ln);
      const T l = lp[li];
      detail::check_index(ri, rn);
      op[p++] = f(l, rp[ri]);
    }
  }
  return out;
}

}  // namespace ondrel::cpu_backend
