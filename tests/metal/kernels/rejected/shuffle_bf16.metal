// Must not build: a bfloat crosses lanes only through its 16-bit pattern.
#include <metal_stdlib>
using namespace metal;

kernel void shuffle_bf16(device const bfloat* src [[buffer(0)]], device bfloat* dst [[buffer(1)]],
                         uint gid [[thread_position_in_grid]]) {
  dst[gid] = simd_shuffle_down(src[gid], ushort(1));
}
