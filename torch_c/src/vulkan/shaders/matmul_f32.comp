// matmul_f32
#version 450
layout(local_size_x = 64) in;
// One dispatch adds the products of inner positions [w1, w1 + 4096) to the
// running sums in dst (lavapipe ends an invocation's loops after 65536 passes
// in all, so a long inner dimension takes one dispatch per chunk, in order).
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float A[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float B[]; };
layout(set = 0, binding = 2) buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint row = i / p.w3, col = i % p.w3;
  uint k0 = p.w1, k1 = min(p.w2, k0 + 4096u);
  float acc = k0 == 0u ? 0.0 : dst[i];
  for (uint k = k0; k < k1; ++k) acc = fma(A[row * p.w2 + k], B[k * p.w3 + col], acc);
  dst[i] = acc;
}
