// The 32-value block formats: quantisers, dequantisers and dot products.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ondrel/quantized/k_quants.hpp"
#include "quantized/quant_math.hpp"
#include "quantized/simd_codes.hpp"
#include "quantized/simd_dot.hpp"

namespace ondrel::quantized {
namespace {

using qm::f2h;
using qm::h2f;
using qm::first_absmax;
using qm::kHalfNaN;

// Smallest and largest value, NaN ignored.
void min_max(const float* x, std::size_t n, float& min, float& max) {
  // Comparisons with NaN are false, so NaN values are passed over. A block of nothing but NaN
  // leaves these infinities in place, and the callers then store NaN scales.
  min = INFINITY;
  max = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
  }
}

// A block holding a NaN keeps its codes but stores NaN scales, so every
// value it gives back is NaN (as a block whose largest magnitude is NaN
// would be scaled), never a finite value where a NaN was.
bool holds_nan(const float* x) {
  bool nan = false;
  // A pass of its own is needed because min_max and the magnitude loop in quantize_q8 step over
  // NaN and would give finite scales.
  for (std::size_t p = 0; p < 32; ++p) nan = nan || std::isnan(x[p]);
  return nan;
}

void pack_nibbles(const uint8_t* q, uint8_t* qs) {
  // Element j takes the low nibble and element j + 16 the high one. The mask drops the fifth bit
  // of 5-bit codes, which pack_fifth_bits stores separately.
  for (std::size_t j = 0; j < 16; ++j) qs[j] = static_cast<uint8_t>((q[j] & 0x0F) | ((q[j + 16] & 0x0F) << 4));
}
void pack_fifth_bits(const uint8_t* q, uint8_t* qh) {
  // Bit p of the word belongs to element p, the numbering that fifth relies on.
  uint32_t h = 0;
  for (std::size_t j = 0; j < 16; ++j) {
    h |= static_cast<uint32_t>((q[j] >> 4) & 1u) << j;
    h |= static_cast<uint32_t>((q[j + 16] >> 4) & 1u) << (j + 16);
  }
  // Copied in the machine's own byte order, and load_qh reads it back the same way. memcpy also
  // avoids assuming that the byte array is aligned for a 32-bit access.
  std::memcpy(qh, &h, 4);
}
uint32_t load_qh(const uint8_t* qh) {
  uint32_t h;
  std::memcpy(&h, qh, 4);
  return h;
}
// Unsigned code of element p of a nibble-packed block.
inline int nibble(const uint8_t* qs, std::size_t p) { return p < 16 ? (qs[p] & 0x0F) : (qs[p - 16] >> 4); }
// Returns 0 or 16, ready to be ORed with the nibble.
inline int fifth(uint32_t h, std::size_t p) { return static_cast<int>((h >> p) & 1u) << 4; }

// The 8-bit quantiser shared by Q8_0 and Q8_1; returns the stored d.
uint16_t quantize_q8(const float* x, int8_t* qs) {
  // NaN fails the comparison and does not affect the maximum.
  float amax = 0.0f;
  for (std::size_t p = 0; p < 32; ++p) {
    const float a = std::fabs(x[p]);
    if (a > amax) amax = a;
  }
  // A largest magnitude of 2.54 gives d = 0.02, so 1.0 becomes code 50. The codes use this
  // unrounded d, while the block stores its half-precision form. A block of zeros gets id = 0
  // instead of a division by zero.
  const float d = amax / 127.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  simd::round_codes_s8(x, id, qs);
  return holds_nan(x) ? kHalfNaN : f2h(d);
}

template <class B>
void check_from(std::span<const float> xs, std::span<B> ys, const char* what) {
  qm::need(xs.size(), ys.size() * 32, what);
}
template <class B>
std::size_t check_to(std::span<const B> xs, std::span<float> ys, const char* what) {
  // The output length sets the block count. Up to 31 trailing floats that do not fill a block are
  // left unwritten.
  const std::size_t nb = ys.size() / 32;
  qm::need(xs.size(), nb, what);
  return nb;
}

}  // namespace

