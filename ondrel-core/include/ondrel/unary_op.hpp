// The engine's sixteen elementwise unary operations as stateless types.
//
// Every operation type has a scalar member per element type (`u8`, `u32`,
// `i16`, `i8`, `i32`, `i64`, `bf16`, `f16`, `f32`, `f64`, `f8e4m3`: one value
// in, one value out) and a slice member per floating type of 16 to 64 bits
// (`bf16_vec`, `f16_vec`, `f32_vec`, `f64_vec`: input slice, output slice).
// The CPU kernels (cpu_backend/unary.hpp) are built from these members.
//
// On integers the operations reduce to five behaviours (IntUnary): identity,
// wrapping absolute value, sign, zero and refusal (a panic naming the type).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "ondrel/cpu_backend/unary/erf_kernel.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

// What an operation does to the integer element types.
enum class IntUnary : uint8_t {
  Identity,  // the value unchanged
  Abs,       // wrapping absolute value on signed types, identity on unsigned
  Sign,      // -1/0/1 (signed), 0/1 (unsigned)
  Zero,      // 0 for every element; the input is never read
  Refuse,    // panics "not yet implemented: no unary function for <type>"
};

namespace unary_detail {

inline uint16_t bits(ondrel::f16 h) { return std::bit_cast<uint16_t>(h); }
inline uint16_t bits(ondrel::bf16 h) { return std::bit_cast<uint16_t>(h); }
inline uint8_t bits(ondrel::f8e4m3 h) { return std::bit_cast<uint8_t>(h); }
inline ondrel::f16 as_f16(uint16_t b) { return std::bit_cast<ondrel::f16>(b); }
inline ondrel::bf16 as_bf16(uint16_t b) { return std::bit_cast<ondrel::bf16>(b); }
inline ondrel::f8e4m3 as_f8(uint8_t b) { return std::bit_cast<ondrel::f8e4m3>(b); }

// Widen to float32, apply f, narrow with one rounding.
template <class F>
inline ondrel::bf16 bf16_via32(ondrel::bf16 x, F f) {
  return ondrel::bf16::from_f32(f(x.to_f32()));
}
template <class F>
inline ondrel::f16 f16_via32(ondrel::f16 x, F f) {
  return ondrel::f16::from_f32(f(x.to_f32()));
}
// E4M3 results of float functions: every NaN becomes 0x7F.
inline ondrel::f8e4m3 f8_result(double r) {
  return std::isnan(r) ? as_f8(0x7F) : ondrel::f8e4m3::from_f64(r);
}
template <class F>
inline ondrel::f8e4m3 f8_via32(ondrel::f8e4m3 x, F f) {
  const float r = f(x.to_f32());
  return f8_result(r);
}

[[noreturn]] void refuse_integer_unary(const char* type_name);

template <class T>
constexpr const char* int_type_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

// Absolute value modulo 2^w: the most negative value maps to itself.
template <class T>
constexpr T wrapping_abs(T x) {
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    return x < 0 ? static_cast<T>(static_cast<U>(U{0} - static_cast<U>(x))) : x;
  } else {
    return x;
  }
}

template <class T>
constexpr T int_sign(T x) {
  if constexpr (std::is_signed_v<T>) return static_cast<T>((x > 0) - (x < 0));
  else return static_cast<T>(x != 0);
}

template <IntUnary K, class T>
inline T int_apply(T x) {
  if constexpr (K == IntUnary::Identity) return x;
  else if constexpr (K == IntUnary::Abs) return wrapping_abs(x);
  else if constexpr (K == IntUnary::Sign) return int_sign(x);
  else if constexpr (K == IntUnary::Zero) return T{0};
  else refuse_integer_unary(int_type_name<T>());
}

// Default slice members: the scalar rule over the common length.
template <class T, class F>
inline void map_slice(std::span<const T> xs, std::span<T> ys, F f) {
  const std::size_t n = xs.size() < ys.size() ? xs.size() : ys.size();
  const T* x = xs.data();
  T* y = ys.data();
  for (std::size_t i = 0; i < n; ++i) y[i] = f(x[i]);
}

