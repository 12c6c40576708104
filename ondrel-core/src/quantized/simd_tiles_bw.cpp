// The narrow quantised tiles in 512-bit registers, for processors with the
// AVX-512 byte and word instructions but without the byte dot product: the
// narrow panel as it is, two weight rows per register (four outputs), each
// output's lane sums and float steps those of the AVX2 tiles.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "quantized/simd_tiles_shared.hpp"

#if defined(__x86_64__)
namespace ondrel::quantized::simd {
namespace {

#define ONDREL_TILES_BW __attribute__((target("avx512f,avx512bw,f16c")))

// A pair of weight rows r, s (a last odd row paired with itself) at one
// block: each row's first 16 codes in lane order, twice, r's then s's, and
// the last 16 the same way (Q8_0: their magnitudes, with the masks of the
// negative codes); for Q4_0 -128 x each row's four lane sums, twice; the two
// scales, r's in the low eight floats and s's in the high eight.
struct alignas(64) BwBlock {
  uint8_t c[2][64];
  float dw[16];
  int32_t off[16];
  uint64_t neg[2];
};

ONDREL_TILES inline __m256i bw_lane_codes(const BlockQ8_0& w) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs)), lane_shuffle());
}
ONDREL_TILES inline __m256i bw_lane_codes(const BlockQ4_0& w) { return _mm256_shuffle_epi8(q4_codes(w), lane_shuffle()); }

// -128 x the four lane sums of a row's codes (in lane order), in both halves.
ONDREL_TILES inline __m256i bw_offsets(__m256i c) {
  const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), c), _mm256_set1_epi16(1));
  const __m128i lanes = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return _mm256_broadcastsi128_si256(_mm_sub_epi32(_mm_setzero_si128(), _mm_slli_epi32(lanes, 7)));
}

// Blocks [k0, k0 + kc) of `rows` weight rows (at most four), pair by pair.
template <class W>
ONDREL_TILES_BW void bw_unpack(const W* w, std::size_t nb, std::size_t rows, std::size_t k0, std::size_t kc,
                               BwBlock* out) {
  constexpr bool kNibbles = std::is_same_v<W, BlockQ4_0>;
  for (std::size_t p = 0; 2 * p < rows; ++p) {
    const std::size_t r = 2 * p, s = r + 1 < rows ? r + 1 : r;
    for (std::size_t k = 0; k < kc; ++k) {
      BwBlock& b = out[kc * p + k];
      const W& x = w[nb * r + k0 + k];
      const W& y = w[nb * s + k0 + k];
      const __m256i cx = bw_lane_codes(x), cy = bw_lane_codes(y);
      for (int h = 0; h < 2; ++h) {
        // The permutes' selectors are immediates (an unoptimised build
        // does not fold a variable into one).
        const __m256i px = h == 0 ? _mm256_permute4x64_epi64(cx, 0x44) : _mm256_permute4x64_epi64(cx, 0xEE);
        const __m256i py = h == 0 ? _mm256_permute4x64_epi64(cy, 0x44) : _mm256_permute4x64_epi64(cy, 0xEE);
        const __m512i both = _mm512_inserti64x4(_mm512_zextsi256_si512(px), py, 1);
        if constexpr (kNibbles) {
          _mm512_store_si512(b.c[h], both);
        } else {
          _mm512_store_si512(b.c[h], _mm512_abs_epi8(both));
          b.neg[h] = _cvtmask64_u64(_mm512_movepi8_mask(both));
        }
      }
      if constexpr (kNibbles)
        _mm512_store_si512(b.off, _mm512_inserti64x4(_mm512_zextsi256_si512(bw_offsets(cx)), bw_offsets(cy), 1));
      const __m512 dx = _mm512_set1_ps(_cvtsh_ss(x.d)), dy = _mm512_set1_ps(_cvtsh_ss(y.d));
      _mm512_store_ps(b.dw, _mm512_mask_blend_ps(0xFF00, dx, dy));
    }
  }
}

