#include "random/rng_samplers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "ondrel/cpu_backend/support/host_routines.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace torch_c::rng {
namespace {

constexpr double kTwoPi = 6.283185307179586;

float u24_of(uint32_t r) { return static_cast<float>(r & 0xffffffu) * 0x1p-24f; }
double u53_of(uint32_t hi, uint32_t lo) {
  return static_cast<double>((static_cast<uint64_t>(hi & 0x1fffffu) << 32) | lo) * 0x1p-53;
}

float u24(CpuGenerator& g) { return u24_of(g.next_u32()); }

double u53(CpuGenerator& g) {
  const uint32_t hi = g.next_u32();
  return u53_of(hi, g.next_u32());
}

// a * b + c with one rounding. The product of two floats is exact in double;
// when adding c is exact too, rounding that double once is the fused result,
// and the library's fmaf (slow where the hardware has no fused multiply-add)
// is needed only for the rest.
inline float fused(float a, float b, float c) {
  double p = static_cast<double>(a) * static_cast<double>(b);
  double s = p + static_cast<double>(c);
  double back = s - static_cast<double>(c);
  double err = (p - back) + (static_cast<double>(c) - (s - back));
  if (err == 0.0) return static_cast<float>(s);
  return std::fmaf(a, b, c);
}

// The same for doubles where the product or the sum alone is the whole
// operation: b == 1 leaves one rounding of a + c, c == 0 one of a * b.
inline double fused(double a, double b, double c) {
  if (b == 1.0) return a + c;
  if (c == 0.0) return a * b + c;
  return std::fma(a, b, c);
}

// The draws in blocks: f(draws, n, at) with n raw 32-bit draws for the
// elements from `at` on (each element takes `per` draws).
template <class F>
void in_blocks(CpuGenerator& g, std::size_t count, std::size_t per, F f) {
  constexpr std::size_t kBlock = 1024;
  uint32_t raw[kBlock];
  const std::size_t step = kBlock / per;
  for (std::size_t at = 0; at < count; at += step) {
    const std::size_t n = std::min(step, count - at);
    g.fill_u32(raw, n * per);
    f(raw, n, at);
  }
}

// Uniforms of [0, 1) over every element, in draw order.
void u24_fill(CpuGenerator& g, float* out, std::size_t count) {
  in_blocks(g, count, 1, [&](const uint32_t* raw, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = u24_of(raw[i]);
  });
}
void u53_fill(CpuGenerator& g, double* out, std::size_t count) {
  in_blocks(g, count, 2, [&](const uint32_t* raw, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = u53_of(raw[2 * i], raw[2 * i + 1]);
  });
}

}  // namespace

// from + u * (to - from) with one rounding (the draw itself for [0, 1)).
void uniform_fill_f32(CpuGenerator& g, float* out, std::size_t count, float from, float to) {
  const float range = to - from;
  u24_fill(g, out, count);
  if (from == 0.0f && range == 1.0f) return;
  for (std::size_t i = 0; i < count; ++i) out[i] = fused(out[i], range, from);
}

