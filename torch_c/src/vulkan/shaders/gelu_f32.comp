// gelu_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
// Both forms within a few ulp over the whole range, including the negative
// tail, where 1 + erf(z) and 1 + tanh(u) cancel to nothing in float32.

// Past the tails' ends: +x above, and below the CPU's x * 0 -- -0.0, or NaN
// for -inf. Spelt as bits: a compiler may fold x * 0.0 to 0.0.
float past_tail(float x) {
  if (x > 0.0) return x;
  return uintBitsToFloat(isinf(x) ? 0x7fc00000u : 0x80000000u);
}

// The tanh form: 0.5 x (1 + tanh(u)) = x / (1 + exp(-w)), w = 2u =
// k1 x + k2 x^3. w is carried as a pair hi + lo (exact products from
// two_prod, the constants split into two floats), so exp(-w) keeps its
// accuracy where w is large.
float gelu_tanh(float x) {
  if (isnan(x)) return x;
  if (abs(x) > 11.0) return past_tail(x);  // exp(-w) is 0 or overflows
  const float k1h = 1.5957691669464111, k1l = -4.534068054340423e-08;
  const float k2h = 0.07135481387376785, k2l = 2.3988324659995897e-09;
  vec2 xx = two_prod(x, x);
  precise float x3 = xx.x * x;
  precise float x3e = two_prod(xx.x, x).y + xx.y * x;
  vec2 q1 = two_prod(k1h, x);
  vec2 q2 = two_prod(k2h, x3);
  precise float p1 = q1.x;
  precise float p2 = q2.x;
  precise float p1e = q1.y + k1l * x;
  precise float p2e = q2.y + (k2h * x3e + k2l * x3);
  precise float s = p1 + p2;
  precise float b = s - p1;
  precise float se = (p1 - (s - b)) + (p2 - b);
  precise float lo = se + p1e + p2e;
  if (s >= 0.0) {  // x / (1 + exp(-w))
    precise float e = exp_accurate(-s);
    e = e - e * lo;
    precise float y = x / (1.0 + e);
    return y;
  }
  // x exp(w) / (1 + exp(w)) with exp(w) = m 2^k kept apart until the end, so
  // that a result near the subnormals is rounded once.
  int k;
  precise float m = exp_parts(s, k);
  m = m + m * lo;
  precise float y = x * m / (1.0 + scale2(m, k));
  return scale2(y, k);
}

// The exact form: 0.5 x (1 + erf(z)), z = x / sqrt(2). For |z| < 0.875,
// erf(z) = z + z R(z^2); beyond, erfc(|z|) = exp(-x^2 / 2) F(|z|) with F a
// polynomial in |z| up to 2.5 and |z|^-1 P(|z|^-2) after; x^2 is split
// exactly (two_prod) so that the exponential keeps its relative accuracy.
float gelu_erf(float x) {
  precise float z = x * 0.7071067690849304;
  precise float a = abs(z);
  if (isnan(x)) return x;
  if (a >= 10.0) return past_tail(x);  // erfc(10) is below float32's range
  precise float hx = 0.5 * x;
  if (a < 0.875) {
    precise float z2 = z * z;
    precise float r = -1.0694230695662554e-05 * z2 + 0.00011560387792997062;
    r = r * z2 - 0.0008517244132235646;
    r = r * z2 + 0.0052228826098144054;
    r = r * z2 - 0.02686595916748047;
    r = r * z2 + 0.11283789575099945;
    r = r * z2 - 0.37612637877464294;
    r = r * z2 + 0.12837916612625122;
    precise float y = hx * (1.0 + (z + z * r));
    return y;
  }
  precise float f;
  if (a < 2.5) {
    precise float s = a - 1.6875;
    f = -4.112368060305016e-06 * s + 1.4568262486136518e-05;
    f = f * s - 4.050414281664416e-05;
    f = f * s + 0.00012869382044300437;
    f = f * s - 0.0004033482982777059;
    f = f * s + 0.0012027851771563292;
    f = f * s - 0.0034404415637254715;
    f = f * s + 0.009412231855094433;
    f = f * s - 0.024484341964125633;
    f = f * s + 0.06014198064804077;
    f = f * s - 0.13821610808372498;
    f = f * s + 0.2933816611766815;
  } else {
    precise float u = 1.0 / a;
    precise float s = u * u - 0.08;
    f = -25.830427169799805 * s + 8.573760986328125;
    f = f * s - 2.540707588195801;
    f = f * s + 0.9668895602226257;
    f = f * s - 0.44271403551101685;
    f = f * s + 0.2592596411705017;
    f = f * s - 0.22939109802246094;
    f = f * s + 0.5439016222953796;
    f = u * f;
  }
  vec2 xx = two_prod(x, x);
  precise float e = exp_accurate(-0.5 * xx.x);
  e = e - e * (0.5 * xx.y);
  precise float erfc = e * f;
  precise float y = x < 0.0 ? hx * erfc : hx * (2.0 - erfc);
  return y;
}

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  float x = src[i];
  dst[i] = p.w1 == 1u ? gelu_tanh(x) : gelu_erf(x);
}
