// The float32 summation order of every reduction that accumulates float32:
// a run of n values is cut into blocks of kSumBlock elements (the grid
// depends on n alone), each block is summed in 32 vector lanes, and the
// block sums are combined pairwise in a fixed tree. Long runs thus lose no
// more than a few roundings per element's way to the result, and the result
// is the same whatever the thread count: blocks are shared out over the
// worker pool, the tree runs after them in one fixed order.
//
// A term maps each element in place before it is summed (|x|, x², ...): a
// function object over both a float& and a Lanes4&.
#pragma once
#include <cstddef>
#include <cstring>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

namespace ondrel::cpu {

// Four float32 lanes (GCC/Clang vector extension: one SSE or NEON register;
// each lane an independent IEEE float).
typedef float Lanes4 __attribute__((vector_size(16)));
typedef unsigned LanesU4 __attribute__((vector_size(16)));
// Eight and sixteen lanes (one AVX or AVX-512 register, in the loops built
// for those processors).
typedef float Lanes8 __attribute__((vector_size(32)));
typedef unsigned LanesU8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));
typedef unsigned LanesU16 __attribute__((vector_size(64)));

// Elements per block of the summation grid.
inline constexpr std::size_t kSumBlock = 1024;

// The identity term.
struct SumTerm {
  template <class V>
  void operator()(V&) const {}
};

// |x| of each lane (clears the sign bit: NaN stays NaN).
inline void lanes_abs(float& x) {
  unsigned u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0x7fffffffu;
  std::memcpy(&x, &u, sizeof x);
}
inline void lanes_abs(Lanes4& x) {
  LanesU4 u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0x7fffffffu;
  std::memcpy(&x, &u, sizeof x);
}
[[gnu::always_inline]] inline void lanes_abs(Lanes8& x) {
  LanesU8 u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0x7fffffffu;
  std::memcpy(&x, &u, sizeof x);
}
[[gnu::always_inline]] inline void lanes_abs(Lanes16& x) {
  LanesU16 u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0x7fffffffu;
  std::memcpy(&x, &u, sizeof x);
}

// The terms of the 1- and 2-norms.
struct AbsTerm {
  template <class V>
  void operator()(V& x) const { lanes_abs(x); }
};
struct SquareTerm {
  template <class V>
  void operator()(V& x) const { x = x * x; }
};

// Combines `count` sums pairwise in place (neighbours, level by level; an
// odd last one moves up unchanged), leaving the total in s[0].
template <class S>
void pairwise_fold(S* s, std::size_t count) {
  while (count > 1) {
    const std::size_t half = count / 2;
    for (std::size_t i = 0; i < half; ++i) s[i] = s[2 * i] + s[2 * i + 1];
    if (count % 2) s[half] = s[count - 1];
    count = half + count % 2;
  }
}

// The pairwise total of `count` block sums (zero for none).
template <class S>
S pairwise_combine(S* s, std::size_t count) {
  if (count == 0) return S(0);
  pairwise_fold(s, count);
  return s[0];
}

// 32-element steps of one stretch: a block holds up to four stretches.
inline constexpr std::size_t kStretchSteps = 8;

// The sum of one block (n ≤ kSumBlock): each stretch of up to eight
// 32-element steps in 32 lanes (element 32t + i goes to lane i), the four
// groups of eight lanes combined pairwise; the stretches pairwise, lane by
// lane; the eight lanes pairwise; then the tail (fewer than 32 elements) in
// order. The lanes are held as four-lane vectors (one SSE or NEON register
// each), so the accumulators stay in registers.
template <class Term = SumTerm>
[[gnu::always_inline]] inline float block_sum_lanes4(const float* p, std::size_t n, Term term = {}) {
  const std::size_t steps = n / 32;
  constexpr std::size_t kParts = kSumBlock / 32 / kStretchSteps;
  Lanes4 lo[kParts] = {}, hi[kParts] = {};  // lanes 0-3 and 4-7 of each stretch
  std::size_t parts = 0;
  for (std::size_t t0 = 0; t0 < steps; t0 += kStretchSteps, ++parts) {
    const std::size_t t1 = t0 + kStretchSteps < steps ? t0 + kStretchSteps : steps;
    Lanes4 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
    for (std::size_t t = t0; t < t1; ++t) {
      Lanes4 x[8];
      std::memcpy(x, p + 32 * t, sizeof x);
      for (Lanes4& e : x) term(e);
      a0 = a0 + x[0];
      b0 = b0 + x[1];
      a1 = a1 + x[2];
      b1 = b1 + x[3];
      a2 = a2 + x[4];
      b2 = b2 + x[5];
      a3 = a3 + x[6];
      b3 = b3 + x[7];
    }
    lo[parts] = (a0 + a1) + (a2 + a3);
    hi[parts] = (b0 + b1) + (b2 + b3);
  }
  pairwise_fold(lo, parts);
  pairwise_fold(hi, parts);
  const Lanes4& u = lo[0];
  const Lanes4& v = hi[0];
  float s = ((u[0] + u[1]) + (u[2] + u[3])) + ((v[0] + v[1]) + (v[2] + v[3]));
  for (std::size_t k = 32 * steps; k < n; ++k) {
    float e = p[k];
    term(e);
    s = s + e;
  }
  return s;
}

