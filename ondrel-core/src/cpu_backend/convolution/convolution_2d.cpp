// The CPU 2-D convolution of one group: the image-to-column unfolding, the
// path choice, the 1x1 direct path (one product per image, images in
// parallel) and the 1x1 unfolding path (one batched product).
#include <cstdint>
#include <cstring>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {

// Unfolds windows into rows: the result is laid out (b, h_out * w_out, c * k_h * k_w), one row per
// output position, with the taps in channel, kernel row, kernel column order so that a row lines
// up with a flattened kernel. Taps that fall in the padding keep the zeros out was filled with.
template <class T>
Result<HostVec<T>> Im2Col::f(std::span<const T> src, const Layout& layout) const {
  const auto [b, c, h, w] = ONDREL_TRY(layout.shape().dims4());
  const auto& st = layout.stride();
  // The arithmetic is unsigned, so the padded input must be at least as long as the dilated
  // kernel, and stride must not be 0. With h = 5, padding = 1, dilation = 1, k_h = 3 and stride =
  // 2 this gives (5 + 2 - 2 - 1) / 2 + 1 = 3 rows.
  const std::size_t h_out = (h + 2 * padding - dilation * (k_h - 1) - 1) / stride + 1;
  const std::size_t w_out = (w + 2 * padding - dilation * (k_w - 1) - 1) / stride + 1;
  HostVec<T> out(b * h_out * w_out * c * k_h * k_w, T{});
  if (b == 0 || c == 0 || k_h == 0 || k_w == 0 || h_out == 0 || w_out == 0) return out;
  const T* base = src.data() + layout.start_offset();
  T* dst = out.data();
  for (std::size_t bi = 0; bi < b; ++bi)
    for (std::size_t hi = 0; hi < h_out; ++hi)
      for (std::size_t wi = 0; wi < w_out; ++wi)
        for (std::size_t ci = 0; ci < c; ++ci) {
          const T* plane = base + bi * st[0] + ci * st[1];
          // dst moves on in the loop header, so a kernel row skipped by continue still takes up
          // its k_w slots.
          for (std::size_t khi = 0; khi < k_h; ++khi, dst += k_w) {
            const std::size_t y = hi * stride + khi * dilation;
            // y counts from the top of the padding, which keeps the comparison free of negative
            // values. Without padding no test is needed: h_out already bounds the last y by h - 1.
            if (padding != 0 && (y < padding || y >= h + padding)) continue;
            const T* row = plane + (y - padding) * st[2];
            for (std::size_t kwi = 0; kwi < k_w; ++kwi) {
              const std::size_t x = wi * stride + kwi * dilation;
              if (padding != 0 && (x < padding || x >= w + padding)) continue;
              dst[kwi] = row[(x - padding) * st[3]];
            }
          }
        }
  return out;
}

// A 1x1 kernel with unit stride and no padding needs no unfolding and goes to the direct path;
// other 1x1 cases unfold first, and larger kernels are tiled.
template <class T>
Result<HostVec<T>> Conv2D::f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k,
                             const Layout& k_l) const {
  if (p->h_k == 1 && p->w_k == 1) {
    if (p->stride == 1 && p->padding == 0 && p->dilation == 1) return conv2d_1x1(*p, inp, inp_l, k, k_l);
    // The 1x1 unfolding path: one batched product of the columns by the kernel.
    HostVec<T> col = ONDREL_TRY((Im2Col{1, 1, p->stride, p->dilation, p->padding}.f<T>(inp, inp_l)));
    // Im2Col's output size with the kernel term gone, as k - 1 is 0; the two must agree, since m
    // is the row count given to col.
    const std::size_t out_h = (p->h_in + 2 * p->padding - 1) / p->stride + 1;
    const std::size_t out_w = (p->w_in + 2 * p->padding - 1) / p->stride + 1;
    const std::size_t m = out_h * out_w, kk = p->c_in;
    Layout col_l = Layout::contiguous(Shape({p->b_size, m, kk}));
    KernelOperand<T> kop = ONDREL_TRY(kernel_operand<T>(k, k_l, p->b_size, p->c_out, kk));
    HostVec<T> prod =
        ONDREL_TRY((MatMul{p->b_size, m, p->c_out, kk}.f<T>(std::span<const T>(col), col_l, kop.data, kop.layout)));
    // The product comes out channels-last: (b, out_h, out_w, c_out) becomes (b, out_w, out_h,
    // c_out), then (b, c_out, out_h, out_w), which the copy below writes out densely.
    Layout pv = ONDREL_TRY(ONDREL_TRY(Layout::contiguous(Shape({p->b_size, out_h, out_w, p->c_out})).transpose(1, 2))
                               .transpose(1, 3));
    HostVec<T> out = host_vec_uninit<T>(prod.size());
    copy_strided_src_<T>(std::span<const T>(prod), std::span<T>(out), 0, pv);
    return out;
  }
  return conv2d_tiled(*p, inp, inp_l, k, k_l);
}

