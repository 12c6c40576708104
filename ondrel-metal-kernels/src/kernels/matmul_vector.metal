// Matrix-vector products. "gemv": out[r] = sum_j mat[r * ld + j] * vec[j]
// (matrix rows are outputs); "gemv_t": out[c] = sum_j mat[j * ld + c] * vec[j]
// (matrix columns are outputs). A threadgroup of (32, BN, BM) threads holds
// BM x BN SIMD-groups of SM x SN lanes; each lane covers TM rows and TN
// columns of a chunk. Sums are float; with AXPBY the result is
// alpha * sum + beta * bias.
#include <metal_stdlib>
using namespace metal;

struct GemvBatch {
  long vec;
  long mat;
  long bias;
};

METAL_FUNC GemvBatch gemv_batch_offsets(bool nc, uint z, int batch_ndim, constant int* batch_shape,
                                        constant long* vector_batch_stride, constant long* matrix_batch_stride,
                                        constant long* bias_batch_stride) {
  GemvBatch o = {0, 0, 0};
  if (!nc) {
    o.vec = long(z) * vector_batch_stride[0];
    o.mat = long(z) * matrix_batch_stride[0];
    o.bias = long(z) * bias_batch_stride[0];
    return o;
  }
  ulong rest = z;
  for (int d = batch_ndim - 1; d >= 0; --d) {
    ulong idx = rest % ulong(batch_shape[d]);
    rest /= ulong(batch_shape[d]);
    o.vec += long(idx) * vector_batch_stride[d];
    o.mat += long(idx) * matrix_batch_stride[d];
    o.bias += long(idx) * bias_batch_stride[d];
  }
  return o;
}

template <typename T, int BM, int BN, int SM, int SN, int TM, int TN, bool NC, bool AXPBY>
METAL_FUNC void gemv_rows(device const T* mat, device const T* in_vec, device const T* bias, device T* out,
                          int in_vec_size, int out_vec_size, int matrix_ld, float alpha, float beta, int batch_ndim,
                          constant int* batch_shape, constant long* vector_batch_stride,
                          constant long* matrix_batch_stride, constant long* bias_batch_stride, int bias_stride,
                          threadgroup float* tgp, uint3 tid, uint3 lid, uint lane) {
  GemvBatch b = gemv_batch_offsets(NC, tid.z, batch_ndim, batch_shape, vector_batch_stride, matrix_batch_stride,
                                   bias_batch_stride);
  in_vec += b.vec;
  mat += b.mat;
  if (AXPBY) bias += b.bias;
  out += long(tid.z) * out_vec_size;

  const int sg_n = int(lid.y);
  const int sg_m = int(lid.z);
  const int lane_m = int(lane) / SN;
  const int lane_n = int(lane) % SN;
  int row = int(tid.x) * BM * SM * TM + (sg_m * SM + lane_m) * TM;
  // Lanes past the last row still take part in the shuffles; they write nothing.
  const bool active = row < out_vec_size;
  if (active && row + TM > out_vec_size) row = max(out_vec_size - TM, 0);

  float result[TM];
  for (int t = 0; t < TM; ++t) result[t] = 0.0f;
  const int col0 = (sg_n * SN + lane_n) * TN;
  for (int k = 0; k < in_vec_size; k += BN * SN * TN) {
    const int c = k + col0;
    float v[TN];
    for (int j = 0; j < TN; ++j) v[j] = c + j < in_vec_size ? float(in_vec[c + j]) : 0.0f;
    for (int t = 0; t < TM; ++t) {
      const long r = min(row + t, out_vec_size - 1);
      for (int j = 0; j < TN; ++j)
        if (c + j < in_vec_size) result[t] += float(mat[r * matrix_ld + c + j]) * v[j];
    }
  }
  for (int t = 0; t < TM; ++t)
    for (int d = SN / 2; d >= 1; d /= 2) result[t] += simd_shuffle_down(result[t], ushort(d));
  if (BN > 1) {
    if (lane_n == 0)
      for (int t = 0; t < TM; ++t) tgp[(sg_m * BN + sg_n) * SM * TM + lane_m * TM + t] = result[t];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sg_n == 0 && lane_n == 0)
      for (int t = 0; t < TM; ++t) {
        float s = 0.0f;
        for (int n = 0; n < BN; ++n) s += tgp[(sg_m * BN + n) * SM * TM + lane_m * TM + t];
        result[t] = s;
      }
  }
  if (active && sg_n == 0 && lane_n == 0)
    for (int t = 0; t < TM; ++t) {
      const int r = row + t;
      if (r >= out_vec_size) continue;
      out[r] = AXPBY ? T(alpha * result[t] + beta * float(bias[long(r) * bias_stride])) : T(result[t]);
    }
}

