// One pass over a contiguous float32 or float64 CPU tensor for operators
// that are compositions of engine steps: the element function repeats the
// composition's steps and roundings in the element type, so the result is
// the composition's, without its intermediate tensors. The elements are cut
// into the engine's fixed chunk grid on its worker pool.
#pragma once
#include <cmath>
#include <optional>
#include <span>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// run(in, out) over the chunks of a contiguous F32 or F64 CPU tensor's
// elements (in and out: spans of one chunk), or none for any other tensor
// (the caller composes engine operations instead). `grain` is the element
// function's grain on the chunk grid (parallel_chunks.hpp).
template <class Run>
std::optional<ondrel::Tensor> fused_chunks(const ondrel::Tensor& x, Run run_chunk,
                                           std::size_t grain = kGrainPlain) {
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
      parallel_chunks(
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

// Round half to even; a zero result keeps the sign of its input (the
// default rounding mode's nearbyint).
struct RoundHalfEvenStep {
  template <class T>
  T operator()(T v) const {
    return std::nearbyint(v);
  }
};

}  // namespace ondrel::cpu
