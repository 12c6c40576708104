// Must not build: the shading language has no error function.
#include <metal_stdlib>
using namespace metal;

kernel void erf_f32(device const float* src [[buffer(0)]], device float* dst [[buffer(1)]],
                    uint gid [[thread_position_in_grid]]) {
  dst[gid] = erf(src[gid]);
}
