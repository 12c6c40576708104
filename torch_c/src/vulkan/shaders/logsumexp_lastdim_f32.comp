// logsumexp_lastdim_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
// w2 = 0: one invocation does the whole row (rows of at most 4096). Longer
// rows run phase w2 (1: maximum into dst, 2: sum of exponentials) over
// positions [w3, w3 + 4096) per dispatch, chunks in order, the running sum
// kept in stats[i]; the last chunk of phase 2 writes the result.
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 1) buffer B1 { float stats[]; };
layout(set = 0, binding = 2) buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint L = p.w1, o = i * L, ph = p.w2;
  uint j0 = ph == 0u ? 0u : p.w3, j1 = ph == 0u ? L : min(L, j0 + 4096u);
  float m = src[o];
  if (ph <= 1u) {
    if (j0 != 0u) m = dst[i];
    for (uint j = max(j0, 1u); j < j1; ++j) m = max(m, src[o + j]);
    if (ph == 1u) { dst[i] = m; return; }
  } else {
    m = dst[i];
  }
  if (isinf(m) && m < 0.0) {
    dst[i] = 0.0;
    return;
  }
  float s = j0 == 0u ? 0.0 : stats[i];
  for (uint j = j0; j < j1; ++j) s += exp_accurate(src[o + j] - m);
  if (j1 < L) { stats[i] = s; return; }
  dst[i] = m + log(s);
}
