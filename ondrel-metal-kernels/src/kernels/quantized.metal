// Block-quantised matrix products: float32 activations times the transpose
// of a weight matrix held in GGML blocks, y = x . W^T.
//
// Every format is read through one decoder: `chunk16` returns the 16 value
// codes of one aligned 16-value chunk of a block together with the chunk's
// scale a and offset b, so that value = a * code + b (for the K formats a and
// b are the sub-block's scale and negated min). The matrix-vector kernels dot
// codes and activations per chunk, the matrix-matrix kernel dequantises
// chunks to half precision into threadgroup memory and multiplies 8 x 8
// SIMD-group matrices.
#include <metal_stdlib>
using namespace metal;

struct block_q4_0 { half d; uchar qs[16]; };
struct block_q4_1 { half d; half m; uchar qs[16]; };
struct block_q5_0 { half d; uchar qh[4]; uchar qs[16]; };
struct block_q5_1 { half d; half m; uchar qh[4]; uchar qs[16]; };
struct block_q8_0 { half d; int8_t qs[32]; };
struct block_q2_K { uchar scales[16]; uchar qs[64]; half d; half dmin; };
struct block_q3_K { uchar hmask[32]; uchar qs[64]; uchar scales[12]; half d; };
struct block_q4_K { half d; half dmin; uchar scales[12]; uchar qs[128]; };
struct block_q5_K { half d; half dmin; uchar scales[12]; uchar qh[32]; uchar qs[128]; };
struct block_q6_K { uchar ql[128]; uchar qh[64]; int8_t scales[16]; half d; };

// Code of value p (0 .. 31) of a nibble-packed 32-value block.
METAL_FUNC int nibble_at(device const uchar* qs, int p) { return p < 16 ? (qs[p] & 15) : (qs[p - 16] >> 4); }

METAL_FUNC uint load_u32(device const uchar* b) {
  return uint(b[0]) | (uint(b[1]) << 8) | (uint(b[2]) << 16) | (uint(b[3]) << 24);
}

// 6-bit scale and min codes of sub-block j (0 .. 7) of Q4K and Q5K.
METAL_FUNC void scale_min_k4(int j, device const uchar* q, thread int& sc, thread int& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}

METAL_FUNC void chunk16(device const block_q4_0* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) c[i] = float(nibble_at(x->qs, 16 * il + i) - 8);
  a = float(x->d);
  b = 0.0f;
}

METAL_FUNC void chunk16(device const block_q4_1* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) c[i] = float(nibble_at(x->qs, 16 * il + i));
  a = float(x->d);
  b = float(x->m);
}

METAL_FUNC void chunk16(device const block_q5_0* x, int il, thread float* c, thread float& a, thread float& b) {
  const uint h = load_u32(x->qh);
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i;
    c[i] = float((nibble_at(x->qs, p) | int(((h >> p) & 1u) << 4)) - 16);
  }
  a = float(x->d);
  b = 0.0f;
}

METAL_FUNC void chunk16(device const block_q5_1* x, int il, thread float* c, thread float& a, thread float& b) {
  const uint h = load_u32(x->qh);
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i;
    c[i] = float(nibble_at(x->qs, p) | int(((h >> p) & 1u) << 4));
  }
  a = float(x->d);
  b = float(x->m);
}

METAL_FUNC void chunk16(device const block_q8_0* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) c[i] = float(x->qs[16 * il + i]);
  a = float(x->d);
  b = 0.0f;
}

// Q2K: sixteen sub-blocks of 16; value p sits in bits 2s of qs[32h + u]
// with p = 128h + 32s + u.
METAL_FUNC void chunk16(device const block_q2_K* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i, h = p / 128, s = (p % 128) / 32, u = p % 32;
    c[i] = float((x->qs[32 * h + u] >> (2 * s)) & 3);
  }
  a = float(x->d) * float(x->scales[il] & 15);
  b = -(float(x->dmin) * float(x->scales[il] >> 4));
}

// Q3K: low two bits as in Q2K, the third bit in hmask; codes -4 .. 3.
METAL_FUNC void chunk16(device const block_q3_K* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i, h = p / 128, s = (p % 128) / 32, u = p % 32;
    const int low = (x->qs[32 * h + u] >> (2 * s)) & 3;
    const int bit = (x->hmask[u] >> (4 * h + s)) & 1;
    c[i] = float(bit ? low : low - 4);
  }
  const int low = il < 8 ? (x->scales[il] & 15) : (x->scales[il - 8] >> 4);
  const int high = (x->scales[8 + il % 4] >> (2 * (il / 4))) & 3;
  a = float(x->d) * float((low | (high << 4)) - 32);
  b = 0.0f;
}

