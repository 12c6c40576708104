// gather_u32_i32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint r; uint w2; uint w3; uint size[8]; uint stride[8]; } p;
layout(set = 0, binding = 0) readonly buffer B0 { uint src[]; };
layout(set = 0, binding = 1) readonly buffer B1 { int idx[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { uint dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint rem = i, off = 0u;
  for (int d = int(p.r) - 1; d >= 0; --d) {
    uint c = rem % p.size[d];
    rem = rem / p.size[d];
    if (uint(d) == p.w2) c = uint(idx[i]);
    off += c * p.stride[d];
  }
  dst[i] = src[off];
}
