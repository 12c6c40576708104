// The training gradients of batch normalisation (batch_norm_grads.hpp).
#include "ondrel/cpu_backend/gradients/batch_norm_grads.hpp"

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
    for (std::size_t j = 0; j < G; ++j) {
      const std::size_t ch = c0 + j;
      const F a = ta[j].value() / n, b = tb[j].value() / n;
      for (std::size_t bi = 0; bi < batch; ++bi) {
        const std::size_t at = (bi * channels + ch) * spatial;
        const F* xr = x + at;
        const F* gr = gv + at;
        F* o = gi + at;
        for (std::size_t k = 0; k < spatial; ++k) {
          const F xh = (xr[k] - m[j]) * s[j];
          const F d = HasW ? gr[k] * wc[j] : gr[k];
          o[k] = ((d - a) - xh * b) * s[j];
        }
      }
      gw_sum[ch] = tw[j].value();
      gb_sum[ch] = tg[j].value();
    }
  }

  // Every channel, four at a time where four remain in a chunk.
  void run_all() const {
    parallel_rows(channels, 2 * batch * spatial, [this](std::size_t first, std::size_t end) {
      const bool has_w = w != nullptr;
      std::size_t ch = first;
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
