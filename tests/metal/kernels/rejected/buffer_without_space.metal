// Must not build: a buffer pointer of an entry point must say which address
// space it points into (device or constant).
#include <metal_stdlib>
using namespace metal;

kernel void buffer_without_space(const float* src [[buffer(0)]], device float* dst [[buffer(1)]],
                                 uint gid [[thread_position_in_grid]]) {
  dst[gid] = src[gid];
}
