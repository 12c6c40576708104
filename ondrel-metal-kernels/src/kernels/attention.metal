// Scaled dot-product attention: O = softmax(Q K^T * scale + mask) V, with
// the softmax taken over the keys in float32 with a running maximum.
//
// steel_attention_*: tiled. A threadgroup of wm SIMD-groups (wn = 1) takes
// bq = 8 * wm query rows of one (batch, head); each SIMD-group keeps its 8
// rows of Q and of the output as 8 x 8 SIMD-group matrices over the head
// dimension and walks the keys in tiles of bk, staged in threadgroup memory
// (the K tile transposed, then the V tile in the same space).
//
// sdpa_vector_*: one query row per threadgroup, every SIMD-group taking
// every SIMD-group-count-th key with one lane per 32nd of the head dimension;
// the groups' partial results meet in threadgroup memory. The two-pass form
// splits the keys into blocks (pass 1, one threadgroup per block) and
// combines the blocks' partial results (pass 2).
//
// A mask is present when function constant 20 is true: for the vector
// kernels a boolean mask (false drops the key), for the tiled kernels a
// boolean mask or one of the value type added to the scaled scores. The mask
// buffer is bound either way; a one-element buffer serves when it is absent.
#include <metal_stdlib>
using namespace metal;

constant bool has_mask [[function_constant(20)]];

// Strides count elements; the head dimension is contiguous.
struct AttnParams {
  int q_len;
  int k_len;
  int gqa_factor;  // query heads per key and value head
  float scale;
  size_t q_strides[3];  // batch, head, row
  size_t k_strides[3];
  size_t v_strides[3];
  size_t o_strides[3];
};

struct AttnMaskParams {
  size_t m_strides[3];  // batch, head, query row; keys are contiguous
};

METAL_FUNC float attn_mask_score(float s, bool keep) { return keep ? s : -INFINITY; }
template <class M>
METAL_FUNC float attn_mask_score(float s, M add) {
  return s + float(add);
}

