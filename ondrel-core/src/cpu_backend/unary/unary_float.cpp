// float32 and float64 unary kernels; the slice members that use the vector
// maths routines.
#include <climits>
#include <string>
#include <type_traits>

#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/tanh_kernel.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"
#include "platform/vecmath.hpp"

namespace ondrel {

namespace unary_detail {

void check_same_len(std::size_t a, std::size_t y) {
  if (a != y) panic("a and y have different lengths " + std::to_string(a) + " <> " + std::to_string(y));
}

float vecmath_f32(VecMath f, float x) {
  if (f == VecMath::Tanh) return cpu::tanh_f32_one(x);  // the runs' own kernel (Tanh::f32_vec)
  static constexpr void (*kFns[])(float*, const float*, const int*) = {vvexpf, vvlogf, vvsinf, vvcosf, vvtanhf};
  float y;
  const int one = 1;
  kFns[static_cast<int>(f)](&y, &x, &one);
  return y;
}

double vecmath_f64(VecMath f, double x) {
  static constexpr void (*kFns[])(double*, const double*, const int*) = {vvexp, vvlog, vvsin, vvcos, vvtanh};
  double y;
  const int one = 1;
  kFns[static_cast<int>(f)](&y, &x, &one);
  return y;
}

}  // namespace unary_detail

namespace {

template <class T>
using VecFn = void (*)(T*, const T*, const int*);

// The vector routines count in 32-bit signed integers: longer runs go in
// chunks.
template <class T>
void vec_call(VecFn<T> fn, const T* x, T* y, std::size_t n) {
  while (n > 0) {
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    fn(y, x, &chunk);
    x += chunk;
    y += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

template <class T>
void vec_slice(VecFn<T> fn, std::span<const T> xs, std::span<T> ys) {
  unary_detail::check_same_len(xs.size(), ys.size());
  vec_call(fn, xs.data(), ys.data(), xs.size());
}

template <class T>
void sqr_slice(std::span<const T> xs, std::span<T> ys) {
  unary_detail::check_same_len(xs.size(), ys.size());
  const T* x = xs.data();
  T* y = ys.data();
  for (std::size_t i = 0, n = xs.size(); i < n; ++i) y[i] = x[i] * x[i];
}

// -x, one in-place exponential over the output, then x / (e + 1).
template <class T>
void silu_slice(VecFn<T> exp_fn, std::span<const T> xs, std::span<T> ys) {
  const std::size_t n = xs.size() < ys.size() ? xs.size() : ys.size();
  const T* x = xs.data();
  T* y = ys.data();
  for (std::size_t i = 0; i < n; ++i) y[i] = -x[i];
  vec_call<T>(exp_fn, y, y, n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] / (y[i] + T(1));
}

}  // namespace

#define ONDREL_VECMATH_OP(Op, f32fn, f64fn)                                                     \
  void Op::f32_vec(std::span<const float> xs, std::span<float> ys) { vec_slice<float>(f32fn, xs, ys); } \
  void Op::f64_vec(std::span<const double> xs, std::span<double> ys) { vec_slice<double>(f64fn, xs, ys); }

ONDREL_VECMATH_OP(Cos, vvcosf, vvcos)
ONDREL_VECMATH_OP(Exp, vvexpf, vvexp)
ONDREL_VECMATH_OP(Log, vvlogf, vvlog)
ONDREL_VECMATH_OP(Sin, vvsinf, vvsin)
ONDREL_VECMATH_OP(Sqrt, vvsqrtf, vvsqrt)
#undef ONDREL_VECMATH_OP

void Sqr::f32_vec(std::span<const float> xs, std::span<float> ys) { sqr_slice(xs, ys); }
void Sqr::f64_vec(std::span<const double> xs, std::span<double> ys) { sqr_slice(xs, ys); }
template <class T, class Run>
void run_slice(Run run, std::span<const T> xs, std::span<T> ys) {
  unary_detail::check_same_len(xs.size(), ys.size());
  run(xs.data(), ys.data(), xs.size());
}
// float32 tanh runs on our own float64 lanes (tanh_kernel.hpp), correctly
// rounded almost always and the same bits at every vector width; float64
// tanh on the vector maths.
void Tanh::f32_vec(std::span<const float> xs, std::span<float> ys) {
  run_slice<float>([](const float* x, float* y, std::size_t n) { cpu::tanh_f32_run(x, y, n); }, xs, ys);
}
void Tanh::f64_vec(std::span<const double> xs, std::span<double> ys) { vec_slice<double>(vvtanh, xs, ys); }
void Erf::f32_vec(std::span<const float> xs, std::span<float> ys) {
  run_slice<float>([](const float* x, float* y, std::size_t n) { cpu::erf_run(x, y, n); }, xs, ys);
}
void Erf::f64_vec(std::span<const double> xs, std::span<double> ys) {
  run_slice<double>([](const double* x, double* y, std::size_t n) { cpu::erf_run(x, y, n); }, xs, ys);
}
void GeluErf::f32_vec(std::span<const float> xs, std::span<float> ys) {
  run_slice<float>([](const float* x, float* y, std::size_t n) { cpu::gelu_erf_run(x, y, n); }, xs, ys);
}
void GeluErf::f64_vec(std::span<const double> xs, std::span<double> ys) {
  run_slice<double>([](const double* x, double* y, std::size_t n) { cpu::gelu_erf_run(x, y, n); }, xs, ys);
}
void Silu::f32_vec(std::span<const float> xs, std::span<float> ys) { silu_slice<float>(vvexpf, xs, ys); }
void Silu::f64_vec(std::span<const double> xs, std::span<double> ys) { silu_slice<double>(vvexp, xs, ys); }

namespace {

// The grain of an operation's slice function (parallel_chunks.hpp).
template <class Op>
constexpr std::size_t grain_of() {
  if constexpr (std::is_same_v<Op, Tanh> || std::is_same_v<Op, Sin> || std::is_same_v<Op, Cos> ||
                std::is_same_v<Op, Erf> || std::is_same_v<Op, GeluErf>)
    return cpu::kGrainTranscendental;
  else if constexpr (std::is_same_v<Op, Exp> || std::is_same_v<Op, Log> || std::is_same_v<Op, Silu>)
    return cpu::kGrainExp;
  else
    return cpu::kGrainPlain;
}

// Operations whose element function costs more than a copy's: a strided
// input is gathered first, then mapped over the contiguous grid.
template <class Op>
constexpr bool costly() {
  return std::is_same_v<Op, Tanh> || std::is_same_v<Op, Sin> || std::is_same_v<Op, Cos> || std::is_same_v<Op, Erf> ||
         std::is_same_v<Op, GeluErf> || std::is_same_v<Op, Exp> || std::is_same_v<Op, Log> || std::is_same_v<Op, Silu>;
}

}  // namespace

// A costly operation of a strided input maps a dense copy: one gathering
// copy, then the slice function over the copy's chunk grid, as for a
// contiguous input (the vector routines give each element the same bits
// wherever it lies, so the results are the contiguous input's).
template <class Op, class T, class Run>
KernelVec<T> dense_first(std::span<const T> in, const Layout& layout, Run run) {
  if constexpr (costly<Op>()) {
    if (!layout.is_contiguous() && layout.shape().elem_count() > 1) {
      KernelVec<T> dense = host_vec_uninit<T>(layout.shape().elem_count());
      cpu_backend::copy_strided_src_<T>(in, std::span<T>(dense), 0, layout);
      return run(std::span<const T>(dense), Layout::contiguous(layout.shape()));
    }
  }
  return run(in, layout);
}

template <class Op>
KernelVec<float> unary_f32(std::span<const float> in, const Layout& layout) {
  return dense_first<Op, float>(in, layout, [](std::span<const float> xs, const Layout& l) {
    return unary_map_vec<float>(
        xs, l, [](float x) { return Op::f32(x); },
        [](std::span<const float> a, std::span<float> b) { Op::f32_vec(a, b); }, grain_of<Op>());
  });
}

template <class Op>
KernelVec<double> unary_f64(std::span<const double> in, const Layout& layout) {
  return dense_first<Op, double>(in, layout, [](std::span<const double> xs, const Layout& l) {
    return unary_map_vec<double>(
        xs, l, [](double x) { return Op::f64(x); },
        [](std::span<const double> a, std::span<double> b) { Op::f64_vec(a, b); }, grain_of<Op>());
  });
}

#define ONDREL_INSTANTIATE(Op)                                                        \
  template KernelVec<float> unary_f32<Op>(std::span<const float>, const Layout&);   \
  template KernelVec<double> unary_f64<Op>(std::span<const double>, const Layout&);
ONDREL_UNARY_OPS(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
