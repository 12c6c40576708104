// Kernels: softmax along one dimension, plain and safe (a slice whose
// elements are all -inf gives zeros), for float, half and bfloat tensors of
// any layout; results are written contiguously.
//
// One threadgroup of a power-of-two width B per slice (the n elements along
// the dimension at one position of the others), computing in float: the
// slice's maximum m, then the sum s of exp(x - m), then exp(x - m) / s
// rounded once to the element type. Each thread sums every B-th exponential
// in the block reductions' cascade (runs of 16 carried upwards), the
// partials meet in a tree through threadgroup memory down to 64 and the
// first SIMD group finishes with simd_sum: exactly the order of reduce.metal's
// sum over one block of the same width, so the sum is the one a separate
// reduction of the exponentials gives.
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

template <typename T>
METAL_FUNC void softmax_slice(bool safe, uint rank, constant uint* dims, constant uint* strides, uint n, uint step,
                              uint inner, const device T* src, device T* dst, threadgroup float* shared, uint tid,
                              uint gid, uint B) {
  const device T* x = src + softmax_slice_start(gid, rank, dims, strides);
  device T* y = dst + (gid / inner) * n * inner + gid % inner;

  float m = -INFINITY;
  for (uint k = tid; k < n; k += B) m = softmax_larger(m, float(x[k * step]));
  shared[tid] = m;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint s = B / 2; s > 0; s >>= 1) {
    if (tid < s) {
      m = softmax_larger(m, shared[tid + s]);
      shared[tid] = m;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  m = shared[0];
  threadgroup_barrier(mem_flags::mem_threadgroup);

  // The cascade of each thread's exponentials: level 0 takes 16 in a row,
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
  if (B >= 64) {
    shared[tid] = acc;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint s = B / 2; s >= 64; s >>= 1) {
      if (tid < s) {
        acc = acc + shared[tid + s];
        shared[tid] = acc;
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid < 32) acc = acc + shared[tid + 32];
  }
  if (tid < 32) {
    acc = simd_sum(acc);
    if (tid == 0) shared[0] = acc;
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  const float sum = shared[0];

  const bool masked = safe && m == -INFINITY;
  for (uint k = tid; k < n; k += B) y[k * inner] = masked ? T(0.0f) : T(exp(float(x[k * step]) - m) / sum);
}

#define SOFTMAX(TAG, T)                                                                                          \
  kernel void softmax_along_##TAG(constant uint& safe [[buffer(0)]], constant uint& rank [[buffer(1)]],          \
                                  constant uint* dims [[buffer(2)]], constant uint* strides [[buffer(3)]],       \
                                  constant uint& n [[buffer(4)]], constant uint& step [[buffer(5)]],             \
                                  constant uint& inner [[buffer(6)]], const device T* src [[buffer(7)]],         \
                                  device T* dst [[buffer(8)]], threadgroup float* shared [[threadgroup(0)]],     \
                                  uint tid [[thread_index_in_threadgroup]],                                      \
                                  uint gid [[threadgroup_position_in_grid]], uint B [[threads_per_threadgroup]]) { \
    softmax_slice(safe != 0, rank, dims, strides, n, step, inner, src, dst, shared, tid, gid, B);               \
  }

SOFTMAX(f32, float)
SOFTMAX(f16, half)
#if defined(__HAVE_BFLOAT__)
SOFTMAX(bf16, bfloat)
#endif
