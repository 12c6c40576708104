// One pass over a contiguous float32 or float64 CPU tensor for operators
// that are compositions of engine steps: the element function repeats the
// composition's steps and roundings in the element type, so the result is
// the composition's, without its intermediate tensors.
#pragma once
#include <cmath>
#include <optional>
#include <span>

#include "ondrel/cpu_backend/host_vec.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// f(x) for each element, or none when the tensor is not a contiguous F32 or
// F64 CPU tensor (the caller composes engine operations instead).
template <class F>
std::optional<ondrel::Tensor> fused_map(const ondrel::Tensor& x, F f) {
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
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(in[i]);
    }
    auto t = ondrel::Tensor::from_vec_impl(std::move(out), x.shape(), ondrel::Device::cpu(), false);
    if (!t.ok()) return std::nullopt;
    return std::move(t).value();
  };
  if (x.dtype() == ondrel::DType::F32) return run(float{});
  if (x.dtype() == ondrel::DType::F64) return run(double{});
  return std::nullopt;
}

// The element functions of the fused logistic and tanh-approximated gelu:
// the steps and roundings of their engine compositions.
struct LogisticStep {
  template <class T>
  T operator()(T v) const {
    return T(1) / (std::exp(-v) * T(1) + T(1));
  }
};

struct GeluTanhStep {
  template <class T>
  T operator()(T v) const {
    T x3 = (v * v) * v;
    T inner = (v + (x3 * T(0.044715) + T(0))) * T(0.7978845608028654) + T(0);
    return (v * T(0.5)) * (std::tanh(inner) * T(1) + T(1));
  }
};

// Round half to even; a zero result keeps the sign of its input (the
// default rounding mode's nearbyint).
struct RoundHalfEvenStep {
  template <class T>
  T operator()(T v) const {
    return std::nearbyint(v);
  }
};

}  // namespace torch_c::aten