template <typename T, int BM, int BN, int SM, int SN, int TM, int TN, bool NC, bool AXPBY>
METAL_FUNC void gemv_cols(device const T* mat, device const T* in_vec, device const T* bias, device T* out,
                          int in_vec_size, int out_vec_size, int matrix_ld, float alpha, float beta, int batch_ndim,
                          constant int* batch_shape, constant long* vector_batch_stride,
                          constant long* matrix_batch_stride, constant long* bias_batch_stride, int bias_stride,
                          threadgroup float* tgp, uint3 tid, uint3 lid, uint lane) {
  GemvBatch b = gemv_batch_offsets(NC, tid.z, batch_ndim, batch_shape, vector_batch_stride, matrix_batch_stride,
                                   bias_batch_stride);
  in_vec += b.vec;
  mat += b.mat;
  if (AXPBY) bias += b.bias;
  out += long(tid.z) * out_vec_size;

  const int sg_n = int(lid.y);
  const int sg_m = int(lid.z);
  const int lane_m = int(lane) / SN;
  const int lane_n = int(lane) % SN;
  const int col = int(tid.x) * BN * SN * TN + (sg_n * SN + lane_n) * TN;

  float result[TN];
  for (int j = 0; j < TN; ++j) result[j] = 0.0f;
  for (int r0 = (sg_m * SM + lane_m) * TM; r0 < in_vec_size; r0 += BM * SM * TM) {
    for (int t = 0; t < TM; ++t) {
      const int r = r0 + t;
      if (r >= in_vec_size) break;
      const float v = float(in_vec[r]);
      for (int j = 0; j < TN; ++j)
        if (col + j < out_vec_size) result[j] += float(mat[long(r) * matrix_ld + col + j]) * v;
    }
  }
  for (int j = 0; j < TN; ++j)
    for (int d = SM / 2; d >= 1; d /= 2) result[j] += simd_shuffle_down(result[j], ushort(d * SN));
  if (BM > 1) {
    if (lane_m == 0)
      for (int j = 0; j < TN; ++j) tgp[(sg_n * BM + sg_m) * SN * TN + lane_n * TN + j] = result[j];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sg_m == 0 && lane_m == 0)
      for (int j = 0; j < TN; ++j) {
        float s = 0.0f;
        for (int m = 0; m < BM; ++m) s += tgp[(sg_n * BM + m) * SN * TN + lane_n * TN + j];
        result[j] = s;
      }
  }
  if (sg_m == 0 && lane_m == 0)
    for (int j = 0; j < TN; ++j) {
      const int c = col + j;
      if (c >= out_vec_size) continue;
      out[c] = AXPBY ? T(alpha * result[j] + beta * float(bias[long(c) * bias_stride])) : T(result[j]);
    }
}

#define GEMV_COMMON_ARGS(T)                                                                                   \
  device T* out [[buffer(3)]], constant int& in_vec_size [[buffer(4)]],                                      \
      constant int& out_vec_size [[buffer(5)]], constant int& matrix_ld [[buffer(6)]],                       \
      constant float& alpha [[buffer(7)]], constant float& beta [[buffer(8)]],                               \
      constant int& batch_ndim [[buffer(9)]], constant int* batch_shape [[buffer(10)]],                      \
      constant long* vector_batch_stride [[buffer(11)]], constant long* matrix_batch_stride [[buffer(12)]], \
      constant long* bias_batch_stride [[buffer(13)]], constant int& bias_stride [[buffer(14)]],             \
      threadgroup float* tgp [[threadgroup(0)]], uint3 tid [[threadgroup_position_in_grid]],                \
      uint3 lid [[thread_position_in_threadgroup]], uint lane [[thread_index_in_simdgroup]]

