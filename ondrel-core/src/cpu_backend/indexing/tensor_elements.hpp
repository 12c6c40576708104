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

// The elements of `t` (a contiguous CPU tensor of element type T) in the
// storage `s` that is locked for it. An empty view is never read: any start
// passes (it keeps its offset).
template <class T>
Result<std::span<const T>> locked_elements(const Storage& s, const Tensor& t) {
  if (t.elem_count() == 0) return std::span<const T>{};
  const CpuStorage* cpu = s.as_cpu();
  if (cpu == nullptr) return Error::msg("with_elements: the tensor is not on the CPU");
  std::span<const T> all = ONDREL_TRY(cpu->as_slice<T>());
  const std::size_t start = t.layout().start_offset(), n = t.elem_count();
  if (start > all.size() || n > all.size() - start)
    return Error::msg("with_elements: a view reaches past its storage");
  return all.subspan(start, n);
}

// f(span) over the elements of `t` in row-major order, under the storage's
// read lock; `t` must be a contiguous CPU tensor of element type T. What f
// returns comes back as a Result (one f returns already stays as it is).
template <class T, class F>
auto with_elements(const Tensor& t, F&& f) -> typename ResultOf<std::invoke_result_t<F, std::span<const T>>>::type {
  using R = std::invoke_result_t<F, std::span<const T>>;
  if (t.elem_count() == 0) {
    if constexpr (std::is_void_v<R>) {
      f(std::span<const T>{});
      return Result<void>{};
    } else {
      return f(std::span<const T>{});
    }
  }
  StorageReadGuard guard = t.storage();
  std::span<const T> elems = ONDREL_TRY(locked_elements<T>(*guard, t));
  if constexpr (std::is_void_v<R>) {
    f(elems);
    return Result<void>{};
  } else {
    return f(elems);
  }
}

// f(a's elements, b's elements) for two contiguous CPU tensors of element
// types A and B, their storages locked together (never one while the other
// is held).
template <class A, class B, class F>
Status with_elements_of_two(const Tensor& a, const Tensor& b, F&& f) {
  StorageLocks locks{{&a}, {&b}};
  std::span<const A> as = ONDREL_TRY(locked_elements<A>(locks.read(0), a));
  std::span<const B> bs = ONDREL_TRY(locked_elements<B>(locks.read(1), b));
  return f(as, bs);
}

// A tensor of `shape` on `device` holding the host vector.
template <class T>
Result<Tensor> vec_on(HostVec<T> v, Shape shape, const Device& device) {
  Tensor t = ONDREL_TRY(Tensor::from_vec_impl(std::move(v), std::move(shape), Device::cpu(), false));
  if (device.is_cpu()) return t;
  return t.to_device(device);
}

}  // namespace ondrel::cpu::detail