template <class T, class MaskT, int BQ, int BK, int BD, int WM, int WN>
METAL_FUNC void steel_attention(device const T* q, device const T* k, device const T* v, device T* o,
                                constant AttnParams& p, constant AttnMaskParams& mp, device const MaskT* mask,
                                threadgroup float* kv, threadgroup float* scratch_all, uint3 tid, uint sg,
                                uint lane) {
  static_assert(WN == 1 && BQ == 8 * WM && BK % 8 == 0 && BD % 8 == 0, "one 8-row fragment per SIMD-group");
  constexpr int DB = BD / 8, KB = BK / 8, THREADS = 32 * WM * WN;
  const int b = int(tid.z), h = int(tid.y), kvh = h / p.gqa_factor;
  const int q0 = int(tid.x) * BQ + int(sg) * 8;
  const int flat = int(sg) * 32 + int(lane);
  q += b * p.q_strides[0] + h * p.q_strides[1];
  k += b * p.k_strides[0] + kvh * p.k_strides[1];
  v += b * p.v_strides[0] + kvh * p.v_strides[1];
  o += b * p.o_strides[0] + h * p.o_strides[1];
  // Per SIMD-group: the score tile (8 x BK), an 8 x 8 staging block and the
  // rows' rescaling factors.
  threadgroup float* s_tile = scratch_all + sg * (8 * BK + 72);
  threadgroup float* stage = s_tile + 8 * BK;
  threadgroup float* row_factor = stage + 64;

  simdgroup_float8x8 qf[DB];
  simdgroup_float8x8 of[DB];
  const simdgroup_float8x8 zero = make_filled_simdgroup_matrix<float, 8, 8>(0.0f);
  for (int j = 0; j < DB; ++j) {
    for (int e = int(lane); e < 64; e += 32) {
      int row = q0 + e / 8;
      stage[e] = row < p.q_len ? float(q[row * p.q_strides[2] + j * 8 + e % 8]) * p.scale : 0.0f;
    }
    simdgroup_barrier(mem_flags::mem_threadgroup);
    simdgroup_load(qf[j], stage, 8);
    of[j] = zero;
    simdgroup_barrier(mem_flags::mem_threadgroup);
  }

  // Lane r < 8 keeps row r's running maximum and sum.
  float row_max = -INFINITY, row_sum = 0.0f;
  for (int k0 = 0; k0 < p.k_len; k0 += BK) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int e = flat; e < BK * BD; e += THREADS) {
      int key = e / BD, d = e % BD;
      kv[d * BK + key] = k0 + key < p.k_len ? float(k[(k0 + key) * p.k_strides[2] + d]) : 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int kb = 0; kb < KB; ++kb) {
      simdgroup_float8x8 s = zero;
      for (int j = 0; j < DB; ++j) {
        simdgroup_float8x8 kt;
        simdgroup_load(kt, kv + j * 8 * BK + kb * 8, BK);
        simdgroup_multiply_accumulate(s, qf[j], kt, s);
      }
      simdgroup_store(s, s_tile + kb * 8, BK);
    }
    simdgroup_barrier(mem_flags::mem_threadgroup);
    if (lane < 8) {
      const int row = q0 + int(lane);
      float mx = row_max;
      for (int c = 0; c < BK; ++c) {
        const int key = k0 + c;
        float s = s_tile[lane * BK + c];
        if (key >= p.k_len) s = -INFINITY;
        else if (has_mask && row < p.q_len)
          s = attn_mask_score(s, mask[b * mp.m_strides[0] + h * mp.m_strides[1] + row * mp.m_strides[2] + key]);
        s_tile[lane * BK + c] = s;
        mx = max(mx, s);
      }
      float sum = 0.0f;
      for (int c = 0; c < BK; ++c) {
        float e = mx == -INFINITY ? 0.0f : exp(s_tile[lane * BK + c] - mx);
        s_tile[lane * BK + c] = e;
        sum += e;
      }
      float factor = mx == -INFINITY ? 1.0f : exp(row_max - mx);
      row_sum = row_sum * factor + sum;
      row_max = mx;
      row_factor[lane] = factor;
    }
    simdgroup_barrier(mem_flags::mem_threadgroup);
    for (int e = int(lane); e < 64; e += 32) stage[e] = e / 8 == e % 8 ? row_factor[e / 8] : 0.0f;
    simdgroup_barrier(mem_flags::mem_threadgroup);
    simdgroup_float8x8 rescale;
    simdgroup_load(rescale, stage, 8);
    for (int j = 0; j < DB; ++j) simdgroup_multiply_accumulate(of[j], rescale, of[j], zero);

    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int e = flat; e < BK * BD; e += THREADS) {
      int key = e / BD, d = e % BD;
      kv[key * BD + d] = k0 + key < p.k_len ? float(v[(k0 + key) * p.v_strides[2] + d]) : 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int kb = 0; kb < KB; ++kb) {
      simdgroup_float8x8 pm;
      simdgroup_load(pm, s_tile + kb * 8, BK);
      for (int j = 0; j < DB; ++j) {
        simdgroup_float8x8 vm;
        simdgroup_load(vm, kv + kb * 8 * BD + j * 8, BD);
        simdgroup_multiply_accumulate(of[j], pm, vm, of[j]);
      }
    }
  }

  // Divide by the rows' sums and write the rows that exist.
  simdgroup_barrier(mem_flags::mem_threadgroup);
  if (lane < 8) row_factor[lane] = 1.0f / row_sum;
  simdgroup_barrier(mem_flags::mem_threadgroup);
  for (int e = int(lane); e < 64; e += 32) stage[e] = e / 8 == e % 8 ? row_factor[e / 8] : 0.0f;
  simdgroup_barrier(mem_flags::mem_threadgroup);
  simdgroup_float8x8 norm;
  simdgroup_load(norm, stage, 8);
  for (int j = 0; j < DB; ++j) {
    simdgroup_float8x8 r;
    simdgroup_multiply_accumulate(r, norm, of[j], zero);
    simdgroup_barrier(mem_flags::mem_threadgroup);
    simdgroup_store(r, s_tile, 8);
    simdgroup_barrier(mem_flags::mem_threadgroup);
    for (int e = int(lane); e < 64; e += 32) {
      int row = q0 + e / 8;
      if (row < p.q_len) o[row * p.o_strides[2] + j * 8 + e % 8] = T(s_tile[e]);
    }
  }
}