// The float32/float64 default slice members: the same loop, built also for
// 32- and 64-byte vectors on x86 and run at the widest the processor has
// (each element takes the same operations at any width).
#if ONDREL_X86_WIDTHS
template <class T, class F>
__attribute__((target("avx2"))) void map_run_avx2(const T* x, T* y, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) y[i] = f(x[i]);
}
template <class T, class F>
ONDREL_AVX512_TARGET void map_run_avx512(const T* x, T* y, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) y[i] = f(x[i]);
}
#endif
template <class T, class F>
inline void map_slice_wide(std::span<const T> xs, std::span<T> ys, F f) {
#if ONDREL_X86_WIDTHS
  const std::size_t n = xs.size() < ys.size() ? xs.size() : ys.size();
  const cpu::VectorWidth w = cpu::vector_width();
  if (w == cpu::VectorWidth::Avx512) return map_run_avx512(xs.data(), ys.data(), n, f);
  if (w == cpu::VectorWidth::Avx2) return map_run_avx2(xs.data(), ys.data(), n, f);
#endif
  map_slice(xs, ys, f);
}

// The 16-bit float slice members of an operation whose narrow rule is its
// float32 function: blocks of the slice widened exactly, the float32 slice
// member over each block, every result narrowed once -- what the element
// rule gives, at the float32 routine's speed.
using F32Slice = void (*)(std::span<const float>, std::span<float>);
void bf16_through_f32(std::span<const ondrel::bf16> xs, std::span<ondrel::bf16> ys, F32Slice f);
void f16_through_f32(std::span<const ondrel::f16> xs, std::span<ondrel::f16> ys, F32Slice f);

// Slice members that hand the run to a vector-maths routine require equal
// lengths.
void check_same_len(std::size_t a, std::size_t y);

// One element through the vector-maths routine of the function, so that the
// scalar members give what the slice members give.
enum class VecMath : uint8_t { Exp, Log, Sin, Cos, Tanh };
float vecmath_f32(VecMath f, float x);
double vecmath_f64(VecMath f, double x);

inline constexpr float kInvSqrt2F32 = std::bit_cast<float>(0x3F3504F3u);
inline constexpr double kInvSqrt2F64 = std::bit_cast<double>(0x3FE6A09E667F3BCDull);

}  // namespace unary_detail

// Members every operation derives: the integer members from its IntUnary
// behaviour, the 16-bit and 8-bit float members as its float32 function on
// the widened value (narrowed once), and element loops of its scalar members
// as slice members. An operation whose narrow-type rule differs, or that has
// a vector routine, declares its own members instead.
template <class D>
struct UnaryOpBase {
  static ondrel::bf16 bf16(ondrel::bf16 x) { return unary_detail::bf16_via32(x, [](float v) { return D::f32(v); }); }
  static ondrel::f16 f16(ondrel::f16 x) { return unary_detail::f16_via32(x, [](float v) { return D::f32(v); }); }
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) {
    return unary_detail::f8_via32(x, [](float v) { return D::f32(v); });
  }

  static uint8_t u8(uint8_t x) { return unary_detail::int_apply<D::INT>(x); }
  static uint32_t u32(uint32_t x) { return unary_detail::int_apply<D::INT>(x); }
  static int16_t i16(int16_t x) { return unary_detail::int_apply<D::INT>(x); }
  static int8_t i8(int8_t x) { return unary_detail::int_apply<D::INT>(x); }
  static int32_t i32(int32_t x) { return unary_detail::int_apply<D::INT>(x); }
  static int64_t i64(int64_t x) { return unary_detail::int_apply<D::INT>(x); }

  static void f32_vec(std::span<const float> xs, std::span<float> ys) {
    unary_detail::map_slice_wide(xs, ys, [](float v) { return D::f32(v); });
  }
  static void f64_vec(std::span<const double> xs, std::span<double> ys) {
    unary_detail::map_slice_wide(xs, ys, [](double v) { return D::f64(v); });
  }
  static void bf16_vec(std::span<const ondrel::bf16> xs, std::span<ondrel::bf16> ys) {
    // A plain comparison: not every compiler treats the addresses of two
    // functions as constants (sanitizer builds do not); optimised builds
    // fold it all the same.
    if (&D::bf16 == &UnaryOpBase::bf16)
      unary_detail::bf16_through_f32(xs, ys, &D::f32_vec);
    else
      unary_detail::map_slice(xs, ys, [](ondrel::bf16 v) { return D::bf16(v); });
  }
  static void f16_vec(std::span<const ondrel::f16> xs, std::span<ondrel::f16> ys) {
    if (&D::f16 == &UnaryOpBase::f16)
      unary_detail::f16_through_f32(xs, ys, &D::f32_vec);
    else
      unary_detail::map_slice(xs, ys, [](ondrel::f16 v) { return D::f16(v); });
  }
};

// Declares the float32/float64 slice members that use the vector-maths
// routines (defined in cpu_backend/unary/unary_float.cpp).
#define ONDREL_UNARY_VECMATH_SLICES                                       \
  static void f32_vec(std::span<const float> xs, std::span<float> ys);    \
  static void f64_vec(std::span<const double> xs, std::span<double> ys);