// ------------------------------------------------------------ quantisers

void from_float(std::span<const float> xs, std::span<BlockQ4_0> ys) {
  check_from(xs, ys, "q4_0 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) {
    const float* x = xs.data() + 32 * b;
    // The extreme value keeps its sign and is put at the -8 end of the range, which reaches one
    // step further than the +7 end. An extreme of 4 gives d = -0.5, and 4 / -0.5 = -8.
    const float d = first_absmax(x, 32) * (-1.0f / 8.0f);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    uint8_t q[32];
    // The 8.5 is the offset of 8 plus a half, so truncation rounds to nearest. An opposite extreme
    // would land on 16 and is capped at 15.
    simd::trunc_codes_u8(x, 0.0f, id, 8.5f, 15, q);
    ys[b].d = holds_nan(x) ? kHalfNaN : f2h(d);
    pack_nibbles(q, ys[b].qs);
  }
}

void from_float(std::span<const float> xs, std::span<BlockQ5_0> ys) {
  check_from(xs, ys, "q5_0 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) {
    const float* x = xs.data() + 32 * b;
    // Same scheme with 32 levels: an extreme of 8 gives d = -0.5 and code 0, which to_float turns
    // back into (0 - 16) * -0.5 = 8.
    const float d = first_absmax(x, 32) * (-1.0f / 16.0f);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    uint8_t q[32];
    simd::trunc_codes_s8(x, id, 16.5f, 31, q);
    ys[b].d = holds_nan(x) ? kHalfNaN : f2h(d);
    // The 5-bit codes are split between two fields: bit 4 goes to qh here, the low four bits to qs
    // below.
    pack_fifth_bits(q, ys[b].qh);
    pack_nibbles(q, ys[b].qs);
  }
}

void from_float(std::span<const float> xs, std::span<BlockQ4_1> ys) {
  check_from(xs, ys, "q4_1 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) {
    const float* x = xs.data() + 32 * b;
    float min, max;
    min_max(x, 32, min, max);
    // The range is cut into 15 steps above min. From -1 to 2 the step is 0.2, so 0.4 gets code 7
    // and comes back as 7 * 0.2 - 1. For a constant block d and id are zero and m alone carries
    // the value.
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    uint8_t q[32];
    simd::trunc_codes_u8(x, min, id, 0.5f, 15, q);
    ys[b].d = holds_nan(x) ? kHalfNaN : f2h(d);
    ys[b].m = holds_nan(x) ? kHalfNaN : f2h(min);
    pack_nibbles(q, ys[b].qs);
  }
}

void from_float(std::span<const float> xs, std::span<BlockQ5_1> ys) {
  check_from(xs, ys, "q5_1 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) {
    const float* x = xs.data() + 32 * b;
    float min, max;
    min_max(x, 32, min, max);
    const float d = (max - min) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    uint8_t q[32];
    // The cap of 255 does not hold codes to five bits; the scaling does that, since the largest
    // value comes to about 31.5 and truncates to 31.
    simd::trunc_codes_u8(x, min, id, 0.5f, 255, q);
    ys[b].d = holds_nan(x) ? kHalfNaN : f2h(d);
    ys[b].m = holds_nan(x) ? kHalfNaN : f2h(min);
    pack_fifth_bits(q, ys[b].qh);
    pack_nibbles(q, ys[b].qs);
  }
}

