// inplace_scalar_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) buffer B0 { float x[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  float s = uintBitsToFloat(p.w1);
  x[i] = p.w2 == 0u ? x[i] * s : s;
}
