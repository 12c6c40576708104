// fill_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  dst[i] = uintBitsToFloat(p.w1);
}
