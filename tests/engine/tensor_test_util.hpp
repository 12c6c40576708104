// Helpers shared by the engine's tensor tests: the CPU device, counting
// tensors and their elements in row-major order (through flatten_all).
#pragma once
#include <numeric>
#include <utility>
#include <vector>

#include "ondrel/device.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/tensor.hpp"

namespace ttest {

inline const ondrel::Device kCpu = ondrel::Device::cpu();

// A float32 CPU tensor counting up from `first` in row-major order.
inline ondrel::Tensor range_f32(ondrel::Shape shape, float first = 0.f) {
  std::vector<float> v(shape.elem_count());
  std::iota(v.begin(), v.end(), first);
  return ondrel::Tensor::from_vec(std::move(v), std::move(shape), kCpu).value();
}

// The elements in row-major order of the tensor's shape.
template <class T = float>
std::vector<T> values(const ondrel::Tensor& t) {
  return t.flatten_all().value().to_vec1<T>().value();
}

}  // namespace ttest
