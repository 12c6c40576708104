// The gradient kernels of a decoder block's rows: attention's backward reads
// the heads of one fused projection in place (strided views) and gives the
// bits it gives for row-major copies of them, laid out as (batch, length,
// heads, features); layer normalisation's gradients sum each row in element
// order. Both give the same bits at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/attention/attention.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"
#include "ondrel/tensor.hpp"
#include "kernel_test_util.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

using ttest::values;

Tensor wave_rows(std::vector<std::size_t> dims, double seed) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.61 * static_cast<double>(i) + seed) * 2.5);
  return Tensor::from_vec(std::move(v), Shape(std::move(dims)), Device::cpu()).value();
}

// The bit patterns of a float tensor's elements in row-major order.
std::vector<uint32_t> float_bits_of(const Tensor& t) {
  std::vector<float> v = values(t);
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}


}  // namespace

TEST(AttentionRowsBackward, ReadsProjectionHeadsInPlaceAtAnyThreadCount) {
  const std::size_t B = 2, T = 40, H = 4, E = 8, C = H * E;
  const Tensor x = wave_rows({B, T, 3 * C}, 0.3);
  auto head = [&](std::size_t part) { return x.as_strided({B, H, T, E}, {T * 3 * C, E, 3 * C, 1}, part * C).value(); };
  const Tensor q = head(0), k = head(1), v = head(2);
  const double scale = 1.0 / std::sqrt(static_cast<double>(E));
  for (bool causal : {true, false}) {
    auto [o, lse] = attention::attend_rows<float>(q, k, v, std::nullopt, causal, scale).value();
    const Tensor g = wave_rows({B, T, H, E}, 1.7).transpose(1, 2).value();
    ktest::ThreadCount keep;
    std::vector<std::vector<uint32_t>> first;
    for (std::size_t threads : {1, 4}) {
      cpu::set_parallel_threads(threads);
      for (bool copies : {false, true}) {
        auto c = [&](const Tensor& t) { return copies ? t.compact_copy().value() : t; };
        auto r = attention::attend_rows_backward<float>(c(q), c(k), c(v), c(o), c(g), c(lse), causal, scale);
        ASSERT_TRUE(r.ok());
        std::vector<std::vector<uint32_t>> got;
        for (const Tensor& t : r.value()) {
          EXPECT_EQ(t.layout().stride(), (std::vector<std::size_t>{T * H * E, E, H * E, 1}));
          got.push_back(float_bits_of(t));
        }
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << "causal " << causal << " threads " << threads << " copies " << copies;
      }
    }
  }
}

// Rows and row lengths: on the calling thread (below the pool's threshold),
// then in several chunks of rows on the pool, with a block of rows and a
// vector left over, and at GPT-2's width.
class LayerNormGrads : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, LayerNormGrads,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{3000, 67},
                                           std::pair<std::size_t, std::size_t>{5003, 67},
                                           std::pair<std::size_t, std::size_t>{517, 768}));

TEST_P(LayerNormGrads, RowSumsInElementOrderAtAnyThreadCount) {
  const auto [rows, n] = GetParam();
  const Tensor x = wave_rows({rows, n}, 0.1), g = wave_rows({rows, n}, 2.2), w = wave_rows({n}, 4.4);
  std::vector<float> xv = values(x), gv = values(g), wv = values(w), mu(rows), rs(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    mu[r] = static_cast<float>(std::cos(0.1 * static_cast<double>(r)) * 0.2);
    rs[r] = static_cast<float>(1.0 + 0.5 * std::sin(0.3 * static_cast<double>(r)));
  }
  const Tensor mean = Tensor::from_vec(mu, Shape({rows, 1}), Device::cpu()).value();
  const Tensor rstd = Tensor::from_vec(rs, Shape({rows, 1}), Device::cpu()).value();
  // The rule's steps serially, each rounded to float.
  std::vector<float> gi(rows * n), gw(n, 0.0f), gb(n, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    float sd = 0, sdx = 0;
    std::vector<float> xhat(n), d(n);
    for (std::size_t j = 0; j < n; ++j) {
      xhat[j] = (xv[r * n + j] - mu[r]) * rs[r];
      d[j] = gv[r * n + j] * wv[j];
      sd += d[j];
      sdx += d[j] * xhat[j];
      gw[j] = gw[j] + gv[r * n + j] * xhat[j];
      gb[j] = gb[j] + gv[r * n + j];
    }
    const float a = sd / static_cast<float>(n), c = sdx / static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j) gi[r * n + j] = ((d[j] - a) - xhat[j] * c) * rs[r];
  }
  auto as_bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  ktest::ThreadCount keep;
  for (std::size_t threads : {1, 4}) {
    cpu::set_parallel_threads(threads);
    auto r = cpu::layer_norm_grads<float>(x, mean, rstd, w, g, n, true);
    ASSERT_TRUE(r.ok());
    const auto& out = r.value();
    EXPECT_EQ(float_bits_of(*out[0]), as_bits(gi)) << threads;
    EXPECT_EQ(float_bits_of(*out[1]), as_bits(gw)) << threads;
    EXPECT_EQ(float_bits_of(*out[2]), as_bits(gb)) << threads;
    auto plain = cpu::layer_norm_grads<float>(x, mean, rstd, std::nullopt, g, n, false);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.value()[1].has_value());
  }
}
