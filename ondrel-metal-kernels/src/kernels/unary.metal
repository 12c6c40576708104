// Unary functions, copies, two-dimensional copies and constant fills.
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

// The error function in float, the CPU path's form step for step (same
// constants, same operations in the same order), so both give the same bits.
// With a = |x| clamped to 4 (erf rounds to 1 from about 3.92 on):
//   a < 1:  erf = a + a * P(a^2)
//   a >= 1: erf = 1 - exp(-a^2) * T(a - 2.5), the exponential as
//           2^k * E(r), k = rint(-a^2 / ln2), r in two parts;
// then the sign of x goes back on (erf(-0) = -0, NaN stays NaN). Largest
// error below 1.5 units in the last place.
constant float kErfSmall[] = {0.12837917f, -0.37612626f, 0.11283594f, -0.026854211f, 0.0051890872f,
                              -0.00080168643f, 7.875875e-05f};
constant float kErfTail[] = {0.21080637f,    -0.07434759f,   0.024938056f,  -0.0079993885f,
                             0.0024665087f,  -0.00073892786f, 0.00021231356f, -5.3627293e-05f,
                             1.4689557e-05f, -6.377862e-06f, 1.6118908e-06f};
constant float kErfExp[] = {1.0f, 1.0f, 0.5f, 0.16666415f, 0.04166635f, 0.008375132f, 0.0013941117f};

METAL_FUNC float erf_horner(constant float* c, int n, float s) {
  float acc = c[n - 1];
  for (int i = n - 2; i >= 0; --i) acc = acc * s + c[i];
  return acc;
}

METAL_FUNC float erf_f32(float x) {
  const uint sign = as_type<uint>(x) & 0x80000000u;
  float a = as_type<float>(as_type<uint>(x) & 0x7fffffffu);
  if (a > 4.0f) a = 4.0f;  // NaN is kept
  float y;
  if (!(a >= 1.0f)) {
    y = a + a * erf_horner(kErfSmall, 7, a * a);
  } else {
    const float round_bias = 12582912.0f;  // adding and subtracting it rounds to an integer
    const float z = -(a * a);
    const float t = z * 1.442695f + round_bias;
    const float k = t - round_bias;
    const uint ki = as_type<uint>(t) - as_type<uint>(round_bias);
    const float r = (z - k * 0.69314575f) - k * 1.4286068e-06f;
    const float scale = as_type<float>((ki + 127u) << 23);
    const float e = (erf_horner(kErfExp, 7, r) * scale) * erf_horner(kErfTail, 11, a - 2.5f);
    y = 1.0f - e;
  }
  return as_type<float>(as_type<uint>(y) | sign);
}

template <typename T> METAL_FUNC T op_sqr(T x) { return x * x; }
template <typename T> METAL_FUNC T op_recip(T x) { return T(1) / x; }
template <typename T> METAL_FUNC T op_neg(T x) { return -x; }
template <typename T> METAL_FUNC T op_copy(T x) { return x; }
template <typename T> METAL_FUNC T op_silu(T x) { return x / (T(1) + T(exp(float(-x)))); }
template <typename T> METAL_FUNC T op_sigmoid(T x) { return T(1) / (T(1) + T(exp(float(-x)))); }
template <typename T> METAL_FUNC T op_relu(T x) { return x < T(0) ? T(0) : x; }
template <typename T> METAL_FUNC T op_sqrt(T x) { return T(sqrt(float(x))); }
template <typename T> METAL_FUNC T op_cos(T x) { return T(cos(float(x))); }
template <typename T> METAL_FUNC T op_sin(T x) { return T(sin(float(x))); }
template <typename T> METAL_FUNC T op_exp(T x) { return T(exp(float(x))); }
template <typename T> METAL_FUNC T op_log(T x) { return T(log(float(x))); }
template <typename T> METAL_FUNC T op_abs(T x) { return T(fabs(float(x))); }
template <typename T> METAL_FUNC T op_ceil(T x) { return T(ceil(float(x))); }
template <typename T> METAL_FUNC T op_floor(T x) { return T(floor(float(x))); }
template <typename T> METAL_FUNC T op_round(T x) { return T(round(float(x))); }
// 1, -1, or 0 for both zeros and NaN, as on the CPU path (the language's
// sign keeps the zero's sign).
template <typename T> METAL_FUNC T op_sign(T x) {
  const float v = float(x);
  return T(v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f));
}
template <typename T> METAL_FUNC T op_tanh(T x) { return T(precise::tanh(float(x))); }
template <typename T> METAL_FUNC T op_erf(T x) { return T(erf_f32(float(x))); }
template <typename T> METAL_FUNC T op_gelu(T x) {
  if (x > T(5)) return x;
  float v = float(x);
  const float sqrt_2_over_pi = (2.0f / sqrt(3.14159265358979323846f)) * (1.0f / sqrt(2.0f));
  float inner = sqrt_2_over_pi * (v + 0.044715f * v * v * v);
  return T(0.5f * v * (1.0f + precise::tanh(inner)));
}
// x * ((erf(x * c) + 1) * 0.5), c = 1/sqrt(2) in float, as on the CPU path.
template <typename T> METAL_FUNC T op_gelu_erf(T x) {
  float v = float(x);
  return T(v * ((erf_f32(v * 0.70710677f) + 1.0f) * 0.5f));
}