void uniform_fill_f64(CpuGenerator& g, double* out, std::size_t count, double from, double to) {
  const double range = to - from;
  u53_fill(g, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = fused(out[i], range, from);
}

double uniform_sample_f64(CpuGenerator& g, double from, double to) { return fused(u53(g), to - from, from); }

// The logarithm, cosine and sine of the eight pairs of each block through
// the vector maths (one routine for every element wherever its block lies),
// up to kGroup blocks per call.
void normal_fill_blocks_f32(float* x, std::size_t blocks, float mean, float std) {
  constexpr std::size_t kGroup = 64;
  // lg holds the logarithms, then the radii.
  float u1[8 * kGroup], theta[8 * kGroup], lg[8 * kGroup], c[8 * kGroup], s[8 * kGroup];
  for (std::size_t g0 = 0; g0 < blocks; g0 += kGroup) {
    const std::size_t nb = std::min(kGroup, blocks - g0);
    float* base = x + 16 * g0;
    for (std::size_t b = 0; b < nb; ++b)
      for (std::size_t j = 0; j < 8; ++j) {
        u1[8 * b + j] = 1.0f - base[16 * b + j];
        theta[8 * b + j] = static_cast<float>(kTwoPi * static_cast<double>(base[16 * b + j + 8]));
      }
    const int n = static_cast<int>(8 * nb);
    ondrel::cpu::vec_log(lg, u1, 8 * nb);
    for (int k = 0; k < n; ++k) lg[k] = -2.0f * lg[k];
    ondrel::cpu::vec_sqrt(lg, lg, 8 * nb);  // the radii
    ondrel::cpu::vec_cos(c, theta, 8 * nb);
    ondrel::cpu::vec_sin(s, theta, 8 * nb);
    if (std == 1.0f) {
      // x · 1 + mean in one rounding is the sum; four lanes at a time.
      typedef float F4 __attribute__((vector_size(16)));
      for (std::size_t k = 0; k < 8 * nb; k += 4) {
        F4 r, cv, sv;
        std::memcpy(&r, lg + k, sizeof r);
        std::memcpy(&cv, c + k, sizeof cv);
        std::memcpy(&sv, s + k, sizeof sv);
        cv = r * cv + mean;
        sv = r * sv + mean;
        float* at = base + 16 * (k / 8) + k % 8;
        std::memcpy(at, &cv, sizeof cv);
        std::memcpy(at + 8, &sv, sizeof sv);
      }
      continue;
    }
    for (std::size_t b = 0; b < nb; ++b)
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t k = 8 * b + j;
        base[16 * b + j] = fused(lg[k] * c[k], std, mean);
        base[16 * b + j + 8] = fused(lg[k] * s[k], std, mean);
      }
  }
}

void normal_fill_16_f32(float* x, float mean, float std) { normal_fill_blocks_f32(x, 1, mean, std); }

void normal_fill_16_f64(double* x, double mean, double std) {
  for (int j = 0; j < 8; ++j) {
    double u1 = 1.0 - x[j];
    double u2 = x[j + 8];
    double radius = std::sqrt(-2.0 * std::log(u1));
    double theta = kTwoPi * u2;
    double c = radius * std::cos(theta);
    double s = radius * std::sin(theta);
    x[j] = fused(c, std, mean);
    x[j + 8] = fused(s, std, mean);
  }
}

namespace {
// Uniforms over every element, every whole block transformed, then a fresh
// last block over the tail when the count is not a multiple of 16.
// The whole blocks are transformed in chunks on the worker pool (each block
// on its own: the grid does not change a value).
template <class T, class Uniform, class Fill, class Transform>
void normal_block(CpuGenerator& g, T* out, std::size_t count, T mean, T std, Uniform uniform, Fill fill,
                  Transform transform) {
  fill(g, out, count);
  ondrel::cpu::parallel_rows(count / 16, 16, [&](std::size_t b, std::size_t e) {
    if constexpr (std::is_same_v<T, float>) normal_fill_blocks_f32(out + 16 * b, e - b, mean, std);
    else
      for (std::size_t i = b; i < e; ++i) transform(out + 16 * i, mean, std);
  });
  if (count % 16 != 0) {
    T* last = out + count - 16;
    for (int k = 0; k < 16; ++k) last[k] = uniform(g);
    transform(last, mean, std);
  }
}
}  // namespace

void normal_fill_f32(CpuGenerator& g, float* out, std::size_t count, float mean, float std) {
  normal_block<float>(g, out, count, mean, std, u24, u24_fill, normal_fill_16_f32);
}

void normal_fill_f64(CpuGenerator& g, double* out, std::size_t count, double mean, double std) {
  normal_block<double>(g, out, count, mean, std, u53, u53_fill, normal_fill_16_f64);
}

void normal_fill_reduced(CpuGenerator& g, float* out, std::size_t count, float mean, float std) {
  std::fill(out, out + count, 0.0f);
  float block[16];
  auto one = [&](std::size_t at) {
    for (float& v : block) v = u24(g);
    normal_fill_16_f32(block, mean, std);
    for (int k = 0; k < 16; ++k) out[at + k] = block[k];
  };
  for (std::size_t b = 0; 16 * b + 16 <= count; ++b) one(16 * b);
  if (count % 16 != 0) one(count - 16);
}

