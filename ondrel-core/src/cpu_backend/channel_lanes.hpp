// Eight float32 channels side by side, one channel per vector lane: rows of
// eight channels read eight elements at a time and turned into columns, so
// that each lane can add its channel's elements to a float64 total in the
// channel's own order (the bits of a one-channel walk, at a fraction of the
// instructions). On x86 the lanes run in an AVX2 copy, taken when the
// processor has it; elsewhere in the one copy.
#pragma once
#include <cstddef>

#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

#if ONDREL_X86_WIDTHS
#include <immintrin.h>
#endif

// Whether the compiler has __builtin_shufflevector, which the lanes need.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define ONDREL_CHANNEL_LANES 1
#if ONDREL_WIDE_X86
#define ONDREL_CHANNEL_LANES_TARGET ONDREL_WIDE_TARGET
#else
#define ONDREL_CHANNEL_LANES_TARGET
#endif
#else
#define ONDREL_CHANNEL_LANES 0
#endif

namespace ondrel::cpu_backend::channel_lanes {

// Whether the lanes run on this processor.
inline bool here() {
#if ONDREL_CHANNEL_LANES && ONDREL_WIDE_X86
  return wide_vectors();
#else
  return ONDREL_CHANNEL_LANES != 0;
#endif
}

#if ONDREL_CHANNEL_LANES
typedef float Lanes8 __attribute__((vector_size(32)));
typedef double Totals4 __attribute__((vector_size(32)));
// Eight floats read straight from memory at any float alignment.
typedef float Lanes8Load __attribute__((vector_size(32), aligned(4), may_alias));

ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE Lanes8 load8(const float* p) {
  return *reinterpret_cast<const Lanes8Load*>(p);
}

// Rows r[0..7] of eight elements turned into columns: r[i][j] becomes r[j][i].
ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE void transpose8(Lanes8 (&r)[8]) {
  Lanes8 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Elements k of rows[0..7] (each `stride` apart) as the lanes of a vector:
// eight rows, eight elements each from k on, come as eight such columns.
ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE void columns8(const float* row0, std::size_t stride, std::size_t k,
                                                             Lanes8 (&c)[8]) {
  for (std::size_t j = 0; j < 8; ++j) c[j] = load8(row0 + j * stride + k);
  transpose8(c);
}

// Element k of each of the eight rows as one vector.
ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE Lanes8 column(const float* row0, std::size_t stride, std::size_t k) {
  Lanes8 v;
  for (std::size_t j = 0; j < 8; ++j) v[j] = row0[j * stride + k];
  return v;
}

// v's lanes widened to float64 and added to t's, lanes 0-3 in t[0] and 4-7
// in t[1] (on x86 one widening instruction per half, which the generic
// conversion does not make).
ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE void add_wide(Totals4 (&t)[2], Lanes8 v) {
#if ONDREL_X86_WIDTHS
  const __m256 f = reinterpret_cast<__m256>(v);
  t[0] += reinterpret_cast<Totals4>(_mm256_cvtps_pd(_mm256_castps256_ps128(f)));
  t[1] += reinterpret_cast<Totals4>(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
#else
  t[0] += __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), Totals4);
  t[1] += __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), Totals4);
#endif
}
#endif

}  // namespace ondrel::cpu_backend::channel_lanes