// Q4K: eight sub-blocks of 32; value p = 64g + 32hi + u is nibble hi of qs[32g + u].
METAL_FUNC void chunk16(device const block_q4_K* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i, g = p / 64, hi = (p % 64) / 32, u = p % 32;
    const uchar q = x->qs[32 * g + u];
    c[i] = float(hi ? (q >> 4) : (q & 15));
  }
  int sc, m;
  scale_min_k4(il / 2, x->scales, sc, m);
  a = float(x->d) * float(sc);
  b = -(float(x->dmin) * float(m));
}

// Q5K: Q4K's nibbles plus a fifth bit, bit 2g + hi of qh[u].
METAL_FUNC void chunk16(device const block_q5_K* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i, g = p / 64, hi = (p % 64) / 32, u = p % 32;
    const uchar q = x->qs[32 * g + u];
    const int low = hi ? (q >> 4) : (q & 15);
    c[i] = float(low + 16 * ((x->qh[u] >> (2 * g + hi)) & 1));
  }
  int sc, m;
  scale_min_k4(il / 2, x->scales, sc, m);
  a = float(x->d) * float(sc);
  b = -(float(x->dmin) * float(m));
}

// Q6K: value p = 128h + 32q + u; low four bits from ql, high two from qh; codes -32 .. 31.
METAL_FUNC void chunk16(device const block_q6_K* x, int il, thread float* c, thread float& a, thread float& b) {
  for (int i = 0; i < 16; ++i) {
    const int p = 16 * il + i, h = p / 128, q = (p % 128) / 32, u = p % 32;
    const int low = (x->ql[64 * h + u + 32 * (q & 1)] >> (4 * (q >> 1))) & 15;
    const int high = (x->qh[32 * h + u] >> (2 * q)) & 3;
    c[i] = float((low | (high << 4)) - 32);
  }
  a = float(x->d) * float(x->scales[il]);
  b = 0.0f;
}

// ---------------------------------------------------------------- matrix-vector

// One activation row against RPS weight rows per SIMD group. Lanes stride
// over the row's 16-value chunks; each chunk adds a * sum(y * code) + b * sum(y).
// Rows at or past ne01 are neither read nor written.
template <typename B, int QK, int RPS>
METAL_FUNC void mul_mv_rows(device const char* src0, device const float* src1, device float* dst, int64_t ne00,
                            int64_t ne01, uint tg, uint sg, uint nsg, uint lane) {
  const int64_t chunks = ne00 / 16;
  const int64_t per_block = QK / 16;
  const int64_t row_bytes = (ne00 / QK) * int64_t(sizeof(B));
  const int64_t first = (int64_t(tg) * nsg + sg) * RPS;
  float sums[RPS];
  for (int r = 0; r < RPS; ++r) sums[r] = 0.0f;
  float y[16];
  float code[16];
  for (int64_t ch = lane; ch < chunks; ch += 32) {
    float ysum = 0.0f;
    for (int i = 0; i < 16; ++i) {
      y[i] = src1[ch * 16 + i];
      ysum += y[i];
    }
    for (int r = 0; r < RPS; ++r) {
      if (first + r >= ne01) break;
      device const B* blk = (device const B*)(src0 + (first + r) * row_bytes) + ch / per_block;
      float a, b;
      chunk16(blk, int(ch % per_block), code, a, b);
      float dot = 0.0f;
      for (int i = 0; i < 16; ++i) dot += y[i] * code[i];
      sums[r] += a * dot + b * ysum;
    }
  }
  for (int r = 0; r < RPS; ++r) {
    if (first + r >= ne01) break;
    const float total = simd_sum(sums[r]);
    if (lane == 0) dst[first + r] = total;
  }
}

