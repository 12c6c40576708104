// Must not build: the device's sign takes floating-point arguments only.
#include <metal_stdlib>
using namespace metal;

kernel void sign_i32(device const int* src [[buffer(0)]], device int* dst [[buffer(1)]],
                     uint gid [[thread_position_in_grid]]) {
  dst[gid] = sign(src[gid]);
}
