// all_bool_i32
#version 450
layout(local_size_x = 64) in;
// dst[0] holds 1 before the dispatch; invocation i clears it when element i
// is false (every writer stores the same value, so the result is the data's).
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { int src[]; };
layout(set = 0, binding = 1) buffer B1 { int dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  if (src[i] == 0) dst[0] = 0;
}
