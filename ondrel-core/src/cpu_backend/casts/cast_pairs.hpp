// Element rules and contiguous runs of every conversion pair, and the walk of
// a view shared by all pairs.
#pragma once
#include <cstring>
#include <string>
#include <type_traits>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "cpu_backend/casts/cast_scalar.hpp"
#include "cpu_backend/casts/cast_simd.hpp"
#include "cpu_backend/view_runs.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cast {

// The values must match the DType order, since callers pass them as plain integers. I16 comes
// before I8, and the integers come first, which is_int relies on.
enum Code : int { U8 = 0, U32, I16, I8, I32, I64, BF16, F16, F32, F64, F8 };

// Different codes can share a representation: U8 and F8 are both uint8_t, BF16 and F16 both
// uint16_t. Conversions are therefore selected by code, as the C++ type alone would be ambiguous.
template <int K> struct ReprT;
template <> struct ReprT<U8> { using type = uint8_t; };
template <> struct ReprT<U32> { using type = uint32_t; };
template <> struct ReprT<I16> { using type = int16_t; };
template <> struct ReprT<I8> { using type = int8_t; };
template <> struct ReprT<I32> { using type = int32_t; };
template <> struct ReprT<I64> { using type = int64_t; };
template <> struct ReprT<BF16> { using type = uint16_t; };
template <> struct ReprT<F16> { using type = uint16_t; };
template <> struct ReprT<F32> { using type = float; };
template <> struct ReprT<F64> { using type = double; };
template <> struct ReprT<F8> { using type = uint8_t; };
template <int K> using Repr = typename ReprT<K>::type;

constexpr bool is_int(int k) { return k <= I64; }

// Exact widening of a floating value to single (not used for F64).
template <int S>
inline float widen_f32(Repr<S> v) {
  // The final assertion depends on S, so it fires only if this is instantiated for F64 or an
  // integer code.
  if constexpr (S == F32) return v;
  else if constexpr (S == BF16) return fbits::bf16_to_f32(v);
  else if constexpr (S == F16) return fp::f16_to_f32(v);
  else if constexpr (S == F8) return fbits::f8_to_f32(v);
  else static_assert(S == F32, "not a narrow floating type");
}

// Exact widening of a floating value to double.
template <int S>
inline double widen_f64(Repr<S> v) {
  if constexpr (S == F64) return v;
  else return static_cast<double>(widen_f32<S>(v));
}

// The element rule of the pair (S, D).
template <int S, int D>
inline Repr<D> convert_elem(Repr<S> v) {
  // The order of the tests matters: equal codes leave first, so that a same-type copy never passes
  // through a rounding step or changes a NaN.
  if constexpr (S == D) {
    return v;
  } else if constexpr (is_int(S) && is_int(D)) {
    // For example, 300 as I32 becomes 44 as U8, and -1 as I16 becomes 4294967295 as U32.
    return static_cast<Repr<D>>(v);  // modular: low bits, extended by the source's signedness
  } else if constexpr (!is_int(S) && is_int(D)) {
    // Widening to double is exact for each floating source, so one set of saturating rules serves
    // them all. For U8, 300.7 truncates to 300 and clamps to 255, while -0.5 and NaN give 0.
    const double x = widen_f64<S>(v);
    if constexpr (D == U8) return fp::clamp_u8(fp::sat_u32(x));
    else if constexpr (D == I8) return fp::clamp_i8(fp::sat_i32(x));
    else if constexpr (D == I16) return fp::clamp_i16(fp::sat_i32(x));
    else if constexpr (D == U32) return fp::sat_u32(x);
    else if constexpr (D == I32) return fp::sat_i32(x);
    else return fp::sat_i64(x);
  } else if constexpr (is_int(S)) {
    if constexpr (D == F64) {
      return static_cast<double>(v);
    } else {
      // The integer 16777217 becomes 16777216 here. The 16-bit and 8-bit targets then round this
      // single once more.
      const float f = static_cast<float>(v);  // one rounding from the full-width integer
      if constexpr (D == F32) return f;
      else if constexpr (D == BF16) return fbits::f32_to_bf16(f);
      else if constexpr (D == F16) return fp::f32_to_f16(f);
      else return fbits::f32_to_f8(f);
    }
  } else {
    if constexpr (D == F64) return widen_f64<S>(v);
    else if constexpr (D == F32) {
      if constexpr (S == F64) return static_cast<float>(v);
      else return widen_f32<S>(v);
    } else if constexpr (D == BF16) {
      if constexpr (S == F64) return fbits::f64_to_bf16(v);
      else return fbits::f32_to_bf16(widen_f32<S>(v));
    } else if constexpr (D == F16) {
      // From float64 through float32, two roundings, as upstream converts
      // (1 + 2^-11 + 2^-52 gives 1.0, 65519.99... gives infinity).
      if constexpr (S == F64) return fp::f32_to_f16(static_cast<float>(v));
      else return fp::f32_to_f16(widen_f32<S>(v));
    } else {
      // The double is handed over directly, without the step through single that the F16 branch
      // takes.
      if constexpr (S == F64) return fbits::f64_to_f8(v);
      else return fbits::f32_to_f8(widen_f32<S>(v));
    }
  }
}

