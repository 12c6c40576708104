// Kernels: block reductions (sum, product, minimum, maximum, argmin, argmax),
// softmax, RMS and layer normalisation, and rotary embeddings.
//
// A reduction gives each output element one threadgroup of a power-of-two
// width B. The elements of block g are g * el_per_block .. (g + 1) *
// el_per_block - 1 in logical row-major order; each thread folds every B-th
// of them, the threadgroup combines its partials in a tree through
// threadgroup memory down to 64, and the first SIMD group finishes.
#include <metal_stdlib>
using namespace metal;

METAL_FUNC uint strided_index(uint i, uint rank, constant uint* dims, constant uint* strides) {
  switch (rank) {
    case 1: return (i % dims[0]) * strides[0];
    case 2: return (i % dims[1]) * strides[1] + ((i / dims[1]) % dims[0]) * strides[0];
    case 3: {
      uint at = (i % dims[2]) * strides[2];
      i /= dims[2];
      at += (i % dims[1]) * strides[1];
      i /= dims[1];
      return at + (i % dims[0]) * strides[0];
    }
    case 4: {
      uint at = (i % dims[3]) * strides[3];
      i /= dims[3];
      at += (i % dims[2]) * strides[2];
      i /= dims[2];
      at += (i % dims[1]) * strides[1];
      i /= dims[1];
      return at + (i % dims[0]) * strides[0];
    }
    default: {
      uint at = 0;
      for (uint d = 0; d < rank; d++) {
        uint k = rank - 1 - d;
        at += (i % dims[k]) * strides[k];
        i /= dims[k];
      }
      return at;
    }
  }
}

template <typename T>
METAL_FUNC bool is_nan(T x) {
  return x != x;
}

// The identities of max and min: infinities for the float types.
template <typename T> METAL_FUNC T lowest_of() { return numeric_limits<T>::lowest(); }
template <typename T> METAL_FUNC T highest_of() { return numeric_limits<T>::max(); }
template <> METAL_FUNC float lowest_of<float>() { return -INFINITY; }
template <> METAL_FUNC float highest_of<float>() { return INFINITY; }
template <> METAL_FUNC half lowest_of<half>() { return half(-INFINITY); }
template <> METAL_FUNC half highest_of<half>() { return half(INFINITY); }
#if defined(__HAVE_BFLOAT__)
template <> METAL_FUNC bfloat lowest_of<bfloat>() { return bfloat(-INFINITY); }
template <> METAL_FUNC bfloat highest_of<bfloat>() { return bfloat(INFINITY); }
#endif

// SIMD-group shuffles move 32-bit and 16-bit values: a 64-bit value goes as
// its two 32-bit halves, a bfloat as its 16-bit pattern and a byte widened.
template <typename T> METAL_FUNC T shuffle_down(T v, ushort d) { return simd_shuffle_down(v, d); }
METAL_FUNC uchar shuffle_down(uchar v, ushort d) { return uchar(simd_shuffle_down(ushort(v), d)); }
#if __METAL_VERSION__ >= 220
METAL_FUNC long shuffle_down(long v, ushort d) {
  const ulong u = ulong(v);
  const uint lo = simd_shuffle_down(uint(u), d);
  const uint hi = simd_shuffle_down(uint(u >> 32), d);
  return long((ulong(hi) << 32) | ulong(lo));
}
#endif
#if defined(__HAVE_BFLOAT__)
METAL_FUNC bfloat shuffle_down(bfloat v, ushort d) {
  return as_type<bfloat>(simd_shuffle_down(as_type<ushort>(v), d));
}
#endif

// Five shuffle-down steps (those below B) leave the SIMD group's result in lane 0.
template <typename T, typename Op>
METAL_FUNC T shuffle_reduce(Op op, T v, uint B) {
  for (ushort d = 16; d > 0; d >>= 1)
    if (d < B) v = op(v, shuffle_down(v, d));
  return v;
}

struct OpSum {
  template <typename T> METAL_FUNC T identity() const { return T(0); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return T(a + b); }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return shuffle_reduce(*this, v, B); }
  METAL_FUNC float simd(float v, uint) const { return simd_sum(v); }
  METAL_FUNC half simd(half v, uint) const { return simd_sum(v); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_sum(v); }
};

struct OpMul {
  template <typename T> METAL_FUNC T identity() const { return T(1); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return T(a * b); }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return shuffle_reduce(*this, v, B); }
};

