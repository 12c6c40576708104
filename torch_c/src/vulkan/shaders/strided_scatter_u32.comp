// strided_scatter_u32
#version 450
// The inverse of strided_gather_u32: element i of the dense source goes to
// the destination word the view's (size, stride, offset) gives it; the
// destination's other words are left as they are.
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint r; uint w2; uint w3; uint size[8]; uint stride[8]; } p;
layout(set = 0, binding = 0) readonly buffer B0 { uint src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { uint dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint rem = i, off = p.w2;
  for (int d = int(p.r) - 1; d >= 0; --d) {
    off += (rem % p.size[d]) * p.stride[d];
    rem = rem / p.size[d];
  }
  dst[off] = src[i];
}
