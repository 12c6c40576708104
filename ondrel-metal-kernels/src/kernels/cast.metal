// Element-type conversions between every pair of the served types. Integer
// to integer keeps the low bits and integer to floating rounds once (the
// language's conversions). Floating to integer, which the language leaves
// undefined out of range and for NaN, follows the CPU path's rule: truncate
// toward zero, saturate at the target's limits, NaN gives 0. Narrow floating
// types widen exactly to float first; every bound below is exact in float.
#include <metal_stdlib>
using namespace metal;

METAL_FUNC int saturate_int(float v) {
  if (v != v) return 0;
  if (v >= 2147483648.0f) return 2147483647;
  if (v < -2147483648.0f) return -2147483647 - 1;
  return int(v);
}
METAL_FUNC uint saturate_uint(float v) {
  if (!(v > -1.0f)) return 0u;  // NaN and every value whose truncation is negative
  if (v >= 4294967296.0f) return 4294967295u;
  return uint(v);
}
METAL_FUNC long saturate_long(float v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0f) return 9223372036854775807L;
  if (v < -9223372036854775808.0f) return -9223372036854775807L - 1;
  return long(v);
}

// to_<type>(x): the conversion of one element. The float overloads carry the
// saturating rule; the template serves every integer source.
#define CONVERT_TO(U, FLOAT_RULE)                                                                  \
  METAL_FUNC U to_##U(float v) { return FLOAT_RULE; }                                              \
  METAL_FUNC U to_##U(half v) { return to_##U(float(v)); }                                         \
  CONVERT_BF16_TO(U)                                                                               \
  template <typename T>                                                                            \
  METAL_FUNC U to_##U(T v) {                                                                       \
    return static_cast<U>(v);                                                                      \
  }
#if defined(__HAVE_BFLOAT__)
#define CONVERT_BF16_TO(U) \
  METAL_FUNC U to_##U(bfloat v) { return to_##U(float(v)); }
#else
#define CONVERT_BF16_TO(U)
#endif

CONVERT_TO(uchar, uchar(min(saturate_uint(v), 255u)))
CONVERT_TO(char, char(clamp(saturate_int(v), -128, 127)))
CONVERT_TO(uint, saturate_uint(v))
CONVERT_TO(long, saturate_long(v))
template <typename T> METAL_FUNC float to_float(T v) { return static_cast<float>(v); }
template <typename T> METAL_FUNC half to_half(T v) { return static_cast<half>(v); }
#if defined(__HAVE_BFLOAT__)
template <typename T> METAL_FUNC bfloat to_bfloat(T v) { return static_cast<bfloat>(v); }
#endif

METAL_FUNC uint get_strided_index(uint idx, constant size_t& num_dims, constant size_t* dims,
                                  constant size_t* strides) {
  uint strided_i = 0;
  for (uint d = 0; d < num_dims; d++) {
    uint dim_idx = num_dims - 1 - d;
    strided_i += (idx % dims[dim_idx]) * strides[dim_idx];
    idx /= dims[dim_idx];
  }
  return strided_i;
}

template <typename T>
METAL_FUNC uint work_per_thread() {
  return (8 + sizeof(T) - 1) / sizeof(T);
}

#define CAST(NAME, T, U)                                                                           \
  kernel void NAME(constant size_t& dim [[buffer(0)]], device const T* input [[buffer(1)]],         \
                   device U* output [[buffer(2)]], uint tid [[thread_position_in_grid]]) {          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) output[i] = to_##U(input[i]);                           \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant T* input [[buffer(4)]], device U* output [[buffer(5)]],       \
                             uint tid [[thread_position_in_grid]]) {                                \
    if (tid >= dim) return;                                                                        \
    output[tid] = to_##U(input[get_strided_index(tid, num_dims, dims, strides)]);                  \
  }

#define CAST_FROM(STAG, S)                                                                         \
  CAST(cast_##STAG##_f32, S, float)                                                                \
  CAST(cast_##STAG##_f16, S, half)                                                                 \
  CAST(cast_##STAG##_i64, S, long)                                                                 \
  CAST(cast_##STAG##_u32, S, uint)                                                                 \
  CAST(cast_##STAG##_u8, S, uchar)                                                                 \
  CAST(cast_##STAG##_i8, S, char)                                                                  \
  CAST_BF16_TO(STAG, S)

#if defined(__HAVE_BFLOAT__)
#define CAST_BF16_TO(STAG, S) CAST(cast_##STAG##_bf16, S, bfloat)
#else
#define CAST_BF16_TO(STAG, S)
#endif

CAST_FROM(f32, float)
CAST_FROM(f16, half)
CAST_FROM(i64, long)
CAST_FROM(u32, uint)
CAST_FROM(u8, uchar)
CAST_FROM(i8, char)
#if defined(__HAVE_BFLOAT__)
CAST_FROM(bf16, bfloat)
#endif
