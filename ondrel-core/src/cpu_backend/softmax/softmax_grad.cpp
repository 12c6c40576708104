// The gradients of softmax and log-softmax along the last dimension
// (softmax.hpp), one pass per row; rows are shared out over the worker pool
// on a grid that depends only on the sizes.
#include "cpu_backend/vectorize.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "platform/vecmath.hpp"
#include "softmax_block_sum.hpp"

namespace ondrel::cpu {
namespace {

void vec_exp(float* out, const float* in, int n) { vvexpf(out, in, &n); }
void vec_exp(double* out, const double* in, int n) { vvexp(out, in, &n); }

// One row of log-softmax's gradient: g - exp(y) * sum(g), the sum in double
// over eight lanes (element j in lane j % 8), combined in a fixed order.
template <class F>
ONDREL_LOOP_INLINE void log_softmax_grad_row_body(const F* gr, const F* yr, F* o, std::size_t n) {
  double lane[8] = {};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (std::size_t l = 0; l < 8; ++l) lane[l] += static_cast<double>(gr[j + l]);
  for (std::size_t l = 0; j + l < n; ++l) lane[l] += static_cast<double>(gr[j + l]);
  const F sum = static_cast<F>(((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7])));
  vec_exp(o, yr, static_cast<int>(n));
  for (std::size_t k = 0; k < n; ++k) o[k] = gr[k] - o[k] * sum;
}

template <class F>
void log_softmax_grad_row_any(const F* gr, const F* yr, F* o, std::size_t n) {
  log_softmax_grad_row_body(gr, yr, o, n);
}
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void log_softmax_grad_row_wide(const float* gr, const float* yr, float* o, std::size_t n) {
  log_softmax_grad_row_body(gr, yr, o, n);
}
#endif

template <class F>
void log_softmax_grad_row(const F* gr, const F* yr, F* o, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return log_softmax_grad_row_wide(gr, yr, o, n);
#endif
  log_softmax_grad_row_any(gr, yr, o, n);
}

template <class F>
Result<Tensor> log_softmax_grad_of(const Tensor& y, const Tensor& g) {
  constexpr DType kType = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&y, &g}, kType));
  const HostRows<F>& yv = operands[0];
  const HostRows<F>& gv = operands[1];
  const std::size_t count = y.elem_count(), n = y.dims().back(), rows = n == 0 ? 0 : count / n;
  HostVec<F> out = host_vec_uninit<F>(count);
  parallel_rows(rows, n, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r)
      log_softmax_grad_row(gv.data() + r * n, yv.data() + r * n, out.data() + r * n, n);
  });
  return Tensor::from_vec_impl<F>(std::move(out), Shape(y.dims()), y.device(), false);
}

// bfloat16 and float16 rows: the float32 terms g - exp(y) * sum(g) of the
// widened operands, the sum as the engine's float32 sum along the last
// dimension makes it (wide_sum.hpp), each result rounded once. Row by row through
// buffers that stay in the first-level cache: the same values as widening
// both operands, taking the float32 sum, exponential, product and difference
// as tensors and narrowing the result.
template <class R>
Result<Tensor> log_softmax_grad_reduced(const Tensor& y, const Tensor& g) {
  constexpr bool kBf16 = std::is_same_v<R, bf16>;
  const auto operands = ONDREL_TRY(HostRows<R>::of_all({&y, &g}, kBf16 ? DType::BF16 : DType::F16));
  const auto* yv = reinterpret_cast<const uint16_t*>(operands[0].data());
  const auto* gv = reinterpret_cast<const uint16_t*>(operands[1].data());
  const std::size_t count = y.elem_count(), n = y.dims().back(), rows = n == 0 ? 0 : count / n;
  HostVec<R> out = host_vec_uninit<R>(count);
  auto* ov = reinterpret_cast<uint16_t*>(out.data());
  auto widen = [](const uint16_t* from, float* to, std::size_t len) {
    if constexpr (kBf16) reduced::widen_bf16_run(from, to, len);
    else reduced::widen_f16_run(from, to, len);
  };
  auto narrow = [](const float* from, uint16_t* to, std::size_t len) {
    if constexpr (kBf16) reduced::narrow_bf16_run(from, to, len);
    else reduced::narrow_f16_run(from, to, len);
  };
  parallel_rows(rows, 2 * n, [&](std::size_t first, std::size_t end) {
    std::vector<float> gw(n), e(n);
    for (std::size_t r = first; r < end; ++r) {
      widen(gv + r * n, gw.data(), n);
      widen(yv + r * n, e.data(), n);
      float s = 0;
      wide_sum_rows(gw.data(), 1, n, &s);
      vec_exp(e.data(), e.data(), static_cast<int>(n));
      for (std::size_t k = 0; k < n; ++k) e[k] = gw[k] - e[k] * s;
      narrow(e.data(), ov + r * n, n);
    }
  });
  return Tensor::from_vec_impl<R>(std::move(out), Shape(y.dims()), y.device(), false);
}

// The sum of g[k] * y[k] over a row as the engine's sum along the last
// dimension gives it for the product's tensor: float32 in the blocked order,
// float64 in order from zero. `t` holds one block of the summation grid.
float product_sum(const float* g, const float* y, std::size_t n, float* t) {
  return blocked_fill_sum(n, [&](std::size_t lo, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k) t[k] = g[lo + k] * y[lo + k];
    return t;
  });
}
double product_sum(const double* g, const double* y, std::size_t n, double*) {
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s = s + g[k] * y[k];
  return s;
}

template <class F>
Result<Tensor> softmax_grad_of(const Tensor& y, const Tensor& g) {
  constexpr DType kType = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&y, &g}, kType));
  const HostRows<F>& yv = operands[0];
  const HostRows<F>& gv = operands[1];
  const std::size_t count = y.elem_count(), n = y.dims().back(), rows = n == 0 ? 0 : count / n;
  HostVec<F> out = host_vec_uninit<F>(count);
  parallel_rows(rows, 2 * n, [&](std::size_t first, std::size_t end) {
    F t[kSumBlock];
    for (std::size_t r = first; r < end; ++r) {
      const F* gr = gv.data() + r * n;
      const F* yr = yv.data() + r * n;
      F* o = out.data() + r * n;
      const F s = static_cast<F>(product_sum(gr, yr, n, t));
      for (std::size_t k = 0; k < n; ++k) o[k] = (gr[k] - s) * yr[k];
    }
  });
  return Tensor::from_vec_impl<F>(std::move(out), Shape(y.dims()), y.device(), false);
}

}  // namespace

Result<Tensor> softmax_grad(const Tensor& y, const Tensor& g) {
  if (y.dims() != g.dims() || y.rank() == 0) return Error::msg("softmax gradient: shapes differ");
  if (y.dtype() != g.dtype()) return Error::msg("softmax gradient: the operands' types differ");
  if (y.dtype() == DType::F64) return softmax_grad_of<double>(y, g);
  return softmax_grad_of<float>(y, g);
}

Result<Tensor> log_softmax_grad(const Tensor& y, const Tensor& g) {
  if (y.dims() != g.dims() || y.rank() == 0) return Error::msg("log_softmax gradient: shapes differ");
  if (y.dtype() != g.dtype()) return Error::msg("log_softmax gradient: the operands' types differ");
  if (y.dtype() == DType::F64) return log_softmax_grad_of<double>(y, g);
  if (y.dtype() == DType::BF16) return log_softmax_grad_reduced<bf16>(y, g);
  if (y.dtype() == DType::F16) return log_softmax_grad_reduced<f16>(y, g);
  return log_softmax_grad_of<float>(y, g);
}

}  // namespace ondrel::cpu