#define QUANTIZED_MUL_MV(NAME, B, QK, RPS)                                                                          \
  kernel void NAME(device const char* src0 [[buffer(0)]], device const float* src1 [[buffer(1)]],                  \
                   device float* dst [[buffer(2)]], constant int64_t& ne00 [[buffer(3)]],                          \
                   constant int64_t& ne01 [[buffer(4)]], constant int64_t& ne02 [[buffer(5)]],                     \
                   constant uint64_t& nb00 [[buffer(6)]], constant uint64_t& nb01 [[buffer(7)]],                   \
                   constant uint64_t& nb02 [[buffer(8)]], constant int64_t& ne10 [[buffer(9)]],                    \
                   constant int64_t& ne11 [[buffer(10)]], constant int64_t& ne12 [[buffer(11)]],                   \
                   constant uint64_t& nb10 [[buffer(12)]], constant uint64_t& nb11 [[buffer(13)]],                 \
                   constant uint64_t& nb12 [[buffer(14)]], constant int64_t& ne0 [[buffer(15)]],                   \
                   constant int64_t& ne1 [[buffer(16)]], constant uint& r2 [[buffer(17)]],                         \
                   constant uint& r3 [[buffer(18)]], uint3 tgpig [[threadgroup_position_in_grid]],                 \
                   uint3 ntg [[threads_per_threadgroup]], uint sgitg [[simdgroup_index_in_threadgroup]],           \
                   uint tiisg [[thread_index_in_simdgroup]]) {                                                     \
    mul_mv_rows<B, QK, RPS>(src0, src1, dst, ne00, ne01, tgpig.x, sgitg, (ntg.x * ntg.y) / 32, tiisg);             \
  }

QUANTIZED_MUL_MV(kernel_mul_mv_q4_0_f32, block_q4_0, 32, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q4_1_f32, block_q4_1, 32, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q5_0_f32, block_q5_0, 32, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q5_1_f32, block_q5_1, 32, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q8_0_f32, block_q8_0, 32, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q2_K_f32, block_q2_K, 256, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q3_K_f32, block_q3_K, 256, 2)
QUANTIZED_MUL_MV(kernel_mul_mv_q4_K_f32, block_q4_K, 256, 4)
QUANTIZED_MUL_MV(kernel_mul_mv_q5_K_f32, block_q5_K, 256, 2)
QUANTIZED_MUL_MV(kernel_mul_mv_q6_K_f32, block_q6_K, 256, 1)

// ---------------------------------------------------------------- matrix-matrix