struct Abs : UnaryOpBase<Abs> {
  static constexpr std::string_view NAME = "abs";
  static constexpr IntUnary INT = IntUnary::Abs;
  static float f32(float x) { return std::fabs(x); }
  static double f64(double x) { return std::fabs(x); }
};

struct Cos : UnaryOpBase<Cos> {
  static constexpr std::string_view NAME = "cos";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return unary_detail::vecmath_f32(unary_detail::VecMath::Cos, x); }
  static double f64(double x) { return unary_detail::vecmath_f64(unary_detail::VecMath::Cos, x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Erf : UnaryOpBase<Erf> {
  static constexpr std::string_view NAME = "erf";
  static constexpr IntUnary INT = IntUnary::Zero;
  static float f32(float x) { return cpu::erf_one(x); }
  static double f64(double x) { return cpu::erf_one(x); }
  static ondrel::bf16 bf16(ondrel::bf16 x) { return ondrel::bf16::from_f64(::erf(x.to_f64())); }
  static ondrel::f16 f16(ondrel::f16 x) { return ondrel::f16::from_f64(::erf(x.to_f64())); }
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) { return unary_detail::f8_result(::erf(x.to_f64())); }
  // The lane-wise loops of cpu_backend/erf_kernel.hpp, after the length check.
  static void f32_vec(std::span<const float> xs, std::span<float> ys);
  static void f64_vec(std::span<const double> xs, std::span<double> ys);
};

struct Exp : UnaryOpBase<Exp> {
  static constexpr std::string_view NAME = "exp";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return unary_detail::vecmath_f32(unary_detail::VecMath::Exp, x); }
  static double f64(double x) { return unary_detail::vecmath_f64(unary_detail::VecMath::Exp, x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Log : UnaryOpBase<Log> {
  static constexpr std::string_view NAME = "log";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return unary_detail::vecmath_f32(unary_detail::VecMath::Log, x); }
  static double f64(double x) { return unary_detail::vecmath_f64(unary_detail::VecMath::Log, x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Neg : UnaryOpBase<Neg> {
  static constexpr std::string_view NAME = "neg";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return -x; }
  static double f64(double x) { return -x; }
  static ondrel::bf16 bf16(ondrel::bf16 x) { return -x; }
  static ondrel::f16 f16(ondrel::f16 x) { return -x; }
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) { return -x; }
};

struct Sin : UnaryOpBase<Sin> {
  static constexpr std::string_view NAME = "sin";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return unary_detail::vecmath_f32(unary_detail::VecMath::Sin, x); }
  static double f64(double x) { return unary_detail::vecmath_f64(unary_detail::VecMath::Sin, x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Sqr : UnaryOpBase<Sqr> {
  static constexpr std::string_view NAME = "sqr";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return x * x; }
  static double f64(double x) { return x * x; }
  static ondrel::f16 f16(ondrel::f16 x) { return x * x; }
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) { return x * x; }
  // The element loop, after the length check.
  static void f32_vec(std::span<const float> xs, std::span<float> ys);
  static void f64_vec(std::span<const double> xs, std::span<double> ys);
};

struct Ceil : UnaryOpBase<Ceil> {
  static constexpr std::string_view NAME = "ceil";
  static constexpr IntUnary INT = IntUnary::Identity;
  static float f32(float x) { return std::ceil(x); }
  static double f64(double x) { return std::ceil(x); }
};

struct Sign : UnaryOpBase<Sign> {
  static constexpr std::string_view NAME = "sign";
  static constexpr IntUnary INT = IntUnary::Sign;
  static float f32(float x) {
    return (x > 0.0f ? 1.0f : 0.0f) - (x < 0.0f ? 1.0f : 0.0f);
  }
  static double f64(double x) {
    return (x > 0.0 ? 1.0 : 0.0) - (x < 0.0 ? 1.0 : 0.0);
  }
  // bfloat16 uses the float32 rule. Binary16:
  // a - b with a = 1.0 for x above zero, b = 1.0 for x below zero (NaN neither),
  // as one binary16 subtraction.
  static ondrel::f16 f16(ondrel::f16 x) {
    const uint16_t b = unary_detail::bits(x);
    const uint16_t mag = b & 0x7FFFu;
    const bool neg = (b & 0x8000u) != 0;
    const bool pos_v = !neg && mag != 0 && mag <= 0x7C00u;
    const bool neg_v = neg && mag != 0 && mag <= 0x7C00u;
    return ondrel::f16::from_bits(pos_v ? 0x3C00 : 0x0000) - ondrel::f16::from_bits(neg_v ? 0x3C00 : 0x0000);
  }
  // Chosen by the code alone: NaN and both zeros give +0.
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) {
    const uint8_t b = unary_detail::bits(x);
    if ((b & 0x7Fu) == 0x7Fu || (b & 0x7Fu) == 0) return unary_detail::as_f8(0x00);
    return unary_detail::as_f8((b & 0x80u) != 0 ? 0xB8 : 0x38);
  }
};

struct Silu : UnaryOpBase<Silu> {
  static constexpr std::string_view NAME = "silu";
  static constexpr IntUnary INT = IntUnary::Zero;
  static float f32(float x) { return x / (unary_detail::vecmath_f32(unary_detail::VecMath::Exp, -x) + 1.0f); }
  static double f64(double x) { return x / (unary_detail::vecmath_f64(unary_detail::VecMath::Exp, -x) + 1.0); }
  // e = exp(-x), d = e + 1 and x / d, each rounded to bfloat16.
  static ondrel::bf16 bf16(ondrel::bf16 x) {
    const auto e = ondrel::bf16::from_f32(::expf((-x).to_f32()));
    const auto d = ondrel::bf16::from_f32(e.to_f32() + 1.0f);
    return x / d;
  }
  // The same three steps with binary16 arithmetic, 1.0 on the left of the sum.
  static ondrel::f16 f16(ondrel::f16 x) {
    const auto e = ondrel::f16::from_f32(::expf((-x).to_f32()));
    return x / (ondrel::f16::from_bits(0x3C00) + e);
  }
  // Four E4M3 steps: negate, exponential, 1.0 + e, x / d.
  static ondrel::f8e4m3 f8e4m3(ondrel::f8e4m3 x) {
    const auto e = unary_detail::f8_result(::expf((-x).to_f32()));
    return x / (ondrel::f8e4m3::from_bits(0x38) + e);
  }
  // Negate, one in-place vector exponential, then x / (e + 1).
  static void f32_vec(std::span<const float> xs, std::span<float> ys);
  static void f64_vec(std::span<const double> xs, std::span<double> ys);
};

struct Sqrt : UnaryOpBase<Sqrt> {
  static constexpr std::string_view NAME = "sqrt";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return std::sqrt(x); }
  static double f64(double x) { return std::sqrt(x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Tanh : UnaryOpBase<Tanh> {
  static constexpr std::string_view NAME = "tanh";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return unary_detail::vecmath_f32(unary_detail::VecMath::Tanh, x); }
  static double f64(double x) { return unary_detail::vecmath_f64(unary_detail::VecMath::Tanh, x); }
  ONDREL_UNARY_VECMATH_SLICES
};

struct Floor : UnaryOpBase<Floor> {
  static constexpr std::string_view NAME = "floor";
  static constexpr IntUnary INT = IntUnary::Identity;
  static float f32(float x) { return std::floor(x); }
  static double f64(double x) { return std::floor(x); }
};

struct Recip : UnaryOpBase<Recip> {
  static constexpr std::string_view NAME = "recip";
  static constexpr IntUnary INT = IntUnary::Refuse;
  static float f32(float x) { return 1.0f / x; }
  static double f64(double x) { return 1.0 / x; }
};

// x * ((erf(x * c) + 1) * 0.5), c = 1/sqrt(2) rounded to the working type.
struct GeluErf : UnaryOpBase<GeluErf> {
  static constexpr std::string_view NAME = "gelu_erf";
  static constexpr IntUnary INT = IntUnary::Zero;
  static float f32(float x) { return cpu::gelu_erf_one(x); }
  static double f64(double x) { return cpu::gelu_erf_one(x); }
  // The 16-bit types go through float64; E4M3 uses float32 throughout, then
  // one narrowing.
  static ondrel::bf16 bf16(ondrel::bf16 x) { return ondrel::bf16::from_f64(f64(x.to_f64())); }
  static ondrel::f16 f16(ondrel::f16 x) { return ondrel::f16::from_f64(f64(x.to_f64())); }
  static void f32_vec(std::span<const float> xs, std::span<float> ys);
  static void f64_vec(std::span<const double> xs, std::span<double> ys);
};

#undef ONDREL_UNARY_VECMATH_SLICES

// Applies X to each of the sixteen operation types (e.g. to instantiate a
// kernel template once per operation).
#define ONDREL_UNARY_OPS(X) \
  X(Abs) X(Cos) X(Erf) X(Exp) X(Log) X(Neg) X(Sin) X(Sqr) X(Ceil) X(Sign) X(Silu) X(Sqrt) X(Tanh) X(Floor) X(Recip) X(GeluErf)

}  // namespace ondrel
