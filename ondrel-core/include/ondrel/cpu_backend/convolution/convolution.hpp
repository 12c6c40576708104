// CPU convolutions: the image-to-column unfolding, the 2-D convolution of
// one group (1x1 and tiled paths), the 1-D convolution, the transposed
// convolutions and the column-to-image fold. Every product goes through the
// batched matrix product, so only F32 and F64 compute there; the direct
// transposed kernels compute every computing type.
#pragma once
#include <optional>
#include <span>

#include "ondrel/convolution.hpp"
#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/support/map.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

// Unfolds (b, c, h, w) into rows of b * h_out * w_out output positions and
// c * k_h * k_w columns (channel, kernel row, kernel column); padding zeros.
struct Im2Col {
  std::size_t k_h, k_w, stride, dilation, padding;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& layout) const;
};

// The 1-D unfold: (b, c, l) into b * l_out rows of c * k_size columns.
struct Im2Col1D {
  std::size_t k_size, stride, dilation, padding;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& layout) const;
};

// Adds columns (b, l_in, c_out, k_size) into (b, c_out, (l_in - 1) * stride + k_size).
struct Col2Im1D : Map1<Col2Im1D> {
  std::size_t stride;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& layout) const;
};

// The kernel as the right operand of a batched product: its (c_out, k)
// matrix transposed by layout and broadcast over b items (batch stride 0);
// a kernel that is not contiguous is copied densely first.
template <class T>
struct KernelOperand {
  HostVec<T> copy;
  std::span<const T> data;
  Layout layout;
};

template <class T>
Result<KernelOperand<T>> kernel_operand(std::span<const T> k, const Layout& k_l, std::size_t b, std::size_t c_out,
                                        std::size_t kk) {
  KernelOperand<T> op{{}, k, Layout::contiguous(Shape({b, kk, c_out}))};
  std::size_t off = k_l.start_offset();
  if (!k_l.is_contiguous()) {
    op.copy = host_vec_uninit<T>(k_l.shape().elem_count());
    copy_strided_src_<T>(k, std::span<T>(op.copy), 0, k_l);
    op.data = std::span<const T>(op.copy);
    off = 0;
  }
  Layout t = ONDREL_TRY(Layout::contiguous_with_offset(Shape({1, c_out, kk}), off).transpose(1, 2));
  op.layout = ONDREL_TRY(t.broadcast_as(Shape({b, kk, c_out})));
  return op;
}

struct Conv2D : Map2<Conv2D> {
  static constexpr const char* OP = "conv2d";
  const ParamsConv2D* p;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k, const Layout& k_l) const;
};

template <class T>
Result<HostVec<T>> conv2d_1x1(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l,
                              std::span<const T> k, const Layout& k_l);
// The first `rows` rows and `cols` columns of every output plane.
struct OutWindow {
  std::size_t rows, cols;
};

// The general path. With a window, only the window's outputs are computed
// and returned as (b, c_out, rows, cols); each comes from the same product
// as when the planes whose output is the window are convolved whole.
template <class T>
Result<HostVec<T>> conv2d_tiled(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l,
                                std::span<const T> k, const Layout& k_l, std::optional<OutWindow> window = {});

// The depthwise 2-D convolution of `channels` planes (as many groups as
// input and output channels; p describes one group), computed directly
// rather than group by group: F32 and F64 only.
Result<CpuStorage> conv2d_depthwise(const ParamsConv2D& p, std::size_t channels, const CpuStorage& inp,
                                    const Layout& inp_l, const CpuStorage& k, const Layout& k_l);

struct ConvTranspose1D : Map2<ConvTranspose1D> {
  static constexpr const char* OP = "conv_transpose1d";
  const ParamsConvTranspose1D* p;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k, const Layout& k_l) const;
};

struct ConvTranspose2D : Map2<ConvTranspose2D> {
  static constexpr const char* OP = "conv_transpose2d";
  const ParamsConvTranspose2D* p;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k, const Layout& k_l) const;
};

}  // namespace ondrel::cpu_backend
