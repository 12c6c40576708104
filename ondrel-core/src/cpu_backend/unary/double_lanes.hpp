// Element loops over float64 vector lanes for float32 and float64 elements:
// 2 lanes everywhere (16-byte vectors, the arm64 width), 4 on x86 processors
// with AVX2, 8 with AVX-512. A kernel K gives
//   template <class V, class U> static V lane(V x, U& slow)
// with the same operations on every lane whatever the width, so the width
// changes only the speed; `slow` collects the lanes the kernel leaves to its
// caller. Float32 elements are widened exactly and the results rounded once.
#pragma once

// The wider vector helpers are always inlined into the AVX2/AVX-512 loops;
// GCC still notes that their out-of-line calling convention would differ.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/unary/erf_lanes.hpp"

namespace ondrel::cpu::double_lanes {

template <std::size_t W>
struct Types {
  typedef double V __attribute__((vector_size(8 * W)));
  typedef uint64_t U __attribute__((vector_size(8 * W)));
  typedef float F __attribute__((vector_size(4 * W)));
};

// y[i] = K::lane(x[i]) for i < n: groups of K::kGroup vectors when the
// kernel has them (K::lanes), pairs of whole vectors (two independent chains,
// which the processor overlaps), then single vectors, then the last few
// elements in one zero-padded vector. True when some lane is slow.
template <class K, std::size_t W, class S>
ONDREL_LANES_INLINE bool loop(const S* x, S* y, std::size_t n) {
  using T = Types<W>;
  typename T::U slow{};
  auto step = [&](const S* xp, S* yp) {
    typename T::V v;
    if constexpr (sizeof(S) == 4) {
      typename T::F f;
      std::memcpy(&f, xp, sizeof f);
      v = K::template lane<typename T::V, typename T::U>(__builtin_convertvector(f, typename T::V), slow);
      f = __builtin_convertvector(v, typename T::F);
      std::memcpy(yp, &f, sizeof f);
    } else {
      std::memcpy(&v, xp, sizeof v);
      v = K::template lane<typename T::V, typename T::U>(v, slow);
      std::memcpy(yp, &v, sizeof v);
    }
  };
  std::size_t i = 0;
  if constexpr (requires { K::kGroup; }) {
    // A kernel that runs groups of G vectors statement by statement (G
    // independent chains side by side) takes them here first.
    constexpr std::size_t G = K::kGroup;
    for (; i + G * W <= n; i += G * W) {
      typename T::V v[G];
      _Pragma("GCC unroll 8") for (std::size_t j = 0; j < G; ++j) {
        if constexpr (sizeof(S) == 4) {
          typename T::F f;
          std::memcpy(&f, x + i + j * W, sizeof f);
          v[j] = __builtin_convertvector(f, typename T::V);
        } else {
          std::memcpy(&v[j], x + i + j * W, sizeof v[j]);
        }
      }
      K::template lanes<typename T::V, typename T::U, G>(v, slow);
      _Pragma("GCC unroll 8") for (std::size_t j = 0; j < G; ++j) {
        if constexpr (sizeof(S) == 4) {
          const typename T::F f = __builtin_convertvector(v[j], typename T::F);
          std::memcpy(y + i + j * W, &f, sizeof f);
        } else {
          std::memcpy(y + i + j * W, &v[j], sizeof v[j]);
        }
      }
    }
  }
  for (; i + 2 * W <= n; i += 2 * W) {
    step(x + i, y + i);
    step(x + i + W, y + i + W);
  }
  for (; i + W <= n; i += W) step(x + i, y + i);
  if (i < n) {
    S xb[W] = {}, yb[W];
    std::memcpy(xb, x + i, (n - i) * sizeof(S));
    step(xb, yb);
    std::memcpy(y + i, yb, (n - i) * sizeof(S));
  }
  for (std::size_t k = 0; k < W; ++k)
    if (slow[k] != 0) return true;
  return false;
}

template <class K, class S>
[[gnu::noinline]] bool run_narrow(const S* x, S* y, std::size_t n) {
  return loop<K, 2>(x, y, n);
}

#if defined(__x86_64__)
template <class K, class S>
[[gnu::noinline]] __attribute__((target("avx2"))) bool run_avx2(const S* x, S* y, std::size_t n) {
  return loop<K, 4>(x, y, n);
}
template <class K, class S>
[[gnu::noinline]] ONDREL_AVX512_TARGET bool run_avx512(const S* x, S* y, std::size_t n) {
  return loop<K, 8>(x, y, n);
}
#endif

// The loop at the widest vectors the processor has.
template <class K, class S>
bool run(const S* x, S* y, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx512()) return run_avx512<K>(x, y, n);
  if (cpu_backend::detail::has_avx2()) return run_avx2<K>(x, y, n);
#endif
  return run_narrow<K>(x, y, n);
}

}  // namespace ondrel::cpu::double_lanes
