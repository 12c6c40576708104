// Convolution helpers: unfolding (im2col) of 1-D and 2-D inputs, folding
// (col2im) of a 1-D product, direct transposed convolutions, and 2-D
// resampling and pooling of (b, c, h, w) tensors. One thread per destination
// element (row-major); threads past the element count return.
#include <metal_stdlib>
using namespace metal;

// Float accumulators for the float types; integers sum in their own type.
template <typename T> struct conv_acc { typedef T type; };
template <> struct conv_acc<float> { typedef float type; };
template <> struct conv_acc<half> { typedef float type; };
#if defined(__HAVE_BFLOAT__)
template <> struct conv_acc<bfloat> { typedef float type; };
#endif

// Sums of pooled windows: float for the float types, 64-bit for integers.
template <typename T> struct pool_sum { typedef ulong type; };
template <> struct pool_sum<float> { typedef float type; };
template <> struct pool_sum<half> { typedef float type; };
#if defined(__HAVE_BFLOAT__)
template <> struct pool_sum<bfloat> { typedef float type; };
#endif

// dst (b, l_out, c_in, k_size) from src (b, c_in, l_in) read through its strides.
template <typename T>
METAL_FUNC void im2col1d(size_t dst_numel, size_t l_out, size_t k_size, size_t stride, size_t padding,
                         size_t dilation, constant size_t* src_dims, constant size_t* src_strides,
                         device const T* src, device T* dst, uint tid) {
  if (tid >= dst_numel) return;
  const size_t c_in = src_dims[1];
  const size_t l_in = src_dims[2];
  size_t i = tid;
  const size_t k = i % k_size;
  i /= k_size;
  const size_t c = i % c_in;
  i /= c_in;
  const size_t l = i % l_out;
  const size_t b = i / l_out;
  const size_t p = l * stride + k * dilation;
  if (p < padding || p >= l_in + padding) {
    dst[tid] = T(0);
    return;
  }
  dst[tid] = src[b * src_strides[0] + c * src_strides[1] + (p - padding) * src_strides[2]];
}

// dst (b, h_out, w_out, c_in, h_k, w_k) from src (b, c_in, h, w).
template <typename T>
METAL_FUNC void im2col2d(size_t dst_numel, size_t h_out, size_t w_out, size_t h_k, size_t w_k, size_t stride,
                         size_t padding, size_t dilation, constant size_t* src_dims, constant size_t* src_strides,
                         device const T* src, device T* dst, uint tid) {
  if (tid >= dst_numel) return;
  const size_t c_in = src_dims[1];
  const size_t h_in = src_dims[2];
  const size_t w_in = src_dims[3];
  size_t i = tid;
  const size_t kx = i % w_k;
  i /= w_k;
  const size_t ky = i % h_k;
  i /= h_k;
  const size_t c = i % c_in;
  i /= c_in;
  const size_t x = i % w_out;
  i /= w_out;
  const size_t y = i % h_out;
  const size_t b = i / h_out;
  const size_t py = y * stride + ky * dilation;
  const size_t px = x * stride + kx * dilation;
  if (py < padding || py >= h_in + padding || px < padding || px >= w_in + padding) {
    dst[tid] = T(0);
    return;
  }
  dst[tid] = src[b * src_strides[0] + c * src_strides[1] + (py - padding) * src_strides[2] +
                 (px - padding) * src_strides[3]];
}

// dst (b, c_out, l_out): the sum of src[b, t, c, k] (contiguous
// (b, l_in, c_out, k_size)) over t * stride + k = l.
template <typename T>
METAL_FUNC void col2im1d(size_t dst_el, size_t l_out, size_t l_in, size_t c_out, size_t k_size, size_t stride,
                         device const T* src, device T* dst, uint tid) {
  if (tid >= dst_el) return;
  const size_t l = tid % l_out;
  const size_t c = (tid / l_out) % c_out;
  const size_t b = tid / (l_out * c_out);
  T acc = T(0);
  for (size_t t = 0; t < l_in && t * stride <= l; ++t) {
    const size_t k = l - t * stride;
    if (k < k_size) acc = T(acc + src[((b * l_in + t) * c_out + c) * k_size + k]);
  }
  dst[tid] = acc;
}