// A NaN wins over every number, so the extremum of a block holding one is NaN.
struct OpMax {
  template <typename T> METAL_FUNC T identity() const { return lowest_of<T>(); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return (is_nan(a) || a > b) ? a : b; }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return shuffle_reduce(*this, v, B); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_max(v); }
};

struct OpMin {
  template <typename T> METAL_FUNC T identity() const { return highest_of<T>(); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return (is_nan(a) || a < b) ? a : b; }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return shuffle_reduce(*this, v, B); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_min(v); }
};

// Threadgroup partials are held as S: float for the 16-bit float types
// (exact), the element type otherwise.
template <typename T, typename S, typename Op>
METAL_FUNC void block_reduce(Op op, bool strided, uint src_numel, uint rank, constant uint* dims,
                                  constant uint* strides, uint el_per_block, const device T* src, device T* dst,
                                  threadgroup S* shared, uint tid, uint gid, uint B) {
  const uint start = gid * el_per_block;
  const uint stop = min(start + el_per_block, src_numel);
  // Each thread's elements in a cascade: runs of 16 into level 0, each full
  // level carried into the next, so no partial takes more than 16 values
  // in a row below the top level (long sums keep their accuracy).
  T l0 = op.template identity<T>(), l1 = l0, l2 = l0, l3 = l0;
  uint count = 0;
  for (uint i = start + tid; i < stop; i += B) {
    l0 = op(l0, src[strided ? strided_index(i, rank, dims, strides) : i]);
    if ((++count & 15u) != 0) continue;
    l1 = op(l1, l0);
    l0 = op.template identity<T>();
    if ((count & 255u) != 0) continue;
    l2 = op(l2, l1);
    l1 = op.template identity<T>();
    if ((count & 4095u) != 0) continue;
    l3 = op(l3, l2);
    l2 = op.template identity<T>();
  }
  T acc = op(op(op(l0, l1), l2), l3);
  if (B >= 64) {
    shared[tid] = S(acc);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = B / 2; s >= 64; s >>= 1) {
      if (tid < s) {
        acc = op(acc, T(shared[tid + s]));
        shared[tid] = S(acc);
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid < 32) acc = op(acc, T(shared[tid + 32]));
  }
  if (tid < 32) {
    acc = op.simd(acc, B);
    if (tid == 0) dst[gid] = acc;
  }
}

// (position in the block, value) pairs: a NaN beats every number, equal values go to the
// smaller index, otherwise the larger (is_max) or smaller value wins.
template <typename T>
METAL_FUNC bool arg_wins(bool is_max, uint ia, T a, uint ib, T b) {
  const bool na = is_nan(a), nb = is_nan(b);
  if (na || nb) return na && (!nb || ia < ib);
  if (a == b) return ia < ib;
  return is_max ? a > b : a < b;
}

template <typename T, typename S>
METAL_FUNC void block_argreduce(bool is_max, bool strided, uint src_numel, uint rank, constant uint* dims,
                                     constant uint* strides, uint el_per_block, const device T* src,
                                     device uint* dst, threadgroup S* shared_val, threadgroup uint* shared_idx,
                                     uint tid, uint gid, uint B) {
  uint best_i = 0;
  T best = is_max ? lowest_of<T>() : highest_of<T>();
  const uint start = gid * el_per_block;
  const uint stop = min(start + el_per_block, src_numel);
  for (uint i = start + tid; i < stop; i += B) {
    const T x = src[strided ? strided_index(i, rank, dims, strides) : i];
    const uint k = i - start;
    if (arg_wins(is_max, k, x, best_i, best)) {
      best_i = k;
      best = x;
    }
  }
  if (B >= 64) {
    shared_val[tid] = S(best);
    shared_idx[tid] = best_i;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = B / 2; s >= 64; s >>= 1) {
      if (tid < s) {
        const T o = T(shared_val[tid + s]);
        const uint oi = shared_idx[tid + s];
        if (arg_wins(is_max, oi, o, best_i, best)) {
          best_i = oi;
          best = o;
          shared_val[tid] = S(best);
          shared_idx[tid] = best_i;
        }
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid < 32) {
      const T o = T(shared_val[tid + 32]);
      const uint oi = shared_idx[tid + 32];
      if (arg_wins(is_max, oi, o, best_i, best)) {
        best_i = oi;
        best = o;
      }
    }
  }
  if (tid < 32) {
    for (ushort d = 16; d > 0; d >>= 1) {
      if (d < B) {
        const uint oi = simd_shuffle_down(best_i, d);
        const T o = shuffle_down(best, d);
        if (arg_wins(is_max, oi, o, best_i, best)) {
          best_i = oi;
          best = o;
        }
      }
    }
    if (tid == 0) dst[gid] = best_i;
  }
}