void normal_serial(CpuGenerator& g, double* out, std::size_t count, double mean, double std) {
  for (std::size_t i = 0; i < count; ++i) {
    double& v = out[i];
    std::optional<double> cached = std::exchange(g.cached_normal, std::nullopt);
    double z;
    if (cached) {
      z = *cached;
    } else {
      double a = u53(g);
      double b = u53(g);
      double r = std::sqrt(-2.0 * std::log1p(-b));
      double theta = kTwoPi * a;
      g.cached_normal = r * std::sin(theta);
      z = r * std::cos(theta);
    }
    v = fused(z, std, mean);
  }
}

std::vector<double> exponential_serial(CpuGenerator& g, std::size_t count, double lambda) {
  std::vector<double> out(count);
  double scale = -1.0 / lambda;
  for (double& v : out) v = scale * std::log1p(-u53(g));
  return out;
}

std::vector<int64_t> randint_from_to_fill(CpuGenerator& g, std::size_t count, int64_t from, int64_t to) {
  std::vector<int64_t> out(count);
  uint64_t range = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  bool wide = range >= (uint64_t{1} << 28);
  for (int64_t& v : out) {
    uint64_t d = wide ? g.next_u64() : g.next_u32();
    v = static_cast<int64_t>(d % range + static_cast<uint64_t>(from));
  }
  return out;
}

std::vector<int64_t> randperm_fill(CpuGenerator& g, std::size_t n) {
  std::vector<int64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    uint64_t z = g.next_u32();
    std::size_t j = i + static_cast<std::size_t>(z % (n - i));
    std::swap(out[i], out[j]);
  }
  return out;
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int bit_length(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// x rounded to `digits` significant bits, ties to even; beyond `max` (when
// given) or outside int64, the int64 bound of x's sign.
int64_t cast_through(int64_t x, double max, int digits) {
  uint64_t m = magnitude(x);
  int n = bit_length(m);
  uint64_t r = m;
  if (n > digits) {
    int drop = n - digits;
    uint64_t unit = uint64_t{1} << drop;
    uint64_t low = m & (unit - 1), half = unit >> 1;
    r = m - low;
    if (low > half || (low == half && ((r >> drop) & 1))) {
      if (r > std::numeric_limits<uint64_t>::max() - unit) return x < 0 ? kMin : kMax;
      r += unit;
    }
  }
  if (max > 0 && static_cast<double>(r) > max) return x < 0 ? kMin : kMax;
  if (x < 0) return r > uint64_t{1} << 63 ? kMin : static_cast<int64_t>(uint64_t{0} - r);
  return r > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(r);
}

int64_t saturating_add(int64_t a, uint64_t b) {
  int64_t out;
  if (b > static_cast<uint64_t>(kMax) || __builtin_add_overflow(a, static_cast<int64_t>(b), &out)) return kMax;
  return out;
}

int64_t saturating_sub(int64_t a, uint64_t b) {
  int64_t out;
  if (b > static_cast<uint64_t>(kMax) || __builtin_sub_overflow(a, static_cast<int64_t>(b), &out)) return kMin;
  return out;
}

}  // namespace

int64_t update_from(int64_t from, double max, int digits) {
  int64_t plus = from == kMax ? kMax : from + 1;
  int64_t p = cast_through(plus, max, digits);
  if (p < from) {
    int n = bit_length(magnitude(plus));
    if (n >= digits) return saturating_add(p, uint64_t{1} << (n - digits));
  }
  return from;
}

int64_t update_to(int64_t to, double max, int digits) {
  int64_t minus = to == kMin ? kMin : to - 1;
  int64_t p = cast_through(minus, max, digits);
  if (p >= to) {
    int n = bit_length(magnitude(minus));
    if (n >= digits) return saturating_sub(p, uint64_t{1} << (n - digits));
  }
  return to;
}

}  // namespace torch_c::rng
