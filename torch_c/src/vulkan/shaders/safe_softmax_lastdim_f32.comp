// safe_softmax_lastdim_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint L = p.w1, o = i * L;
  float m = src[o];
  for (uint j = 1u; j < L; ++j) m = max(m, src[o + j]);
  if (isinf(m) && m < 0.0) {
    for (uint j = 0u; j < L; ++j) dst[o + j] = 0.0;
    return;
  }
  float s = 0.0;
  for (uint j = 0u; j < L; ++j) s += exp(src[o + j] - m);
  for (uint j = 0u; j < L; ++j) dst[o + j] = exp(src[o + j] - m) / s;
}
