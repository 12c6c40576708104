// native_layer_norm_f32
#version 450
#extension GL_GOOGLE_include_directive : require
#include "float_math.glsl"
layout(local_size_x = 64) in;
// phase 0: one invocation does the whole row (rows of at most 4096). Longer
// rows run phase 1 (sum, then mean), 2 (squared deviations, then rstd) and
// 3 (outputs) over positions [j0, j0 + 4096) per dispatch, chunks in order
// (lavapipe ends an invocation's loops after 65536 passes in all). Both sums
// are compensated; between chunks the running sums stay in mean_out /
// rstd_out and their compensations in y[o], y[o + 1], which phase 3
// overwrites.
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; uint phase; uint j0; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float x[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float weight[]; };
layout(set = 0, binding = 2) readonly buffer B2 { float bias[]; };
layout(set = 0, binding = 3) buffer B3 { float y[]; };
layout(set = 0, binding = 4) buffer B4 { float mean_out[]; };
layout(set = 0, binding = 5) buffer B5 { float rstd_out[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint L = p.w1, o = i * L, ph = p.phase;
  uint j0 = ph == 0u ? 0u : p.j0, j1 = ph == 0u ? L : min(L, j0 + 4096u);
  float eps = uintBitsToFloat(p.w3);
  precise float mean;
  if (ph <= 1u) {
    precise float s = 0.0, c = 0.0;
    if (j0 != 0u) { s = mean_out[i]; c = y[o]; }
    for (uint j = j0; j < j1; ++j) compensated_add(s, c, x[o + j]);
    if (j1 < L) { mean_out[i] = s; y[o] = c; return; }
    mean = compensated_total(s, c) / float(L);
    mean_out[i] = mean;
    if (ph == 1u) return;
  } else {
    mean = mean_out[i];
  }
  precise float rstd;
  if (ph == 0u || ph == 2u) {
    precise float v = 0.0, c = 0.0;
    if (j0 != 0u) { v = rstd_out[i]; c = y[o + 1u]; }
    for (uint j = j0; j < j1; ++j) {
      precise float d = x[o + j] - mean;
      compensated_add(v, c, d * d);
    }
    if (j1 < L) { rstd_out[i] = v; y[o + 1u] = c; return; }
    precise float var = compensated_total(v, c) / float(L);
    rstd = 1.0 / sqrt(var + eps);
    // A finite mean whose square overflows: the row cannot be normalised in
    // float32, and the CPU answers NaN there rather than the zero (or the
    // constant row's zero deviations) this sum would give.
    if (!isinf(mean) && !isnan(mean) && isinf(mean * mean)) rstd = uintBitsToFloat(0x7fc00000u);
    rstd_out[i] = rstd;
    if (ph == 2u) return;
  } else {
    rstd = rstd_out[i];
  }
  for (uint j = j0; j < j1; ++j) {
    precise float r = (x[o + j] - mean) * rstd;
    if ((p.w2 & 1u) != 0u) r = r * weight[j];
    if ((p.w2 & 2u) != 0u) r = r + bias[j];
    y[o + j] = r;
  }
}