// R2 pairs of weight rows (blocks [k0, k0 + kc), unpacked) against Q panel
// pairs from the pair block `at0` on (the next pair nb blocks further):
// acc_io holds per panel pair 32 floats, per weight row the four lanes of
// row a then those of row b, carried from chunk to chunk. Q8_0: code x quant
// as magnitude x (quant negated where the code is negative); Q4_0: (quant +
// 128) x code with 128 x the code's lane sums taken back off: the pair sums
// and lane sums of the AVX2 tiles.
template <int R2, int Q, bool kNibbles>
ONDREL_TILES_BW void bw_micro(const BwBlock* u, std::size_t kc, const TilePanel::Narrow& p, std::size_t nb,
                              std::size_t at0, float* acc_io, bool first) {
  const __m512i ones = _mm512_set1_epi16(1), flip = _mm512_set1_epi8(-128), zero = _mm512_setzero_si512();
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1);
  __m512 acc[Q][R2];
  for (int t = 0; t < Q; ++t)
    for (int r = 0; r < R2; ++r)
      acc[t][r] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(acc_io + 32 * t + 16 * r);
  for (std::size_t k = 0; k < kc; ++k) {
    __m512i y0[Q], y1[Q];
    __m512 dy[Q];
    for (int t = 0; t < Q; ++t) {
      const std::size_t at = at0 + nb * t + k;
      const int8_t* ya = p.codes.data() + 64 * at;
      y0[t] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ya)));
      y1[t] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ya + 32)));
      if constexpr (kNibbles) {
        y0[t] = _mm512_xor_si512(y0[t], flip);
        y1[t] = _mm512_xor_si512(y1[t], flip);
      }
      double both;
      std::memcpy(&both, p.scales.data() + 2 * at, sizeof both);
      dy[t] = _mm512_permutexvar_ps(spread, _mm512_castpd_ps(_mm512_set1_pd(both)));
    }
    for (int r = 0; r < R2; ++r) {
      const BwBlock& b = u[kc * r + k];
      const __m512 dw = _mm512_load_ps(b.dw);
      const __m512i c0 = _mm512_load_si512(b.c[0]), c1 = _mm512_load_si512(b.c[1]);
      for (int t = 0; t < Q; ++t) {
        __m512i lanes;
        if constexpr (kNibbles) {
          const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(y0[t], c0), _mm512_maddubs_epi16(y1[t], c1));
          lanes = _mm512_add_epi32(_mm512_madd_epi16(pairs, ones), _mm512_load_si512(b.off));
        } else {
          const __mmask64 n0 = _cvtu64_mask64(b.neg[0]), n1 = _cvtu64_mask64(b.neg[1]);
          const __m512i s0 = _mm512_maddubs_epi16(c0, _mm512_mask_sub_epi8(y0[t], n0, zero, y0[t]));
          const __m512i s1 = _mm512_maddubs_epi16(c1, _mm512_mask_sub_epi8(y1[t], n1, zero, y1[t]));
          lanes = _mm512_add_epi32(_mm512_madd_epi16(s0, ones), _mm512_madd_epi16(s1, ones));
        }
        const __m512 f = _mm512_mul_ps(dw, dy[t]);
        acc[t][r] = _mm512_add_ps(acc[t][r], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), f));
      }
    }
  }
  for (int t = 0; t < Q; ++t)
    for (int r = 0; r < R2; ++r) _mm512_storeu_ps(acc_io + 32 * t + 16 * r, acc[t][r]);
}

template <int R2, bool kNibbles>
ONDREL_TILES_BW void bw_micro_run(std::size_t take, const BwBlock* u, std::size_t kc, const TilePanel::Narrow& p, std::size_t nb,
                  std::size_t at0, float* acc_io, bool first) {
  if (take == 4) bw_micro<R2, 4, kNibbles>(u, kc, p, nb, at0, acc_io, first);
  else if (take == 2) bw_micro<R2, 2, kNibbles>(u, kc, p, nb, at0, acc_io, first);
  else bw_micro<R2, 1, kNibbles>(u, kc, p, nb, at0, acc_io, first);
}

// Blocks per step, as the AVX2 tiles: a step's weight rows stay in the
// first-level cache and the panel's rows of the step in the second.
constexpr std::size_t kBwStep = 32;

template <class W>
void bw_tiles(const W* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0, std::size_t j1,
              float* dst, std::size_t ldd) {
  constexpr bool kNibbles = std::is_same_v<W, BlockQ4_0>;
  const std::size_t nb = tp.blocks, q0 = r0 / 2, pairs = (r1 + 1) / 2 - q0, groups = (j1 - j0 + 3) / 4;
  // Per group and panel pair, the running lanes of four weight rows.
  static thread_local std::vector<float> held;
  held.resize(groups * pairs * 32);
  float* acc = held.data();
  static thread_local std::vector<BwBlock> rows_held(2 * kBwStep);
  const BwBlock* u = rows_held.data();
  for (std::size_t k0 = 0; k0 < nb; k0 += kBwStep) {
    const std::size_t kc = std::min(kBwStep, nb - k0);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t j = j0 + 4 * g, rows = std::min<std::size_t>(4, j1 - j);
      bw_unpack(w + j * nb, nb, rows, k0, kc, rows_held.data());
      for (std::size_t q = 0; q < pairs;) {
        const std::size_t take = q + 4 <= pairs ? 4 : (q + 2 <= pairs ? 2 : 1);
        float* a = acc + 32 * (pairs * g + q);
        const std::size_t at = nb * (q0 + q) + k0;
        if (rows > 2) bw_micro_run<2, kNibbles>(take, u, kc, tp.narrow, nb, at, a, k0 == 0);
        else bw_micro_run<1, kNibbles>(take, u, kc, tp.narrow, nb, at, a, k0 == 0);
        q += take;
      }
    }
  }
  store_running_lanes(dst, ldd, tp.rows, q0, pairs, j0, j1, acc);
}

}  // namespace

void bw_product(const BlockQ8_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd) {
  bw_tiles(w, tp, r0, r1, j0, j1, dst, ldd);
}
void bw_product(const BlockQ4_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd) {
  bw_tiles(w, tp, r0, r1, j0, j1, dst, ldd);
}

}  // namespace ondrel::quantized::simd
#endif
