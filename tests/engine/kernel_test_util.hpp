// Helpers shared by the CPU kernel tests: layouts from literal sizes and
// strides, a naive reference walk, capture of panic messages, and CPU
// tensors from literal values and back, the worker count kept for a test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/tensor.hpp"

namespace ktest {

inline ondrel::Layout lay(std::vector<std::uint64_t> dims, std::vector<std::uint64_t> strides,
                          std::uint64_t offset = 0) {
  return ondrel::Layout(ondrel::Shape(std::move(dims)), std::move(strides), offset);
}

inline ondrel::Layout contig(std::vector<std::uint64_t> dims, std::uint64_t offset = 0) {
  std::vector<std::uint64_t> strides(dims.size());
  std::uint64_t s = 1;
  for (std::size_t i = dims.size(); i-- > 0;) {
    strides[i] = s;
    s *= dims[i];
  }
  return lay(std::move(dims), std::move(strides), offset);
}

// The message of the panic that f raises, or "" when it returns normally.
inline std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ondrel::Panic& p) {
    return p.what();
  }
  return "";
}

// op(left, right) at every row-major position of the left shape, each
// operand read at start_offset + sum(index * stride).
template <class T, class F>
auto reference(const ondrel::Layout& ll, const ondrel::Layout& rl, const std::vector<T>& l,
               const std::vector<T>& r, F op) {
  using R = decltype(op(T{}, T{}));
  const std::vector<std::uint64_t> dims(ll.dims().begin(), ll.dims().end());
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<R> out;
  std::vector<std::uint64_t> idx(dims.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t lo = ll.start_offset(), ro = rl.start_offset();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      lo += idx[i] * ll.stride()[i];
      ro += idx[i] * rl.stride()[i];
    }
    out.push_back(op(l.at(lo), r.at(ro)));
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++idx[i] < dims[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

// A CPU tensor of the values in row-major order.
template <ondrel::HostElement T>
ondrel::Tensor make(std::vector<T> data, ondrel::Shape shape) {
  return ondrel::Tensor::from_vec<T>(std::move(data), std::move(shape), ondrel::Device::cpu()).value();
}

// The tensor's elements in row-major order.
template <ondrel::HostElement T>
std::vector<T> values(const ondrel::Tensor& t) {
  ondrel::StorageReadGuard guard = t.storage();
  std::span<const T> s = guard->as_cpu()->as_slice<T>().value();
  std::vector<T> out;
  ondrel::StridedIndex idx = t.strided_index();
  while (auto o = idx.next()) out.push_back(s[*o]);
  return out;
}

// A plain vector of the same elements, for comparisons.
template <class T, class A>
std::vector<T> V(const std::vector<T, A>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// The row-major layout of a shape.
inline ondrel::Layout C(ondrel::Shape s) { return ondrel::Layout::contiguous(std::move(s)); }

// n values counting up from `first`.
template <class T>
std::vector<T> iota(std::size_t n, T first = T(0)) {
  std::vector<T> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The message of a refused result or status, or "<ok>".
template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Equal sizes and every element within 1e-12.
inline void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

// Restores the worker count at the end of a test.
struct ThreadCount {
  std::size_t was = ondrel::cpu::parallel_threads();
  ~ThreadCount() { ondrel::cpu::set_parallel_threads(was); }
};

}  // namespace ktest
