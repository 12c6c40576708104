// The weight gradient of a 2-D convolution (conv_weight_grad.hpp).
#include "ondrel/cpu_backend/gradients/conv_weight_grad.hpp"

#include <type_traits>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"

namespace ondrel::cpu {

template <class F>
Result<Tensor> conv2d_weight_grad(const Tensor& input, const Tensor& g, const ConvWeightGrad& p) {
  constexpr DType dt = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  const auto [n, c_in, h, w] = ONDREL_TRY(input.shape().dims4());
  const auto [gn, c_out, oh, ow] = ONDREL_TRY(g.shape().dims4());
  if (gn != n || n * c_in * h * w == 0 || c_out * oh * ow == 0 || p.k_h * p.k_w == 0)
    return Error::msg("conv2d weight gradient: the operands do not fit");
  // The swapped roles: c_in images of n channels, an (oh, ow) kernel.
  const ParamsConv2D q{c_in, h, w, oh, ow, c_out, n, p.padding, p.dilation, p.stride, std::nullopt};
  const auto dims = ONDREL_TRY(q.out_dims());
  std::size_t kh = dims[2], kw = dims[3];
  if (kh < p.k_h || kw < p.k_w) return Error::msg("conv2d weight gradient: the gradient is not of the output's size");
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&input, &g}, dt));
  const Layout xl = ONDREL_TRY(Layout::contiguous(Shape({n, c_in, h, w})).transpose(0, 1));
  const Layout gl = ONDREL_TRY(Layout::contiguous(Shape({n, c_out, oh, ow})).transpose(0, 1));
  const std::span<const F> xs(operands[0].data(), n * c_in * h * w), gs(operands[1].data(), n * c_out * oh * ow);
  HostVec<F> full;
  if (oh == 1 && ow == 1) {
    // A kernel of one tap: the 1x1 paths, whose output is cut below.
    cpu_backend::Conv2D conv;
    conv.p = &q;
    full = ONDREL_TRY((conv.f<F>(xs, xl, gs, gl)));
  } else {
    // Only the kernel's window of the output (the door composition pads or
    // cuts the input so that its output is that window).
    full = ONDREL_TRY((cpu_backend::conv2d_tiled<F>(q, xs, xl, gs, gl, cpu_backend::OutWindow{p.k_h, p.k_w})));
    kh = p.k_h;
    kw = p.k_w;
  }
  HostVec<F> out = host_vec_uninit<F>(c_out * c_in * p.k_h * p.k_w);
  F* o = out.data();
  for (std::size_t co = 0; co < c_out; ++co)
    for (std::size_t ci = 0; ci < c_in; ++ci)
      for (std::size_t y = 0; y < p.k_h; ++y) {
        const F* src = full.data() + ((ci * c_out + co) * kh + y) * kw;
        for (std::size_t x = 0; x < p.k_w; ++x) *o++ = src[x];
      }
  return Tensor::from_vec_impl<F>(std::move(out), Shape({c_out, c_in, p.k_h, p.k_w}), input.device(), false);
}

template Result<Tensor> conv2d_weight_grad<float>(const Tensor&, const Tensor&, const ConvWeightGrad&);
template Result<Tensor> conv2d_weight_grad<double>(const Tensor&, const Tensor&, const ConvWeightGrad&);

}  // namespace ondrel::cpu
