/*
 * Computes input gradients for a handful of operators directly on host memory, one kernel per
 * operator, instead of composing them from tensor operations. The loss and embedding kernels
 * validate shapes and indices first, answer an empty optional when these do not fit, and return an
 * error for a wrong element type; after that they scatter values into a cleared table, split by
 * rows. The elementwise kernels share one driver that checks shapes, borrows both operands and
 * hands index ranges to the pool. Outputs start uninitialised, so each kernel has to write its
 * whole range. GELU goes block by block through a pre step, erf and exp in place, then a post
 * step.
 */
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/unary/erf_kernel.hpp"
#include "platform/vecmath.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

// Anything that is not double maps to F32, so F has to be float or double here; the bfloat16
// kernel passes its engine type itself.
template <class F>
constexpr DType kType = std::is_same_v<F, double> ? DType::F64 : DType::F32;

// The elements of t in row-major order as T; t must be of the engine type `want`.
template <class T>
Result<std::vector<T>> row_major(const Tensor& t, DType want) {
  // No conversion is attempted: a mismatch is an error, which callers pass on through ONDREL_TRY,
  // unlike the empty optional they return for shapes that do not fit.
  if (t.dtype() != want) return ondrel::Error::msg("direct gradient: an operand is not of the expected type");
  Tensor flat = ONDREL_TRY(t.flatten_all());
  return flat.to_vec1<T>();
}

}  // namespace

// The gradient is zero except at one column per row, the row's target class, where it is minus the
// incoming gradient times the class weight, divided by total_weight when mean is set.
template <class F>
Result<std::optional<Tensor>> nll_loss_grad(const Tensor& input, const Tensor& target,
                                            const std::optional<Tensor>& weight, const Tensor& g,
                                            const Tensor& total_weight, bool mean, int64_t ignore_index) {
  // The rank tests come first, so the dims()[0] reads after them have a dimension to look at. The
  // single-element tests on g and total_weight are what allow the [0] reads below.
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
  // Checked before the parallel pass, which then indexes w and out without tests. ignore_index may
  // itself lie outside the classes: with C = 5 and ignore_index = -100, a target of -100 passes,
  // while -1 or 5 gives the empty optional.
  for (int64_t ti : t)
    if (ti != ignore_index && (ti < 0 || static_cast<std::size_t>(ti) >= C)) return std::optional<Tensor>();
  const F gval = ONDREL_TRY(row_major<F>(g, kType<F>))[0];
  // Read for both reductions, so total_weight must have F's element type even when mean is false.
  const F tw = ONDREL_TRY(row_major<F>(total_weight, kType<F>))[0];
  // When every target is ignored this value is never written anywhere, and the result stays all
  // zeros whatever the division gives.
  const F scaled = mean ? gval / tw : gval;
  ondrel::HostVec<F> out = ondrel::host_vec_uninit<F>(N * C);
  parallel_rows(N, C, [&](std::size_t first, std::size_t end) {
    // The storage is uninitialised, so the rows are cleared first; ignored rows then keep their
    // zeros.
    std::fill(out.data() + first * C, out.data() + end * C, F(0));
    for (std::size_t n = first; n < end; ++n) {
      if (t[n] == ignore_index) continue;
      const auto c = static_cast<std::size_t>(t[n]);
      // With mean set, g = 1, total_weight = 4 and w[c] = 2, scaled is 0.25 and the element
      // becomes -0.5.
      out[n * C + c] = -(weight ? scaled * w[c] : scaled);
    }
  });
  Tensor r = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), ondrel::Shape({N, C}), input.device(), false));
  return std::optional<Tensor>(std::move(r));
}

