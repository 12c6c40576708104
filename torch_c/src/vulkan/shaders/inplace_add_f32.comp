// inplace_add_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) buffer B0 { float self_[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float other[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  self_[i] = fma(uintBitsToFloat(p.w1), other[i], self_[i]);
}
