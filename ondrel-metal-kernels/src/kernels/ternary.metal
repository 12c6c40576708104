// where(cond, t, f): each operand read contiguously or strided as its
// function constant says.
#include <metal_stdlib>
using namespace metal;

constant bool IDS_CONTIGUOUS [[function_constant(0)]];
constant bool T_CONTIGUOUS [[function_constant(1)]];
constant bool F_CONTIGUOUS [[function_constant(2)]];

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

#define WHERE(NAME, ID, T)                                                                         \
  kernel void NAME(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]],     \
                   constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]],     \
                   constant size_t* strides_t [[buffer(4)]], constant size_t* strides_f [[buffer(5)]], \
                   device const ID* ids [[buffer(6)]], device const T* t [[buffer(7)]],             \
                   device const T* f [[buffer(8)]], device T* out [[buffer(9)]],                    \
                   uint tid [[thread_position_in_grid]]) {                                          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) {                                                       \
      uint ci = IDS_CONTIGUOUS ? i : get_strided_index(i, num_dims, dims, strides);                 \
      uint ti = T_CONTIGUOUS ? i : get_strided_index(i, num_dims, dims, strides_t);                 \
      uint fi = F_CONTIGUOUS ? i : get_strided_index(i, num_dims, dims, strides_f);                 \
      out[i] = ids[ci] ? t[ti] : f[fi];                                                            \
    }                                                                                              \
  }

#define WHERE_VALUES(CTAG, ID)                                                                     \
  WHERE(where_##CTAG##_f16, ID, half)                                                              \
  WHERE(where_##CTAG##_f32, ID, float)                                                             \
  WHERE(where_##CTAG##_u8, ID, uchar)                                                              \
  WHERE(where_##CTAG##_u32, ID, uint)                                                              \
  WHERE_WIDE(CTAG, ID)                                                                             \
  WHERE_BF16(CTAG, ID)

#if __METAL_VERSION__ >= 220
#define WHERE_WIDE(CTAG, ID) WHERE(where_##CTAG##_i8, ID, char) WHERE(where_##CTAG##_i64, ID, long)
#else
#define WHERE_WIDE(CTAG, ID)
#endif
#if defined(__HAVE_BFLOAT__)
#define WHERE_BF16(CTAG, ID) WHERE(where_##CTAG##_bf16, ID, bfloat)
#else
#define WHERE_BF16(CTAG, ID)
#endif

WHERE_VALUES(u8, uchar)
WHERE_VALUES(u32, uint)
#if __METAL_VERSION__ >= 220
WHERE_VALUES(i64, long)
#endif
