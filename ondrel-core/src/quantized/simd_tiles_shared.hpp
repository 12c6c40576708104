// What the narrow and the wide quantised tiles share: the lane order of a
// block's codes, the final store of their outputs, the byte forms of the x86
// tiles and the entry points of the wide tiles (simd_tiles_wide.cpp) and of
// those in 512-bit registers without the byte dot product
// (simd_tiles_bw.cpp).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quantized/simd_tiles.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ondrel::quantized::simd {

// The lanes of a block: lane k holds the products at positions p with
// (p mod 8) div 2 == k. Within each half of 16 codes those are the local
// positions 2k, 2k + 1, 2k + 8, 2k + 9; the tiles keep them side by side
// (local slot 4k + t), so one pairwise byte product and one pairwise
// 16-bit sum leave lane k of each half in 32-bit element k.
inline constexpr int8_t kLaneOrder[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

inline void lane_order(const int8_t* in, int8_t* out) {
  for (int h = 0; h < 2; ++h)
    for (int s = 0; s < 16; ++s) out[16 * h + s] = in[16 * h + kLaneOrder[s]];
}

// An output's total of its four lanes, added in the order every tile adds
// them (and the plain dot product too).
inline float lane_total(const float* s) { return (s[0] + s[1]) + (s[2] + s[3]); }

// The final store of a tile: the outputs of activation pair q (rows 2q and
// 2q + 1, the second only where the panel has it) against the weight rows
// j .. j + rows - 1. Weight row r's outputs are `total` of `held` + kRow * r
// (row 2q) and + kRow * r + kHalf (row 2q + 1): the narrow tiles hold four
// running lanes there, the wide ones an output's finished total.
template <std::size_t kRow, std::size_t kHalf, class Total>
inline void store_pair(float* dst, std::size_t ldd, std::size_t panel_rows, std::size_t q, std::size_t j,
                       std::size_t rows, const float* held, Total total) {
  const std::size_t a = 2 * q, b = a + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    dst[a * ldd + j + r] = total(held + kRow * r);
    if (b < panel_rows) dst[b * ldd + j + r] = total(held + kRow * r + kHalf);
  }
}

// The final store of the narrow (AVX2) tiles: per
// group of four weight rows from j0 and activation pair from q0, in that
// order, 32 running lanes, eight per weight row (row 2q's four, then row
// 2q + 1's).
inline void store_running_lanes(float* dst, std::size_t ldd, std::size_t panel_rows, std::size_t q0,
                                std::size_t pairs, std::size_t j0, std::size_t j1, const float* lanes) {
  for (std::size_t g = 0, groups = (j1 - j0 + 3) / 4; g < groups; ++g) {
    const std::size_t j = j0 + 4 * g, rows = std::min<std::size_t>(4, j1 - j);
    for (std::size_t q = 0; q < pairs; ++q)
      store_pair<8, 4>(dst, ldd, panel_rows, q0 + q, j, rows, lanes + 32 * (pairs * g + q), lane_total);
  }
}

#if defined(__x86_64__)
#define ONDREL_TILES __attribute__((target("avx2,f16c")))

ONDREL_TILES inline __m256i lane_shuffle() {
  const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneOrder));
  return _mm256_set_m128i(o, o);
}

// A Q4_0 block's signed codes in position order: positions 0 .. 15 from the
// low nibbles, 16 .. 31 from the high ones.
ONDREL_TILES inline __m256i q4_codes(const BlockQ4_0& x) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.qs));
  const __m128i lo = _mm_sub_epi8(_mm_and_si128(q, low), eight);
  const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low), eight);
  return _mm256_set_m128i(hi, lo);
}

// Whether the wide tiles (AVX-512 with the byte dot-product instruction)
// run: the processor has them and a test has not turned them off.
bool processor_has_vnni512();
// The wide panel's pairs [q0, q1) from the rows' codes and scales.
void wide_panel(TilePanel& p, std::size_t q0, std::size_t q1);
void wide_product(const BlockQ8_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd);
void wide_product(const BlockQ4_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd);
// Whether the tiles in 512-bit registers without the byte dot product run
// (AVX-512 with byte and word instructions) where the wide ones do not: the processor has them and
// a test has not turned them off.
bool processor_has_bw512();
// The lanes panel's pairs [q0, q1) from the activation blocks; false when
// a code is -128.
bool bw_panel(const BlockQ8_0* act, std::size_t q0, std::size_t q1, TilePanel& p);
// The lanes panel's product in 512-bit registers, as tile_product.
void bw_product(const BlockQ8_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd);
void bw_product(const BlockQ4_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd);
#endif

}  // namespace ondrel::quantized::simd
