// The activations' one-pass kernels: a chunk walk over contiguous
// float32/float64 elements, element functions or block functions (an element
// step into the output, a vector function over it in place, a final element
// step); softplus's scalar form over any other view.

// The element loops have any length: ask GCC for its full vectoriser (its
// -O2 cost model vectorises only loops of known trip count).
// Scoped to this file: unity batches put other files after it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#include "ondrel/cpu_backend/unary/activation_maps.hpp"

#include <cmath>
#include <type_traits>
#include <cstddef>
#include <span>

#include "cpu_backend/unary/wide_elements.hpp"
#include "ondrel/cpu_backend/support/host_routines.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

// run(in, out, n) over the chunks of a contiguous F32 or F64 CPU tensor, or
// none for any other tensor.
template <class Run>
std::optional<Tensor> activation_chunks(const Tensor& x, std::size_t grain, Run run_chunk) {
  if (!x.device().is_cpu() || !x.is_contiguous()) return std::nullopt;
  auto typed = [&](auto zero) -> std::optional<Tensor> {
    using T = decltype(zero);
    HostVec<T> out = host_vec_uninit<T>(x.elem_count());
    {
      StorageReadGuard g = x.storage();
      const CpuStorage* cpu = g->as_cpu();
      if (cpu == nullptr) return std::nullopt;
      auto slice = cpu->as_slice<T>();
      if (!slice.ok()) return std::nullopt;
      const std::size_t start = x.layout().start_offset();
      if (!out.empty() && (start > slice.value().size() || out.size() > slice.value().size() - start))
        panic("activation: the view reaches past its storage");
      const T* in = slice.value().data() + start;
      T* y = out.data();
      parallel_chunks(
          out.size(), [&](std::size_t b, std::size_t e) { run_chunk(in + b, y + b, e - b); }, grain);
    }
    auto t = Tensor::from_vec_impl<T>(std::move(out), Shape(x.dims()), Device::cpu(), false);
    if (!t.ok()) return std::nullopt;
    return std::move(t).value();
  };
  if (x.dtype() == DType::F32) return typed(float{});
  if (x.dtype() == DType::F64) return typed(double{});
  return std::nullopt;
}

// post(x, mid(pre(x))) for each element, mid a vector function over blocks
// of 1024 elements in place.
template <class Pre, class Mid, class Post>
std::optional<Tensor> activation_blocks(const Tensor& x, std::size_t grain, Pre pre, Mid mid, Post post) {
  return activation_chunks(x, grain, [&](const auto* in, auto* out, std::size_t n) {
    constexpr std::size_t kBlock = 1024;
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t len = n - b < kBlock ? n - b : kBlock;
      for (std::size_t i = b; i < b + len; ++i) out[i] = pre(in[i]);
      mid(out + b, len);
      for (std::size_t i = b; i < b + len; ++i) out[i] = post(in[i], out[i]);
    }
  });
}

}  // namespace

std::optional<Tensor> logistic_contiguous(const Tensor& x) {
  return activation_blocks(
      x, kGrainExp, [](auto v) { return -v; }, [](auto* p, std::size_t n) { vec_exp(p, p, n); },
      [](auto, auto e) {
        using T = decltype(e);
        return T(1) / (e * T(1) + T(1));
      });
}

std::optional<Tensor> gelu_tanh_contiguous(const Tensor& x) {
  return activation_blocks(
      x, kGrainTranscendental,
      [](auto v) {
        using T = decltype(v);
        T x3 = (v * v) * v;
        return (v + (x3 * T(0.044715) + T(0))) * T(0.7978845608028654) + T(0);
      },
      [](auto* p, std::size_t n) { vec_tanh(p, p, n); },
      [](auto v, auto t) {
        using T = decltype(v);
        return (v * T(0.5)) * (t * T(1) + T(1));
      });
}

std::optional<Tensor> leaky_relu_contiguous(const Tensor& x, double slope) {
  return activation_chunks(x, kGrainPlain, [slope](const auto* in, auto* out, std::size_t n) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*in)>>;
    const T s = T(slope);
    // Only a positive value passes unscaled: a zero (of either sign) is scaled
    // too, so its sign follows the slope's.
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > T(0) ? in[i] : in[i] * s;
  });
}

Result<Tensor> softplus(const Tensor& x, double beta, double threshold, RoundToPrecision round, bool vector_form) {
  if (vector_form) {
    auto r = activation_blocks(
        x, kGrainTranscendental, [beta](auto v) { return decltype(v)(beta) * v; },
        [beta](auto* p, std::size_t n) {
          using T = std::remove_pointer_t<decltype(p)>;
          vec_exp(p, p, n);
          vec_log1p(p, p, n);
          // Every element's quotient, then a select below: both loops vectorise.
          for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / T(beta);
        },
        [beta, threshold](auto v, auto q) {
          using T = decltype(v);
          return T(beta) * v > T(threshold) ? v : q;
        });
    if (r) return std::move(*r);
  }
  return wide::visit_element(x.dtype(), "softplus", [&]<class T>() -> Result<Tensor> {
    if constexpr (!wide::kFloating<T>) {
      return Error::msg("softplus: the operand must be of a floating type");
    } else if constexpr (std::is_same_v<T, double>) {
      return wide::map_view<T, T>(x, "softplus", [beta, threshold](double e) {
        const double bx = e * beta;
        return bx > threshold ? e : std::log1p(std::exp(bx)) / beta;
      });
    } else {
      const float b = static_cast<float>(beta), th = static_cast<float>(threshold);
      return wide::map_view<T, T>(x, "softplus", [b, th, round](T v) {
        const float xf = static_cast<float>(wide::widen(v));
        const float bx = b * xf;
        return wide::narrow<T>(round(static_cast<double>(bx > th ? xf : std::log1p(std::exp(bx)) / b)));
      });
    }
  });
}

}  // namespace ondrel::cpu

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