// The input position feeding output position `o` through tap `k`, or -1.
METAL_FUNC long transposed_source(size_t o, size_t k, size_t stride, size_t padding, size_t dilation, size_t extent) {
  const long p = long(o) + long(padding) - long(k * dilation);
  if (p < 0 || p % long(stride) != 0) return -1;
  const long i = p / long(stride);
  return i < long(extent) ? i : -1;
}

// dst (b, c_out, l_out) from src (b, c_in, l_in) and kernel (c_in, c_out, k_size).
template <typename T>
METAL_FUNC void conv_transpose1d(size_t l_out, size_t stride, size_t padding, size_t dilation,
                                 constant size_t* src_dims, constant size_t* src_strides, constant size_t* k_dims,
                                 constant size_t* k_strides, device const T* src, device const T* k,
                                 device T* dst, uint tid) {
  typedef typename conv_acc<T>::type A;
  const size_t c_in = src_dims[1];
  const size_t l_in = src_dims[2];
  const size_t c_out = k_dims[1];
  const size_t k_size = k_dims[2];
  if (tid >= src_dims[0] * c_out * l_out) return;
  const size_t x = tid % l_out;
  const size_t co = (tid / l_out) % c_out;
  const size_t b = tid / (l_out * c_out);
  A acc = A(0);
  for (size_t kx = 0; kx < k_size; ++kx) {
    const long i = transposed_source(x, kx, stride, padding, dilation, l_in);
    if (i < 0) continue;
    for (size_t ci = 0; ci < c_in; ++ci) {
      const T v = src[b * src_strides[0] + ci * src_strides[1] + size_t(i) * src_strides[2]];
      const T w = k[ci * k_strides[0] + co * k_strides[1] + kx * k_strides[2]];
      acc = A(acc + A(v) * A(w));
    }
  }
  dst[tid] = T(acc);
}

// dst (b, c_out, h_out, w_out) from src (b, c_in, h, w) and kernel (c_in, c_out, k_h, k_w).
template <typename T>
METAL_FUNC void conv_transpose2d(size_t w_out, size_t h_out, size_t stride, size_t padding, size_t dilation,
                                 constant size_t* src_dims, constant size_t* src_strides, constant size_t* k_dims,
                                 constant size_t* k_strides, device const T* src, device const T* k,
                                 device T* dst, uint tid) {
  const size_t c_in = src_dims[1];
  const size_t h_in = src_dims[2];
  const size_t w_in = src_dims[3];
  const size_t c_out = k_dims[1];
  const size_t h_k = k_dims[2];
  const size_t w_k = k_dims[3];
  if (tid >= src_dims[0] * c_out * h_out * w_out) return;
  const size_t x = tid % w_out;
  const size_t y = (tid / w_out) % h_out;
  const size_t co = (tid / (w_out * h_out)) % c_out;
  const size_t b = tid / (w_out * h_out * c_out);
  float acc = 0.0f;
  for (size_t kx = 0; kx < w_k; ++kx) {
    const long ix = transposed_source(x, kx, stride, padding, dilation, w_in);
    if (ix < 0) continue;
    for (size_t ky = 0; ky < h_k; ++ky) {
      const long iy = transposed_source(y, ky, stride, padding, dilation, h_in);
      if (iy < 0) continue;
      for (size_t ci = 0; ci < c_in; ++ci) {
        const T v = src[b * src_strides[0] + ci * src_strides[1] + size_t(iy) * src_strides[2] +
                        size_t(ix) * src_strides[3]];
        const T w = k[ci * k_strides[0] + co * k_strides[1] + ky * k_strides[2] + kx * k_strides[3]];
        acc += float(v) * float(w);
      }
    }
  }
  dst[tid] = T(acc);
}

// Destination (b, c, y, x) of (b, c, h_out, w_out) and the source offset of (b, c).
struct Pixel {
  size_t x;
  size_t y;
  size_t plane;
};

