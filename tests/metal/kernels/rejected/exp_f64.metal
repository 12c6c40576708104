// Must not build: the device has no double precision, so no exp of a double
// (here a float promoted by a double literal).
#include <metal_stdlib>
using namespace metal;

kernel void exp_f64(device const float* src [[buffer(0)]], device float* dst [[buffer(1)]],
                    uint gid [[thread_position_in_grid]]) {
  dst[gid] = float(exp(src[gid] * 0.5));
}
