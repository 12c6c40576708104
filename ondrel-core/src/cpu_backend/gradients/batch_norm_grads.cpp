// The training gradients of batch normalisation (batch_norm_grads.hpp).
#include "cpu_backend/vectorize.hpp"
#include "cpu_backend/channel_lanes.hpp"

#include "ondrel/cpu_backend/gradients/batch_norm_grads.hpp"

#include <cstring>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"
#include "ondrel/cpu_backend/support/two_part.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

template <class F>
constexpr DType kBnType = std::is_same_v<F, double> ? DType::F64 : DType::F32;

// A running channel total as the door's sum keeps it: float elements in a
// float64 total, double ones in a total with its carried error.
template <class F>
struct ChannelTotal {
  double sum = 0;
  void add(F v) { sum += static_cast<double>(v); }
  F value() const { return static_cast<F>(sum); }
};

template <>
struct ChannelTotal<double> {
  TwoPart t;
  void add(double v) { add_to(t, v); }
  double value() const { return t.value(); }
};

template <class F>
Result<std::vector<F>> channel_vector(const Tensor& t, std::size_t channels) {
  if (t.dtype() != kBnType<F> || t.elem_count() != channels)
    return ondrel::Error::msg("batch_norm gradient: a per-channel operand does not fit the input");
  Tensor flat = ONDREL_TRY(t.flatten_all());
  return flat.to_vec1<F>();
}

#if ONDREL_CHANNEL_LANES
namespace bn_lanes = cpu_backend::channel_lanes;

// The four totals of eight float32 channels, lane j for channel c0 + j: the
// float32 terms of each element as the one-channel walk forms them, each
// added to its lane in the channel's order (float64 lanes, as ChannelTotal).
// Each total as lanes 0-3 and 4-7.
struct Totals8Of {
  bn_lanes::Totals4 a[2]{}, b[2]{}, w[2]{}, g[2]{};
};

template <bool HasW>
ONDREL_CHANNEL_LANES_TARGET ONDREL_LOOP_INLINE void add_terms8(Totals8Of& t, bn_lanes::Lanes8 xv, bn_lanes::Lanes8 gr,
                                                               bn_lanes::Lanes8 m, bn_lanes::Lanes8 s,
                                                               bn_lanes::Lanes8 wc) {
  const bn_lanes::Lanes8 xh = (xv - m) * s;
  const bn_lanes::Lanes8 d = HasW ? gr * wc : gr;
  bn_lanes::add_wide(t.a, d);
  bn_lanes::add_wide(t.b, d * xh);
  bn_lanes::add_wide(t.w, gr * xh);
  bn_lanes::add_wide(t.g, gr);
}

template <bool HasW>
ONDREL_CHANNEL_LANES_TARGET __attribute__((noinline)) void totals8(const float* x, const float* gv, const float* mu,
                                                                   const float* is, const float* w, std::size_t batch,
                                                                   std::size_t channels, std::size_t spatial,
                                                                   std::size_t c0, double (&out)[4][8]) {
  bn_lanes::Lanes8 m, s, wc;
  for (int j = 0; j < 8; ++j) {
    m[j] = mu[c0 + j];
    s[j] = is[c0 + j];
    wc[j] = HasW ? w[c0 + j] : 1.0f;
  }
  Totals8Of t;
  for (std::size_t bi = 0; bi < batch; ++bi) {
    const std::size_t at = (bi * channels + c0) * spatial;
    const float* xr = x + at;
    const float* gr = gv + at;
    std::size_t k = 0;
    for (; k + 8 <= spatial; k += 8) {
      bn_lanes::Lanes8 xs[8], gs[8];
      bn_lanes::columns8(xr, spatial, k, xs);
      bn_lanes::columns8(gr, spatial, k, gs);
      for (int i = 0; i < 8; ++i) add_terms8<HasW>(t, xs[i], gs[i], m, s, wc);
    }
    for (; k < spatial; ++k)
      add_terms8<HasW>(t, bn_lanes::column(xr, spatial, k), bn_lanes::column(gr, spatial, k), m, s, wc);
  }
  std::memcpy(out[0], t.a, sizeof t.a);
  std::memcpy(out[1], t.b, sizeof t.b);
  std::memcpy(out[2], t.w, sizeof t.w);
  std::memcpy(out[3], t.g, sizeof t.g);
}
#endif