// The transpose of a table lookup: gradient row k is added onto table row idx[k], so an index that
// occurs twice receives the sum of both rows. Entries equal to padding_idx contribute nothing.
template <class F>
Result<std::optional<Tensor>> embedding_grad(const Tensor& indices, const Tensor& g, std::size_t rows,
                                             std::optional<int64_t> padding_idx) {
  const std::size_t n = indices.elem_count();
  // Rank 0 is ruled out before dims().back() is read. The last dimension of g is the row width D,
  // and g must hold exactly one such row per index.
  if (g.rank() == 0 || g.elem_count() != n * g.dims().back()) return std::optional<Tensor>();
  const std::size_t D = g.dims().back();
  const std::vector<int64_t> idx = ONDREL_TRY(row_major<int64_t>(indices, DType::I64));
  // Padding entries are range-checked too. Since indices below zero are refused here, a negative
  // padding_idx matches none of them and skips nothing.
  for (int64_t i : idx)
    if (i < 0 || static_cast<std::size_t>(i) >= rows) return std::optional<Tensor>();
  const HostRows<F> gv = ONDREL_TRY(HostRows<F>::of(g, kType<F>));
  ondrel::HostVec<F> out = ondrel::host_vec_uninit<F>(rows * D);
  // The table is cut into blocks of whole rows (the row walk's fixed grid);
  // each block clears its rows and adds the gradient rows that land there,
  // in index order, so every element sums its rows in the serial order
  // whatever the thread count. The indices are first put in per-block lists
  // (a stable bucket pass), so no block scans the others' indices.
  const std::size_t per = D >= kChunkElems ? 1 : kChunkElems / std::max<std::size_t>(D, 1);
  // Rounded up, so a short last block is counted: 10 rows at 4 per block make 3 blocks. With D = 0
  // the max above avoids a division by zero.
  const std::size_t blocks = (rows + per - 1) / per;
  // Block b owns order[start[b]] up to order[start[b + 1]]. Counts go one slot higher so that the
  // running sum turns them into starts. With 4 rows, per = 2 and indices 3, 0, 2, 1, start becomes
  // 0, 2, 4 and order becomes 1, 3, 0, 2. Skipped padding entries leave the tail of order unused.
  std::vector<std::size_t> start(blocks + 1, 0), order(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!(padding_idx && idx[k] == *padding_idx)) ++start[static_cast<std::size_t>(idx[k]) / per + 1];
  for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  {
    // A separate set of write positions, one per block, because start itself must stay unchanged
    // for the row walk. The last entry of start is the total, not a block, and is left out.
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
      if (!(padding_idx && idx[k] == *padding_idx)) order[at[static_cast<std::size_t>(idx[k]) / per]++] = k;
  }
  parallel_rows(rows, D, [&](std::size_t first, std::size_t end) {
    // Clearing must precede the additions below; rows that no index names, and the padding row,
    // keep these zeros.
    std::fill(out.data() + first * D, out.data() + end * D, F(0));
    // The walk's chunks are whole blocks of `per` rows (or the whole range
    // when it stays on one thread).
    for (std::size_t b = first / per; b * per < end; ++b)
      for (std::size_t j = start[b]; j < start[b + 1]; ++j) {
        // k is a position in the index list, so it selects both the gradient row and, through idx,
        // the table row.
        const std::size_t k = order[j];
        F* o = out.data() + static_cast<std::size_t>(idx[k]) * D;
        const F* src = gv.data() + k * D;
        for (std::size_t d = 0; d < D; ++d) o[d] = o[d] + src[d];
      }
  });
  Tensor r = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), ondrel::Shape({rows, D}), g.device(), false));
  return std::optional<Tensor>(std::move(r));
}

template Result<std::optional<Tensor>> embedding_grad<float>(const Tensor&, const Tensor&, std::size_t,
                                                             std::optional<int64_t>);
template Result<std::optional<Tensor>> embedding_grad<double>(const Tensor&, const Tensor&, std::size_t,
                                                              std::optional<int64_t>);
namespace {

// chunk(x, y, out, first, end) over [first, end) of two operands of one
// shape and element type S (engine type `want`), the chunks on the pool's
// fixed grid of `grain`.
template <class S, class Chunk>
Result<Tensor> binary_chunks(const Tensor& a, const Tensor& b, DType want, Chunk chunk,
                             std::size_t grain = kGrainPlain) {
  // Equal shapes let one flat index address both operands and the output.
  if (a.dims() != b.dims()) return ondrel::Error::msg("direct gradient: shapes differ");
  const auto operands = ONDREL_TRY(HostRows<S>::of_all({&a, &b}, want));
  // x and y point at data reached through operands, which therefore has to stay alive until the
  // parallel pass is over.
  const S* x = operands[0].data();
  const S* y = operands[1].data();
  ondrel::HostVec<S> out = ondrel::host_vec_uninit<S>(a.elem_count());
  // The chunk receives base pointers with an absolute range, so it must offset by first itself and
  // write all of [first, end).
  parallel_chunks(a.elem_count(), [&](std::size_t first, std::size_t end) { chunk(x, y, out.data(), first, end); },
                  grain);
  return Tensor::from_vec_impl<S>(std::move(out), ondrel::Shape(a.dims()), a.device(), false);
}

// out[i] = f(a[i], b[i]) over two operands of one shape.
template <class F, class Op>
Result<Tensor> binary_map(const Tensor& a, const Tensor& b, Op op) {
  return binary_chunks<F>(a, b, kType<F>, [&](const F* x, const F* y, F* o, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) o[i] = op(x[i], y[i]);
  });
}

}  // namespace

template <class F>
Result<Tensor> tanh_grad(const Tensor& y, const Tensor& g) {
  // y is tanh's output, not its input, as the derivative is 1 - y^2: y = 0.5 and g = 2 give 1.5.
  return binary_map<F>(y, g, [](F t, F d) { return d * (F(1) - t * t); });
}

