// broadcast_binary_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint r; uint op; uint w3; uint size[8]; uint sa[8]; uint sb[8]; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float a[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float b[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint rem = i, oa = 0u, ob = 0u;
  for (int d = int(p.r) - 1; d >= 0; --d) {
    uint c = rem % p.size[d];
    rem = rem / p.size[d];
    oa += c * p.sa[d];
    ob += c * p.sb[d];
  }
  float x = a[oa], y = b[ob];
  float v;
  if (p.op == 0u) v = x + y;
  else if (p.op == 1u) v = x - y;
  else if (p.op == 2u) v = x * y;
  else v = x / y;
  dst[i] = v;
}
