// Compile-time facts of each weight element type: its format, values per
// element, dot partner, and the row operations the matrix products use.
#pragma once
#include <array>
#include <span>
#include <utility>

#include "ondrel/cpu_backend/reductions/vec_dot.hpp"
#include "ondrel/float_bits.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/quantized/ggml_dtype.hpp"
#include "ondrel/quantized/k_quants.hpp"

namespace ondrel::quantized {

// Declared without a body, so a type with no specialisation below fails at compile time instead of
// getting default facts.
template <class T>
struct Ggml;

// Block formats: the overloaded block routines.
template <class W, class P, GgmlDType D, std::size_t B, bool Four>
struct BlockFormat {
  using VecDot = P;
  static constexpr GgmlDType kDType = D;
  // Values held by one W: a row of 4096 values at kBlock 32 is 4096 / 32 = 128 elements.
  static constexpr std::size_t kBlock = B;
  static constexpr bool kIsFloat = false;
  // Picks the branch in dot4, so it may be true only for a W that has a vec_dot_4 overload.
  static constexpr bool kHasDot4 = Four;
  // The quantized:: prefix is needed: the plain name would find this static member first and call
  // itself without end.
  static void from_float(std::span<const float> xs, std::span<W> ys) { quantized::from_float(xs, ys); }
  static void to_float(std::span<const W> xs, std::span<float> ys) { quantized::to_float(xs, ys); }
  // Converts an activation row to P, the form dot takes as its second operand.
  static void partner_from_float(std::span<const float> xs, std::span<P> ys) { quantized::from_float(xs, ys); }
  // n is passed through, but the Q2K to Q6K overloads ignore it and go by the span lengths.
  static float dot(std::size_t n, std::span<const W> x, std::span<const P> y) { return vec_dot(n, x, y); }
  static std::array<float, 4> dot4(std::size_t n, std::span<const W> x0, std::span<const W> x1,
                                   std::span<const W> x2, std::span<const W> x3, std::span<const P> y) {
    // if constexpr discards the branch not taken, so formats without a vec_dot_4 overload still
    // compile and fall back to four single dots.
    if constexpr (Four) return vec_dot_4(n, x0, x1, x2, x3, y);
    else return {dot(n, x0, y), dot(n, x1, y), dot(n, x2, y), dot(n, x3, y)};
  }
};

// The dtype and block size repeat facts held in the kFacts table of ggml_dtype.cpp, so both places
// must change together. The second argument fixes the activation's format, and a vec_dot overload
// must exist for each pair whose dot is used.
template <> struct Ggml<BlockQ4_0> : BlockFormat<BlockQ4_0, BlockQ8_0, GgmlDType::Q4_0, 32, false> {};
template <> struct Ggml<BlockQ4_1> : BlockFormat<BlockQ4_1, BlockQ8_1, GgmlDType::Q4_1, 32, false> {};
template <> struct Ggml<BlockQ5_0> : BlockFormat<BlockQ5_0, BlockQ8_0, GgmlDType::Q5_0, 32, false> {};
template <> struct Ggml<BlockQ5_1> : BlockFormat<BlockQ5_1, BlockQ8_1, GgmlDType::Q5_1, 32, false> {};
template <> struct Ggml<BlockQ8_0> : BlockFormat<BlockQ8_0, BlockQ8_0, GgmlDType::Q8_0, 32, true> {};
template <> struct Ggml<BlockQ8_1> : BlockFormat<BlockQ8_1, BlockQ8_1, GgmlDType::Q8_1, 32, false> {};
template <> struct Ggml<BlockQ2K> : BlockFormat<BlockQ2K, BlockQ8K, GgmlDType::Q2K, 256, false> {};
template <> struct Ggml<BlockQ3K> : BlockFormat<BlockQ3K, BlockQ8K, GgmlDType::Q3K, 256, false> {};
// Four is true here and for Q6K because k_blocks.cpp defines vec_dot_4 for both; setting it for
// another format needs such an overload first.
template <> struct Ggml<BlockQ4K> : BlockFormat<BlockQ4K, BlockQ8K, GgmlDType::Q4K, 256, true> {};
template <> struct Ggml<BlockQ5K> : BlockFormat<BlockQ5K, BlockQ8K, GgmlDType::Q5K, 256, false> {};
template <> struct Ggml<BlockQ6K> : BlockFormat<BlockQ6K, BlockQ8K, GgmlDType::Q6K, 256, true> {};
template <> struct Ggml<BlockQ8K> : BlockFormat<BlockQ8K, BlockQ8K, GgmlDType::Q8K, 256, false> {};

// Called before anything is written, so a mismatch leaves the destination untouched and the loops
// can index both spans by one size.
inline void same_length(std::size_t a, std::size_t b) {
  if (a != b) panic("destination and source slices have different lengths");
}
// The conversion and dot routines take 16-bit floats as bare bit patterns. The casts keep the
// element count, so they rely on f16 and bf16 being exactly one uint16_t wide.
inline const uint16_t* raw(const f16* p) { return reinterpret_cast<const uint16_t*>(p); }
inline const uint16_t* raw(const bf16* p) { return reinterpret_cast<const uint16_t*>(p); }
inline uint16_t* raw(f16* p) { return reinterpret_cast<uint16_t*>(p); }
inline uint16_t* raw(bf16* p) { return reinterpret_cast<uint16_t*>(p); }

// Float rows: the partner is the same type; the activation row is
// converted to it.
template <class W, GgmlDType D>
struct FloatFormat {
  using VecDot = W;
  static constexpr GgmlDType kDType = D;
  static constexpr std::size_t kBlock = 1;
  static constexpr bool kIsFloat = true;
  // dot4 exists below but only repeats dot, so the flag stays false.
  static constexpr bool kHasDot4 = false;
  // Weight and partner are the same type here, so one conversion serves both.
  static void from_float(std::span<const float> xs, std::span<W> ys) { partner_from_float(xs, ys); }
  static void partner_from_float(std::span<const float> xs, std::span<W> ys) {
    same_length(xs.size(), ys.size());
    if constexpr (std::is_same_v<W, float>) {
      for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = xs[i];
    } else if constexpr (std::is_same_v<W, f16>) {
      cpu::f16_from_float(xs, std::span<uint16_t>(raw(ys.data()), ys.size()));
    } else {
      // The helper yields a bit pattern, so it is wrapped with from_bits; treating it as a number
      // would convert it a second time.
      for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = bf16::from_bits(fbits::f32_to_bf16(xs[i]));
    }
  }
  static void to_float(std::span<const W> xs, std::span<float> ys) {
    same_length(xs.size(), ys.size());
    if constexpr (std::is_same_v<W, float>) {
      for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = xs[i];
    } else if constexpr (std::is_same_v<W, f16>) {
      cpu::f16_to_float(std::span<const uint16_t>(raw(xs.data()), xs.size()), ys);
    } else {
      bf16_to_float(std::span<const uint16_t>(raw(xs.data()), xs.size()), ys);
    }
  }
  static float dot(std::size_t n, std::span<const W> x, std::span<const W> y) {
    // The kernels get bare pointers and n, so the lengths must be checked here. Rows longer than n
    // are accepted, and the values past n are left out.
    if (x.size() < n || y.size() < n) panic("index out of range: float row shorter than its count");
    float r;
    if constexpr (std::is_same_v<W, float>) cpu::vec_dot_f32(x.data(), y.data(), &r, n);
    else if constexpr (std::is_same_v<W, f16>) cpu::vec_dot_f16(raw(x.data()), raw(y.data()), &r, n);
    else cpu::vec_dot_bf16(raw(x.data()), raw(y.data()), &r, n);
    return r;
  }
  static std::pair<float, float> dot2(std::size_t n, std::span<const W> x0, std::span<const W> x1,
                                      std::span<const W> y) {
    return {dot(n, x0, y), dot(n, x1, y)};
  }
  static std::array<float, 4> dot4(std::size_t n, std::span<const W> x0, std::span<const W> x1,
                                   std::span<const W> x2, std::span<const W> x3, std::span<const W> y) {
    // Results come in row order, each from its own dot call, so they equal four separate calls.
    return {dot(n, x0, y), dot(n, x1, y), dot(n, x2, y), dot(n, x3, y)};
  }
};

template <> struct Ggml<float> : FloatFormat<float, GgmlDType::F32> {};
template <> struct Ggml<f16> : FloatFormat<f16, GgmlDType::F16> {};
template <> struct Ggml<bf16> : FloatFormat<bf16, GgmlDType::BF16> {};

}  // namespace ondrel::quantized
