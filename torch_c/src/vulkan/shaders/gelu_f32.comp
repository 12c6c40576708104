// gelu_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  precise float x = src[i];
  precise float y;
  if (p.w1 == 1u) {
    precise float inner = 0.7978846 * fma(0.044715 * x * x, x, x);
    y = 0.5 * x * (1.0 + tanh(inner));
  } else {
    precise float z = x * 0.70710677;
    precise float a = abs(z);
    precise float d = fma(0.3275911, a, 1.0);
    precise float t = 1.0 / d;
    precise float q = 1.0614054 / d - 1.4531521;
    q = fma(q, t, 1.4214138);
    q = fma(q, t, -0.28449672);
    q = fma(q, t, 0.2548296);
    precise float pp = q * t;
    y = 0.5 * x * fma(sign(z), fma(-pp, exp(-a * a), 1.0), 1.0);
  }
  dst[i] = y;
}
