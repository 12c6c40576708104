// Must not build: a SIMD-group matrix loads elements of its own type only.
#include <metal_stdlib>
using namespace metal;

kernel void load_converting(device const half* src [[buffer(0)]], device float* dst [[buffer(1)]],
                            uint lane [[thread_index_in_simdgroup]]) {
  simdgroup_float8x8 m;
  simdgroup_load(m, src);
  simdgroup_store(m, dst);
  (void)lane;
}
