// Fill kernels: output[i] = value for every i below count, one element per
// thread.
#include <metal_stdlib>
using namespace metal;

#define FILL(NAME, T)                                                          \
  kernel void NAME(device T* output [[buffer(0)]],                             \
                   constant T& value [[buffer(1)]],                            \
                   constant size_t& count [[buffer(2)]],                       \
                   uint tid [[thread_position_in_grid]]) {                     \
    if (tid < count) output[tid] = value;                                      \
  }

FILL(fill_u8, uchar)
FILL(fill_u32, uint)
FILL(fill_i64, long)
FILL(fill_f16, half)
FILL(fill_f32, float)
#if __METAL_VERSION__ >= 310
FILL(fill_bf16, bfloat)
#endif