#define GEMV_CALL(FN, T, BM, BN, SM, SN, TM, TN, NC, AXPBY, BIAS)                                             \
  FN<T, BM, BN, SM, SN, TM, TN, NC, AXPBY>(mat, in_vec, BIAS, out, in_vec_size, out_vec_size, matrix_ld,    \
                                           alpha, beta, batch_ndim, batch_shape, vector_batch_stride,       \
                                           matrix_batch_stride, bias_batch_stride, bias_stride, tgp, tid, lid, \
                                           lane)

// The bias argument exists only in the AXPBY kernels.
#define GEMV_KERNEL(STEM, FN, TNAME, T, BM, BN, SM, SN, TM, TN, NC)                                           \
  kernel void STEM##_##TNAME##_bm##BM##_bn##BN##_sm##SM##_sn##SN##_tm##TM##_tn##TN##_nc##NC##_axpby0(         \
      device const T* mat [[buffer(0)]], device const T* in_vec [[buffer(1)]], GEMV_COMMON_ARGS(T)) {             \
    GEMV_CALL(FN, T, BM, BN, SM, SN, TM, TN, NC, false, in_vec);                                               \
  }                                                                                                           \
  kernel void STEM##_##TNAME##_bm##BM##_bn##BN##_sm##SM##_sn##SN##_tm##TM##_tn##TN##_nc##NC##_axpby1(         \
      device const T* mat [[buffer(0)]], device const T* in_vec [[buffer(1)]],                                \
      device const T* bias [[buffer(2)]], GEMV_COMMON_ARGS(T)) {                                                  \
    GEMV_CALL(FN, T, BM, BN, SM, SN, TM, TN, NC, true, bias);                                                  \
  }

#define GEMV_BLOCKS(TNAME, T, BM, BN, SM, SN, TM, TN)           \
  GEMV_KERNEL(gemv, gemv_rows, TNAME, T, BM, BN, SM, SN, TM, TN, 0) \
  GEMV_KERNEL(gemv, gemv_rows, TNAME, T, BM, BN, SM, SN, TM, TN, 1)

#define GEMV_T_BLOCKS(TNAME, T, BM, BN, SM, SN, TM, TN)           \
  GEMV_KERNEL(gemv_t, gemv_cols, TNAME, T, BM, BN, SM, SN, TM, TN, 0) \
  GEMV_KERNEL(gemv_t, gemv_cols, TNAME, T, BM, BN, SM, SN, TM, TN, 1)

#define GEMV_TYPE(TNAME, T)                      \
  GEMV_BLOCKS(TNAME, T, 1, 8, 1, 32, 4, 4)       \
  GEMV_BLOCKS(TNAME, T, 1, 8, 1, 32, 1, 4)       \
  GEMV_BLOCKS(TNAME, T, 1, 1, 8, 4, 4, 4)        \
  GEMV_BLOCKS(TNAME, T, 1, 1, 8, 4, 1, 4)        \
  GEMV_BLOCKS(TNAME, T, 4, 1, 1, 32, 1, 4)       \
  GEMV_BLOCKS(TNAME, T, 4, 1, 1, 32, 4, 4)       \
  GEMV_BLOCKS(TNAME, T, 8, 1, 1, 32, 4, 4)       \
  GEMV_T_BLOCKS(TNAME, T, 1, 2, 8, 4, 4, 1)      \
  GEMV_T_BLOCKS(TNAME, T, 1, 2, 8, 4, 4, 4)      \
  GEMV_T_BLOCKS(TNAME, T, 1, 4, 8, 4, 4, 4)      \
  GEMV_T_BLOCKS(TNAME, T, 1, 16, 8, 4, 4, 4)     \
  GEMV_T_BLOCKS(TNAME, T, 1, 16, 4, 8, 4, 4)

GEMV_TYPE(float32, float)
GEMV_TYPE(float16, half)
#if defined(__HAVE_BFLOAT__)
GEMV_TYPE(bfloat16, bfloat)
#endif
