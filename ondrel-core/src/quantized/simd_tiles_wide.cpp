// The wide quantised tiles: AVX-512 with the byte dot-product instruction,
// a pair of activation rows in one register, two weight rows per
// accumulator (four outputs).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "quantized/simd_tiles_shared.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

#if defined(__x86_64__)
namespace ondrel::quantized::simd {
namespace {

// A weight block's signed codes in lane order.
ONDREL_TILES __m256i lane_codes(const BlockQ8_0& w) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs)), lane_shuffle());
}
ONDREL_TILES __m256i lane_codes(const BlockQ4_0& w) { return _mm256_shuffle_epi8(q4_codes(w), lane_shuffle()); }

// ---- AVX-512 with the byte dot-product instruction: a pair of activation
// rows in one register, two weight rows per accumulator (four outputs).
#define ONDREL_TILES512 __attribute__((target("avx512f,avx512bw,avx512vnni,f16c")))

std::atomic<bool> g_narrow_only{false};

}  // namespace

bool processor_has_vnni512() {
  static const bool yes = ondrel::cpu::has_avx512_vnni();
  return yes && !g_narrow_only.load(std::memory_order_relaxed);
}

bool processor_has_bw512() {
  static const bool yes = ondrel::cpu::vector_width() == ondrel::cpu::VectorWidth::Avx512;
  return yes && !g_narrow_only.load(std::memory_order_relaxed);
}

namespace {

// Weight rows for the wide tiles, in pairs (a last odd row paired with
// itself). Each block's 32 codes (in lane order) make four lanes of eight: a
// lane holds codes 4j..4j+3 and 16+4j..16+4j+3. Per pair and block the first
// half-codes [0, 16) of each row, each twice (against both activation rows
// of a panel pair), then the second half-codes [16, 32) the same way; -128 x
// the code sum of each lane (the activation codes are read with 128 added),
// in the same order; and the two scales.
struct Unpacked512 {
  std::size_t blocks = 0;
  std::vector<int8_t> codes;      // pairs x blocks x 128
  std::vector<int32_t> offsets;   // pairs x blocks x 16
  std::vector<float> scales;      // pairs x blocks x 2
  void reserve(std::size_t rows, std::size_t nb) {
    blocks = nb;
    const std::size_t pairs = (rows + 1) / 2;
    codes.resize(pairs * nb * 128);
    offsets.resize(pairs * nb * 16);
    scales.resize(pairs * nb * 2);
  }
};

template <class W>
ONDREL_TILES void unpack_wide(const W* w, std::size_t rows, Unpacked512& v) {
  const std::size_t nb = v.blocks;
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  for (std::size_t r = 0; r < rows; r += 2) {
    const std::size_t rs[2] = {r, r + 1 < rows ? r + 1 : r};
    for (std::size_t k = 0; k < nb; ++k) {
      const std::size_t at = nb * (r / 2) + k;
      int8_t* c = v.codes.data() + 128 * at;
      int32_t* o = v.offsets.data() + 16 * at;
      for (int h = 0; h < 2; ++h) {
        const W& b = w[nb * rs[h] + k];
        const __m256i x = lane_codes(b);
        // Each half-codes run twice over.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 32 * h), _mm256_permute4x64_epi64(x, 0x44));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 64 + 32 * h), _mm256_permute4x64_epi64(x, 0xEE));
        // Sums of the four codes of each 32-bit element; a lane is elements
        // j and j + 4, so the two 128-bit halves are added.
        const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, x), ones16);
        const __m256i lanes = _mm256_add_epi32(sums, _mm256_permute2x128_si256(sums, sums, 0x01));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8 * h),
                            _mm256_slli_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), lanes), 7));
        v.scales[2 * at + h] = _cvtsh_ss(b.d);
      }
    }
  }
}

}  // namespace

void wide_panel(TilePanel& p, std::size_t q0, std::size_t q1) {
  const std::size_t nb = p.blocks;
  TilePanel::Wide& w = p.wide;
  for (std::size_t q = q0; q < q1; ++q) {
    const std::size_t a = 2 * q, b = a + 1 < p.rows ? a + 1 : a;
    for (std::size_t k = 0; k < nb; ++k) {
      // The first half-codes of both rows, then the second half-codes.
      uint8_t* out = w.codes.data() + 64 * (nb * q + k);
      for (int t = 0; t < 32; ++t) {
        const std::size_t at = 32 * (t / 16) + t % 16;
        out[at] = static_cast<uint8_t>(p.codes[32 * (nb * a + k) + t] + 128);
        out[at + 16] = static_cast<uint8_t>(p.codes[32 * (nb * b + k) + t] + 128);
      }
      w.scales[2 * (nb * q + k)] = p.scales[nb * a + k];
      w.scales[2 * (nb * q + k) + 1] = p.scales[nb * b + k];
    }
  }
}