// One channel's input gradient, row by row: its `spatial` elements of each
// of the `batch` images (image bi's at bi * image + at).
template <bool HasW, class F>
ONDREL_LOOP_INLINE void input_grad_rows(const F* x, const F* gv, F* gi, std::size_t batch, std::size_t image,
                                        std::size_t at, std::size_t spatial, F m, F s, F wc, F a, F b) {
  for (std::size_t bi = 0; bi < batch; ++bi) {
    const std::size_t o0 = bi * image + at;
    const F* xr = x + o0;
    const F* gr = gv + o0;
    F* o = gi + o0;
    for (std::size_t k = 0; k < spatial; ++k) {
      const F xh = (xr[k] - m) * s;
      const F d = HasW ? gr[k] * wc : gr[k];
      o[k] = ((d - a) - xh * b) * s;
    }
  }
}

#if ONDREL_CHANNEL_LANES
// The same operations element by element at the full vector width.
template <bool HasW>
ONDREL_CHANNEL_LANES_TARGET __attribute__((noinline)) void input_grad_rows_wide(
    const float* x, const float* gv, float* gi, std::size_t batch, std::size_t image, std::size_t at,
    std::size_t spatial, float m, float s, float wc, float a, float b) {
  input_grad_rows<HasW>(x, gv, gi, batch, image, at, spatial, m, s, wc, a, b);
}
#endif

// The gradients of channels c .. c+G-1 in two passes over their rows. Each
// channel's four totals run in its own sequential order (so the bits do not
// depend on G); interleaving G channels keeps G x 4 independent float64 chains
// in flight instead of four.
template <class F>
struct ChannelPass {
  const F* x;
  const F* gv;
  const F* mu;
  const F* is;
  const F* w;  // null without a weight
  F n;
  std::size_t batch, channels, spatial;
  F* gi;
  F* gw_sum;
  F* gb_sum;

  template <std::size_t G, bool HasW>
  void run(std::size_t c0) const {
    F m[G], s[G], wc[G];
    for (std::size_t j = 0; j < G; ++j) {
      m[j] = mu[c0 + j];
      s[j] = is[c0 + j];
      wc[j] = HasW ? w[c0 + j] : F(1);
    }
    ChannelTotal<F> ta[G], tb[G], tw[G], tg[G];
    for (std::size_t bi = 0; bi < batch; ++bi) {
      const std::size_t at = (bi * channels + c0) * spatial;
      for (std::size_t k = 0; k < spatial; ++k) {
        for (std::size_t j = 0; j < G; ++j) {
          const F xv = x[at + j * spatial + k], gr = gv[at + j * spatial + k];
          const F xh = (xv - m[j]) * s[j];
          const F d = HasW ? gr * wc[j] : gr;
          ta[j].add(d);
          tb[j].add(d * xh);
          tw[j].add(gr * xh);
          tg[j].add(gr);
        }
      }
    }
    for (std::size_t j = 0; j < G; ++j)
      finish<HasW>(c0 + j, ta[j].value(), tb[j].value(), tw[j].value(), tg[j].value());
  }

  // Channel ch's input gradient from its totals, and its weight's and bias's.
  template <bool HasW>
  void finish(std::size_t ch, F ta, F tb, F tw, F tg) const {
    const F m = mu[ch], s = is[ch], wc = HasW ? w[ch] : F(1);
    const F a = ta / n, b = tb / n;
#if ONDREL_CHANNEL_LANES
    if constexpr (std::is_same_v<F, float>)
      if (cpu_backend::channel_lanes::here()) {
        input_grad_rows_wide<HasW>(x, gv, gi, batch, channels * spatial, ch * spatial, spatial, m, s, wc, a, b);
        gw_sum[ch] = tw;
        gb_sum[ch] = tg;
        return;
      }
#endif
    input_grad_rows<HasW>(x, gv, gi, batch, channels * spatial, ch * spatial, spatial, m, s, wc, a, b);
    gw_sum[ch] = tw;
    gb_sum[ch] = tg;
  }

#if ONDREL_CHANNEL_LANES
  template <bool HasW>
  void run8(std::size_t c0) const {
    double t[4][8];
    totals8<HasW>(x, gv, mu, is, w, batch, channels, spatial, c0, t);
    for (std::size_t j = 0; j < 8; ++j)
      finish<HasW>(c0 + j, static_cast<F>(t[0][j]), static_cast<F>(t[1][j]), static_cast<F>(t[2][j]),
                   static_cast<F>(t[3][j]));
  }
#endif

