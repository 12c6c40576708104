// Batch normalisation kernels (batch_norm.hpp).
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/reductions/batch_norm.hpp"

#include <cmath>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/reductions/row_sum8.hpp"

namespace ondrel::cpu {

namespace {

// The statistics of channels [first, end): per image the channel's plane
// summed as row_sum and row_sq_dev sum it (sum8's grid), the images in order.
template <class T>
inline __attribute__((always_inline)) void stats_channels(const T* x, std::size_t batch, std::size_t channels,
                                                          std::size_t spatial, double eps, T* mean, T* var, T* invstd,
                                                          std::size_t first, std::size_t end) {
  // Values per channel across the whole batch. The variance below divides by n, not n - 1.
  const std::size_t n = batch * spatial;
  for (std::size_t ch = first; ch < end; ++ch) {
    // Two passes: the mean must be complete before the squared deviations from it can be summed.
    // Both sums and m stay in double, and the results are narrowed to T only when stored.
    double sum = 0;
    for (std::size_t bi = 0; bi < batch; ++bi)
      sum += sum8_quads<false>(x + (bi * channels + ch) * spatial, spatial, 0.0);
    const double m = sum / static_cast<double>(n);
    double sq = 0;
    for (std::size_t bi = 0; bi < batch; ++bi)
      sq += sum8_quads<true>(x + (bi * channels + ch) * spatial, spatial, m);
    mean[ch] = static_cast<T>(m);
    var[ch] = static_cast<T>(sq / static_cast<double>(n));
    // Taken from the variance already narrowed to T, so it matches what batch_norm_running_invstd
    // would give for the same stored variance. Adding eps inside the root keeps a constant
    // channel, whose variance is 0, from dividing by zero when eps is positive in T.
    invstd[ch] = T(1) / std::sqrt(var[ch] + static_cast<T>(eps));
  }
}

template <class T>
void stats_channels_any(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, double eps, T* mean,
                        T* var, T* invstd, std::size_t first, std::size_t end) {
  stats_channels(x, batch, channels, spatial, eps, mean, var, invstd, first, end);
}

#if ONDREL_WIDE_X86
// The same body as stats_channels_any, inlined here so that it is compiled under this function's
// target attribute. It may run only after wide_vectors() has said yes.
template <class T>
ONDREL_WIDE_TARGET void stats_channels_wide(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial,
                                            double eps, T* mean, T* var, T* invstd, std::size_t first,
                                            std::size_t end) {
  stats_channels(x, batch, channels, spatial, eps, mean, var, invstd, first, end);
}
#endif

}  // namespace

template <class T>
void batch_norm_batch_stats(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, double eps,
                            T* mean, T* var, T* invstd) {
  const std::size_t n = batch * spatial;
  // Work is split by channel, and each channel writes only its own slots of mean, var and invstd,
  // so chunks share no output. The 2 * n reflects the two passes over a channel's values.
  parallel_rows(channels, 2 * n, [&](std::size_t first, std::size_t end) {
#if ONDREL_WIDE_X86
    if (cpu_backend::wide_vectors())
      return stats_channels_wide(x, batch, channels, spatial, eps, mean, var, invstd, first, end);
#endif
    stats_channels_any(x, batch, channels, spatial, eps, mean, var, invstd, first, end);
  });
}

// Gives batch_norm_apply its invstd from stored variances instead of the batch's own, with eps
// added in T as in the batch path.
template <class T>
void batch_norm_running_invstd(const T* running_var, std::size_t channels, double eps, T* invstd) {
  for (std::size_t ch = 0; ch < channels; ++ch) invstd[ch] = T(1) / std::sqrt(running_var[ch] + static_cast<T>(eps));
}

namespace {

// y = x * scale + shift over channels [first, end) of every image.
template <class T>
inline __attribute__((always_inline)) void apply_channels(const T* x, std::size_t batch, std::size_t channels,
                                                          std::size_t spatial, const T* mean, const T* invstd,
                                                          const T* w, const T* b, T* y, std::size_t first,
                                                          std::size_t end) {
  // Normalising and the affine step are folded into one multiply and one add per value. With mean
  // 2, invstd 0.5, w 3 and b 1, scale is 1.5 and shift is -3 + 1 = -2, so x = 4 gives 4, the same
  // as (4 - 2) * 0.5 * 3 + 1.
  for (std::size_t ch = first; ch < end; ++ch) {
    // A null w stands for a weight of one and a null b for no offset; each is checked on its own.
    const T scale = w ? invstd[ch] * w[ch] : invstd[ch];
    T shift = -(scale * mean[ch]);
    if (b) shift = shift + b[ch];
    for (std::size_t bi = 0; bi < batch; ++bi) {
      // Planes are stored image by image, then channel by channel: with 3 channels and spatial 4,
      // channel 1 of image 1 starts at (1 * 3 + 1) * 4 = 16.
      const T* p = x + (bi * channels + ch) * spatial;
      T* q = y + (bi * channels + ch) * spatial;
      for (std::size_t k = 0; k < spatial; ++k) q[k] = p[k] * scale + shift;
    }
  }
}

template <class T>
void apply_channels_any(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, const T* mean,
                        const T* invstd, const T* w, const T* b, T* y, std::size_t first, std::size_t end) {
  apply_channels(x, batch, channels, spatial, mean, invstd, w, b, y, first, end);
}

#if ONDREL_WIDE_X86
template <class T>
ONDREL_WIDE_TARGET void apply_channels_wide(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial,
                                            const T* mean, const T* invstd, const T* w, const T* b, T* y,
                                            std::size_t first, std::size_t end) {
  apply_channels(x, batch, channels, spatial, mean, invstd, w, b, y, first, end);
}
#endif

}  // namespace

template <class T>
void batch_norm_apply(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, const T* mean,
                      const T* invstd, const T* w, const T* b, T* y) {
  // Each channel touches only its own planes of y, so the chunks can run in any order.
  parallel_rows(channels, batch * spatial, [&](std::size_t first, std::size_t end) {
#if ONDREL_WIDE_X86
    if (cpu_backend::wide_vectors())
      return apply_channels_wide(x, batch, channels, spatial, mean, invstd, w, b, y, first, end);
#endif
    apply_channels_any(x, batch, channels, spatial, mean, invstd, w, b, y, first, end);
  });
}

// Blends the batch statistic into the running one in place, with factor rescaling stat first. With
// running 1, stat 2, factor 1.5 and momentum 0.1 the result is 0.9 + 0.3 = 1.2.
template <class T>
void batch_norm_update_running(T* running, const T* stat, std::size_t channels, T factor, double momentum) {
  // The subtraction is done in double and rounded to T once. Adding T(0) to each product below
  // turns a negative zero into a positive one and leaves other values alone.
  const T keep = static_cast<T>(1.0 - momentum), take = static_cast<T>(momentum);
  for (std::size_t ch = 0; ch < channels; ++ch)
    running[ch] = (running[ch] * keep + T(0)) + ((stat[ch] * factor) * take + T(0));
}

// The template bodies live in this source file, so other translation units can link only to the
// types instantiated here; a further element type needs its own line below.
#define ONDREL_BATCH_NORM_TYPES(T)                                                                                   \
  template void batch_norm_batch_stats<T>(const T*, std::size_t, std::size_t, std::size_t, double, T*, T*, T*);   \
  template void batch_norm_running_invstd<T>(const T*, std::size_t, double, T*);                                   \
  template void batch_norm_apply<T>(const T*, std::size_t, std::size_t, std::size_t, const T*, const T*, const T*, \
                                    const T*, T*);                                                                 \
  template void batch_norm_update_running<T>(T*, const T*, std::size_t, T, double);
ONDREL_BATCH_NORM_TYPES(float)
ONDREL_BATCH_NORM_TYPES(double)
#undef ONDREL_BATCH_NORM_TYPES

}  // namespace ondrel::cpu
