/*
 * Computes the gradients of log_softmax and nll_loss directly on row-major copies of the operands,
 * with the rows shared out by parallel_rows. Each kernel fills an uninitialised buffer that then
 * becomes the result, so the chunk that owns a row must write every element of it. A wrong element
 * type is an error in both, while nll_loss_grad answers shapes or targets it does not handle with
 * an empty optional, leaving the caller to take another path.
 */
#include "autograd/direct_kernels.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/host_vec.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"
#include "platform/vecmath.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace torch_c::autograd {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

// Every type but double maps to F32, so F must be float or double.
template <class F>
constexpr DType kType = std::is_same_v<F, double> ? DType::F64 : DType::F32;

void vec_exp(float* out, const float* in, int n) { vvexpf(out, in, &n); }
void vec_exp(double* out, const double* in, int n) { vvexp(out, in, &n); }

// The elements of t in row-major order as T; t must be of the engine type `want`.
template <class T>
Result<std::vector<T>> row_major(const Tensor& t, DType want) {
  // Nothing is converted here: a mismatched dtype is refused before the elements are read as T.
  if (t.dtype() != want) return ondrel::Error::msg("direct gradient: an operand is not of the expected type");
  Tensor flat = ONDREL_TRY(t.flatten_all());
  return flat.to_vec1<T>();
}

}  // namespace

// Each row's gradient is g - exp(y) * sum(g), where y is the log_softmax result, so the original
// input is not needed. With exp(y) = [0.25, 0.75] and g = [1, 0] the sum is 1 and the row becomes
// [0.75, -0.75].
template <class F>
Result<Tensor> log_softmax_grad(const Tensor& y, const Tensor& g) {
  if (y.dims() != g.dims() || y.rank() == 0) return ondrel::Error::msg("log_softmax gradient: shapes differ");
  const std::vector<F> yv = ONDREL_TRY(row_major<F>(y, kType<F>));
  const std::vector<F> gv = ONDREL_TRY(row_major<F>(g, kType<F>));
  // Rows run along the last dimension: shape [2, 3, 4] gives n = 4 and 6 rows. An empty last
  // dimension gives no rows instead of a division by zero.
  const std::size_t n = y.dims().back(), rows = n == 0 ? 0 : yv.size() / n;
  ondrel::HostVec<F> out = ondrel::host_vec_uninit<F>(yv.size());
  ondrel::cpu::parallel_rows(rows, n, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const F* gr = gv.data() + r * n;
      F* o = out.data() + r * n;
      // The row's sum in double, in index order.
      double s = 0;
      // A row is never split between chunks, so its rounding does not depend on how the work is
      // divided.
      for (std::size_t j = 0; j < n; ++j) s += static_cast<double>(gr[j]);
      const F sum = static_cast<F>(s);
      // The output row first holds exp(y); the loop below reads each element before overwriting
      // it, which saves a scratch buffer.
      vec_exp(o, yv.data() + r * n, static_cast<int>(n));
      for (std::size_t j = 0; j < n; ++j) o[j] = gr[j] - o[j] * sum;
    }
  });
  return Tensor::from_vec_impl<F>(std::move(out), Shape(y.dims()), y.device(), false);
}

template <class F>
Result<std::optional<Tensor>> nll_loss_grad(const Tensor& input, const Tensor& target,
                                            const std::optional<Tensor>& weight, const Tensor& g,
                                            const Tensor& total_weight, bool mean, int64_t ignore_index) {
  if (input.rank() != 2 || target.rank() != 1 || target.dims()[0] != input.dims()[0] || g.elem_count() != 1 ||
      total_weight.elem_count() != 1)
    return std::optional<Tensor>();
  const std::size_t N = input.dims()[0], C = input.dims()[1];
  const std::vector<int64_t> t = ONDREL_TRY(row_major<int64_t>(target, DType::I64));
  std::vector<F> w;
  if (weight) {
    if (weight->rank() != 1 || weight->dims()[0] != C) return std::optional<Tensor>();
    w = ONDREL_TRY(row_major<F>(*weight, kType<F>));
  }
  // All targets are checked before the parallel loop, which uses them as column indices without a
  // check. ignore_index may lie outside [0, C), for example -100, because its rows are skipped.
  for (int64_t ti : t)
    if (ti != ignore_index && (ti < 0 || static_cast<std::size_t>(ti) >= C)) return std::optional<Tensor>();
  const F gval = ONDREL_TRY(row_major<F>(g, kType<F>))[0];
  const F tw = ONDREL_TRY(row_major<F>(total_weight, kType<F>))[0];
  // With mean, g = 1, a total weight of 4 and a class weight of 2, the target's element is -(1 / 4
  // * 2) = -0.5; without mean it is -2.
  const F scaled = mean ? gval / tw : gval;
  ondrel::HostVec<F> out = ondrel::host_vec_uninit<F>(N * C);
  ondrel::cpu::parallel_rows(N, C, [&](std::size_t first, std::size_t end) {
    // Only one column per row is assigned below, so the zeros supply the rest, and whole rows for
    // ignored targets.
    std::fill(out.data() + first * C, out.data() + end * C, F(0));
    for (std::size_t n = first; n < end; ++n) {
      if (t[n] == ignore_index) continue;
      const auto c = static_cast<std::size_t>(t[n]);
      out[n * C + c] = -(weight ? scaled * w[c] : scaled);
    }
  });
  Tensor r = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), Shape({N, C}), input.device(), false));
  return std::optional<Tensor>(std::move(r));
}

// The template bodies are visible only in this source file, so callers link against these
// instantiations.
template Result<Tensor> log_softmax_grad<float>(const Tensor&, const Tensor&);
template Result<Tensor> log_softmax_grad<double>(const Tensor&, const Tensor&);
template Result<std::optional<Tensor>> nll_loss_grad<float>(const Tensor&, const Tensor&, const std::optional<Tensor>&,
                                                            const Tensor&, const Tensor&, bool, int64_t);
template Result<std::optional<Tensor>> nll_loss_grad<double>(const Tensor&, const Tensor&,
                                                             const std::optional<Tensor>&, const Tensor&,
                                                             const Tensor&, bool, int64_t);

}  // namespace torch_c::autograd