// Each image is gathered into a dense (c_in, spatial) matrix and multiplied from the left by the
// (c_out, c_in) kernel. The product is already channel-first, so it needs no transposing.
template <class T>
Result<HostVec<T>> conv2d_1x1(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l,
                              std::span<const T> k, const Layout& k_l) {
  const auto& s = inp_l.stride();
  const auto& ks = k_l.stride();
  const T* idata = inp.data() + inp_l.start_offset();
  const T* kbase = k.data() + k_l.start_offset();
  const std::size_t spatial = p.h_in * p.w_in;
  HostVec<T> out(p.b_size * p.c_out * spatial, T{});
  // Declared outside the branch because kspan may point into it until the parallel loop ends.
  HostVec<T> kmat;
  std::span<const T> kspan;
  // Two strides settle whether the kernel is dense, as its other two axes have length 1.
  if (ks[1] == 1 && ks[0] == p.c_in) {
    kspan = std::span<const T>(kbase, p.c_out * p.c_in);
  } else {
    kmat = host_vec_uninit<T>(p.c_out * p.c_in);
    for (std::size_t co = 0; co < p.c_out; ++co)
      for (std::size_t ci = 0; ci < p.c_in; ++ci) kmat[co * p.c_in + ci] = kbase[co * ks[0] + ci * ks[1]];
    kspan = std::span<const T>(kmat);
  }
  // Offset 0 is right for both cases, since kbase already includes the start offset.
  const Layout kl = Layout::contiguous(Shape({p.c_out, p.c_in}));
  const Layout gl = Layout::contiguous(Shape({p.c_in, spatial}));
  T* outp = out.data();
  Status st = parallel_for(p.b_size, [&](std::size_t b) -> Status {
    // Each task has its own g, filled completely by the loops below.
    HostVec<T> g = host_vec_uninit<T>(p.c_in * spatial);
    T* dst = g.data();
    for (std::size_t ci = 0; ci < p.c_in; ++ci)
      for (std::size_t h = 0; h < p.h_in; ++h) {
        const T* row = idata + b * s[0] + ci * s[1] + h * s[2];
        if (s[3] == 1) {
          std::memcpy(dst, row, p.w_in * sizeof(T));
          dst += p.w_in;
        } else {
          for (std::size_t w = 0; w < p.w_in; ++w) *dst++ = row[w * s[3]];
        }
      }
    HostVec<T> r = ONDREL_TRY((MatMul{1, p.c_out, spatial, p.c_in}.f<T>(kspan, kl, std::span<const T>(g), gl)));
    // Image b owns the c_out * spatial elements from here, so tasks never overlap: with c_out = 8
    // and 4x4 images, image 2 starts at 256.
    std::memcpy(outp + b * p.c_out * spatial, r.data(), r.size() * sizeof(T));
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

#define ONDREL_INSTANTIATE(T)                                                                                    \
  template Result<HostVec<T>> Im2Col::f<T>(std::span<const T>, const Layout&) const;                            \
  template Result<HostVec<T>> Conv2D::f<T>(std::span<const T>, const Layout&, std::span<const T>, const Layout&) \
      const;                                                                                                     \
  template Result<HostVec<T>> conv2d_1x1<T>(const ParamsConv2D&, std::span<const T>, const Layout&,             \
                                            std::span<const T>, const Layout&);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
