// Fill kernels: output[i] = value for every i below len.
#include <metal_stdlib>
using namespace metal;

#define FILL(NAME, T)                                                          \
  kernel void NAME(constant size_t& len [[buffer(0)]],                         \
                   constant T& value [[buffer(1)]],                            \
                   device T* output [[buffer(2)]],                             \
                   uint tid [[thread_position_in_grid]]) {                     \
    if (tid < len) output[tid] = value;                                        \
  }

FILL(fill_u8, uchar)
FILL(fill_u32, uint)
FILL(fill_i64, long)
FILL(fill_i8, char)
FILL(fill_f32, float)
FILL(fill_f16, half)
#if defined(__HAVE_BFLOAT__)
FILL(fill_bf16, bfloat)
#endif
