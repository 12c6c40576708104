// Helpers shared by the unary kernel tests.
#pragma once

#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "ondrel/float_types.hpp"
#include "ondrel/layout.hpp"

namespace ondrel::testing_util {

// A kernel result as a plain vector, for comparisons.
template <class V>
std::vector<typename V::value_type> std_vec(const V& v) {
  return std::vector<typename V::value_type>(v.begin(), v.end());
}

// A view with the given sizes, strides (in elements) and start offset.
inline Layout view(std::vector<std::size_t> dims, std::vector<std::size_t> strides, std::size_t offset = 0) {
  return Layout(std::move(dims), std::move(strides), offset);
}

// The view's elements in row-major order, read the slow way.
template <class T>
std::vector<T> gather(const std::vector<T>& buf, const std::vector<std::size_t>& dims,
                      const std::vector<std::size_t>& strides, std::size_t offset) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<T> out;
  out.reserve(n);
  std::vector<std::size_t> idx(dims.size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t o = offset;
    for (std::size_t i = 0; i < dims.size(); ++i) o += idx[i] * strides[i];
    out.push_back(buf[o]);
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++idx[i] < dims[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

// The layout cases every kernel table runs over: {dims, strides, offset}.
struct ViewCase {
  const char* name;
  std::vector<std::size_t> dims, strides;
  std::size_t offset;
};

inline std::vector<ViewCase> view_cases() {
  return {
      {"contiguous", {2, 3}, {3, 1}, 0},
      {"offset", {2, 3}, {3, 1}, 5},
      {"rows", {3, 4}, {8, 1}, 1},
      {"indexed", {2, 3, 4}, {24, 8, 1}, 2},
      {"transposed", {4, 3}, {1, 4}, 0},
      {"stride2", {5}, {2}, 1},
      {"broadcast", {3, 4}, {0, 1}, 3},
      {"rank0", {}, {}, 7},
      {"size1_dims", {3, 1, 4}, {4, 100, 1}, 0},
      {"empty", {2, 0, 3}, {3, 3, 1}, 0},
      {"empty_rows", {0, 4}, {8, 1}, 0},
  };
}

inline constexpr std::size_t kBufLen = 64;

template <class T>
std::vector<T> bits_vec(std::initializer_list<uint64_t> bits) {
  std::vector<T> v;
  for (auto b : bits) {
    if constexpr (sizeof(T) == 1) v.push_back(std::bit_cast<T>(static_cast<uint8_t>(b)));
    else v.push_back(std::bit_cast<T>(static_cast<uint16_t>(b)));
  }
  return v;
}

template <class T>
uint16_t b16(T v) {
  if constexpr (sizeof(T) == 1) return std::bit_cast<uint8_t>(v);
  else return std::bit_cast<uint16_t>(v);
}

}  // namespace ondrel::testing_util
