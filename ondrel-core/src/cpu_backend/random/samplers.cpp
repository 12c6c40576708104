// The samplers: uniforms, block and serial normals, exponentials, Bernoulli
// draws, integers and permutations.
#include "ondrel/cpu_backend/random/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cpu_backend/random/fused_f32.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

constexpr double kSamplerTwoPi = 6.283185307179586;

float sampler_u24_of(uint32_t r) { return static_cast<float>(r & 0xffffffu) * 0x1p-24f; }
// The 53-bit integer fits a signed one, whose conversion is one instruction
// (an unsigned one is a sequence); both are exact.
double sampler_u53_of(uint32_t hi, uint32_t lo) {
  return static_cast<double>(static_cast<int64_t>((static_cast<uint64_t>(hi & 0x1fffffu) << 32) | lo)) * 0x1p-53;
}

float sampler_u24(Mt19937& g) { return sampler_u24_of(g.next_u32()); }

double sampler_u53(Mt19937& g) {
  const uint32_t hi = g.next_u32();
  return sampler_u53_of(hi, g.next_u32());
}

// a * b + c with one rounding; for doubles the library's fma is needed only
// where the product or the sum alone is not the whole operation: b == 1
// leaves one rounding of a + c, c == 0 one of a * b.
inline float sampler_fused(float a, float b, float c) { return detail::fused_f32(a, b, c); }
inline double sampler_fused(double a, double b, double c) {
  if (b == 1.0) return a + c;
  if (c == 0.0) return a * b + c;
  return std::fma(a, b, c);
}

// The draws in blocks: f(draws, n, at) with n raw 32-bit draws for the
// elements from `at` on (each element takes `per` draws).
template <class F>
void sampler_in_blocks(Mt19937& g, std::size_t count, std::size_t per, F f) {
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
void sampler_u24_fill(Mt19937& g, float* out, std::size_t count) {
  sampler_in_blocks(g, count, 1, [&](const uint32_t* raw, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = sampler_u24_of(raw[i]);
  });
}

// f(u, n, at) with the float64 uniforms u[0 .. n) of [0, 1) of the
// elements from `at` on, in draw order (two draws each), in blocks of at
// most kBlock, on the calling thread whatever the thread count. The twist
// is serial and the tempering, conversion and test cost less than it, so
// twisting every word first and mapping them over the chunk grid did not
// pay: at 4 threads a dropout mask of 393K elements took 0.93-1.2 ms
// instead of 0.66-0.93 block by block, 16M elements 48-56 ms instead of 35,
// at two to three times the processor time.
template <class F>
void sampler_u53_blocks(Mt19937& g, std::size_t count, F f) {
  constexpr std::size_t kBlock = 512;
  double u[kBlock];
  sampler_in_blocks(g, count, 2, [&](const uint32_t* raw, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) u[i] = sampler_u53_of(raw[2 * i], raw[2 * i + 1]);
    f(static_cast<const double*>(u), n, at);
  });
}

void sampler_u53_fill(Mt19937& g, double* out, std::size_t count) {
  sampler_u53_blocks(g, count, [&](const double* u, std::size_t n, std::size_t at) {
    std::copy(u, u + n, out + at);
  });
}

template <class T>
void sampler_fold_top(T* x, std::size_t count, T top, T from) {
  for (std::size_t i = 0; i < count; ++i)
    if (x[i] == top) x[i] = from;
}

}  // namespace

// from + u * (to - from) with one rounding (the draw itself for [0, 1)).
void uniform_fill_f32(Mt19937& g, float* out, std::size_t count, float from, float to) {
  const float range = to - from;
  sampler_u24_fill(g, out, count);
  if (from == 0.0f && range == 1.0f) return;
  for (std::size_t i = 0; i < count; ++i) out[i] = sampler_fused(out[i], range, from);
}

void uniform_fill_f64(Mt19937& g, double* out, std::size_t count, double from, double to) {
  const double range = to - from;
  sampler_u53_blocks(g, count, [&](const double* u, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = sampler_fused(u[i], range, from);
  });
}

double uniform_sample_f64(Mt19937& g, double from, double to) {
  return sampler_fused(sampler_u53(g), to - from, from);
}

void uniform_fold_top(float* x, std::size_t count, float top, float from) { sampler_fold_top(x, count, top, from); }
void uniform_fold_top(double* x, std::size_t count, double top, double from) {
  sampler_fold_top(x, count, top, from);
}

void normal_fill_16_f64(double* x, double mean, double std) {
  for (int j = 0; j < 8; ++j) {
    double u1 = 1.0 - x[j];
    double u2 = x[j + 8];
    double radius = std::sqrt(-2.0 * std::log(u1));
    double theta = kSamplerTwoPi * u2;
    double c = radius * std::cos(theta);
    double s = radius * std::sin(theta);
    x[j] = sampler_fused(c, std, mean);
    x[j + 8] = sampler_fused(s, std, mean);
  }
}