#define STEEL_ATTENTION(TNAME, T, MNAME, MaskT, BQ, BK, BD, WM, WN)                                                 \
  kernel void steel_attention_##TNAME##_bq##BQ##_bk##BK##_bd##BD##_wm##WM##_wn##WN##_mask##MNAME(                   \
      device const T* q [[buffer(0)]], device const T* k [[buffer(1)]], device const T* v [[buffer(2)]],            \
      device T* o [[buffer(3)]], constant AttnParams& params [[buffer(4)]],                                         \
      constant AttnMaskParams& mask_params [[buffer(5)]], device const MaskT* mask [[buffer(6)]],                   \
      threadgroup float* kv [[threadgroup(0)]], threadgroup float* scratch [[threadgroup(1)]],                      \
      uint3 tid [[threadgroup_position_in_grid]], uint sg [[simdgroup_index_in_threadgroup]],                       \
      uint lane [[thread_index_in_simdgroup]]) {                                                                    \
    steel_attention<T, MaskT, BQ, BK, BD, WM, WN>(q, k, v, o, params, mask_params, mask, kv, scratch, tid, sg, lane); \
  }

#define STEEL_ATTENTION_MASKS(TNAME, T, BQ, BK, BD, WM, WN)           \
  STEEL_ATTENTION(TNAME, T, TNAME, T, BQ, BK, BD, WM, WN)             \
  STEEL_ATTENTION(TNAME, T, bool, bool, BQ, BK, BD, WM, WN)

#define STEEL_ATTENTION_TYPE(TNAME, T)                  \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 32, 32, 4, 1)     \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 32, 64, 4, 1)     \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 32, 72, 4, 1)     \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 32, 80, 4, 1)     \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 32, 96, 4, 1)     \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 16, 128, 4, 1)    \
  STEEL_ATTENTION_MASKS(TNAME, T, 32, 16, 256, 4, 1)

STEEL_ATTENTION_TYPE(float32, float)
STEEL_ATTENTION_TYPE(float16, half)
STEEL_ATTENTION_MASKS(float16, half, 16, 8, 512, 2, 1)
#if defined(__HAVE_BFLOAT__)
STEEL_ATTENTION_TYPE(bfloat16, bfloat)
STEEL_ATTENTION_MASKS(bfloat16, bfloat, 16, 8, 512, 2, 1)
#endif

