// tanh_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
// tanh within a few ulp over the whole range. Near zero an odd polynomial
// x + x^3 P(x^2) keeps the relative accuracy that the exponential form loses
// there (the built-in gives 2.98e-8 for tanh(1e-8)); from 0.625 on,
// 1 - 2 / (exp(2|x|) + 1), which saturates to 1 without overflow trouble.
// Keeps -0.0 and NaN.
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  float x = src[i];
  precise float a = abs(x);
  precise float r;
  if (a < 0.625) {
    precise float z = a * a;
    precise float q = -0.00610493216663599 * z + 0.02100362628698349;
    q = q * z - 0.053852494806051254;
    q = q * z + 0.13332782685756683;
    q = q * z - 0.333333283662796;
    r = a + (a * z) * q;
  } else {
    r = 1.0 - 2.0 / (exp_accurate(2.0 * a) + 1.0);
  }
  // tanh(|x|) takes x's sign bit, so that -0.0 stays -0.0.
  dst[i] = uintBitsToFloat(floatBitsToUint(r) | (floatBitsToUint(x) & 0x80000000u));
}
