// Element-type conversions: the language's direct conversion between every
// pair of the served types.
#include <metal_stdlib>
using namespace metal;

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
    for (uint i = tid; i < dim; i += step) output[i] = static_cast<U>(input[i]);                    \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant T* input [[buffer(4)]], device U* output [[buffer(5)]],       \
                             uint tid [[thread_position_in_grid]]) {                                \
    if (tid >= dim) return;                                                                        \
    output[tid] = static_cast<U>(input[get_strided_index(tid, num_dims, dims, strides)]);           \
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