#define REDUCE(NAME, OP, T, S)                                                                                  \
  kernel void NAME(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],                  \
                   constant uint* dims [[buffer(2)]], constant uint& el_per_block [[buffer(3)]],               \
                   const device T* src [[buffer(4)]], device T* dst [[buffer(5)]],                             \
                   threadgroup S* shared [[threadgroup(0)]], uint tid [[thread_index_in_threadgroup]],         \
                   uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {            \
    block_reduce(OP(), false, src_numel, rank, dims, dims, el_per_block, src, dst, shared, tid, gid, B);  \
  }                                                                                                            \
  kernel void NAME##_strided(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],        \
                             constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],          \
                             constant uint& el_per_block [[buffer(4)]], const device T* src [[buffer(5)]],     \
                             device T* dst [[buffer(6)]], threadgroup S* shared [[threadgroup(0)]],            \
                             uint tid [[thread_index_in_threadgroup]],                                         \
                             uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {  \
    block_reduce(OP(), true, src_numel, rank, dims, strides, el_per_block, src, dst, shared, tid, gid, B); \
  }

#define ARG_REDUCE(NAME, MAX, T, S)                                                                             \
  kernel void NAME(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],                  \
                   constant uint* dims [[buffer(2)]], constant uint& el_per_block [[buffer(3)]],               \
                   const device T* src [[buffer(4)]], device uint* dst [[buffer(5)]],                          \
                   threadgroup S* shared_val [[threadgroup(0)]], threadgroup uint* shared_idx [[threadgroup(1)]], \
                   uint tid [[thread_index_in_threadgroup]], uint gid [[threadgroup_position_in_grid]],         \
                   uint B [[threads_per_threadgroup]]) {                                                       \
    block_argreduce(MAX, false, src_numel, rank, dims, dims, el_per_block, src, dst, shared_val,          \
                              shared_idx, tid, gid, B);                                                        \
  }                                                                                                            \
  kernel void NAME##_strided(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],        \
                             constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],          \
                             constant uint& el_per_block [[buffer(4)]], const device T* src [[buffer(5)]],     \
                             device uint* dst [[buffer(6)]], threadgroup S* shared_val [[threadgroup(0)]],     \
                             threadgroup uint* shared_idx [[threadgroup(1)]],                                  \
                             uint tid [[thread_index_in_threadgroup]],                                         \
                             uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {  \
    block_argreduce(MAX, true, src_numel, rank, dims, strides, el_per_block, src, dst, shared_val,        \
                              shared_idx, tid, gid, B);                                                        \
  }

