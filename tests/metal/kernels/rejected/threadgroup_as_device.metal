// Must not build: threadgroup memory is bound as a threadgroup pointer, not
// as a device one.
#include <metal_stdlib>
using namespace metal;

kernel void threadgroup_as_device(device const float* src [[buffer(0)]], device float* dst [[buffer(1)]],
                                  device float* scratch [[threadgroup(0)]], uint gid [[thread_position_in_grid]]) {
  scratch[gid] = src[gid];
  dst[gid] = scratch[gid];
}