void from_float(std::span<const float> xs, std::span<BlockQ8_0> ys) {
  check_from(xs, ys, "q8_0 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) ys[b].d = quantize_q8(xs.data() + 32 * b, ys[b].qs);
}

void from_float(std::span<const float> xs, std::span<BlockQ8_1> ys) {
  check_from(xs, ys, "q8_1 from_float");
  for (std::size_t b = 0; b < ys.size(); ++b) {
    ys[b].d = quantize_q8(xs.data() + 32 * b, ys[b].qs);
    int32_t sum = 0;
    for (std::size_t p = 0; p < 32; ++p) sum += ys[b].qs[p];
    // Stores d times the sum of the codes, so that a dot product with an offset format need not
    // add them up again. It uses the stored d, so a NaN block gets a NaN s as well. The sum is
    // itself rounded to half precision first, which above 2048 holds only even integers.
    ys[b].s = f2h(h2f(f2h(static_cast<float>(sum))) * h2f(ys[b].d));
  }
}

// ------------------------------------------------------------ dequantisers

void to_float(std::span<const BlockQ4_0> xs, std::span<float> ys) {
  // check_to runs while the arguments are being evaluated, so the lengths are checked before the
  // kernel gets raw pointers.
  simd::scale_codes(xs.data(), check_to(xs, ys, "q4_0 to_float"), ys.data());
}

void to_float(std::span<const BlockQ4_1> xs, std::span<float> ys) {
  const std::size_t nb = check_to(xs, ys, "q4_1 to_float");
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = h2f(xs[b].d), m = h2f(xs[b].m);
    // The code is unsigned here, and m shifts it back to the block's minimum.
    for (std::size_t p = 0; p < 32; ++p) ys[32 * b + p] = d * static_cast<float>(nibble(xs[b].qs, p)) + m;
  }
}

void to_float(std::span<const BlockQ5_0> xs, std::span<float> ys) {
  const std::size_t nb = check_to(xs, ys, "q5_0 to_float");
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = h2f(xs[b].d);
    // Loaded once per block, since the loop takes one bit of it for each element.
    const uint32_t h = load_qh(xs[b].qh);
    for (std::size_t p = 0; p < 32; ++p)
      ys[32 * b + p] = d * static_cast<float>((nibble(xs[b].qs, p) | fifth(h, p)) - 16);
  }
}

void to_float(std::span<const BlockQ5_1> xs, std::span<float> ys) {
  const std::size_t nb = check_to(xs, ys, "q5_1 to_float");
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = h2f(xs[b].d), m = h2f(xs[b].m);
    // As in Q4_1 the code is an unsigned 0 .. 31 with m added, so no 16 is subtracted.
    const uint32_t h = load_qh(xs[b].qh);
    for (std::size_t p = 0; p < 32; ++p)
      ys[32 * b + p] = d * static_cast<float>(nibble(xs[b].qs, p) | fifth(h, p)) + m;
  }
}

void to_float(std::span<const BlockQ8_0> xs, std::span<float> ys) {
  simd::scale_codes(xs.data(), check_to(xs, ys, "q8_0 to_float"), ys.data());
}

void to_float(std::span<const BlockQ8_1> xs, std::span<float> ys) {
  // Converts as many blocks as both sides hold, without the length check used by the other
  // formats.
  const std::size_t nb = std::min(ys.size() / 32, xs.size());
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = h2f(xs[b].d);
    for (std::size_t p = 0; p < 32; ++p) ys[32 * b + p] = d * static_cast<float>(xs[b].qs[p]);
  }
}

// ------------------------------------------------------------ dot products

float vec_dot(std::size_t n, std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys) {
  // n counts values, and a remainder below 32 is ignored: n = 100 covers 3 blocks. Both spans are
  // checked because the kernel receives only pointers and a block count.
  const std::size_t nb = n / 32;
  qm::need(xs.size(), nb, "q4_0 vec_dot");
  qm::need(ys.size(), nb, "q4_0 vec_dot");
  return simd::dot_q4_0_q8_0(xs.data(), ys.data(), nb);
}

float vec_dot(std::size_t n, std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys) {
  const std::size_t nb = n / 32;
  qm::need(xs.size(), nb, "q8_0 vec_dot");
  qm::need(ys.size(), nb, "q8_0 vec_dot");
  return simd::dot_q8_0_q8_0(xs.data(), ys.data(), nb);
}