template <class F>
Result<Tensor> relu_grad(const Tensor& y, const Tensor& g) {
  // Zero counts as inactive and gives 0. A NaN in y fails the comparison, so the incoming gradient
  // passes through.
  return binary_map<F>(y, g, [](F t, F d) { return t <= F(0) ? F(0) : d; });
}

// The gradient of x^e for e from 1 to 3, without a call to pow; other exponents, 0 included,
// return an error.
template <class F>
Result<Tensor> small_power_grad(const Tensor& x, const Tensor& g, int e) {
  // The values of x are unused, but its shape and element type are still checked by the driver.
  if (e == 1) return binary_map<F>(x, g, [](F, F d) { return d * F(1); });
  if (e == 2) return binary_map<F>(x, g, [](F v, F d) { return d * (F(2) * v); });
  // The derivative is formed before g is applied, and regrouping could change the rounding. For x
  // = 2 and g = 1 this is 3 * 4 = 12.
  if (e == 3) return binary_map<F>(x, g, [](F v, F d) { return d * (F(3) * (v * v)); });
  return ondrel::Error::msg("direct gradient: an exponent without a kernel");
}

namespace {

// The vector routine takes its output first and the count by pointer, hence the swapped arguments.
// Overloads on float and double let the templated caller use one name.
void exp_run(const float* x, float* y, int n) { vvexpf(y, x, &n); }
void exp_run(const double* x, double* y, int n) { vvexp(y, x, &n); }

// The element steps of GELU's gradient around erf and exp, in the rule's
// order, each rounded to F as its own operator would round it: e = x c and
// p = x^2 (-1/2) before, g ((erf(e) + 1) / 2 + x exp(p) k) after.
template <class F>
ONDREL_LOOP_INLINE void gelu_grad_pre_body(const F* x, F* e, F* p, std::size_t n) {
  // c is 1 / sqrt(2), so that (erf(x c) + 1) / 2 is the normal distribution function at x.
  const F c = F(0.7071067811865476), neg_half = F(-0.5);
  for (std::size_t i = 0; i < n; ++i) e[i] = x[i] * c;
  for (std::size_t i = 0; i < n; ++i) p[i] = (x[i] * x[i]) * neg_half;
}

template <class F>
ONDREL_LOOP_INLINE void gelu_grad_post_body(const F* x, const F* g, const F* e, const F* p, F* out, std::size_t n) {
  const F half = F(0.5), k = F(0.3989422804014327);
  // By now e holds erf and p holds exp. At x = 0 they are 0 and 1, giving g / 2. Element i is read
  // before it is written, so out may be the same array as e, which the bfloat16 kernel relies on.
  for (std::size_t i = 0; i < n; ++i) out[i] = g[i] * ((e[i] + F(1)) * half + (x[i] * p[i]) * k);
}

template <class F>
void gelu_grad_pre_any(const F* x, F* e, F* p, std::size_t n) { gelu_grad_pre_body(x, e, p, n); }
template <class F>
void gelu_grad_post_any(const F* x, const F* g, const F* e, const F* p, F* out, std::size_t n) {
  gelu_grad_post_body(x, g, e, p, out, n);
}
#if ONDREL_WIDE_X86
// Shares its loop body with the plain copy, and is reached only after wide_vectors() has returned
// true.
ONDREL_WIDE_TARGET void gelu_grad_pre_wide(const float* x, float* e, float* p, std::size_t n) {
  gelu_grad_pre_body(x, e, p, n);
}
ONDREL_WIDE_TARGET void gelu_grad_post_wide(const float* x, const float* g, const float* e, const float* p,
                                            float* out, std::size_t n) {
  gelu_grad_post_body(x, g, e, p, out, n);
}
#endif

template <class F>
void gelu_grad_pre(const F* x, F* e, F* p, std::size_t n) {
#if ONDREL_WIDE_X86
  // The wide copies exist for float alone, so the test is compiled out for double, which always
  // takes the plain copy.
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return gelu_grad_pre_wide(x, e, p, n);
#endif
  gelu_grad_pre_any(x, e, p, n);
}

template <class F>
void gelu_grad_post(const F* x, const F* g, const F* e, const F* p, F* out, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return gelu_grad_post_wide(x, g, e, p, out, n);
#endif
  gelu_grad_post_any(x, g, e, p, out, n);
}

}  // namespace

template <class F>
Result<Tensor> gelu_grad(const Tensor& x, const Tensor& g) {
  // Each element goes through the rule's steps in its order; erf and exp
  // are the operators' own vector routines, run over blocks of a few
  // hundred elements.
  auto chunk = [&](const F* xv, const F* gv, F* out, std::size_t first, std::size_t end) {
    constexpr std::size_t kBlock = 256;
    F e[kBlock], p[kBlock];
    for (std::size_t b = first; b < end; b += kBlock) {
      // The last block may be short: a range of 600 elements runs as 256, 256 and 88.
      const std::size_t n = std::min(kBlock, end - b);
      gelu_grad_pre(xv + b, e, p, n);
      // erf and exp overwrite their inputs, so the post step must follow both and takes x again
      // from xv.
      erf_run(e, e, n);
      exp_run(p, p, static_cast<int>(n));
      gelu_grad_post(xv + b, gv + b, e, p, out + b, n);
    }
  };
  return binary_chunks<F>(x, g, kType<F>, chunk, kGrainTranscendental);
}