METAL_FUNC Pixel pixel_of(uint tid, size_t w_out, size_t h_out, constant size_t* src_dims,
                          constant size_t* src_strides) {
  Pixel p;
  p.x = tid % w_out;
  p.y = (tid / w_out) % h_out;
  const size_t c = (tid / (w_out * h_out)) % src_dims[1];
  const size_t b = tid / (w_out * h_out * src_dims[1]);
  p.plane = b * src_strides[0] + c * src_strides[1];
  return p;
}

// Nearest neighbour: source index floor(dst index * scale), scale = in / out.
template <typename T>
METAL_FUNC void upsample_nearest2d(size_t w_out, size_t h_out, float w_scale, float h_scale,
                                   constant size_t* src_dims, constant size_t* src_strides, device const T* src,
                                   device T* dst, uint tid) {
  if (tid >= src_dims[0] * src_dims[1] * h_out * w_out) return;
  const Pixel p = pixel_of(tid, w_out, h_out, src_dims, src_strides);
  const size_t sy = min(size_t(float(p.y) * h_scale), src_dims[2] - 1);
  const size_t sx = min(size_t(float(p.x) * w_scale), src_dims[3] - 1);
  dst[tid] = src[p.plane + sy * src_strides[2] + sx * src_strides[3]];
}

// The source coordinate of a bilinear sample along one axis.
METAL_FUNC float bilinear_source(size_t o, size_t in, size_t out, bool align_corners, bool use_scale, float scale) {
  if (align_corners) return out > 1 ? float(o) * (float(in - 1) / float(out - 1)) : 0.0f;
  const float ratio = use_scale ? 1.0f / scale : float(in) / float(out);
  return max((float(o) + 0.5f) * ratio - 0.5f, 0.0f);
}

template <typename T>
METAL_FUNC void upsample_bilinear2d(size_t w_out, size_t h_out, bool align_corners, bool use_scale, float scale_h,
                                    float scale_w, constant size_t* src_dims, constant size_t* src_strides,
                                    device const T* src, device T* dst, uint tid) {
  if (tid >= src_dims[0] * src_dims[1] * h_out * w_out) return;
  const Pixel p = pixel_of(tid, w_out, h_out, src_dims, src_strides);
  const size_t h_in = src_dims[2];
  const size_t w_in = src_dims[3];
  const float fy = bilinear_source(p.y, h_in, h_out, align_corners, use_scale, scale_h);
  const float fx = bilinear_source(p.x, w_in, w_out, align_corners, use_scale, scale_w);
  const size_t y0 = min(size_t(fy), h_in - 1);
  const size_t x0 = min(size_t(fx), w_in - 1);
  const size_t y1 = min(y0 + 1, h_in - 1);
  const size_t x1 = min(x0 + 1, w_in - 1);
  const float ly = fy - float(y0);
  const float lx = fx - float(x0);
  const size_t sy = src_strides[2];
  const size_t sx = src_strides[3];
  const float v00 = float(src[p.plane + y0 * sy + x0 * sx]);
  const float v01 = float(src[p.plane + y0 * sy + x1 * sx]);
  const float v10 = float(src[p.plane + y1 * sy + x0 * sx]);
  const float v11 = float(src[p.plane + y1 * sy + x1 * sx]);
  const float top = (1.0f - lx) * v00 + lx * v01;
  const float bottom = (1.0f - lx) * v10 + lx * v11;
  dst[tid] = T((1.0f - ly) * top + ly * bottom);
}

// Pooling windows of w_k x h_k starting at (x * w_stride, y * h_stride), no padding.
template <typename T, bool MAX>
METAL_FUNC void pool2d(size_t w_k, size_t h_k, size_t w_stride, size_t h_stride, constant size_t* src_dims,
                       constant size_t* src_strides, device const T* src, device T* dst, uint tid) {
  const size_t h_out = (src_dims[2] - h_k) / h_stride + 1;
  const size_t w_out = (src_dims[3] - w_k) / w_stride + 1;
  if (tid >= src_dims[0] * src_dims[1] * h_out * w_out) return;
  const Pixel p = pixel_of(tid, w_out, h_out, src_dims, src_strides);
  typedef typename pool_sum<T>::type S;
  T best = src[p.plane + p.y * h_stride * src_strides[2] + p.x * w_stride * src_strides[3]];
  S sum = S(0);
  for (size_t ky = 0; ky < h_k; ++ky)
    for (size_t kx = 0; kx < w_k; ++kx) {
      const T v = src[p.plane + (p.y * h_stride + ky) * src_strides[2] + (p.x * w_stride + kx) * src_strides[3]];
      if (MAX) {
        best = (v > best || v != v) ? v : best;  // a NaN in the window is the window's maximum
      } else {
        sum = S(sum + S(v));
      }
    }
  dst[tid] = MAX ? best : T(sum / S(w_k * h_k));
}