// The same sum with the 32 lanes held as 8- or 16-lane vectors V (x86 with
// AVX2 or AVX-512): lane i still takes the elements 32t + i, and the four
// groups of eight lanes combine as the four-lane form combines them (its
// lanes 0-3 and 4-7 are one 8-lane vector here), so the bits are the same.
template <class V, class Term>
[[gnu::always_inline]] inline float block_sum_wide(const float* p, std::size_t n, Term term) {
  constexpr std::size_t kVecs = 32 * sizeof(float) / sizeof(V);
  const std::size_t steps = n / 32;
  constexpr std::size_t kParts = kSumBlock / 32 / kStretchSteps;
  Lanes8 part[kParts] = {};
  std::size_t parts = 0;
  for (std::size_t t0 = 0; t0 < steps; t0 += kStretchSteps, ++parts) {
    const std::size_t t1 = t0 + kStretchSteps < steps ? t0 + kStretchSteps : steps;
    V acc[kVecs] = {};
    for (std::size_t t = t0; t < t1; ++t) {
      V x[kVecs];
      std::memcpy(x, p + 32 * t, sizeof x);
      for (V& e : x) term(e);
      for (std::size_t k = 0; k < kVecs; ++k) acc[k] = acc[k] + x[k];
    }
    Lanes8 g[4];
    std::memcpy(g, acc, sizeof g);
    part[parts] = (g[0] + g[1]) + (g[2] + g[3]);
  }
  pairwise_fold(part, parts);
  const Lanes8& u = part[0];
  float s = ((u[0] + u[1]) + (u[2] + u[3])) + ((u[4] + u[5]) + (u[6] + u[7]));
  for (std::size_t k = 32 * steps; k < n; ++k) {
    float e = p[k];
    term(e);
    s = s + e;
  }
  return s;
}

#if ONDREL_X86_WIDTHS
template <class Term>
__attribute__((target("avx2"))) float block_sum_avx2(const float* p, std::size_t n, Term term) {
  return block_sum_wide<Lanes8>(p, n, term);
}
template <class Term>
ONDREL_AVX512_TARGET float block_sum_avx512(const float* p, std::size_t n, Term term) {
  return block_sum_wide<Lanes16>(p, n, term);
}
#endif

// The sum of one block at the widest vectors the processor has.
template <class Term = SumTerm>
inline float block_sum_lanes(const float* p, std::size_t n, Term term = {}) {
#if ONDREL_X86_WIDTHS
  const VectorWidth w = vector_width();
  if (w == VectorWidth::Avx512) return block_sum_avx512(p, n, term);
  if (w == VectorWidth::Avx2) return block_sum_avx2(p, n, term);
#endif
  return block_sum_lanes4(p, n, term);
}

// Blocks of a run of n elements.
inline std::size_t sum_blocks(std::size_t n) { return n == 0 ? 0 : (n + kSumBlock - 1) / kSumBlock; }

// The blocked grid with any block summer: out[r] = the pairwise tree over
// block(r, lo, hi) for the blocks [lo, hi) of row r (rows of `len`
// elements). Blocks of all rows are shared out over the worker pool; each
// row's tree runs after them, so the result does not depend on the split.
template <class S, class Block>
void blocked_rows(std::size_t rows, std::size_t len, S* out, Block&& block) {
  if (rows == 0) return;
  const std::size_t per_row = sum_blocks(len);
  auto row_sum = [&](std::size_t r, S* s) {
    for (std::size_t b = 0; b < per_row; ++b) {
      const std::size_t lo = b * kSumBlock;
      s[b] = block(r, lo, len - lo < kSumBlock ? len : lo + kSumBlock);
    }
    return pairwise_combine(s, per_row);
  };
  if (per_row <= 1 || rows * len < split_min(kGrainReduction) || parallel_threads() < 2 || in_pool_job()) {
    cpu::parallel_rows(rows, len, [&](std::size_t first, std::size_t end) {
      S small[64];
      std::vector<S> large(per_row > 64 ? per_row : 0);
      S* s = per_row > 64 ? large.data() : small;
      for (std::size_t r = first; r < end; ++r) out[r] = row_sum(r, s);
    });
    return;
  }
  std::vector<S> sums(rows * per_row);
  const std::size_t total = rows * per_row;
  const std::size_t per_share = kGrainReduction / kSumBlock;
  parallel_indices((total + per_share - 1) / per_share, [&](std::size_t c) {
    const std::size_t first = c * per_share;
    const std::size_t end = first + per_share < total ? first + per_share : total;
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t r = i / per_row, lo = (i % per_row) * kSumBlock;
      sums[i] = block(r, lo, len - lo < kSumBlock ? len : lo + kSumBlock);
    }
  });
  for (std::size_t r = 0; r < rows; ++r) out[r] = pairwise_combine(sums.data() + r * per_row, per_row);
}

// out[r] = the float32 sum of term(x) over row r of `rows` contiguous rows
// of `len` elements.
template <class Term = SumTerm>
void blocked_sum_rows(const float* p, std::size_t rows, std::size_t len, float* out, Term term = {}) {
  blocked_rows<float>(rows, len, out, [&](std::size_t r, std::size_t lo, std::size_t hi) {
    return block_sum_lanes(p + r * len + lo, hi - lo, term);
  });
}

// The sum of one run on the calling thread.
template <class Term = SumTerm>
float blocked_sum_serial(const float* p, std::size_t n, Term term = {}) {
  SerialScope serial;
  float s = 0.0f;
  blocked_sum_rows(p, 1, n, &s, term);
  return s;
}

// The sum of one run, its blocks shared out over the worker pool.
template <class Term = SumTerm>
float blocked_sum(const float* p, std::size_t n, Term term = {}) {
  float s = 0.0f;
  blocked_sum_rows(p, 1, n, &s, term);
  return s;
}

}  // namespace ondrel::cpu