// The vector kernels' shared part: SG SIMD-groups walk the keys key_start +
// key_step * (sg + SG * t); returns, in every thread, the threadgroup's
// maximum score and sum of exponentials, and leaves in `acc` (lanes of
// SIMD-group 0) the sum of exp(score - maximum) * value over those keys.
template <class T, int D, int SG>
METAL_FUNC void sdpa_vector_keys(device const T* q, device const T* k, device const T* v, int n, size_t k_seq_stride,
                                 size_t v_seq_stride, float scale, device const bool* mask,
                                 size_t mask_kv_seq_stride, int key_start, int key_step, threadgroup float* tg,
                                 uint sg, uint lane, thread float* acc, thread float& max_out,
                                 thread float& sum_out) {
  constexpr int PER = (D + 31) / 32;
  float qv[PER], ov[PER];
  for (int i = 0; i < PER; ++i) {
    int d = int(lane) + 32 * i;
    qv[i] = d < D ? scale * float(q[d]) : 0.0f;
    ov[i] = 0.0f;
  }
  float m = -INFINITY, s = 0.0f;
  for (int key = key_start + key_step * int(sg); key < n; key += key_step * SG) {
    if (has_mask && !mask[key * mask_kv_seq_stride]) continue;
    float score = 0.0f;
    for (int i = 0; i < PER; ++i) {
      int d = int(lane) + 32 * i;
      if (d < D) score += qv[i] * float(k[key * k_seq_stride + d]);
    }
    score = simd_sum(score);
    float nm = max(m, score);
    float f = exp(m - nm), e = exp(score - nm);
    s = s * f + e;
    for (int i = 0; i < PER; ++i) {
      int d = int(lane) + 32 * i;
      if (d < D) ov[i] = ov[i] * f + e * float(v[key * v_seq_stride + d]);
    }
    m = nm;
  }
  threadgroup float* tg_max = tg;
  threadgroup float* tg_sum = tg + SG;
  threadgroup float* tg_out = tg + 2 * SG;
  if (lane == 0) {
    tg_max[sg] = m;
    tg_sum[sg] = s;
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  float big = -INFINITY;
  for (int g = 0; g < SG; ++g) big = max(big, float(tg_max[g]));
  float total = 0.0f;
  for (int g = 0; g < SG; ++g)
    if (tg_max[g] != -INFINITY) total += tg_sum[g] * exp(tg_max[g] - big);
  float f = m == -INFINITY ? 0.0f : exp(m - big);
  for (int i = 0; i < PER; ++i) {
    tg_out[sg * 32 + lane] = ov[i] * f;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sg == 0) {
      float a = 0.0f;
      for (int g = 0; g < SG; ++g) a += tg_out[g * 32 + lane];
      acc[i] = a;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  max_out = big;
  sum_out = total;
}

// One pass: out[(head * q_len + row) * D + d], grid (batch * heads, q_len, 1)
// threadgroups of 32 SIMD-groups.
#define SDPA_VECTOR(TNAME, T, D)                                                                                \
  kernel void sdpa_vector_##TNAME##_##D(                                                                         \
      device const T* q [[buffer(0)]], device const T* k [[buffer(1)]], device const T* v [[buffer(2)]],       \
      device T* out [[buffer(3)]], constant int& gqa_factor [[buffer(4)]], constant int& n [[buffer(5)]],      \
      constant size_t& k_head_stride [[buffer(6)]], constant size_t& k_seq_stride [[buffer(7)]],               \
      constant size_t& v_head_stride [[buffer(8)]], constant size_t& v_seq_stride [[buffer(9)]],               \
      constant float& scale [[buffer(10)]], device const bool* mask [[buffer(11)]],                            \
      constant size_t& mask_kv_seq_stride [[buffer(12)]], constant size_t& mask_q_seq_stride [[buffer(13)]],   \
      constant size_t& mask_head_stride [[buffer(14)]], threadgroup float* tg [[threadgroup(0)]],              \
      uint3 tid [[threadgroup_position_in_grid]], uint3 groups [[threadgroups_per_grid]],                      \
      uint sg [[simdgroup_index_in_threadgroup]], uint lane [[thread_index_in_simdgroup]]) {                   \
    const size_t head = tid.x, row = tid.y, kv_head = head / gqa_factor;                                        \
    const size_t flat = head * groups.y + row;                                                                  \
    float acc[(D + 31) / 32], mx, total;                                                                        \
    sdpa_vector_keys<T, D, 32>(q + flat * D, k + kv_head * k_head_stride, v + kv_head * v_head_stride, n,       \
                               k_seq_stride, v_seq_stride, scale,                                               \
                               mask + head * mask_head_stride + row * mask_q_seq_stride, mask_kv_seq_stride,    \
                               0, 1, tg, sg, lane, acc, mx, total);                                             \
    if (sg == 0)                                                                                                \
      for (int i = 0; i < (D + 31) / 32; ++i) {                                                                 \
        int d = int(lane) + 32 * i;                                                                             \
        if (d < D) out[flat * D + d] = T(acc[i] / total);                                                       \
      }                                                                                                         \
  }

// Pass 1: grid (batch * heads, q_len, blocks) threadgroups of 8 SIMD-groups;
// block b takes the keys b, b + blocks, ... and writes its normalised
// partial output, its sum of exponentials and its maximum score.
#define SDPA_VECTOR_2PASS_1(TNAME, T, D)                                                                        \
  kernel void sdpa_vector_2pass_1_##TNAME##_##D(                                                                 \
      device const T* q [[buffer(0)]], device const T* k [[buffer(1)]], device const T* v [[buffer(2)]],       \
      device float* partials [[buffer(3)]], device float* sums [[buffer(4)]], device float* maxs [[buffer(5)]], \
      constant int& gqa_factor [[buffer(6)]], constant int& n [[buffer(7)]],                                   \
      constant size_t& k_head_stride [[buffer(8)]], constant size_t& k_seq_stride [[buffer(9)]],               \
      constant size_t& v_head_stride [[buffer(10)]], constant size_t& v_seq_stride [[buffer(11)]],             \
      constant float& scale [[buffer(12)]], device const bool* mask [[buffer(13)]],                            \
      constant size_t& mask_kv_seq_stride [[buffer(14)]], constant size_t& mask_q_seq_stride [[buffer(15)]],   \
      constant size_t& mask_head_stride [[buffer(16)]], threadgroup float* tg [[threadgroup(0)]],              \
      uint3 tid [[threadgroup_position_in_grid]], uint3 groups [[threadgroups_per_grid]],                      \
      uint sg [[simdgroup_index_in_threadgroup]], uint lane [[thread_index_in_simdgroup]]) {                   \
    const size_t head = tid.x, row = tid.y, block = tid.z, blocks = groups.z, kv_head = head / gqa_factor;      \
    const size_t flat = head * groups.y + row, slot = flat * blocks + block;                                    \
    float acc[(D + 31) / 32], mx, total;                                                                        \
    sdpa_vector_keys<T, D, 8>(q + flat * D, k + kv_head * k_head_stride, v + kv_head * v_head_stride, n,        \
                              k_seq_stride, v_seq_stride, scale,                                                \
                              mask + head * mask_head_stride + row * mask_q_seq_stride, mask_kv_seq_stride,     \
                              int(block), int(blocks), tg, sg, lane, acc, mx, total);                           \
    if (sg == 0) {                                                                                              \
      for (int i = 0; i < (D + 31) / 32; ++i) {                                                                 \
        int d = int(lane) + 32 * i;                                                                             \
        if (d < D) partials[slot * D + d] = total > 0.0f ? acc[i] / total : 0.0f;                              \
      }                                                                                                         \
      if (lane == 0) {                                                                                          \
        sums[slot] = total;                                                                                     \
        maxs[slot] = mx;                                                                                        \
      }                                                                                                         \
    }                                                                                                           \
  }

