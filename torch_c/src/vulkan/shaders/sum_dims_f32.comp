// sum_dims_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
// Invocation g sums the chunk g % chunks of output g / chunks: `chunk`
// consecutive positions of the reduced axes (the last r of size/stride), with
// a compensated running sum; a divisor d other than 0 divides the result by
// d - 1.
layout(push_constant) uniform Push { uint n; uint k; uint r; uint divisor; uint chunk; uint size[8]; uint stride[8]; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint g = gl_GlobalInvocationID.x;
  if (g >= p.n) return;
  uint count = 1u;
  for (uint d = p.k; d < p.k + p.r; ++d) count *= p.size[d];
  uint chunks = count == 0u ? 1u : (count + p.chunk - 1u) / p.chunk;
  uint i = g / chunks;
  uint j0 = (g % chunks) * p.chunk;
  uint j1 = min(j0 + p.chunk, count);
  uint rem = i, base = 0u;
  for (int d = int(p.k) - 1; d >= 0; --d) {
    base += (rem % p.size[d]) * p.stride[d];
    rem = rem / p.size[d];
  }
  precise float sum = 0.0;
  precise float comp = 0.0;
  for (uint j = j0; j < j1; ++j) {
    uint jr = j, off = base;
    for (int d = int(p.k + p.r) - 1; d >= int(p.k); --d) {
      off += (jr % p.size[d]) * p.stride[d];
      jr = jr / p.size[d];
    }
    compensated_add(sum, comp, src[off]);
  }
  precise float res = compensated_total(sum, comp);
  if (p.divisor != 0u) res = res / float(p.divisor - 1u);
  dst[g] = res;
}