// Pairs whose conversion keeps the bits: one block copy per run.
template <int S, int D>
constexpr bool keeps_bits() {
  // Signed and unsigned integers of one width differ only in how their bits are read. I16 has no
  // unsigned partner among the codes, so it pairs only with itself.
  return S == D || (S == U8 && D == I8) || (S == I8 && D == U8) || (S == I32 && D == U32) ||
         (S == U32 && D == I32);
}

// A contiguous run of n elements.
template <int S, int D>
inline void convert_run(const Repr<S>* src, Repr<D>* dst, size_t n) {
  if constexpr (keeps_bits<S, D>()) {
    // An empty run may come with null pointers, which memcpy does not allow even for a length of
    // zero.
    if (n != 0) std::memcpy(dst, src, n * sizeof(Repr<D>));
  } else if constexpr (S == F16 && D == F32) {
    // The processor feature is tested once for the whole run, where convert_elem would test it for
    // each element.
    if (fp::f16_hardware()) fp::run_f16_to_f32_hw(src, dst, n);
    else fp::run_f16_to_f32_sw(src, dst, n);
  } else if constexpr (S == F32 && D == F16) {
    if (fp::f16_hardware()) fp::run_f32_to_f16_hw(src, dst, n);
    else fp::run_f32_to_f16_sw(src, dst, n);
  } else if constexpr (S == F32 && D == BF16) {
    fp::run_f32_to_bf16(src, dst, n);
  } else if constexpr (S == F64 && D == BF16) {
    fp::run_f64_to_bf16(src, dst, n);
  } else if constexpr (S == F64 && D == F32) {
    fp::run_f64_to_f32(src, dst, n);
  } else if constexpr (S == I64 && D == F32) {
    fp::run_i64_to_f32(src, dst, n);
  } else {
    // The pairs without a run routine of their own are converted one element at a time by the same
    // rule.
    for (size_t i = 0; i < n; ++i) dst[i] = convert_elem<S, D>(src[i]);
  }
}

[[noreturn]] inline void view_out_of_range(size_t end, size_t len) {
  panic("cast: view reaches element " + std::to_string(end) + " of a storage of " + std::to_string(len));
}

// The kernel of one pair: walks the view run by run.
template <int S, int D>
void cast_pair(const void* src_v, size_t src_len, const CastView& v, void* dst_v) {
  const auto* src = static_cast<const Repr<S>*>(src_v);
  auto* dst = static_cast<Repr<D>*>(dst_v);
  switch (v.form) {
    case CastView::Form::Single: {
      if (v.len == 0) return;
      // Comparing len with what is left after start avoids a sum that could wrap. With start 6,
      // len 5 and 10 elements, 5 > 4 panics and reports element 11.
      if (v.start > src_len || v.len > src_len - v.start) view_out_of_range(v.start + v.len, src_len);
      convert_run<S, D>(src + v.start, dst, v.len);
      return;
    }
    case CastView::Form::Rows: {
      if (v.count == 0 || v.block_len == 0) return;
      // This is one past the end of the last block: start 2, three blocks of 4 and stride 10 give
      // 2 + 20 + 4 = 26. The count is nonzero here, so count - 1 cannot wrap.
      const size_t last = v.start + (v.count - 1) * v.block_stride + v.block_len;
      if (last > src_len) view_out_of_range(last, src_len);
      size_t p = 0;
      // Blocks of one element, as in a column of a matrix, skip the inner loop.
      if (v.block_len == 1) {
        for (size_t r = 0; r < v.count; ++r) dst[p++] = convert_elem<S, D>(src[v.start + r * v.block_stride]);
      } else {
        for (size_t r = 0; r < v.count; ++r) {
          const Repr<S>* b = src + v.start + r * v.block_stride;
          for (size_t k = 0; k < v.block_len; ++k) dst[p++] = convert_elem<S, D>(b[k]);
        }
      }
      return;
    }
    case CastView::Form::Indexed: {
      if (v.block_len == 0) return;
      Repr<D>* out = dst;
      // The output pointer moves on from run to run, so the runs must arrive one after another in
      // the view's order; this walk cannot be split among threads as it stands.
      cpu::for_each_run(v, [&](size_t pos, size_t len) {
        // Each run is checked just before it is read, so dst may already be partly written when a
        // later run panics.
        if (pos > src_len || len > src_len - pos) view_out_of_range(pos + len, src_len);
        if (len == 1) {
          *out++ = convert_elem<S, D>(src[pos]);
        } else {
          for (size_t j = 0; j < len; ++j) *out++ = convert_elem<S, D>(src[pos + j]);
        }
      });
      return;
    }
  }
}

template <int S>
inline CastFn kernel_for_target(int d) {
  // Naming each target here instantiates all eleven kernels of the source S. A new code needs its
  // own case, or the lookup yields a null pointer for it.
  switch (d) {
    case U8: return &cast_pair<S, U8>;
    case U32: return &cast_pair<S, U32>;
    case I16: return &cast_pair<S, I16>;
    case I8: return &cast_pair<S, I8>;
    case I32: return &cast_pair<S, I32>;
    case I64: return &cast_pair<S, I64>;
    case BF16: return &cast_pair<S, BF16>;
    case F16: return &cast_pair<S, F16>;
    case F32: return &cast_pair<S, F32>;
    case F64: return &cast_pair<S, F64>;
    case F8: return &cast_pair<S, F8>;
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
