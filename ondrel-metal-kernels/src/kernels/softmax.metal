// Kernels: softmax along one dimension, plain and safe (a slice whose
// elements are all -inf gives zeros), for float, half and bfloat tensors of
// any layout; results are written contiguously.
//
// One threadgroup of a power-of-two width B per slice (the n elements along
// the dimension at one position of the others), computing in float: the
// slice's maximum m, then the sum s of exp(x - m), then exp(x - m) / s
// rounded once to the element type (or, where the launch asks for it, the
// exponential rounded to the element type first and its quotient by s
// rounded again). Each thread sums every B-th exponential
// in the block reductions' cascade (runs of 16 carried upwards), the
// partials meet in reduce.metal's tree down to 64 and the first SIMD group
// finishes with simd_sum: exactly the order of reduce.metal's sum over one
// block of the same width, so the sum is the one a separate reduction of the
// exponentials gives. The threads meet at four threadgroup barriers.
#include <metal_stdlib>
using namespace metal;

// Where slice `slice` starts: the slice index spelled in the kept dims
// (row-major) and weighed by their strides.
METAL_FUNC uint softmax_slice_start(uint slice, uint rank, constant uint* dims, constant uint* strides) {
  uint at = 0;
  for (uint d = 0; d < rank; d++) {
    const uint k = rank - 1 - d;
    at += (slice % dims[k]) * strides[k];
    slice /= dims[k];
  }
  return at;
}

// The larger of two values; a NaN wins over every number.
METAL_FUNC float softmax_larger(float a, float b) { return (a != a || a > b) ? a : b; }

// The value the block reductions' tree leaves at position i < 64 once it
// has halved the B partials in `part` down to 64 (a[i] + a[i + s] for
// s = B / 2, B / 4, ..., 64), in the tree's own order. B is at most 1024.
METAL_FUNC float softmax_tree_sum(threadgroup float* part, uint i, uint B) {
  float v[16];
  const uint leaves = B / 64;
  for (uint j = 0; j < leaves; j++) v[j] = part[i + 64 * j];
  for (uint h = leaves / 2; h > 0; h >>= 1)
    for (uint j = 0; j < h; j++) v[j] = v[j] + v[j + h];
  return v[0];
}

// Threadgroup memory: B partials, then the first SIMD group's W = min(B, 32)
// maxima, then the slice's sum.
template <typename T>
METAL_FUNC void softmax_slice(bool safe, bool round_exps, uint rank, constant uint* dims, constant uint* strides, uint n, uint step,
                              uint inner, const device T* src, device T* dst, threadgroup float* shared, uint tid,
                              uint gid, uint B) {
  const device T* x = src + softmax_slice_start(gid, rank, dims, strides);
  device T* y = dst + (gid / inner) * n * inner + gid % inner;
  const uint W = min(B, 32u);
  threadgroup float* maxima = shared + B;
  threadgroup float* total = shared + B + 32;

  // The maximum (its order does not matter): each of the first W threads
  // folds every W-th partial, then every thread folds those W.
  float m = -INFINITY;
  for (uint k = tid; k < n; k += B) m = softmax_larger(m, float(x[k * step]));
  shared[tid] = m;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  if (tid < W) {
    for (uint i = tid + W; i < B; i += W) m = softmax_larger(m, shared[i]);
    maxima[tid] = m;
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  m = maxima[0];
  for (uint i = 1; i < W; i++) m = softmax_larger(m, maxima[i]);

  // Each thread's exponentials in the cascade: level 0 takes 16 in a row,
  // each full level is carried into the next.
  float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  uint count = 0;
  for (uint k = tid; k < n; k += B) {
    l0 = l0 + exp(float(x[k * step]) - m);
    if ((++count & 15u) != 0) continue;
    l1 = l1 + l0;
    l0 = 0.0f;
    if ((count & 255u) != 0) continue;
    l2 = l2 + l1;
    l1 = 0.0f;
    if ((count & 4095u) != 0) continue;
    l3 = l3 + l2;
    l2 = 0.0f;
  }
  float acc = ((l0 + l1) + l2) + l3;
  // The partials meet as in the tree down to 64 and the first SIMD group's
  // pairs (tid, tid + 32); each of the first 32 threads takes its two tree
  // values straight from the partials. Every SIMD group sums so that none
  // waits on another; only the first one's sum is kept.
  if (B >= 64) {
    shared[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid < 32) acc = softmax_tree_sum(shared, tid, B) + softmax_tree_sum(shared, tid + 32, B);
  }
  acc = simd_sum(acc);
  if (tid == 0) total[0] = acc;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  const float sum = total[0];

  const bool masked = safe && m == -INFINITY;
  for (uint k = tid; k < n; k += B) {
    const float e = exp(float(x[k * step]) - m);
    y[k * inner] = masked ? T(0.0f) : T((round_exps ? float(T(e)) : e) / sum);
  }
}

#define SOFTMAX(TAG, T)                                                                                          \
  kernel void softmax_along_##TAG(constant uint& flags [[buffer(0)]], constant uint& rank [[buffer(1)]],          \
                                  constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],       \
                                  constant uint& n [[buffer(4)]], constant uint& step [[buffer(5)]],             \
                                  constant uint& inner [[buffer(6)]], const device T* src [[buffer(7)]],         \
                                  device T* dst [[buffer(8)]], threadgroup float* shared [[threadgroup(0)]],     \
                                  uint tid [[thread_index_in_threadgroup]],                                      \
                                  uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) { \
    softmax_slice((flags & 1u) != 0, (flags & 2u) != 0, rank, dims, strides, n, step, inner, src, dst, shared, tid, gid, B);               \
  }

SOFTMAX(f32, float)
SOFTMAX(f16, half)
#if defined(__HAVE_BFLOAT__)
SOFTMAX(bf16, bfloat)
#endif
