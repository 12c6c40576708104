// all_bool_i32
#version 450
layout(local_size_x = 1) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { int src[]; };
layout(set = 0, binding = 1) buffer B1 { int dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  int r = 1;
  for (uint j = 0u; j < p.n; ++j) {
    if (src[j] == 0) { r = 0; break; }
  }
  dst[0] = r;
}