namespace {

// bfloat16 to float and back (rounded to nearest even, fbits::f32_to_bf16).
ONDREL_LOOP_INLINE void bf16_block_to_f32_body(const bf16* v, float* out, std::size_t n) {
  // A bfloat16 is the upper half of a float's bits, so widening is exact: 0x3F80 becomes
  // 0x3F800000, which is 1.0.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(uint32_t{v[i].bits} << 16);
}
ONDREL_LOOP_INLINE void f32_block_to_bf16_body(const float* v, bf16* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = bf16::from_bits(fbits::f32_to_bf16(v[i]));
}
void bf16_block_to_f32_any(const bf16* v, float* out, std::size_t n) { bf16_block_to_f32_body(v, out, n); }
void f32_block_to_bf16_any(const float* v, bf16* out, std::size_t n) { f32_block_to_bf16_body(v, out, n); }
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void bf16_block_to_f32_wide(const bf16* v, float* out, std::size_t n) {
  bf16_block_to_f32_body(v, out, n);
}
ONDREL_WIDE_TARGET void f32_block_to_bf16_wide(const float* v, bf16* out, std::size_t n) {
  f32_block_to_bf16_body(v, out, n);
}
#endif
void bf16_block_to_f32(const bf16* v, float* out, std::size_t n) {
#if ONDREL_WIDE_X86
  if (ondrel::cpu_backend::wide_vectors()) return bf16_block_to_f32_wide(v, out, n);
#endif
  bf16_block_to_f32_any(v, out, n);
}
void f32_block_to_bf16(const float* v, bf16* out, std::size_t n) {
#if ONDREL_WIDE_X86
  if (ondrel::cpu_backend::wide_vectors()) return f32_block_to_bf16_wide(v, out, n);
#endif
  f32_block_to_bf16_any(v, out, n);
}

}  // namespace

// A plain function rather than an instance of gelu_grad, since its storage type and its arithmetic
// type differ.
Result<Tensor> gelu_grad_bf16(const Tensor& x, const Tensor& g) {
  // gelu_grad's steps over float, the product rounded to bfloat16 once at
  // the end, as upstream's bfloat16 kernel computes.
  auto chunk = [&](const bf16* xv, const bf16* gv, bf16* out, std::size_t first, std::size_t end) {
    constexpr std::size_t kBlock = 256;
    float xf[kBlock], gf[kBlock], e[kBlock], p[kBlock];
    for (std::size_t b = first; b < end; b += kBlock) {
      const std::size_t n = std::min(kBlock, end - b);
      bf16_block_to_f32(xv + b, xf, n);
      bf16_block_to_f32(gv + b, gf, n);
      gelu_grad_pre(xf, e, p, n);
      erf_run(e, e, n);
      exp_run(p, p, static_cast<int>(n));
      // The result goes back into e, whose erf values are not needed afterwards, which saves a
      // fifth scratch array.
      gelu_grad_post(xf, gf, e, p, e, n);
      f32_block_to_bf16(e, out + b, n);
    }
  };
  return binary_chunks<bf16>(x, g, DType::BF16, chunk, kGrainTranscendental);
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// element types instantiated here.
template Result<Tensor> gelu_grad<float>(const Tensor&, const Tensor&);
template Result<Tensor> gelu_grad<double>(const Tensor&, const Tensor&);
template Result<Tensor> tanh_grad<float>(const Tensor&, const Tensor&);
template Result<Tensor> tanh_grad<double>(const Tensor&, const Tensor&);
template Result<Tensor> relu_grad<float>(const Tensor&, const Tensor&);
template Result<Tensor> relu_grad<double>(const Tensor&, const Tensor&);
template Result<Tensor> small_power_grad<float>(const Tensor&, const Tensor&, int);
template Result<Tensor> small_power_grad<double>(const Tensor&, const Tensor&, int);
template Result<std::optional<Tensor>> nll_loss_grad<float>(const Tensor&, const Tensor&, const std::optional<Tensor>&,
                                                            const Tensor&, const Tensor&, bool, int64_t);
template Result<std::optional<Tensor>> nll_loss_grad<double>(const Tensor&, const Tensor&,
                                                             const std::optional<Tensor>&, const Tensor&,
                                                             const Tensor&, bool, int64_t);

}  // namespace ondrel::cpu
