// Per-element-type dispatch frames of the CPU kernels. A kernel generic over
// the element type is a small record that derives from one frame (CRTP) and
// provides a typed body; the frame picks the storage's variant, runs the body
// on typed slices and gives the fixed refusals.
//
//   Map1     body: template <class T> Result<HostVec<T>> f(std::span<const T>, const Layout&) const
//            result: the input's variant; storage-only input: DTypeNotSupported "map1"
//   Map1Any  body: template <class T> Result<CpuStorage> f(std::span<const T>, const Layout&) const
//            result: whatever the body returns; storage-only input: DTypeNotSupported "map1any"
//   Map2     body: template <class T> Result<HostVec<T>> f(std::span<const T>, const Layout&,
//                                                          std::span<const T>, const Layout&) const
//            and a label `static constexpr const char* OP`;
//            result: the common variant; different or storage-only variants:
//            BinaryDTypeMismatch {OP, lhs type, rhs type}
//   Map2U8   as Map2, the body returning Result<HostVec<uint8_t>>; result: U8
#pragma once
#include <span>
#include <type_traits>
#include <utility>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"

namespace ondrel {

namespace detail {

template <class T>
struct is_host_vec : std::false_type {};
template <class T>
struct is_host_vec<HostVec<T>> : std::true_type {
  using elem = T;
};

// Calls typed(span<const T>) for a computable storage, opaque(dtype) otherwise.
template <class Typed, class Opaque>
auto visit_cpu(const CpuStorage& s, Typed&& typed, Opaque&& opaque) {
  return std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (is_host_vec<V>::value) {
          using T = typename is_host_vec<V>::elem;
          return typed(std::span<const T>(v.data(), v.size()));
        } else {
          return opaque(s.dtype());
        }
      },
      s.variant());
}

}  // namespace detail

template <class Derived>
struct Map1 {
  Result<CpuStorage> map(const CpuStorage& s, const Layout& layout) const {
    return detail::visit_cpu(
        s,
        [&]<class T>(std::span<const T> src) -> Result<CpuStorage> {
          Result<HostVec<T>> r = static_cast<const Derived&>(*this).template f<T>(src, layout);
          if (!r.ok()) return std::move(r).error();
          return CpuStorage(std::move(r).value());
        },
        [](DType dt) -> Result<CpuStorage> { return Error::bt(Error(Error::DTypeNotSupported{dt, "map1"})); });
  }
};

template <class Derived>
struct Map1Any {
  Result<CpuStorage> map(const CpuStorage& s, const Layout& layout) const {
    return detail::visit_cpu(
        s,
        [&]<class T>(std::span<const T> src) -> Result<CpuStorage> {
          return static_cast<const Derived&>(*this).template f<T>(src, layout);
        },
        [](DType dt) -> Result<CpuStorage> { return Error::bt(Error(Error::DTypeNotSupported{dt, "map1any"})); });
  }
};

namespace detail {

// Shared frame of Map2 and Map2U8: both storages must hold one computable type.
template <class Derived, class Wrap>
Result<CpuStorage> map2(const Derived& k, const CpuStorage& a, const Layout& la, const CpuStorage& b,
                        const Layout& lb, Wrap&& wrap) {
  auto refuse = [&]() -> Result<CpuStorage> {
    return Error::bt(Error(Error::BinaryDTypeMismatch{Derived::OP, a.dtype(), b.dtype()}));
  };
  if (a.dtype() != b.dtype()) return refuse();
  return visit_cpu(
      a,
      [&]<class T>(std::span<const T> sa) -> Result<CpuStorage> {
        std::span<const T> sb = b.as_slice<T>().value();  // same variant: cannot fail
        auto r = k.template f<T>(sa, la, sb, lb);
        if (!r.ok()) return std::move(r).error();
        return wrap(std::move(r).value());
      },
      [&](DType) { return refuse(); });
}

}  // namespace detail

template <class Derived>
struct Map2 {
  Result<CpuStorage> map(const CpuStorage& a, const Layout& la, const CpuStorage& b, const Layout& lb) const {
    return detail::map2(static_cast<const Derived&>(*this), a, la, b, lb,
                        []<class V>(V&& v) { return CpuStorage(std::forward<V>(v)); });
  }
};

template <class Derived>
struct Map2U8 {
  Result<CpuStorage> map(const CpuStorage& a, const Layout& la, const CpuStorage& b, const Layout& lb) const {
    return detail::map2(static_cast<const Derived&>(*this), a, la, b, lb,
                        [](HostVec<uint8_t>&& v) { return CpuStorage(std::move(v)); });
  }
};

}  // namespace ondrel