  // Every channel: float32 ones eight at a time in vector lanes where the
  // lanes run and eight remain in a chunk, then four at a time.
  void run_all() const {
    parallel_rows(channels, 2 * batch * spatial, [this](std::size_t first, std::size_t end) {
      const bool has_w = w != nullptr;
      std::size_t ch = first;
#if ONDREL_CHANNEL_LANES
      if constexpr (std::is_same_v<F, float>)
        if (cpu_backend::channel_lanes::here())
          for (; ch + 8 <= end; ch += 8) has_w ? run8<true>(ch) : run8<false>(ch);
#endif
      for (; ch + 4 <= end; ch += 4) has_w ? run<4, true>(ch) : run<4, false>(ch);
      for (; ch < end; ++ch) has_w ? run<1, true>(ch) : run<1, false>(ch);
    });
  }
};

}  // namespace

template <class F>
Result<std::array<Tensor, 3>> batch_norm_train_grads(const Tensor& input, const Tensor& g, const Tensor& mean,
                                                     const Tensor& invstd, const std::optional<Tensor>& weight) {
  const std::vector<std::size_t>& dims = input.dims();
  if (dims.size() < 2 || g.dims() != dims)
    return ondrel::Error::msg("batch_norm gradient: the operands' shapes do not fit together");
  const std::size_t batch = dims[0], channels = dims[1];
  std::size_t spatial = 1;
  for (std::size_t d = 2; d < dims.size(); ++d) spatial *= dims[d];
  // The per-channel operands are copied out first, each under its own lock
  // alone (host_rows.hpp).
  const std::vector<F> mu = ONDREL_TRY(channel_vector<F>(mean, channels));
  const std::vector<F> is = ONDREL_TRY(channel_vector<F>(invstd, channels));
  std::vector<F> w;
  if (weight) w = ONDREL_TRY(channel_vector<F>(*weight, channels));
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&input, &g}, kBnType<F>));
  const F* x = operands[0].data();
  const F* gv = operands[1].data();
  // The count as the door's division by a number takes it: rounded to F.
  const F n = static_cast<F>(static_cast<double>(batch) * static_cast<double>(spatial));
  const std::size_t count = input.elem_count();
  ondrel::HostVec<F> gi = ondrel::host_vec_uninit<F>(count);
  ondrel::HostVec<F> gw_sum = ondrel::host_vec_uninit<F>(channels), gb_sum = ondrel::host_vec_uninit<F>(channels);
  const bool has_w = weight.has_value();
  const ChannelPass<F> pass{x, gv, mu.data(), is.data(), has_w ? w.data() : nullptr, n, batch, channels, spatial,
                            gi.data(), gw_sum.data(), gb_sum.data()};
  pass.run_all();
  Tensor r0 = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gi), ondrel::Shape(dims), input.device(), false));
  Tensor r1 = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gw_sum), ondrel::Shape({channels}), input.device(), false));
  Tensor r2 = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gb_sum), ondrel::Shape({channels}), input.device(), false));
  return std::array<Tensor, 3>{std::move(r0), std::move(r1), std::move(r2)};
}

template Result<std::array<Tensor, 3>> batch_norm_train_grads<float>(const Tensor&, const Tensor&, const Tensor&,
                                                                     const Tensor&, const std::optional<Tensor>&);
template Result<std::array<Tensor, 3>> batch_norm_train_grads<double>(const Tensor&, const Tensor&, const Tensor&,
                                                                      const Tensor&, const std::optional<Tensor>&);

}  // namespace ondrel::cpu
