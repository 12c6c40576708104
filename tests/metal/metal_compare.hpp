// Helpers of the Metal engine tests that compare a device result with the
// same operation on the CPU.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "metal_test_util.hpp"
#include "ondrel/tensor.hpp"

namespace metal_test {

inline ondrel::Tensor on_gpu(const ondrel::Tensor& t) { return t.to_device(gpu()).value(); }

inline std::vector<double> values_f64(const ondrel::Tensor& t) { return host_f64(t); }

// n values that every element type holds exactly: multiples of 1/4 in [-2, 2].
inline ondrel::Tensor quarters(const ondrel::Shape& shape, ondrel::DType dt, std::size_t seed = 0) {
  using namespace ondrel;
  std::vector<float> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 17) - 8) / 4;
  return Tensor::from_vec(v, shape, Device::cpu()).value().to_dtype(dt).value();
}

// Same dtype, shape and values (within tol relative to 1 + |expected|).
inline void expect_close(const ondrel::Tensor& expected, const ondrel::Tensor& got, double tol,
                         const std::string& what) {
  ASSERT_EQ(expected.dtype(), got.dtype()) << what;
  ASSERT_EQ(expected.shape().dims(), got.shape().dims()) << what;
  auto a = values_f64(expected), b = values_f64(got);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < a.size() && bad < 5; ++i) {
    if (std::fabs(a[i] - b[i]) <= tol * (1 + std::fabs(a[i]))) continue;
    ++bad;
    ADD_FAILURE() << what << " at " << i << ": expected " << a[i] << ", got " << b[i];
  }
}

}  // namespace metal_test
