// How the indexing and ordering kernels reach a tensor's elements: row-major
// spans in the tensor's own element type, and results made from host vectors.
#pragma once
#include <span>
#include <type_traits>
#include <utility>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/error.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/storage.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu::detail {

// The tensor on the CPU with a contiguous layout: itself when it already is,
// else a copy in its own element type (only its own elements are read).
inline Result<Tensor> host_contiguous(const Tensor& t) {
  Tensor c = t;
  if (!c.device().is_cpu()) c = ONDREL_TRY(c.to_device(Device::cpu()));
  if (!c.is_contiguous()) c = ONDREL_TRY(c.contiguous());
  return c;
}

template <class R>
struct ResultOf {
  using type = Result<R>;
};
template <class R>
struct ResultOf<Result<R>> {
  using type = Result<R>;
};

// f(span) over the elements of `t` in row-major order, under the storage's
// read lock; `t` must be a contiguous CPU tensor of element type T. What f
// returns comes back as a Result (one f returns already stays as it is).
template <class T, class F>
auto with_elements(const Tensor& t, F&& f) -> typename ResultOf<std::invoke_result_t<F, std::span<const T>>>::type {
  using R = std::invoke_result_t<F, std::span<const T>>;
  // An empty view is never read: any start passes (it keeps its offset).
  if (t.elem_count() == 0) {
    if constexpr (std::is_void_v<R>) {
      f(std::span<const T>{});
      return Result<void>{};
    } else {
      return f(std::span<const T>{});
    }
  }
  StorageReadGuard guard = t.storage();
  const CpuStorage* cpu = guard->as_cpu();
  if (cpu == nullptr) return Error::msg("with_elements: the tensor is not on the CPU");
  std::span<const T> all = ONDREL_TRY(cpu->as_slice<T>());
  const std::size_t start = t.layout().start_offset(), n = t.elem_count();
  if (start > all.size() || n > all.size() - start)
    return Error::msg("with_elements: a view reaches past its storage");
  if constexpr (std::is_void_v<R>) {
    f(all.subspan(start, n));
    return Result<void>{};
  } else {
    return f(all.subspan(start, n));
  }
}

// A tensor of `shape` on `device` holding the host vector.
template <class T>
Result<Tensor> vec_on(HostVec<T> v, Shape shape, const Device& device) {
  Tensor t = ONDREL_TRY(Tensor::from_vec_impl(std::move(v), std::move(shape), Device::cpu(), false));
  if (device.is_cpu()) return t;
  return t.to_device(device);
}

}  // namespace ondrel::cpu::detail
