// The CPU 1-D convolution (unfold, one batched product, transposing copy),
// the column-to-image fold and the 1-D transposed convolution's fast path.
#include <algorithm>
#include <vector>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {

template <class T>
Result<HostVec<T>> Im2Col1D::f(std::span<const T> src, const Layout& layout) const {
  const auto [b, c, l] = ONDREL_TRY(layout.shape().dims3());
  const auto& st = layout.stride();
  const std::size_t l_out = (l + 2 * padding - dilation * (k_size - 1) - 1) / stride + 1;
  HostVec<T> out(b * l_out * c * k_size, T{});
  const T* base = src.data() + layout.start_offset();
  // Images unfold in parallel, each into its own rows. For each output
  // position the taps inside the input, [k_lo, k_hi), are found once; the
  // padding taps keep their zeros, and the valid ones are one unit-step copy
  // per channel when the input steps by one along its length (no test per
  // tap).
  const bool unit = st[2] == 1 && dilation == 1;
  Status done = parallel_for(b, [&](std::size_t bi) -> Status {
    T* dst = out.data() + bi * l_out * c * k_size;
    for (std::size_t li = 0; li < l_out; ++li) {
      const std::size_t start = li * stride;  // position of tap 0, padding included
      std::size_t k_lo = 0, k_hi = k_size;
      while (k_lo < k_size && start + k_lo * dilation < padding) ++k_lo;
      while (k_hi > k_lo && start + (k_hi - 1) * dilation >= l + padding) --k_hi;
      for (std::size_t ci = 0; ci < c; ++ci, dst += k_size) {
        if (k_hi == k_lo) continue;
        const T* row = base + bi * st[0] + ci * st[1] + (start + k_lo * dilation - padding) * st[2];
        if (unit) {
          std::copy(row, row + (k_hi - k_lo), dst + k_lo);
        } else {
          const std::size_t step = dilation * st[2];
          for (std::size_t ki = k_lo; ki < k_hi; ++ki) dst[ki] = row[(ki - k_lo) * step];
        }
      }
    }
    return {};
  });
  if (!done.ok()) return std::move(done).error();
  return out;
}

namespace {

using detail::add;

}  // namespace

template <class T>
Result<HostVec<T>> Col2Im1D::f(std::span<const T> src, const Layout& layout) const {
  const auto [b, l_in, c_out, k_size] = ONDREL_TRY(layout.shape().dims4());
  const std::size_t l_out = (l_in - 1) * stride + k_size;
  if (l_in == 0 && stride > k_size) return Error::bt(Error::msg("col2im1d: negative output length"));
  HostVec<T> out(b * c_out * l_out, T{});
  if (l_in == 0 || k_size == 0 || b == 0 || c_out == 0) return out;
  for (std::size_t l = 0; l < l_in; ++l)
    for (std::size_t k = 0; k < k_size; ++k) {
      const std::size_t o = l * stride + k;
      for (std::size_t bi = 0; bi < b; ++bi)
        for (std::size_t c = 0; c < c_out; ++c) {
          T& dst = out[bi * c_out * l_out + c * l_out + o];
          dst = add(dst, src[bi * l_in * c_out * k_size + l * c_out * k_size + c * k_size + k]);
        }
    }
  return out;
}

#define ONDREL_INSTANTIATE(T)                                                           \
  template Result<HostVec<T>> Im2Col1D::f<T>(std::span<const T>, const Layout&) const; \
  template Result<HostVec<T>> Col2Im1D::f<T>(std::span<const T>, const Layout&) const;
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

namespace {

// The float 1-D convolution as a 2-D one of one-row images on the tiled path
// (its patches stay small where the whole unfolding would be copied out and
// transposed back): padding first written into a zero-bordered copy, as the
// 2-D padding would pad the single row above and below too.
template <class T>
Result<HostVec<T>> conv1d_by_rows(const ParamsConv1D& p, std::span<const T> inp, const Layout& inp_l,
                                  std::span<const T> k, const Layout& k_l) {
  const auto [b, c, l] = ONDREL_TRY(inp_l.shape().dims3());
  const auto& st = inp_l.stride();
  const auto& ks = k_l.stride();
  const std::size_t lp = l + 2 * p.padding;
  HostVec<T> padded;
  std::span<const T> data = inp;
  Layout xl(Shape({b, c, 1, l}), {st[0], st[1], l * st[2], st[2]}, inp_l.start_offset());
  if (p.padding != 0) {
    padded = host_vec_uninit<T>(b * c * lp);
    const T* src = inp.data() + inp_l.start_offset();
    for (std::size_t bi = 0; bi < b; ++bi)
      for (std::size_t ci = 0; ci < c; ++ci) {
        const T* row = src + bi * st[0] + ci * st[1];
        T* dst = padded.data() + (bi * c + ci) * lp + p.padding;
        std::fill(dst - p.padding, dst, T{});  // each row's zero borders
        std::fill(dst + l, dst + l + p.padding, T{});
        if (st[2] == 1) {
          std::copy(row, row + l, dst);  // one block copy per row
        } else {
          for (std::size_t li = 0; li < l; ++li) dst[li] = row[li * st[2]];
        }
      }
    data = std::span<const T>(padded);
    xl = Layout::contiguous(Shape({b, c, 1, lp}));
  }
  const Layout kl(Shape({p.c_out, p.c_in, 1, p.k_size}), {ks[0], ks[1], p.k_size * ks[2], ks[2]}, k_l.start_offset());
  const ParamsConv2D q{b, 1, lp, 1, p.k_size, p.c_out, p.c_in, 0, p.stride, p.dilation, p.algorithm};
  return conv2d_tiled<T>(q, data, xl, k, kl);
}

}  // namespace

