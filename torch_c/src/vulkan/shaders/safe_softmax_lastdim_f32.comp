// safe_softmax_lastdim_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
// w2 = 0: one invocation does the whole row (rows of at most 4096). Longer
// rows run phase w2 (1: maximum, 2: sum of exponentials, 3: outputs) over
// positions [w3, w3 + 4096) per dispatch, chunks in order, the running
// maximum and sum kept in stats[2i], stats[2i + 1] (lavapipe ends an
// invocation's loops after 65536 passes in all).
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float src[]; };
layout(set = 0, binding = 1) buffer B1 { float stats[]; };
layout(set = 0, binding = 2) writeonly buffer B2 { float dst[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint L = p.w1, o = i * L, ph = p.w2;
  uint j0 = ph == 0u ? 0u : p.w3, j1 = ph == 0u ? L : min(L, j0 + 4096u);
  float m = src[o];
  if (ph <= 1u) {
    if (j0 != 0u) m = stats[2u * i];
    for (uint j = max(j0, 1u); j < j1; ++j) m = max(m, src[o + j]);
    if (ph == 1u) { stats[2u * i] = m; return; }
  } else {
    m = stats[2u * i];
  }
  if (isinf(m) && m < 0.0) {
    if (ph == 0u || ph == 3u)
      for (uint j = j0; j < j1; ++j) dst[o + j] = 0.0;
    return;
  }
  float s = 0.0;
  if (ph == 0u || ph == 2u) {
    if (j0 != 0u) s = stats[2u * i + 1u];
    for (uint j = j0; j < j1; ++j) s += exp_accurate(src[o + j] - m);
    if (ph == 2u) { stats[2u * i + 1u] = s; return; }
  } else {
    s = stats[2u * i + 1u];
  }
  for (uint j = j0; j < j1; ++j) dst[o + j] = exp_accurate(src[o + j] - m) / s;
}
