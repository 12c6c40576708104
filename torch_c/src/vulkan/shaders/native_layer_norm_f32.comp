// native_layer_norm_f32
#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint n; uint w1; uint w2; uint w3; } p;
layout(set = 0, binding = 0) readonly buffer B0 { float x[]; };
layout(set = 0, binding = 1) readonly buffer B1 { float weight[]; };
layout(set = 0, binding = 2) readonly buffer B2 { float bias[]; };
layout(set = 0, binding = 3) writeonly buffer B3 { float y[]; };
layout(set = 0, binding = 4) writeonly buffer B4 { float mean_out[]; };
layout(set = 0, binding = 5) writeonly buffer B5 { float rstd_out[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.n) return;
  uint L = p.w1, o = i * L;
  float eps = uintBitsToFloat(p.w3);
  precise float s = 0.0;
  for (uint j = 0u; j < L; ++j) s += x[o + j];
  precise float mean = s / float(L);
  precise float v = 0.0;
  for (uint j = 0u; j < L; ++j) {
    precise float d = x[o + j] - mean;
    v = fma(d, d, v);
  }
  precise float var = v / float(L);
  precise float rstd = 1.0 / sqrt(var + eps);
  mean_out[i] = mean;
  rstd_out[i] = rstd;
  for (uint j = 0u; j < L; ++j) {
    precise float r = (x[o + j] - mean) * rstd;
    if ((p.w2 & 1u) != 0u) r = r * weight[j];
    if ((p.w2 & 2u) != 0u) r = r + bias[j];
    y[o + j] = r;
  }
}