#define UNARY(NAME, T, FN)                                                                         \
  kernel void NAME(constant size_t& dim [[buffer(0)]], device const T* input [[buffer(1)]],         \
                   device T* output [[buffer(2)]], uint tid [[thread_position_in_grid]]) {          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) output[i] = FN(input[i]);                                \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant T* input [[buffer(4)]], device T* output [[buffer(5)]],       \
                             uint tid [[thread_position_in_grid]]) {                                \
    if (tid >= dim) return;                                                                        \
    output[tid] = FN(input[get_strided_index(tid, num_dims, dims, strides)]);                       \
  }

#define UNARY_FLOAT_OPS(TAG, T)                                                                    \
  UNARY(gelu_erf_##TAG, T, op_gelu_erf)                                                            \
  UNARY(sqrt_##TAG, T, op_sqrt)                                                                    \
  UNARY(sqr_##TAG, T, op_sqr)                                                                      \
  UNARY(neg_##TAG, T, op_neg)                                                                      \
  UNARY(recip_##TAG, T, op_recip)                                                                  \
  UNARY(copy_##TAG, T, op_copy)                                                                    \
  UNARY(silu_##TAG, T, op_silu)                                                                    \
  UNARY(gelu_##TAG, T, op_gelu)                                                                    \
  UNARY(relu_##TAG, T, op_relu)                                                                    \
  UNARY(cos_##TAG, T, op_cos)                                                                      \
  UNARY(sin_##TAG, T, op_sin)                                                                      \
  UNARY(exp_##TAG, T, op_exp)                                                                      \
  UNARY(log_##TAG, T, op_log)                                                                      \
  UNARY(abs_##TAG, T, op_abs)                                                                      \
  UNARY(ceil_##TAG, T, op_ceil)                                                                    \
  UNARY(floor_##TAG, T, op_floor)                                                                  \
  UNARY(round_##TAG, T, op_round)                                                                  \
  UNARY(erf_##TAG, T, op_erf)                                                                      \
  UNARY(sign_##TAG, T, op_sign)                                                                    \
  UNARY(sigmoid_##TAG, T, op_sigmoid)                                                              \
  UNARY(tanh_##TAG, T, op_tanh)

#define COPY2D(NAME, T)                                                                            \
  kernel void NAME(constant long& d1 [[buffer(0)]], constant long& d2 [[buffer(1)]],               \
                   constant long& src_s [[buffer(2)]], constant long& dst_s [[buffer(3)]],          \
                   device const T* input [[buffer(4)]], device T* output [[buffer(5)]],             \
                   uint2 idx [[thread_position_in_grid]]) {                                         \
    if (idx.x >= d1 || idx.y >= d2) return;                                                        \
    long src_idx = idx.x * src_s + idx.y;                                                          \
    long dst_idx = idx.x * dst_s + idx.y;                                                          \
    output[dst_idx] = input[src_idx];                                                              \
  }

#define CONST_SET(NAME, T)                                                                         \
  kernel void NAME(constant size_t& dim [[buffer(0)]], constant T& value [[buffer(1)]],             \
                   device T* output [[buffer(2)]], uint tid [[thread_position_in_grid]]) {          \
    const uint step = (dim + work_per_thread<T>() - 1) / work_per_thread<T>();                     \
    for (uint i = tid; i < dim; i += step) output[i] = value;                                       \
  }                                                                                                \
  kernel void NAME##_strided(constant size_t& dim [[buffer(0)]], constant size_t& num_dims [[buffer(1)]], \
                             constant size_t* dims [[buffer(2)]], constant size_t* strides [[buffer(3)]], \
                             constant T& value [[buffer(4)]], device T* output [[buffer(5)]],       \
                             uint tid [[thread_position_in_grid]]) {                                \
    if (tid >= dim) return;                                                                        \
    output[get_strided_index(tid, num_dims, dims, strides)] = value;                                \
  }

UNARY_FLOAT_OPS(f32, float)
UNARY_FLOAT_OPS(f16, half)
UNARY(copy_u8, uchar, op_copy)
UNARY(copy_u32, uint, op_copy)
COPY2D(copy2d_f32, float)
COPY2D(copy2d_f16, half)
COPY2D(copy2d_u8, uchar)
COPY2D(copy2d_u32, uint)
COPY2D(copy2d_i32, int)
COPY2D(copy2d_i16, short)
CONST_SET(const_set_f32, float)
CONST_SET(const_set_f16, half)
CONST_SET(const_set_u8, uchar)
CONST_SET(const_set_u32, uint)
#if __METAL_VERSION__ >= 220
UNARY(copy_i64, long, op_copy)
UNARY(copy_i8, char, op_copy)
COPY2D(copy2d_i64, long)
COPY2D(copy2d_i8, char)
CONST_SET(const_set_i64, long)
CONST_SET(const_set_i8, char)
#endif
#if defined(__HAVE_BFLOAT__)
UNARY_FLOAT_OPS(bf16, bfloat)
COPY2D(copy2d_bf16, bfloat)
CONST_SET(const_set_bf16, bfloat)
#endif
