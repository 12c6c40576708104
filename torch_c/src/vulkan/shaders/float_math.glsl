// float_math.glsl: float32 helpers for the kernels that #include it. A
// driver's fma need not be fused (lavapipe's is not) and its exp may scale
// the argument by log2(e) first, losing relative accuracy in proportion to
// |y| (60 ulp by y = 70 on lavapipe), so neither is relied on: exact products
// come from Veltkamp's split and Dekker's product, and exp reduces its
// argument itself. Every intermediate is `precise` so that no compiler
// reassociates the error terms away.

// a * b = hi + lo exactly (barring overflow): returns (hi, lo).
vec2 two_prod(float a, float b) {
  precise float ca = 4097.0 * a;
  precise float ah = ca - (ca - a);
  precise float al = a - ah;
  precise float cb = 4097.0 * b;
  precise float bh = cb - (cb - b);
  precise float bl = b - bh;
  precise float p = a * b;
  precise float e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return vec2(p, e);
}

// exp(y) = m 2^k with m = exp(r), y = k ln2 + r, k an integer and
// |r| <= ln2 / 2 (ln2's leading part has 15 significant bits, so k * it is
// exact), exp(r) = 1 + r + r^2 P(r) with P fitted on that interval. For
// finite |y| below a few hundred.
float exp_parts(float y, out int k) {
  precise float kf = roundEven(y * 1.4426950408889634);
  precise float r = (y - kf * 0.693145751953125) - kf * 1.4286068202862268e-06;
  precise float q = 0.00019899275503121316 * r + 0.0013933643931522965;
  q = q * r + 0.0083332983776927;
  q = q * r + 0.04166646674275398;
  q = q * r + 0.1666666716337204;
  q = q * r + 0.5;
  precise float m = 1.0 + (r + (r * r) * q);
  k = int(kf);
  return m;
}

// 2^k x with 2^k applied in two halves, each representable.
float scale2(float x, int k) {
  return ldexp(ldexp(x, k / 2), k - k / 2);
}

// exp within about an ulp over float32's whole range. Overflow gives +Inf,
// underflow 0 through the subnormals, NaN stays NaN.
float exp_accurate(float y) {
  if (isnan(y)) return y;
  if (y >= 88.72284) return uintBitsToFloat(0x7f800000u);
  if (y < -104.0) return 0.0;
  int k;
  float m = exp_parts(y, k);
  return scale2(m, k);
}

// One step of a compensated (Neumaier) sum: sum + comp carries the exact
// total of finite terms. The correction exists only while the running sum is
// finite: once an infinity, an overflow or a NaN enters, it would be
// inf - inf, and the sum alone is the answer (compensated_total).
void compensated_add(inout precise float sum, inout precise float comp, float v) {
  precise float t = sum + v;
  if (!isinf(t) && !isnan(t)) {
    if (abs(sum) >= abs(v)) comp += (sum - t) + v;
    else comp += (v - t) + sum;
  }
  sum = t;
}

float compensated_total(float sum, float comp) {
  precise float total = sum + comp;
  return (isinf(sum) || isnan(sum)) ? sum : total;
}
