// Batch normalisation over the channels of x viewed as batch × channels ×
// spatial (contiguous), in float32 or float64. Channels are independent and
// shared out over the worker pool; each channel's sums run in float64 over
// eight interleaved lanes per (batch, channel) run (row_sum8.hpp), the runs
// added in batch order, so no bit depends on the split.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// Training statistics per channel: mean, biased variance and
// invstd = 1/sqrt(var + eps), rounded to T.
template <class T>
void batch_norm_batch_stats(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, double eps,
                            T* mean, T* var, T* invstd);

// Evaluation statistics from the running ones: invstd = 1/sqrt(running_var + eps).
template <class T>
void batch_norm_running_invstd(const T* running_var, std::size_t channels, double eps, T* invstd);

// y = x · scale + shift per channel, scale = invstd (· w) and
// shift = -(scale · mean) (+ b); w and b may be null.
template <class T>
void batch_norm_apply(const T* x, std::size_t batch, std::size_t channels, std::size_t spatial, const T* mean,
                      const T* invstd, const T* w, const T* b, T* y);

// running = running · (1 - momentum) + stat · factor · momentum per channel,
// each product rounded to T (factor 1 for the mean, the count's n / (n - 1)
// for the variance).
template <class T>
void batch_norm_update_running(T* running, const T* stat, std::size_t channels, T factor, double momentum);

}  // namespace ondrel::cpu
