// Kernels: block reductions (sum, product, minimum, maximum, argmin, argmax),
// softmax, RMS and layer normalisation, and rotary embeddings.
//
// A reduction gives each output element one threadgroup of a power-of-two
// width B. The elements of block g are g * el_per_block .. (g + 1) *
// el_per_block - 1 in logical row-major order; each thread folds every B-th
// of them, the threadgroup combines its partials in a tree through
// threadgroup memory down to 64, and the first SIMD group finishes. The
// block functions are named simd_* because they end in SIMD-group operations.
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

// Five shuffle-down steps (those below B) leave the SIMD group's result in lane 0.
template <typename T, typename Op>
METAL_FUNC T simd_shuffle_reduce(Op op, T v, uint B) {
  for (ushort d = 16; d > 0; d >>= 1)
    if (d < B) v = op(v, simd_shuffle_down(v, d));
  return v;
}

struct OpSum {
  template <typename T> METAL_FUNC T identity() const { return T(0); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return T(a + b); }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return simd_shuffle_reduce(*this, v, B); }
  METAL_FUNC float simd(float v, uint) const { return simd_sum(v); }
  METAL_FUNC half simd(half v, uint) const { return simd_sum(v); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_sum(v); }
};

struct OpMul {
  template <typename T> METAL_FUNC T identity() const { return T(1); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return T(a * b); }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return simd_shuffle_reduce(*this, v, B); }
};

// A NaN wins over every number, so the extremum of a block holding one is NaN.
struct OpMax {
  template <typename T> METAL_FUNC T identity() const { return lowest_of<T>(); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return (is_nan(a) || a > b) ? a : b; }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return simd_shuffle_reduce(*this, v, B); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_max(v); }
};

struct OpMin {
  template <typename T> METAL_FUNC T identity() const { return highest_of<T>(); }
  template <typename T> METAL_FUNC T operator()(T a, T b) const { return (is_nan(a) || a < b) ? a : b; }
  template <typename T> METAL_FUNC T simd(T v, uint B) const { return simd_shuffle_reduce(*this, v, B); }
  METAL_FUNC uint simd(uint v, uint) const { return simd_min(v); }
};

// Threadgroup partials are held as S: float for the 16-bit float types
// (exact), the element type otherwise.
template <typename T, typename S, typename Op>
METAL_FUNC void simd_block_reduce(Op op, bool strided, uint src_numel, uint rank, constant uint* dims,
                                  constant uint* strides, uint el_per_block, const device T* src, device T* dst,
                                  threadgroup S* shared, uint tid, uint gid, uint B) {
  T acc = op.template identity<T>();
  const uint start = gid * el_per_block;
  const uint stop = min(start + el_per_block, src_numel);
  for (uint i = start + tid; i < stop; i += B) acc = op(acc, src[strided ? strided_index(i, rank, dims, strides) : i]);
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
METAL_FUNC void simd_block_argreduce(bool is_max, bool strided, uint src_numel, uint rank, constant uint* dims,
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
        const T o = simd_shuffle_down(best, d);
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
    simd_block_reduce(OP(), false, src_numel, rank, dims, dims, el_per_block, src, dst, shared, tid, gid, B);  \
  }                                                                                                            \
  kernel void NAME##_strided(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],        \
                             constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],          \
                             constant uint& el_per_block [[buffer(4)]], const device T* src [[buffer(5)]],     \
                             device T* dst [[buffer(6)]], threadgroup S* shared [[threadgroup(0)]],            \
                             uint tid [[thread_index_in_threadgroup]],                                         \
                             uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {  \
    simd_block_reduce(OP(), true, src_numel, rank, dims, strides, el_per_block, src, dst, shared, tid, gid, B); \
  }

#define ARG_REDUCE(NAME, MAX, T, S)                                                                             \
  kernel void NAME(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],                  \
                   constant uint* dims [[buffer(2)]], constant uint& el_per_block [[buffer(3)]],               \
                   const device T* src [[buffer(4)]], device uint* dst [[buffer(5)]],                          \
                   threadgroup S* shared_val [[threadgroup(0)]], threadgroup uint* shared_idx [[threadgroup(1)]], \
                   uint tid [[thread_index_in_threadgroup]], uint gid [[threadgroup_position_in_grid]],         \
                   uint B [[threads_per_threadgroup]]) {                                                       \
    simd_block_argreduce(MAX, false, src_numel, rank, dims, dims, el_per_block, src, dst, shared_val,          \
                              shared_idx, tid, gid, B);                                                        \
  }                                                                                                            \
  kernel void NAME##_strided(constant uint& src_numel [[buffer(0)]], constant uint& rank [[buffer(1)]],        \
                             constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],          \
                             constant uint& el_per_block [[buffer(4)]], const device T* src [[buffer(5)]],     \
                             device uint* dst [[buffer(6)]], threadgroup S* shared_val [[threadgroup(0)]],     \
                             threadgroup uint* shared_idx [[threadgroup(1)]],                                  \
                             uint tid [[thread_index_in_threadgroup]],                                         \
                             uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) {  \
    simd_block_argreduce(MAX, true, src_numel, rank, dims, strides, el_per_block, src, dst, shared_val,        \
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
