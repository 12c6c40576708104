// Binary arithmetic and comparison kernels. Suffixes choose how each operand
// is read: contiguously (index i), strided over its strides, or as a scalar.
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

struct op_add { template <typename T> T operator()(T x, T y) const { return x + y; } };
struct op_sub { template <typename T> T operator()(T x, T y) const { return x - y; } };
struct op_mul { template <typename T> T operator()(T x, T y) const { return x * y; } };
// Integer division by zero gives 0, and the one overflowing quotient wraps,
// so that no input can trap.
struct op_div {
  template <typename T> T operator()(T x, T y) const { return x / y; }
  uchar operator()(uchar x, uchar y) const { return y == 0 ? uchar(0) : uchar(x / y); }
  uint operator()(uint x, uint y) const { return y == 0 ? 0u : x / y; }
  char operator()(char x, char y) const { return y == 0 ? char(0) : (y == -1 ? char(0 - x) : char(x / y)); }
  long operator()(long x, long y) const { return y == 0 ? 0 : (y == -1 ? long(0 - ulong(x)) : x / y); }
};
// A NaN on either side is the result (the left one if both are); of equal
// values the left one.
struct op_minimum {
  template <typename T> T operator()(T x, T y) const { return x != x ? x : (y != y ? y : (x > y ? y : x)); }
};
struct op_maximum {
  template <typename T> T operator()(T x, T y) const { return x != x ? x : (y != y ? y : (x < y ? y : x)); }
};
struct op_eq { template <typename T> uchar operator()(T x, T y) const { return x == y; } };
struct op_ne { template <typename T> uchar operator()(T x, T y) const { return x != y; } };
struct op_le { template <typename T> uchar operator()(T x, T y) const { return x <= y; } };
struct op_lt { template <typename T> uchar operator()(T x, T y) const { return x < y; } };
struct op_ge { template <typename T> uchar operator()(T x, T y) const { return x >= y; } };
struct op_gt { template <typename T> uchar operator()(T x, T y) const { return x > y; } };

// Read modes: 0 contiguous, 1 strided, 2 scalar.
template <int MODE>
METAL_FUNC uint operand_index(uint i, constant size_t& num_dims, constant size_t* dims, constant size_t* strides) {
  if (MODE == 0) return i;
  if (MODE == 1) return get_strided_index(i, num_dims, dims, strides);
  return 0;
}

template <typename T, typename U, typename OP, int LM, int RM>
METAL_FUNC void binary_shaped(uint tid, constant size_t& dim, constant size_t& num_dims, constant size_t* dims,
                              constant size_t* left_strides, constant size_t* right_strides,
                              device const T* left, device const T* right, device U* output) {
  const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();
  OP op;
  for (uint i = tid; i < dim; i += step) {
    uint l = operand_index<LM>(i, num_dims, dims, left_strides);
    uint r = operand_index<RM>(i, num_dims, dims, right_strides);
    output[i] = U(op(left[l], right[r]));
  }
}

#define BINARY_SHAPED(NAME, T, U, OP, LM, RM)                                                       \
  kernel void NAME(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]],      \
                   constant size_t* dims [[buffer(2)]], constant size_t* left_strides [[buffer(3)]], \
                   constant size_t* right_strides [[buffer(4)]], device const T* left [[buffer(5)]], \
                   device const T* right [[buffer(6)]], device U* output [[buffer(7)]],              \
                   uint tid [[thread_position_in_grid]]) {                                           \
    binary_shaped<T, U, OP, LM, RM>(tid, dim, num_dims, dims, left_strides, right_strides, left, right, output); \
  }

#define BINARY(STEM, TAG, T, U, OP)                                                                 \
  kernel void STEM##_##TAG(constant size_t& dim [[buffer(0)]], device const T* left [[buffer(1)]],   \
                           device const T* right [[buffer(2)]], device U* output [[buffer(3)]],      \
                           uint tid [[thread_position_in_grid]]) {                                   \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                      \
    OP op;                                                                                          \
    for (uint i = tid; i < dim; i += step) output[i] = U(op(left[i], right[i]));                     \
  }                                                                                                 \
  BINARY_SHAPED(STEM##_##TAG##_strided, T, U, OP, 1, 1)                                             \
  BINARY_SHAPED(STEM##_##TAG##_lstrided, T, U, OP, 1, 0)                                            \
  BINARY_SHAPED(STEM##_##TAG##_rstrided, T, U, OP, 0, 1)                                            \
  BINARY_SHAPED(STEM##_##TAG##_scalar, T, U, OP, 2, 2)                                              \
  BINARY_SHAPED(STEM##_##TAG##_cs, T, U, OP, 0, 2)                                                  \
  BINARY_SHAPED(STEM##_##TAG##_sc, T, U, OP, 2, 0)                                                  \
  BINARY_SHAPED(STEM##_##TAG##_lss, T, U, OP, 1, 2)                                                 \
  BINARY_SHAPED(STEM##_##TAG##_rss, T, U, OP, 2, 1)

#define BINARY_ALL(TAG, T)                                                                          \
  BINARY(badd, TAG, T, T, op_add)                                                                   \
  BINARY(bsub, TAG, T, T, op_sub)                                                                   \
  BINARY(bmul, TAG, T, T, op_mul)                                                                   \
  BINARY(bdiv, TAG, T, T, op_div)                                                                   \
  BINARY(bminimum, TAG, T, T, op_minimum)                                                           \
  BINARY(bmaximum, TAG, T, T, op_maximum)                                                           \
  BINARY(eq, TAG, T, uchar, op_eq)                                                                  \
  BINARY(ne, TAG, T, uchar, op_ne)                                                                  \
  BINARY(le, TAG, T, uchar, op_le)                                                                  \
  BINARY(lt, TAG, T, uchar, op_lt)                                                                  \
  BINARY(ge, TAG, T, uchar, op_ge)                                                                  \
  BINARY(gt, TAG, T, uchar, op_gt)

BINARY_ALL(f32, float)
BINARY_ALL(f16, half)
BINARY_ALL(u8, uchar)
BINARY_ALL(u32, uint)
BINARY_ALL(i64, long)
BINARY_ALL(i8, char)
#if defined(__HAVE_BFLOAT__)
BINARY_ALL(bf16, bfloat)
#endif