#define REDUCTIONS(TAG, T, S)                  \
  REDUCE(fast_sum_##TAG, OpSum, T, S)          \
  REDUCE(fast_mul_##TAG, OpMul, T, S)          \
  REDUCE(fast_max_##TAG, OpMax, T, S)          \
  REDUCE(fast_min_##TAG, OpMin, T, S)          \
  ARG_REDUCE(fast_argmax_##TAG, true, T, S)    \
  ARG_REDUCE(fast_argmin_##TAG, false, T, S)

REDUCTIONS(f32, float, float)
REDUCTIONS(f16, half, float)
REDUCTIONS(u32, uint, uint)
REDUCTIONS(u8, uchar, uchar)
#if __METAL_VERSION__ >= 220
REDUCTIONS(i64, long, long)
#endif
#if defined(__HAVE_BFLOAT__)
REDUCTIONS(bf16, bfloat, float)
#endif

// Row kernels: one threadgroup of B (a power of two) threads per row of
// ncols elements, computing in float.

// The running maximum m and the sum s of exp(x - m) of a set of values,
// merged with another such pair.
METAL_FUNC void merge_max_sum(thread float& m, thread float& s, float m2, float s2) {
  if (m2 == -INFINITY) return;
  if (m == -INFINITY) {
    m = m2;
    s = s2;
    return;
  }
  const float n = m > m2 ? m : m2;
  s = s * exp(m - n) + s2 * exp(m2 - n);
  m = n;
}

// The sum of every thread's v, returned to all threads.
METAL_FUNC float block_sum(float v, threadgroup float* tg, uint tid, uint B) {
  tg[tid] = v;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint k = B / 2; k > 0; k >>= 1) {
    if (tid < k) tg[tid] = tg[tid] + tg[tid + k];
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  return tg[0];
}

template <typename T>
METAL_FUNC void block_softmax(const device T* src, device T* dst, uint ncols, threadgroup float* tg_max,
                              threadgroup float* tg_sum, uint tid, uint gid, uint B) {
  const device T* row = src + gid * ncols;
  device T* out = dst + gid * ncols;
  float m = -INFINITY, s = 0.0f;
  for (uint i = tid; i < ncols; i += B) merge_max_sum(m, s, float(row[i]), 1.0f);
  tg_max[tid] = m;
  tg_sum[tid] = s;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint k = B / 2; k > 0; k >>= 1) {
    if (tid < k) {
      merge_max_sum(m, s, tg_max[tid + k], tg_sum[tid + k]);
      tg_max[tid] = m;
      tg_sum[tid] = s;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  const float row_max = tg_max[0], row_sum = tg_sum[0];
  for (uint i = tid; i < ncols; i += B) out[i] = T(exp(float(row[i]) - row_max) / row_sum);
}

template <typename T>
METAL_FUNC void block_rmsnorm(const device T* src, device T* dst, const device T* alpha, uint ncols, float eps,
                              threadgroup float* tg, uint tid, uint gid, uint B) {
  const device T* row = src + gid * ncols;
  device T* out = dst + gid * ncols;
  float sq = 0.0f;
  for (uint i = tid; i < ncols; i += B) sq += float(row[i]) * float(row[i]);
  const float scale = 1.0f / sqrt(block_sum(sq, tg, tid, B) / float(ncols) + eps);
  for (uint i = tid; i < ncols; i += B) out[i] = T(float(row[i]) * scale * float(alpha[i]));
}

template <typename T>
METAL_FUNC void block_layernorm(const device T* src, device T* dst, const device T* alpha, const device T* beta,
                                uint ncols, float eps, threadgroup float* tg_sum, threadgroup float* tg_sq,
                                uint tid, uint gid, uint B) {
  const device T* row = src + gid * ncols;
  device T* out = dst + gid * ncols;
  // Two passes: the mean, then the mean square distance from it (the one-pass
  // E[x^2] - mean^2 cancels to nothing, or below zero, on rows far from zero).
  float sum = 0.0f;
  for (uint i = tid; i < ncols; i += B) sum += float(row[i]);
  const float mean = block_sum(sum, tg_sum, tid, B) / float(ncols);
  float sq = 0.0f;
  for (uint i = tid; i < ncols; i += B) {
    const float d = float(row[i]) - mean;
    sq += d * d;
  }
  const float var = block_sum(sq, tg_sq, tid, B) / float(ncols);
  const float scale = 1.0f / sqrt(var + eps);
  for (uint i = tid; i < ncols; i += B)
    out[i] = T((float(row[i]) - mean) * scale * float(alpha[i]) + float(beta[i]));
}

// Rotates the pair (a, b) of src into dst by the angle whose cosine and sine
// are c and s.
template <typename T>
METAL_FUNC void rotate(const device T* src, device T* dst, uint a, uint b, float c, float s) {
  const float x = float(src[a]), y = float(src[b]);
  dst[a] = T(x * c - y * s);
  dst[b] = T(x * s + y * c);
}

#define ROW_KERNELS(TAG, T)                                                                                    \
  kernel void softmax_##TAG(const device T* src [[buffer(0)]], device T* dst [[buffer(1)]],                    \
                            constant uint& ncols [[buffer(2)]], threadgroup float* tg_max [[threadgroup(0)]],  \
                            threadgroup float* tg_sum [[threadgroup(1)]], uint tid [[thread_index_in_threadgroup]], \
                            uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {   \
    block_softmax(src, dst, ncols, tg_max, tg_sum, tid, gid, B);                                               \
  }                                                                                                            \
  kernel void rmsnorm_##TAG(const device T* src [[buffer(0)]], device T* dst [[buffer(1)]],                    \
                            const device T* alpha [[buffer(2)]], constant uint& ncols [[buffer(3)]],           \
                            constant float& eps [[buffer(4)]], threadgroup float* tg [[threadgroup(0)]],       \
                            uint tid [[thread_index_in_threadgroup]], uint gid [[threadgroup_position_in_grid]], \
                            uint B [[threads_per_threadgroup]]) {                                              \
    block_rmsnorm(src, dst, alpha, ncols, eps, tg, tid, gid, B);                                               \
  }                                                                                                            \
  kernel void layernorm_##TAG(const device T* src [[buffer(0)]], device T* dst [[buffer(1)]],                  \
                              const device T* alpha [[buffer(2)]], const device T* beta [[buffer(3)]],         \
                              constant uint& ncols [[buffer(4)]], constant float& eps [[buffer(5)]],           \
                              threadgroup float* tg_sum [[threadgroup(0)]], threadgroup float* tg_sq [[threadgroup(1)]], \
                              uint tid [[thread_index_in_threadgroup]], uint gid [[threadgroup_position_in_grid]], \
                              uint B [[threads_per_threadgroup]]) {                                            \
    block_layernorm(src, dst, alpha, beta, ncols, eps, tg_sum, tg_sq, tid, gid, B);                            \
  }                                                                                                            \
  /* Interleaved pairs (2i, 2i + 1) of rows of td = t * d values; cos and sin hold td / 2 values. */           \
  kernel void rope_i_##TAG(constant uint& bh [[buffer(0)]], constant uint& td [[buffer(1)]],                  \
                           const device T* src [[buffer(2)]], const device T* cos [[buffer(3)]],               \
                           const device T* sin [[buffer(4)]], device T* dst [[buffer(5)]],                     \
                           uint idx [[thread_position_in_grid]]) {                                             \
    if (idx >= bh * td / 2) return;                                                                            \
    const uint k = idx % (td / 2);                                                                             \
    rotate(src, dst, 2 * idx, 2 * idx + 1, float(cos[k]), float(sin[k]));                                      \
  }                                                                                                            \
  /* Halves (i, i + d / 2) of each d-vector of (bh, t, d) values; cos and sin are (t, d / 2). */              \
  kernel void rope_##TAG(constant uint& bh [[buffer(0)]], constant uint& td [[buffer(1)]],                    \
                         constant uint& d [[buffer(2)]], const device T* src [[buffer(3)]],                    \
                         const device T* cos [[buffer(4)]], const device T* sin [[buffer(5)]],                 \
                         device T* dst [[buffer(6)]], uint idx [[thread_position_in_grid]]) {                  \
    if (idx >= bh * td / 2) return;                                                                            \
    const uint i_bh = idx / (td / 2), i_td = idx % (td / 2);                                                   \
    const uint i_t = i_td / (d / 2), i_d = i_td % (d / 2);                                                     \
    const uint a = i_bh * td + i_t * d + i_d, k = i_t * (d / 2) + i_d;                                         \
    rotate(src, dst, a, a + d / 2, float(cos[k]), float(sin[k]));                                              \
  }                                                                                                            \
  /* Halves of each d-vector of (b, t, h, d) values; cos and sin are (t, d / 2). */                            \
  kernel void rope_thd_##TAG(constant uint& b [[buffer(0)]], constant uint& t [[buffer(1)]],                  \
                             constant uint& h [[buffer(2)]], constant uint& d [[buffer(3)]],                   \
                             const device T* src [[buffer(4)]], const device T* cos [[buffer(5)]],             \
                             const device T* sin [[buffer(6)]], device T* dst [[buffer(7)]],                   \
                             uint idx [[thread_position_in_grid]]) {                                           \
    if (idx >= b * t * h * d / 2) return;                                                                      \
    const uint i_bth = idx / (d / 2), i_d = idx % (d / 2);                                                     \
    const uint i_t = (i_bth / h) % t;                                                                          \
    const uint a = i_bth * d + i_d, k = i_t * (d / 2) + i_d;                                                   \
    rotate(src, dst, a, a + d / 2, float(cos[k]), float(sin[k]));                                              \
  }

ROW_KERNELS(f32, float)
ROW_KERNELS(f16, half)
#if defined(__HAVE_BFLOAT__)
ROW_KERNELS(bf16, bfloat)
#endif
