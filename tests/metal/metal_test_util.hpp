// Helpers the Metal engine tests share: the host device, moving tensors to
// it, reading values back, and comparing a device result with the CPU's.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ondrel/tensor.hpp"

namespace metal_test {

inline const ondrel::Device& gpu() {
  static ondrel::Device d = ondrel::Device::new_metal(0).value();
  return d;
}

inline ondrel::Tensor on(const ondrel::Device& d, const ondrel::Tensor& t) { return t.to_device(d).value(); }
inline ondrel::Tensor on_gpu(const ondrel::Tensor& t) { return on(gpu(), t); }

// How far a GPU product or convolution may lie from the CPU's, by element type.
inline double tolerance(ondrel::DType dt) {
  return dt == ondrel::DType::F32 ? 1e-6 : dt == ondrel::DType::F16 ? 2e-3 : 1e-2;
}

// Values of a tensor as bytes in row-major order, read on the CPU.
inline std::vector<uint8_t> host_bytes(const ondrel::Tensor& t) {
  ondrel::Tensor c = t.to_device(ondrel::Device::cpu()).value().contiguous().value();
  ondrel::CpuStorage s = c.storage()->to_cpu_storage().value();
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.data(); }) {
          auto p = reinterpret_cast<const uint8_t*>(v.data());
          out.assign(p, p + v.size() * sizeof(*v.data()));
        }
      },
      s.variant());
  return out;
}

inline std::vector<double> host_f64(const ondrel::Tensor& t) {
  return t.to_device(ondrel::Device::cpu())
      .value()
      .to_dtype(ondrel::DType::F64)
      .value()
      .flatten_all()
      .value()
      .to_vec1<double>()
      .value();
}

inline ondrel::Tensor ramp(std::size_t n, ondrel::DType dt, double scale = 0.37, double shift = -3.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::fmod(i * scale, 11.0) + shift);
  return ondrel::Tensor::from_vec(v, ondrel::Shape({n}), ondrel::Device::cpu()).value().to_dtype(dt).value();
}

// 0, 1, ..., n - 1 in the type.
inline ondrel::Tensor iota(std::size_t n, ondrel::DType dt) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return ondrel::Tensor::from_vec(v, ondrel::Shape({n}), ondrel::Device::cpu()).value().to_dtype(dt).value();
}

// The same op on the CPU tensor and on the device tensor: equal dtype and
// shape, values equal (tol 0, byte for byte) or within tol relative.
inline void expect_same(const ondrel::Tensor& cpu_result, const ondrel::Tensor& gpu_result, double tol,
                        const std::string& what) {
  ASSERT_EQ(gpu_result.device().kind(), ondrel::Device::Kind::Metal) << what;
  ASSERT_EQ(cpu_result.dtype(), gpu_result.dtype()) << what;
  ASSERT_EQ(cpu_result.shape().dims(), gpu_result.shape().dims()) << what;
  if (tol == 0) {
    EXPECT_EQ(host_bytes(cpu_result), host_bytes(gpu_result)) << what;
    return;
  }
  auto a = host_f64(cpu_result), b = host_f64(gpu_result);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) continue;
    EXPECT_NEAR(a[i], b[i], tol * (1 + std::fabs(a[i]))) << what << " at " << i;
  }
}

// Values every element type holds exactly: multiples of 1/4 in [-2, 2].
inline ondrel::Tensor quarters(const ondrel::Shape& shape, ondrel::DType dt, std::size_t seed = 0) {
  std::vector<float> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 17) - 8) / 4;
  return ondrel::Tensor::from_vec(v, shape, ondrel::Device::cpu()).value().to_dtype(dt).value();
}

// Same dtype, shape and values within tol relative to 1 + |expected|, on any
// devices (reports at most five differing elements).
inline void expect_close(const ondrel::Tensor& expected, const ondrel::Tensor& got, double tol,
                         const std::string& what) {
  ASSERT_EQ(expected.dtype(), got.dtype()) << what;
  ASSERT_EQ(expected.shape().dims(), got.shape().dims()) << what;
  auto a = host_f64(expected), b = host_f64(got);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < a.size() && bad < 5; ++i) {
    if (std::fabs(a[i] - b[i]) <= tol * (1 + std::fabs(a[i]))) continue;
    ++bad;
    ADD_FAILURE() << what << " at " << i << ": expected " << a[i] << ", got " << b[i];
  }
}

}  // namespace metal_test