// Each row accumulates exactly as vec_dot does; the partner row stays in
// cache across the four.
std::array<float, 4> vec_dot_4(std::size_t n, std::span<const BlockQ8_0> x0, std::span<const BlockQ8_0> x1,
                               std::span<const BlockQ8_0> x2, std::span<const BlockQ8_0> x3,
                               std::span<const BlockQ8_0> y) {
  return {vec_dot(n, x0, y), vec_dot(n, x1, y), vec_dot(n, x2, y), vec_dot(n, x3, y)};
}

float vec_dot_unopt(std::size_t, std::span<const BlockQ4_1> xs, std::span<const BlockQ8_1> ys) {
  float sum = 0.0f;
  // The length argument is unnamed and unused here; the shorter span decides how many blocks
  // count.
  for (std::size_t b = 0; b < std::min(xs.size(), ys.size()); ++b) {
    int32_t sumi = 0;
    for (std::size_t p = 0; p < 32; ++p) sumi += nibble(xs[b].qs, p) * ys[b].qs[p];
    // Expands the sum of (dx * q + m) * (dy * c) into dx * dy * sum(q * c) + m * dy * sum(c). The
    // last factor is the s stored when the Q8_1 block was quantised, so it must match that block's
    // codes.
    sum += (static_cast<float>(sumi) * h2f(xs[b].d)) * h2f(ys[b].d) + h2f(xs[b].m) * h2f(ys[b].s);
  }
  return sum;
}

float vec_dot_unopt(std::size_t, std::span<const BlockQ5_0> xs, std::span<const BlockQ8_0> ys) {
  float sum = 0.0f;
  for (std::size_t b = 0; b < std::min(xs.size(), ys.size()); ++b) {
    const uint32_t h = load_qh(xs[b].qh);
    int32_t sumi = 0;
    // Taking off 16 gives signed codes -16 .. 15. The block sum stays an exact integer, at most 32
    // * 16 * 127 = 65024 in magnitude for codes within 127, and is scaled only afterwards.
    for (std::size_t p = 0; p < 32; ++p) sumi += ((nibble(xs[b].qs, p) | fifth(h, p)) - 16) * ys[b].qs[p];
    sum += (static_cast<float>(sumi) * h2f(xs[b].d)) * h2f(ys[b].d);
  }
  return sum;
}

float vec_dot_unopt(std::size_t, std::span<const BlockQ5_1> xs, std::span<const BlockQ8_1> ys) {
  float sum = 0.0f;
  for (std::size_t b = 0; b < std::min(xs.size(), ys.size()); ++b) {
    const uint32_t h = load_qh(xs[b].qh);
    int32_t sumi = 0;
    for (std::size_t p = 0; p < 32; ++p) sumi += (nibble(xs[b].qs, p) | fifth(h, p)) * ys[b].qs[p];
    // Same expansion as for Q4_1, with 5-bit unsigned codes.
    sum += (static_cast<float>(sumi) * h2f(xs[b].d)) * h2f(ys[b].d) + h2f(xs[b].m) * h2f(ys[b].s);
  }
  return sum;
}

float vec_dot_unopt(std::size_t, std::span<const BlockQ8_1> xs, std::span<const BlockQ8_1> ys) {
  float sum = 0.0f;
  for (std::size_t b = 0; b < std::min(xs.size(), ys.size()); ++b) {
    int32_t sumi = 0;
    for (std::size_t p = 0; p < 32; ++p) sumi += xs[b].qs[p] * ys[b].qs[p];
    // Neither side has an offset, so s is not needed.
    sum += (static_cast<float>(sumi) * h2f(xs[b].d)) * h2f(ys[b].d);
  }
  return sum;
}

}  // namespace ondrel::quantized
