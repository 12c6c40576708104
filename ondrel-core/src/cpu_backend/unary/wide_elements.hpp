// Element maps of the CPU kernels whose formulas are written in float64 (the
// floating element types) or int64 (the integer types). Each element of a
// view is widened exactly to its wide type with the cast kernels' rules,
// mapped, and narrowed back with the same rules, so the result is bit for bit
// what a float64/int64 computation of the same formula followed by a cast to
// the element type gives. The maps walk strided and broadcast views in
// place (no contiguous copy first) and split large contiguous results over
// the pool's fixed chunk grid, so results do not depend on the thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "cpu_backend/casts/cast_pairs.hpp"
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu::wide {

template <class T>
constexpr bool kFloating = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bf16> ||
                           std::is_same_v<T, f16> || std::is_same_v<T, f8e4m3>;

// The wide type of an element type.
template <class T>
using Wide = std::conditional_t<kFloating<T>, double, int64_t>;

// The cast kernels' code of an element type.
template <class T>
constexpr int code_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return cast::U8;
  else if constexpr (std::is_same_v<T, uint32_t>) return cast::U32;
  else if constexpr (std::is_same_v<T, int16_t>) return cast::I16;
  else if constexpr (std::is_same_v<T, int8_t>) return cast::I8;
  else if constexpr (std::is_same_v<T, int32_t>) return cast::I32;
  else if constexpr (std::is_same_v<T, int64_t>) return cast::I64;
  else if constexpr (std::is_same_v<T, bf16>) return cast::BF16;
  else if constexpr (std::is_same_v<T, f16>) return cast::F16;
  else if constexpr (std::is_same_v<T, float>) return cast::F32;
  else if constexpr (std::is_same_v<T, double>) return cast::F64;
  else return cast::F8;
}

template <class T>
constexpr bool kBitsWrapped = std::is_same_v<T, bf16> || std::is_same_v<T, f16> || std::is_same_v<T, f8e4m3>;

// The value of an element as double or int64, exactly.
template <class T>
inline Wide<T> widen(T v) {
  constexpr int K = code_of<T>();
  constexpr int W = kFloating<T> ? cast::F64 : cast::I64;
  if constexpr (kBitsWrapped<T>) return cast::convert_elem<K, W>(v.bits);
  else return cast::convert_elem<K, W>(v);
}

// A wide value (double or int64) converted to T as the cast kernels convert:
// floats round to nearest, integers keep their low bits, a float to an
// integer truncates and saturates.
template <class T, class W>
inline T narrow(W v) {
  constexpr int K = code_of<T>();
  constexpr int S = std::is_same_v<W, double> ? cast::F64 : cast::I64;
  if constexpr (kBitsWrapped<T>) return T{cast::convert_elem<S, K>(v)};
  else return cast::convert_elem<S, K>(v);
}

// Calls f.template operator()<T>() with T the host type of `d`; an error for
// the storage-only types.
template <class F>
Result<Tensor> visit_element(DType d, const char* what, F&& f) {
  switch (d) {
    case DType::U8: return f.template operator()<uint8_t>();
    case DType::U32: return f.template operator()<uint32_t>();
    case DType::I16: return f.template operator()<int16_t>();
    case DType::I8: return f.template operator()<int8_t>();
    case DType::I32: return f.template operator()<int32_t>();
    case DType::I64: return f.template operator()<int64_t>();
    case DType::BF16: return f.template operator()<bf16>();
    case DType::F16: return f.template operator()<f16>();
    case DType::F32: return f.template operator()<float>();
    case DType::F64: return f.template operator()<double>();
    case DType::F8E4M3: return f.template operator()<f8e4m3>();
    default: return Error::msg(std::string(what) + ": element type without host arithmetic");
  }
}

// A new CPU tensor of x's shape, element type O, from run(in) over the
// storage slice of the view x (element type T), read under its read lock.
template <class O, class T, class Run>
Result<Tensor> map_one_view(const Tensor& x, const char* what, Run run) {
  if (!x.device().is_cpu()) return Error::msg(std::string(what) + ": operand not in host memory");
  KernelVec<O> out;
  {
    StorageReadGuard guard = x.storage();
    const CpuStorage* cpu = guard->as_cpu();
    if (cpu == nullptr) return Error::msg(std::string(what) + ": operand not in host memory");
    std::span<const T> in = ONDREL_TRY(cpu->as_slice<T>());
    out = run(in);
  }
  return Tensor::from_vec_impl<O>(std::move(out), Shape(x.dims()), Device::cpu(), false);
}