namespace {

ONDREL_TILES512 inline void totals4(__m512 acc, float* out) {
  alignas(64) float s[16];
  _mm512_store_ps(s, acc);
  for (int o = 0; o < 4; ++o) out[o] = lane_total(s + 4 * o);
}

// R2 pairs of weight rows against Q activation pairs from q on: out holds,
// per activation pair, four outputs per weight pair (row a, row b of each
// weight row). Each of the sixteen 32-bit lanes of a product sums one lane's
// eight code products as two byte dot products, its float term is added
// block by block, and totals4 adds the four lanes of an output.
template <int R2, int Q>
ONDREL_TILES512 void micro512(const Unpacked512& v, const TilePanel::Wide& p, std::size_t q, float* out) {
  const std::size_t nb = v.blocks;
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1);
  const __m512i halves = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const uint8_t* y = p.codes.data() + 64 * nb * q;
  const float* dy = p.scales.data() + 2 * nb * q;
  __m512 acc[Q][R2];
  for (int a = 0; a < Q; ++a)
    for (int r = 0; r < R2; ++r) acc[a][r] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < nb; ++k) {
    __m512i y0[Q], y1[Q];
    __m512 dys[Q];
    for (int a = 0; a < Q; ++a) {
      const uint8_t* ya = y + 64 * (nb * a + k);
      y0[a] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ya)));
      y1[a] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ya + 32)));
      double both;
      std::memcpy(&both, dy + 2 * (nb * a + k), sizeof both);
      dys[a] = _mm512_permutexvar_ps(spread, _mm512_castpd_ps(_mm512_set1_pd(both)));
    }
    for (int r = 0; r < R2; ++r) {
      const std::size_t at = nb * r + k;
      const __m512i x0 = _mm512_loadu_si512(v.codes.data() + 128 * at);
      const __m512i x1 = _mm512_loadu_si512(v.codes.data() + 128 * at + 64);
      const __m512i o = _mm512_loadu_si512(v.offsets.data() + 16 * at);
      double both;
      std::memcpy(&both, v.scales.data() + 2 * at, sizeof both);
      const __m512 dx = _mm512_permutexvar_ps(halves, _mm512_castpd_ps(_mm512_set1_pd(both)));
      for (int a = 0; a < Q; ++a) {
        const __m512i lanes = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(o, y0[a], x0), y1[a], x1);
        const __m512 f = _mm512_mul_ps(dx, dys[a]);
        acc[a][r] = _mm512_add_ps(acc[a][r], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), f));
      }
    }
  }
  for (int a = 0; a < Q; ++a)
    for (int r = 0; r < R2; ++r) totals4(acc[a][r], out + 8 * a + 4 * r);
}

template <class W>
ONDREL_TILES512 void tiles512(const W* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                              std::size_t j1, float* dst, std::size_t ldd) {
  // Weight rows are taken four at a time and each group runs against a run
  // of panel pairs that stays in the second-level cache (at most
  // kPanelBytes of codes and scales, 128 pairs of 4096-value rows): the
  // fewer runs, the fewer times each weight row is unpacked.
  constexpr std::size_t kPanelBytes = std::size_t{5} << 18, kPairBlockBytes = 72;
  const std::size_t nb = tp.blocks, pairs = (r1 + 1) / 2;
  const std::size_t kPanelRun = 2 * std::clamp<std::size_t>(kPanelBytes / (kPairBlockBytes * std::max<std::size_t>(nb, 1)) / 4 * 4, 4, 128);
  const TilePanel::Wide& p = tp.wide;
  Unpacked512 v;
  v.reserve(4, nb);
  float out[32];
  for (std::size_t q0 = r0 / 2; q0 < pairs; q0 += kPanelRun / 2) {
    const std::size_t q1 = std::min(pairs, q0 + kPanelRun / 2);
    for (std::size_t j = j0; j < j1; j += 4) {
      const std::size_t rows = std::min<std::size_t>(4, j1 - j);
      // Odd counts: the last row is paired with itself.
      unpack_wide(w + j * nb, rows, v);
      for (std::size_t q = q0; q < q1;) {
        const std::size_t take = q + 4 <= q1 ? 4 : (q + 2 <= q1 ? 2 : 1);
        if (rows > 2) {
          if (take == 4) micro512<2, 4>(v, p, q, out);
          else take == 2 ? micro512<2, 2>(v, p, q, out) : micro512<2, 1>(v, p, q, out);
        } else {
          if (take == 4) micro512<1, 4>(v, p, q, out);
          else take == 2 ? micro512<1, 2>(v, p, q, out) : micro512<1, 1>(v, p, q, out);
        }
        for (std::size_t t = 0; t < take; ++t)
          store_pair<2, 1>(dst, ldd, tp.rows, q + t, j, rows, out + 8 * t, [](const float* total) { return *total; });
        q += take;
      }
    }
  }
}

}  // namespace

void wide_product(const BlockQ8_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  tiles512(w, tp, r0, r1, j0, j1, dst, ldd);
}
void wide_product(const BlockQ4_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  tiles512(w, tp, r0, r1, j0, j1, dst, ldd);
}
void set_wide_tiles_for_testing(bool on) { g_narrow_only.store(!on); }

}  // namespace ondrel::quantized::simd
#endif
