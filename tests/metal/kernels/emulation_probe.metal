#include <metal_stdlib>
using namespace metal;

// Sums each threadgroup's values through threadgroup memory and barriers.
kernel void tg_reduce_f32(device const float* src [[buffer(0)]],
                          device float* dst [[buffer(1)]],
                          threadgroup float* scratch [[threadgroup(0)]],
                          uint tid [[thread_position_in_threadgroup]],
                          uint gid [[threadgroup_position_in_grid]],
                          uint block [[threads_per_threadgroup]]) {
  scratch[tid] = src[gid * block + tid];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint s = block / 2; s > 0; s >>= 1) {
    if (tid < s) scratch[tid] += scratch[tid + s];
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (tid == 0) dst[gid] = scratch[0];
}

// Per SIMD group: the sum, and each lane's value shuffled down by `delta`.
kernel void simd_probe_f32(device const float* src [[buffer(0)]],
                           device float* sums [[buffer(1)]],
                           device float* shuffled [[buffer(2)]],
                           constant uint& delta [[buffer(3)]],
                           uint gid [[thread_position_in_grid]],
                           uint lane [[thread_index_in_simdgroup]],
                           uint sg [[simdgroup_index_in_threadgroup]]) {
  float v = src[gid];
  float s = simd_sum(v);
  if (lane == 0) sums[gid / 32] = s;
  shuffled[gid] = simd_shuffle_down(v, delta);
  (void)sg;
}

// One 8 x 8 multiply-accumulate per SIMD group: d = a * b + c.
kernel void simd_mma_f32(device const float* a [[buffer(0)]],
                         device const float* b [[buffer(1)]],
                         device const float* c [[buffer(2)]],
                         device float* d [[buffer(3)]],
                         uint lane [[thread_index_in_simdgroup]]) {
  simdgroup_float8x8 ma, mb, mc;
  simdgroup_load(ma, a);
  simdgroup_load(mb, b);
  simdgroup_load(mc, c);
  simdgroup_multiply_accumulate(mc, ma, mb, mc);
  simdgroup_barrier(mem_flags::mem_none);
  simdgroup_store(mc, d);
  (void)lane;
}

// dst[i] = src[i] * 2 + 1, one thread per element.
kernel void scale_f32(device const float* src [[buffer(0)]],
                      device float* dst [[buffer(1)]],
                      constant uint& n [[buffer(2)]],
                      uint i [[thread_position_in_grid]]) {
  if (i < n) dst[i] = src[i] * 2.0f + 1.0f;
}