// The 1-D convolution body for one element type.
struct Conv1DK : Map2<Conv1DK> {
  static constexpr const char* OP = "conv1d";
  const ParamsConv1D* p;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k, const Layout& k_l) const {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return conv1d_by_rows<T>(*p, inp, inp_l, k, k_l);
    HostVec<T> col = ONDREL_TRY((Im2Col1D{p->k_size, p->stride, p->dilation, p->padding}.f<T>(inp, inp_l)));
    const std::size_t l_out = p->l_out(), kk = p->c_in * p->k_size;
    const Layout col_l = Layout::contiguous(Shape({p->b_size, l_out, kk}));
    KernelOperand<T> kop = ONDREL_TRY(kernel_operand<T>(k, k_l, p->b_size, p->c_out, kk));
    HostVec<T> prod = ONDREL_TRY(
        (MatMul{p->b_size, l_out, p->c_out, kk}.f<T>(std::span<const T>(col), col_l, kop.data, kop.layout)));
    Layout pv = ONDREL_TRY(Layout::contiguous(Shape({p->b_size, l_out, p->c_out})).transpose(1, 2));
    HostVec<T> out = host_vec_uninit<T>(prod.size());
    copy_strided_src_<T>(std::span<const T>(prod), std::span<T>(out), 0, pv);
    return out;
  }
};

}  // namespace ondrel::cpu_backend

namespace ondrel {

using cpu_backend::Col2Im1D;
using cpu_backend::Conv1DK;
using cpu_backend::Conv2D;
using cpu_backend::ConvTranspose1D;
using cpu_backend::ConvTranspose2D;

Result<CpuStorage> CpuStorage::conv1d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                      const ParamsConv1D& params) const {
  if (!is_computable(dtype())) return Error::bt(Error(Error::DTypeNotSupported{dtype(), "map1"}));
  Conv1DK k;
  k.p = &params;
  return k.map(*this, l, kernel, kernel_l);
}

Result<CpuStorage> CpuStorage::conv2d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                      const ParamsConv2D& params) const {
  Conv2D k;
  k.p = &params;
  return k.map(*this, l, kernel, kernel_l);
}

Result<CpuStorage> CpuStorage::conv_transpose1d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                                const ParamsConvTranspose1D& params) const {
  const bool fast = kernel_l.is_contiguous() && params.dilation == 1 && params.padding == 0 &&
                    params.output_padding == 0;
  if (!fast) {
    ConvTranspose1D k;
    k.p = &params;
    return k.map(*this, l, kernel, kernel_l);
  }
  const auto [b_size, c_in, l_in] = ONDREL_TRY(l.shape().dims3());
  const auto [c_in_k, c_out, k_size] = ONDREL_TRY(kernel_l.shape().dims3());
  if (c_in != c_in_k)
    return Error::bt(Error::msg("convtr1d: shape mismatch on c_in " + l.shape().debug() + " " +
                                kernel_l.shape().debug()));
  // The product reads each batch's (length, channels) matrix with one unit
  // stride: a row-major input gives it transposed, a channels-last one as it
  // is; any other input layout is copied row-major first.
  const auto& st = l.stride();
  const bool row_major = st[1] == l_in && st[2] == 1;
  const bool channels_last = (st[1] == 1 || c_in == 1) && (st[2] == c_in || l_in == 1);
  if (!row_major && !channels_last) {
    CpuStorage dense = ONDREL_TRY(CpuDevice().alloc_uninit(l.shape(), dtype()));
    ONDREL_TRY(copy_strided_src(dense, 0, l));
    return dense.conv_transpose1d(Layout::contiguous(l.shape()), kernel, kernel_l, params);
  }
  const Layout kv(Shape({b_size, c_in, c_out * k_size}), {0, c_out * k_size, 1}, kernel_l.start_offset());
  const Layout iv = ONDREL_TRY(l.transpose(1, 2));
  CpuStorage cols = ONDREL_TRY(matmul(kernel, {b_size, l_in, c_out * k_size, c_in}, iv, kv));
  Col2Im1D fold;
  fold.stride = params.stride;
  return fold.map(cols, Layout::contiguous(Shape({b_size, l_in, c_out, k_size})));
}

Result<CpuStorage> CpuStorage::conv_transpose2d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                                const ParamsConvTranspose2D& params) const {
  ConvTranspose2D k;
  k.p = &params;
  return k.map(*this, l, kernel, kernel_l);
}

}  // namespace ondrel