#define CONV_KERNELS(TAG, T)                                                                                  \
  kernel void im2col1d_##TAG(constant size_t& dst_numel [[buffer(0)]], constant size_t& l_out [[buffer(1)]], \
                             constant size_t& k_size [[buffer(2)]], constant size_t& stride [[buffer(3)]],   \
                             constant size_t& padding [[buffer(4)]], constant size_t& dilation [[buffer(5)]], \
                             constant size_t* src_dims [[buffer(6)]], constant size_t* src_strides [[buffer(7)]], \
                             device const T* src [[buffer(8)]], device T* dst [[buffer(9)]],                  \
                             uint tid [[thread_position_in_grid]]) {                                           \
    im2col1d<T>(dst_numel, l_out, k_size, stride, padding, dilation, src_dims, src_strides, src, dst, tid);     \
  }                                                                                                           \
  kernel void im2col_##TAG(constant size_t& dst_numel [[buffer(0)]], constant size_t& h_out [[buffer(1)]],   \
                           constant size_t& w_out [[buffer(2)]], constant size_t& h_k [[buffer(3)]],         \
                           constant size_t& w_k [[buffer(4)]], constant size_t& stride [[buffer(5)]],        \
                           constant size_t& padding [[buffer(6)]], constant size_t& dilation [[buffer(7)]],  \
                           constant size_t* src_dims [[buffer(8)]], constant size_t* src_strides [[buffer(9)]], \
                           device const T* src [[buffer(10)]], device T* dst [[buffer(11)]],                  \
                           uint tid [[thread_position_in_grid]]) {                                             \
    im2col2d<T>(dst_numel, h_out, w_out, h_k, w_k, stride, padding, dilation, src_dims, src_strides, src, dst,  \
                tid);                                                                                         \
  }                                                                                                           \
  kernel void col2im1d_##TAG(constant size_t& dst_el [[buffer(0)]], constant size_t& l_out [[buffer(1)]],    \
                             constant size_t& l_in [[buffer(2)]], constant size_t& c_out [[buffer(3)]],      \
                             constant size_t& k_size [[buffer(4)]], constant size_t& stride [[buffer(5)]],   \
                             device const T* src [[buffer(6)]], device T* dst [[buffer(7)]],                  \
                             uint tid [[thread_position_in_grid]]) {                                           \
    col2im1d<T>(dst_el, l_out, l_in, c_out, k_size, stride, src, dst, tid);                                   \
  }                                                                                                           \
  kernel void conv_transpose1d_##TAG(                                                                         \
      constant size_t& l_out [[buffer(0)]], constant size_t& stride [[buffer(1)]],                           \
      constant size_t& padding [[buffer(2)]], constant size_t& out_padding [[buffer(3)]],                    \
      constant size_t& dilation [[buffer(4)]], constant size_t* src_dims [[buffer(5)]],                      \
      constant size_t* src_strides [[buffer(6)]], constant size_t* k_dims [[buffer(7)]],                     \
      constant size_t* k_strides [[buffer(8)]], device const T* src [[buffer(9)]],                           \
      device const T* k [[buffer(10)]], device T* dst [[buffer(11)]], uint tid [[thread_position_in_grid]]) {   \
    (void)out_padding;                                                                                        \
    conv_transpose1d<T>(l_out, stride, padding, dilation, src_dims, src_strides, k_dims, k_strides, src, k, dst, \
                        tid);                                                                                 \
  }                                                                                                           \
  kernel void upsample_nearest2d_##TAG(constant size_t& w_out [[buffer(0)]], constant size_t& h_out [[buffer(1)]], \
                                       constant float& w_scale [[buffer(2)]], constant float& h_scale [[buffer(3)]], \
                                       constant size_t* src_dims [[buffer(4)]],                               \
                                       constant size_t* src_strides [[buffer(5)]],                            \
                                       device const T* src [[buffer(6)]], device T* dst [[buffer(7)]],        \
                                       uint tid [[thread_position_in_grid]]) {                                 \
    upsample_nearest2d<T>(w_out, h_out, w_scale, h_scale, src_dims, src_strides, src, dst, tid);               \
  }                                                                                                           \
  kernel void upsample_bilinear2d_##TAG(                                                                      \
      constant size_t& w_out [[buffer(0)]], constant size_t& h_out [[buffer(1)]],                            \
      constant bool& align_corners [[buffer(2)]], constant bool& use_scale [[buffer(3)]],                    \
      constant float& scale_h [[buffer(4)]], constant float& scale_w [[buffer(5)]],                          \
      constant size_t* src_dims [[buffer(6)]], constant size_t* src_strides [[buffer(7)]],                   \
      device const T* src [[buffer(8)]], device T* dst [[buffer(9)]], uint tid [[thread_position_in_grid]]) {    \
    upsample_bilinear2d<T>(w_out, h_out, align_corners, use_scale, scale_h, scale_w, src_dims, src_strides, src, \
                           dst, tid);                                                                         \
  }                                                                                                           \
  kernel void max_pool2d_##TAG(constant size_t& w_k [[buffer(0)]], constant size_t& h_k [[buffer(1)]],       \
                               constant size_t& w_stride [[buffer(2)]], constant size_t& h_stride [[buffer(3)]], \
                               constant size_t* src_dims [[buffer(4)]], constant size_t* src_strides [[buffer(5)]], \
                               device const T* src [[buffer(6)]], device T* dst [[buffer(7)]],                \
                               uint tid [[thread_position_in_grid]]) {                                         \
    pool2d<T, true>(w_k, h_k, w_stride, h_stride, src_dims, src_strides, src, dst, tid);                       \
  }                                                                                                           \
  kernel void avg_pool2d_##TAG(constant size_t& w_k [[buffer(0)]], constant size_t& h_k [[buffer(1)]],       \
                               constant size_t& w_stride [[buffer(2)]], constant size_t& h_stride [[buffer(3)]], \
                               constant size_t* src_dims [[buffer(4)]], constant size_t* src_strides [[buffer(5)]], \
                               device const T* src [[buffer(6)]], device T* dst [[buffer(7)]],                \
                               uint tid [[thread_position_in_grid]]) {                                         \
    pool2d<T, false>(w_k, h_k, w_stride, h_stride, src_dims, src_strides, src, dst, tid);                      \
  }

