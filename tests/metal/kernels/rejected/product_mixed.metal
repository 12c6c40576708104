// Must not build: SIMD-group matrix products take operands of one element
// type; a half matrix times a float one is refused.
#include <metal_stdlib>
using namespace metal;

kernel void product_mixed(device const half* a [[buffer(0)]], device const float* b [[buffer(1)]],
                          device float* dst [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  simdgroup_half8x8 ma;
  simdgroup_float8x8 mb, acc = make_filled_simdgroup_matrix<float, 8, 8>(0.0f);
  simdgroup_load(ma, a, 8);
  simdgroup_load(mb, b, 8);
  simdgroup_multiply_accumulate(acc, ma, mb, acc);
  simdgroup_store(acc, dst, 8);
}