// One threadgroup of 128 threads computes 64 weight rows (grid y) by 32
// activation rows (grid x) of batch z. Per step of 32 along k, two threads
// per weight row dequantise 16 values each, rounded to half precision, and
// four threads per activation row load 8 floats each; threadgroup memory
// holds the weight tile k-major ([32][64] floats, 8192 bytes: the SIMD-group
// product takes operands of one element type) and the activation tile
// row-major ([32][32] floats, 4096 bytes). SIMD group s accumulates
// weight rows 32 (s mod 2) .. +31 against activation rows 16 (s / 2) .. +15
// in eight 8 x 8 float accumulators.
template <typename B, int QK>
METAL_FUNC void mul_mm_tile(device const char* src0, device const char* src1, device float* dst,
                            threadgroup char* shmem, int64_t ne00, int64_t ne02, uint64_t nb01, uint64_t nb02,
                            uint64_t nb03, int64_t ne12, uint64_t nb10, uint64_t nb11, uint64_t nb12, uint64_t nb13,
                            int64_t ne0, int64_t ne1, uint r2, uint r3, uint3 tgpig, uint tiitg, uint sgitg) {
  threadgroup float* sa = (threadgroup float*)shmem;
  threadgroup float* sb = (threadgroup float*)(shmem + 8192);
  const int64_t r0 = int64_t(tgpig.y) * 64;
  const int64_t c0 = int64_t(tgpig.x) * 32;
  const int64_t im = tgpig.z;
  const int64_t i12 = im % ne12, i13 = im / ne12;

  // Rows past the matrix edge read the last row; their results are dropped.
  const int wr = int(tiitg / 2), wpart = int(tiitg % 2);
  const int64_t w_row = min(r0 + wr, ne0 - 1);
  device const char* wsrc = src0 + uint64_t(i12 / r2) * nb02 + uint64_t(i13 / r3) * nb03 + uint64_t(w_row) * nb01;
  const int ar = int(tiitg / 4), apart = int(tiitg % 4);
  const int64_t a_row = min(c0 + ar, ne1 - 1);
  device const char* asrc = src1 + uint64_t(i12) * nb12 + uint64_t(i13) * nb13 + uint64_t(a_row) * nb11;

  const int w_off = int(sgitg % 2) * 32;
  const int a_off = int(sgitg / 2) * 16;
  simdgroup_float8x8 acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = make_filled_simdgroup_matrix<float, 8>(0.0f);
  float code[16];

  for (int64_t k0 = 0; k0 < ne00; k0 += 32) {
    float a, b;
    chunk16((device const B*)wsrc + k0 / QK, int((k0 % QK) / 16) + wpart, code, a, b);
    for (int i = 0; i < 16; ++i) sa[(16 * wpart + i) * 64 + wr] = float(half(a * code[i] + b));
    device const float* y = (device const float*)(asrc + uint64_t(k0 + 8 * apart) * nb10);
    for (int i = 0; i < 8; ++i) sb[ar * 32 + 8 * apart + i] = y[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int kk = 0; kk < 32; kk += 8) {
      simdgroup_float8x8 mw[4];
      simdgroup_float8x8 mx[2];
      for (int w = 0; w < 4; ++w) simdgroup_load(mw[w], sa + kk * 64 + w_off + 8 * w, 64);
      for (int x = 0; x < 2; ++x) simdgroup_load(mx[x], sb + (a_off + 8 * x) * 32 + kk, 32);
      for (int x = 0; x < 2; ++x)
        for (int w = 0; w < 4; ++w) simdgroup_multiply_accumulate(acc[4 * x + w], mx[x], mw[w], acc[4 * x + w]);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }

  device float* out = dst + im * ne1 * ne0;
  if (c0 + 32 <= ne1 && r0 + 64 <= ne0) {
    for (int x = 0; x < 2; ++x)
      for (int w = 0; w < 4; ++w)
        simdgroup_store(acc[4 * x + w], out + (c0 + a_off + 8 * x) * ne0 + r0 + w_off + 8 * w, ulong(ne0));
    return;
  }
  // A tile cut by the matrix edge: through threadgroup memory ([32][64]
  // floats), then copied inside the bounds by the first SIMD group.
  threadgroup float* tile = (threadgroup float*)shmem;
  for (int x = 0; x < 2; ++x)
    for (int w = 0; w < 4; ++w) simdgroup_store(acc[4 * x + w], tile + (a_off + 8 * x) * 64 + w_off + 8 * w, 64);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  if (sgitg == 0) {
    for (uint i = tiitg; i < 32 * 64; i += 32) {
      const int64_t c = c0 + i / 64, r = r0 + i % 64;
      if (c < ne1 && r < ne0) out[c * ne0 + r] = tile[i];
    }
  }
}

#define QUANTIZED_MUL_MM(NAME, B, QK)                                                                               \
  kernel void NAME(device const char* src0 [[buffer(0)]], device const char* src1 [[buffer(1)]],                   \
                   device float* dst [[buffer(2)]], constant int64_t& ne00 [[buffer(3)]],                          \
                   constant int64_t& ne02 [[buffer(4)]], constant uint64_t& nb01 [[buffer(5)]],                    \
                   constant uint64_t& nb02 [[buffer(6)]], constant uint64_t& nb03 [[buffer(7)]],                   \
                   constant int64_t& ne12 [[buffer(8)]], constant uint64_t& nb10 [[buffer(9)]],                    \
                   constant uint64_t& nb11 [[buffer(10)]], constant uint64_t& nb12 [[buffer(11)]],                 \
                   constant uint64_t& nb13 [[buffer(12)]], constant int64_t& ne0 [[buffer(13)]],                   \
                   constant int64_t& ne1 [[buffer(14)]], constant uint& r2 [[buffer(15)]],                         \
                   constant uint& r3 [[buffer(16)]], threadgroup char* shmem [[threadgroup(0)]],                   \
                   uint3 tgpig [[threadgroup_position_in_grid]], uint tiitg [[thread_index_in_threadgroup]],       \
                   uint sgitg [[simdgroup_index_in_threadgroup]]) {                                                \
    mul_mm_tile<B, QK>(src0, src1, dst, shmem, ne00, ne02, nb01, nb02, nb03, ne12, nb10, nb11, nb12, nb13, ne0,    \
                       ne1, r2, r3, tgpig, tiitg, sgitg);                                                          \
  }

QUANTIZED_MUL_MM(kernel_mul_mm_q4_0_f32, block_q4_0, 32)
QUANTIZED_MUL_MM(kernel_mul_mm_q4_1_f32, block_q4_1, 32)
QUANTIZED_MUL_MM(kernel_mul_mm_q5_0_f32, block_q5_0, 32)
QUANTIZED_MUL_MM(kernel_mul_mm_q5_1_f32, block_q5_1, 32)
QUANTIZED_MUL_MM(kernel_mul_mm_q8_0_f32, block_q8_0, 32)
QUANTIZED_MUL_MM(kernel_mul_mm_q2_K_f32, block_q2_K, 256)
QUANTIZED_MUL_MM(kernel_mul_mm_q3_K_f32, block_q3_K, 256)
QUANTIZED_MUL_MM(kernel_mul_mm_q4_K_f32, block_q4_K, 256)
QUANTIZED_MUL_MM(kernel_mul_mm_q5_K_f32, block_q5_K, 256)
QUANTIZED_MUL_MM(kernel_mul_mm_q6_K_f32, block_q6_K, 256)