// Pass 2: grid (batch * heads, q_len, 1) threadgroups of 32 threads; weighs
// each block's partial output by its share of the row's softmax.
template <class T, int D>
METAL_FUNC void sdpa_vector_combine(device const float* partials, device const float* sums, device const float* maxs,
                                    device T* out, int blocks, size_t flat, uint lane) {
  float big = -INFINITY;
  for (int b = 0; b < blocks; ++b) big = max(big, maxs[flat * blocks + b]);
  float total = 0.0f;
  for (int b = 0; b < blocks; ++b)
    if (sums[flat * blocks + b] > 0.0f) total += sums[flat * blocks + b] * exp(maxs[flat * blocks + b] - big);
  for (int d = int(lane); d < D; d += 32) {
    float a = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      float w = sums[flat * blocks + b];
      if (w > 0.0f) a += w * exp(maxs[flat * blocks + b] - big) * partials[(flat * blocks + b) * D + d];
    }
    out[flat * D + d] = T(a / total);
  }
}

#define SDPA_VECTOR_2PASS_2(TNAME, T, D)                                                                        \
  kernel void sdpa_vector_2pass_2_##TNAME##_##D(                                                                 \
      device const float* partials [[buffer(0)]], device const float* sums [[buffer(1)]],                      \
      device const float* maxs [[buffer(2)]], device T* out [[buffer(3)]], constant int& blocks [[buffer(4)]], \
      uint3 tid [[threadgroup_position_in_grid]], uint3 groups [[threadgroups_per_grid]],                      \
      uint lane [[thread_index_in_simdgroup]]) {                                                                \
    sdpa_vector_combine<T, D>(partials, sums, maxs, out, blocks, size_t(tid.x) * groups.y + tid.y, lane);       \
  }

#define SDPA_VECTOR_ALL(TNAME, T, D) \
  SDPA_VECTOR(TNAME, T, D)           \
  SDPA_VECTOR_2PASS_1(TNAME, T, D)   \
  SDPA_VECTOR_2PASS_2(TNAME, T, D)

#define SDPA_VECTOR_TYPE(TNAME, T)  \
  SDPA_VECTOR_ALL(TNAME, T, 32)     \
  SDPA_VECTOR_ALL(TNAME, T, 64)     \
  SDPA_VECTOR_ALL(TNAME, T, 72)     \
  SDPA_VECTOR_ALL(TNAME, T, 80)     \
  SDPA_VECTOR_ALL(TNAME, T, 96)     \
  SDPA_VECTOR_ALL(TNAME, T, 128)    \
  SDPA_VECTOR_ALL(TNAME, T, 256)    \
  SDPA_VECTOR_ALL(TNAME, T, 512)

SDPA_VECTOR_TYPE(float, float)
SDPA_VECTOR_TYPE(float16_t, half)
#if defined(__HAVE_BFLOAT__)
SDPA_VECTOR_TYPE(bfloat16_t, bfloat)
#endif
