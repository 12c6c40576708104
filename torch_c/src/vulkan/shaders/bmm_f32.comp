// bmm_f32
#version 450
layout(local_size_x = 64) in;
// One dispatch adds the products of inner positions [k0, k0 + 4096) to the
// running sums in dst (one dispatch per chunk, in order: see matmul_f32).
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; uint k0; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float A[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float B[]; };
layout(set = 0, binding = 2) buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint mn = p.w1 * p.w3;
  uint bi = i / mn, m = (i % mn) / p.w3, col = i % p.w3;
  uint k1 = min(p.w2, p.k0 + 4096u);
  float acc = p.k0 == 0u ? 0.0 : dst[i];
  for (uint k = p.k0; k < k1; ++k) acc = fma(A[(bi * p.w1 + m) * p.w2 + k], B[(bi * p.w2 + k) * p.w3 + col], acc);
  dst[i] = acc;
}
