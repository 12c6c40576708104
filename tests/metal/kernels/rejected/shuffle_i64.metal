// Must not build: the device's SIMD-group shuffles take no 64-bit type.
#include <metal_stdlib>
using namespace metal;

kernel void shuffle_i64(device const long* src [[buffer(0)]], device long* dst [[buffer(1)]],
                        uint gid [[thread_position_in_grid]]) {
  dst[gid] = simd_shuffle_down(src[gid], ushort(1));
}