#define CONV_TRANSPOSE2D(TAG, T)                                                                              \
  kernel void conv_transpose2d_##TAG(                                                                         \
      constant size_t& w_out [[buffer(0)]], constant size_t& h_out [[buffer(1)]],                            \
      constant size_t& stride [[buffer(2)]], constant size_t& padding [[buffer(3)]],                         \
      constant size_t& out_padding [[buffer(4)]], constant size_t& dilation [[buffer(5)]],                   \
      constant size_t* src_dims [[buffer(6)]], constant size_t* src_strides [[buffer(7)]],                   \
      constant size_t* k_dims [[buffer(8)]], constant size_t* k_strides [[buffer(9)]],                       \
      device const T* src [[buffer(10)]], device const T* k [[buffer(11)]], device T* dst [[buffer(12)]],     \
      uint tid [[thread_position_in_grid]]) {                                                                  \
    (void)out_padding;                                                                                        \
    conv_transpose2d<T>(w_out, h_out, stride, padding, dilation, src_dims, src_strides, k_dims, k_strides, src, k, \
                        dst, tid);                                                                            \
  }

CONV_KERNELS(f32, float)
CONV_KERNELS(f16, half)
CONV_KERNELS(u8, uchar)
CONV_KERNELS(u32, uint)
CONV_TRANSPOSE2D(f32, float)
CONV_TRANSPOSE2D(f16, half)
#if defined(__HAVE_BFLOAT__)
CONV_KERNELS(bf16, bfloat)
CONV_TRANSPOSE2D(bf16, bfloat)
#endif
