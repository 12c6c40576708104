// One pass over a contiguous float32 or float64 CPU tensor for operators
// that are compositions of engine steps: the element function repeats the
// composition's steps and roundings in the element type, so the result is
// the composition's, without its intermediate tensors. The elements are cut
// into the engine's fixed chunk grid on its worker pool.
#pragma once
#include <cmath>
#include <optional>
#include <span>

#include "ondrel/cpu_backend/host_vec.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/cpu_backend/host_routines.hpp"

namespace torch_c::aten {

// run(in, out) over the chunks of a contiguous F32 or F64 CPU tensor's
// elements (in and out: spans of one chunk), or none for any other tensor
// (the caller composes engine operations instead). `grain` is the element
// function's grain on the chunk grid (parallel_chunks.hpp).
template <class Run>
std::optional<ondrel::Tensor> fused_chunks(const ondrel::Tensor& x, Run run_chunk,
                                           std::size_t grain = ondrel::cpu::kGrainPlain) {
  if (!x.device().is_cpu() || !x.is_contiguous()) return std::nullopt;
  auto run = [&](auto zero) -> std::optional<ondrel::Tensor> {
    using T = decltype(zero);
    ondrel::HostVec<T> out = ondrel::host_vec_uninit<T>(x.elem_count());
    {
      ondrel::StorageReadGuard g = x.storage();
      const ondrel::CpuStorage* cpu = g->as_cpu();
      if (!cpu) return std::nullopt;
      auto slice = cpu->as_slice<T>();
      if (!slice.ok()) return std::nullopt;
      std::span<const T> in = slice.value().subspan(x.layout().start_offset(), out.size());
      T* y = out.data();
      ondrel::cpu::parallel_chunks(
          out.size(), [&](std::size_t b, std::size_t e) { run_chunk(in.subspan(b, e - b), std::span<T>(y + b, e - b)); },
          grain);
    }
    auto t = ondrel::Tensor::from_vec_impl(std::move(out), x.shape(), ondrel::Device::cpu(), false);
    if (!t.ok()) return std::nullopt;
    return std::move(t).value();
  };
  if (x.dtype() == ondrel::DType::F32) return run(float{});
  if (x.dtype() == ondrel::DType::F64) return run(double{});
  return std::nullopt;
}

// f(x) for each element.
template <class F>
std::optional<ondrel::Tensor> fused_map(const ondrel::Tensor& x, F f) {
  return fused_chunks(x, [&](auto in, auto out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = f(in[i]);
  });
}

// The engine's vector functions over a buffer in place.
inline void vec_exp(float* p, int n) { ondrel::cpu::vec_exp(p, p, static_cast<std::size_t>(n)); }
inline void vec_exp(double* p, int n) { ondrel::cpu::vec_exp(p, p, static_cast<std::size_t>(n)); }
inline void vec_tanh(float* p, int n) { ondrel::cpu::vec_tanh(p, p, static_cast<std::size_t>(n)); }
inline void vec_tanh(double* p, int n) { ondrel::cpu::vec_tanh(p, p, static_cast<std::size_t>(n)); }
inline void vec_log1p(float* p, int n) { ondrel::cpu::vec_log1p(p, p, static_cast<std::size_t>(n)); }
inline void vec_log1p(double* p, int n) { ondrel::cpu::vec_log1p(p, p, static_cast<std::size_t>(n)); }

// post(x, mid(pre(x))) for each element, where mid runs vector functions over
// a block in place: pre into the output, mid over it, then post.
template <class Pre, class Mid, class Post>
std::optional<ondrel::Tensor> fused_vec_map(const ondrel::Tensor& x, std::size_t grain, Pre pre, Mid mid, Post post) {
  return fused_chunks(
      x,
      [&](auto in, auto out) {
    constexpr std::size_t kBlock = 1024;
    for (std::size_t b = 0; b < in.size(); b += kBlock) {
      const std::size_t len = in.size() - b < kBlock ? in.size() - b : kBlock;
      for (std::size_t i = b; i < b + len; ++i) out[i] = pre(in[i]);
      mid(out.data() + b, static_cast<int>(len));
      for (std::size_t i = b; i < b + len; ++i) out[i] = post(in[i], out[i]);
    }
      },
      grain);
}

// The fused logistic and tanh-approximated gelu: the steps and roundings of
// their engine compositions, the exponential and tanh on the vector path.
// 1 / (exp(-x) * 1 + 1).
inline std::optional<ondrel::Tensor> fused_logistic(const ondrel::Tensor& x) {
  return fused_vec_map(
      x, ondrel::cpu::kGrainExp, [](auto v) { return -v; }, [](auto* p, int n) { vec_exp(p, n); },
      [](auto, auto e) {
        using T = decltype(e);
        return T(1) / (e * T(1) + T(1));
      });
}

// (x * 0.5) * (tanh(((x + ((x*x)*x * 0.044715 + 0)) * sqrt(2/pi) + 0)) * 1 + 1).
inline std::optional<ondrel::Tensor> fused_gelu_tanh(const ondrel::Tensor& x) {
  return fused_vec_map(
      x, ondrel::cpu::kGrainTranscendental,
      [](auto v) {
        using T = decltype(v);
        T x3 = (v * v) * v;
        return (v + (x3 * T(0.044715) + T(0))) * T(0.7978845608028654) + T(0);
      },
      [](auto* p, int n) { vec_tanh(p, n); },
      [](auto v, auto t) {
        using T = decltype(v);
        return (v * T(0.5)) * (t * T(1) + T(1));
      });
}

// Round half to even; a zero result keeps the sign of its input (the
// default rounding mode's nearbyint).
struct RoundHalfEvenStep {
  template <class T>
  T operator()(T v) const {
    return std::nearbyint(v);
  }
};

}  // namespace torch_c::aten
