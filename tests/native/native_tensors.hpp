// CPU tensors made from values, and float bit patterns: what the native tests
// share.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ondrel/device.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/tensor.hpp"

namespace native_tensors {

// A CPU tensor of the values under these sizes.
template <class T>
ondrel::Tensor of(std::vector<T> v, std::vector<std::size_t> dims) {
  return ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(std::move(dims)), ondrel::Device::cpu()).value();
}

// A one-dimensional CPU tensor of the values.
template <class T>
ondrel::Tensor of(std::vector<T> v) {
  const std::size_t n = v.size();
  return ondrel::Tensor::from_vec(std::move(v), ondrel::Shape({n}), ondrel::Device::cpu()).value();
}

inline ondrel::Tensor f32(std::vector<float> v, std::vector<std::size_t> dims) {
  return of<float>(std::move(v), std::move(dims));
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace native_tensors
