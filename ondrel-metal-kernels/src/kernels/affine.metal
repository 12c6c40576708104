// Affine (x * mul + add with one rounding), power and elu kernels.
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

#define AFFINE(NAME, T)                                                                            \
  kernel void NAME(constant size_t& dim [[buffer(0)]], constant float& mul [[buffer(1)]],           \
                   constant float& add [[buffer(2)]], device const T* input [[buffer(3)]],          \
                   device T* output [[buffer(4)]], uint tid [[thread_position_in_grid]]) {          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) output[i] = T(fma(float(input[i]), mul, add));           \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant float& mul [[buffer(4)]], constant float& add [[buffer(5)]],  \
                             constant T* input [[buffer(6)]], device T* output [[buffer(7)]],       \
                             uint tid [[thread_position_in_grid]]) {                                \
    if (tid >= dim) return;                                                                        \
    output[tid] = T(fma(float(input[get_strided_index(tid, num_dims, dims, strides)]), mul, add));  \
  }

template <typename T>
METAL_FUNC T powf_op(T x, float e) {
  return T(pow(float(x), e));
}
template <typename T>
METAL_FUNC T elu_op(T x, float alpha) {
  if (x > T(0)) return x;
  return T(alpha * float(T(exp(float(x))) - T(1)));
}

#define COEFF(NAME, T, FN)                                                                         \
  kernel void NAME(constant size_t& dim [[buffer(0)]], constant float& coeff [[buffer(1)]],         \
                   device const T* input [[buffer(2)]], device T* output [[buffer(3)]],             \
                   uint tid [[thread_position_in_grid]]) {                                          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) output[i] = FN(input[i], coeff);                         \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant float& coeff [[buffer(4)]], constant T* input [[buffer(5)]],  \
                             device T* output [[buffer(6)]], uint tid [[thread_position_in_grid]]) { \
    if (tid >= dim) return;                                                                        \
    output[tid] = FN(input[get_strided_index(tid, num_dims, dims, strides)], coeff);                \
  }

AFFINE(affine_u8, uchar)
AFFINE(affine_u32, uint)
AFFINE(affine_i64, long)
AFFINE(affine_f32, float)
AFFINE(affine_f16, half)
COEFF(powf_f32, float, powf_op)
COEFF(powf_f16, half, powf_op)
COEFF(elu_f32, float, elu_op)
COEFF(elu_f16, half, elu_op)
#if defined(__HAVE_BFLOAT__)
AFFINE(affine_bf16, bfloat)
COEFF(powf_bf16, bfloat, powf_op)
COEFF(elu_bf16, bfloat, elu_op)
#endif