// A new CPU tensor of x's shape: f(element) of type O for every element of
// the view x (element type T), in row-major order. x must lie on the CPU.
template <class O, class T, class F>
Result<Tensor> map_view(const Tensor& x, const char* what, F f) {
  return map_one_view<O, T>(x, what, [&](std::span<const T> in) { return unary_map<O, T>(in, x.layout(), f); });
}

// As map_view, by the walk of binary_map over the view paired with itself
// (f sees the left element only): that walk is compiled once per element
// type, where unary_map's is compiled once per function.
template <class O, class T, class F>
Result<Tensor> map_view_paired(const Tensor& x, const char* what, F f) {
  return map_one_view<O, T>(x, what, [&](std::span<const T> in) {
    auto g = [&f](T v, T) { return f(v); };
    return cpu_backend::binary_map<O, T, decltype(g), false>(x.layout(), x.layout(), in, in, g);
  });
}

// A new CPU tensor of a's shape, element type O, from run(l, r) over the
// storage slices of two views of one shape and one element type T, read
// under both storages' read locks.
template <class O, class T, class Run>
Result<Tensor> map_two_views(const Tensor& a, const Tensor& b, const char* what, Run run) {
  if (!a.device().is_cpu() || !b.device().is_cpu())
    return Error::msg(std::string(what) + ": operand not in host memory");
  if (a.dims() != b.dims()) return Error::msg(std::string(what) + ": operands of different shapes");
  HostVec<O> out;
  {
    StorageLocks locks{{&a, StorageLocks::Mode::Read}, {&b, StorageLocks::Mode::Read}};
    const CpuStorage* ca = locks.read(0).as_cpu();
    const CpuStorage* cb = locks.read(1).as_cpu();
    if (ca == nullptr || cb == nullptr) return Error::msg(std::string(what) + ": operand not in host memory");
    std::span<const T> l = ONDREL_TRY(ca->as_slice<T>());
    std::span<const T> r = ONDREL_TRY(cb->as_slice<T>());
    out = run(l, r);
  }
  return Tensor::from_vec_impl<O>(std::move(out), Shape(a.dims()), Device::cpu(), false);
}

// A new CPU tensor of a's shape: f(a element, b element) of type O for two
// views of one shape and one element type T, in row-major order. f must not
// panic (elements may be computed on several threads).
template <class O, class T, class F>
Result<Tensor> map_views(const Tensor& a, const Tensor& b, const char* what, F f) {
  return map_two_views<O, T>(a, b, what, [&](std::span<const T> l, std::span<const T> r) {
    return cpu_backend::binary_map<O, T, F, false>(a.layout(), b.layout(), l, r, f);
  });
}

// A new CPU tensor of x's shape (element type T), by unary_map_vec: `slice`
// over contiguous runs (on the chunk grid of `grain`), `scalar` for lone
// elements.
template <class T, class S, class Slice>
Result<Tensor> map_view_vec(const Tensor& x, const char* what, S scalar, Slice slice,
                            std::size_t grain = cpu::kGrainPlain) {
  return map_one_view<T, T>(x, what, [&](std::span<const T> in) {
    return unary_map_vec<T>(in, x.layout(), scalar, slice, grain);
  });
}

// A new CPU tensor of a's shape from two views of one shape and element
// type T, by binary_map_vec: `pairs` over runs of both, `by_one` over runs
// of a against one element of b, `scalar` for single pairs.
template <class T, class S, class Pairs, class ByOne>
Result<Tensor> map_views_vec(const Tensor& a, const Tensor& b, const char* what, S scalar, Pairs pairs, ByOne by_one) {
  return map_two_views<T, T>(a, b, what, [&](std::span<const T> l, std::span<const T> r) {
    return cpu_backend::binary_map_vec<T>(a.layout(), b.layout(), l, r, scalar, pairs, by_one);
  });
}

}  // namespace ondrel::cpu::wide