namespace {
// Uniforms over every element, every whole block transformed, then a fresh
// last block over the tail when the count is not a multiple of 16.
// The whole blocks are transformed in chunks on the worker pool (each block
// on its own: the grid does not change a value).
template <class T, class Uniform, class Fill, class Transform>
void sampler_normal_block(Mt19937& g, T* out, std::size_t count, T mean, T std, Uniform uniform, Fill fill,
                          Transform transform) {
  fill(g, out, count);
  parallel_rows(count / 16, 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) transform(out + 16 * i, mean, std);
  });
  if (count % 16 != 0) {
    T* last = out + count - 16;
    for (int k = 0; k < 16; ++k) last[k] = uniform(g);
    transform(last, mean, std);
  }
}
}  // namespace

// The whole blocks' uniforms and their transform in one pass: on one thread
// a run of words at a time, drawn and turned into normals while in cache;
// on several, every twist of the stream first, in order, into the receiver,
// then the tempering and the transform over the grid of blocks. The same
// words, uniforms and values either way (each block on its own), and the
// same draws as uniforms over every element followed by the last block.
void normal_fill_f32(Mt19937& g, float* out, std::size_t count, float mean, float std) {
  constexpr std::size_t kRunBlocks = 64;
  const std::size_t blocks = count / 16;
  uint32_t words[16 * kRunBlocks];
  if (count < split_min(kGrainTranscendental) || parallel_threads() < 2 || in_pool_job()) {
    for (std::size_t b = 0; b < blocks; b += kRunBlocks) {
      const std::size_t n = std::min(kRunBlocks, blocks - b);
      g.fill_untempered(words, 16 * n);
      normal_fill_words_f32(words, out + 16 * b, n, mean, std);
    }
  } else {
    g.fill_untempered(reinterpret_cast<uint32_t*>(out), 16 * blocks);
    parallel_rows(blocks, 16, [&](std::size_t b0, std::size_t b1) {
      uint32_t run[16 * kRunBlocks];
      for (std::size_t b = b0; b < b1; b += kRunBlocks) {
        const std::size_t n = std::min(kRunBlocks, b1 - b);
        std::memcpy(run, out + 16 * b, 16 * n * sizeof(uint32_t));
        normal_fill_words_f32(run, out + 16 * b, n, mean, std);
      }
    });
  }
  if (count % 16 != 0) {
    // The draws of the values past the whole blocks, which the last block
    // then overwrites.
    g.fill_untempered(words, count % 16);
    float* last = out + count - 16;
    for (int k = 0; k < 16; ++k) last[k] = sampler_u24(g);
    normal_fill_16_f32(last, mean, std);
  }
}

void normal_fill_f64(Mt19937& g, double* out, std::size_t count, double mean, double std) {
  sampler_normal_block<double>(g, out, count, mean, std, sampler_u53, sampler_u53_fill, normal_fill_16_f64);
}

void normal_fill_reduced(Mt19937& g, float* out, std::size_t count, float mean, float std) {
  std::fill(out, out + count, 0.0f);
  float block[16];
  auto one = [&](std::size_t at) {
    for (float& v : block) v = sampler_u24(g);
    normal_fill_16_f32(block, mean, std);
    for (int k = 0; k < 16; ++k) out[at + k] = block[k];
  };
  for (std::size_t b = 0; 16 * b + 16 <= count; ++b) one(16 * b);
  if (count % 16 != 0) one(count - 16);
}

void normal_serial(Mt19937& g, std::optional<double>& cached, double* out, std::size_t count, double mean,
                   double std) {
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<double> held = std::exchange(cached, std::nullopt);
    double z;
    if (held) {
      z = *held;
    } else {
      double a = sampler_u53(g);
      double b = sampler_u53(g);
      double r = std::sqrt(-2.0 * std::log1p(-b));
      double theta = kSamplerTwoPi * a;
      cached = r * std::sin(theta);
      z = r * std::cos(theta);
    }
    out[i] = sampler_fused(z, std, mean);
  }
}

void exponential_serial(Mt19937& g, double* out, std::size_t count, double lambda) {
  double scale = -1.0 / lambda;
  for (std::size_t i = 0; i < count; ++i) out[i] = scale * std::log1p(-sampler_u53(g));
}

namespace {
// u is its own uniform of [0, 1) (u * 1 + 0 is u); the test is taken as a
// value, not a branch, which a draw would mispredict.
template <class T>
void bernoulli_fill(Mt19937& g, T* out, std::size_t count, double p) {
  sampler_u53_blocks(g, count, [&](const double* u, std::size_t n, std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<T>(u[i] < p);
  });
}
}  // namespace

void bernoulli_fill_f64(Mt19937& g, double* out, std::size_t count, double p) { bernoulli_fill(g, out, count, p); }
void bernoulli_fill_f32(Mt19937& g, float* out, std::size_t count, double p) { bernoulli_fill(g, out, count, p); }

void randint_from_to_fill(Mt19937& g, int64_t* out, std::size_t count, int64_t from, int64_t to) {
  uint64_t range = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  bool wide = range >= (uint64_t{1} << 28);
  for (std::size_t i = 0; i < count; ++i) {
    uint64_t d = wide ? g.next_u64() : g.next_u32();
    out[i] = static_cast<int64_t>(d % range + static_cast<uint64_t>(from));
  }
}

void randperm_fill(Mt19937& g, int64_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    uint64_t z = g.next_u32();
    std::size_t j = i + static_cast<std::size_t>(z % (n - i));
    std::swap(out[i], out[j]);
  }
}

}  // namespace ondrel::cpu
