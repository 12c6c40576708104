#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/products/bias_in_place.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;
using ttest::kCpu;

namespace {

// Values of every kind a product or a bias may hold: ordinary ones over a
// wide range of magnitudes, signed zeros, infinities, NaNs with payloads, and
// values halfway between two bfloat16 or two float16 neighbours.
std::vector<float> mixed_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mant(-2.f, 2.f);
  std::uniform_int_distribution<int> expo(-30, 20);
  std::uniform_int_distribution<int> kind(0, 14);
  const float nan_payload = std::bit_cast<float>(0x7FA12345u);
  const float specials[] = {0.f,        -0.f,           std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            nan_payload, 1.00390625f /* a bfloat16 tie */, 1.00048828125f /* a float16 tie */,
                            70000.f /* beyond float16 */, 1e-40f /* a float32 subnormal */};
  std::vector<float> v(n);
  for (auto& x : v) {
    const int k = kind(rng);
    x = k < 10 ? std::ldexp(mant(rng), expo(rng)) : specials[(k - 10) * 2 + (rng() & 1)];
  }
  return v;
}

Tensor f32(const std::vector<float>& v, Shape shape) {
  return Tensor::from_vec(std::vector<float>(v), std::move(shape), kCpu).value();
}

std::vector<std::uint16_t> bits16(const Tensor& t) {
  Tensor f = t.flatten_all().value();
  std::vector<std::uint16_t> out(f.elem_count());
  if (t.dtype() == DType::BF16) {
    auto v = f.to_vec1<bf16>().value();
    std::memcpy(out.data(), v.data(), out.size() * 2);
  } else {
    auto v = f.to_vec1<f16>().value();
    std::memcpy(out.data(), v.data(), out.size() * 2);
  }
  return out;
}

struct BiasCase {
  std::vector<std::size_t> product;  // the product's sizes
  std::vector<std::size_t> bias;     // the bias as stored
  bool transposed_bias;              // the bias is a transposed view of its storage
};

// Where a product element and its bias are both NaN, IEEE arithmetic leaves
// open whose payload the sum carries (x86 passes its first operand's, and the
// compiler orders the operands of each loop as it likes): there the sum is a
// NaN. Elsewhere the bits are those of `want`. The count of elements that
// differ.
std::size_t differing(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                      const std::vector<bool>& both_nan, DType target) {
  const std::uint16_t inf = target == DType::BF16 ? 0x7F80 : 0x7C00;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    bad += both_nan[i] ? (got[i] & 0x7FFF) <= inf : got[i] != want[i];
  return bad;
}

}  // namespace

// The sums narrowed in one pass have the bits of the bias added into the
// float32 product and the whole then narrowed, for bfloat16 and float16, bias
// rows, columns, matrices, batches and strided biases, with any thread count.
TEST(BiasInPlace, NarrowedSumsHaveTheBitsOfSumThenNarrowing) {
  const BiasCase cases[] = {
      {{7, 19}, {19}, false},           {{5, 300}, {300}, false},     {{6, 9}, {6, 1}, false},
      {{4, 11}, {1, 11}, false},        {{8, 13}, {8, 13}, false},    {{8, 13}, {13, 8}, true},
      {{3, 5, 17}, {17}, false},        {{3, 5, 17}, {5, 17}, false}, {{256, 64}, {64}, false},
  };
  const std::size_t was = cpu::parallel_threads();
  unsigned seed = 1;
  for (const auto& c : cases) {
    std::size_t pn = 1, bn = 1;
    for (std::size_t d : c.product) pn *= d;
    for (std::size_t d : c.bias) bn *= d;
    const auto pv = mixed_values(pn, seed++), bv = mixed_values(bn, seed++);
    Tensor bias = f32(bv, Shape(c.bias));
    if (c.transposed_bias) bias = bias.transpose(0, 1).value();
    const auto spread = ttest::values(bias.broadcast_as(Shape(c.product)).value());
    std::vector<bool> both_nan(pn);
    for (std::size_t i = 0; i < pn; ++i) both_nan[i] = std::isnan(pv[i]) && std::isnan(spread[i]);
    for (DType target : {DType::BF16, DType::F16}) {
      Tensor summed = f32(pv, Shape(c.product));
      ASSERT_TRUE(cpu::add_bias_in_place(summed, bias));
      const auto want = bits16(reduced::to_dtype(summed, target).value());
      for (std::size_t threads : {1, 2, 4}) {
        cpu::set_parallel_threads(threads);
        const Tensor product = f32(pv, Shape(c.product));
        auto got = cpu::add_bias_narrowed(product, bias, target);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->dtype(), target);
        EXPECT_EQ(got->dims(), c.product);
        EXPECT_TRUE(got->is_contiguous());
        EXPECT_EQ(differing(bits16(*got), want, both_nan, target), 0u) << "case " << seed << " threads " << threads;
        // The product is only read.
        const auto kept = ttest::values(product);
        EXPECT_EQ(std::memcmp(kept.data(), pv.data(), pv.size() * sizeof(float)), 0);
      }
    }
  }
  cpu::set_parallel_threads(was);
}

// Outside its types and layouts the narrowed sum declines, having made nothing.
TEST(BiasInPlace, NarrowedSumsDeclineOtherTypesAndLayouts) {
  const Tensor product = ttest::range_f32(Shape{4, 6});
  const Tensor bias = ttest::range_f32(Shape{6}, 0.5f);
  EXPECT_FALSE(cpu::add_bias_narrowed(product, bias, DType::F32).has_value());
  EXPECT_FALSE(cpu::add_bias_narrowed(product, bias, DType::F64).has_value());
  EXPECT_FALSE(cpu::add_bias_narrowed(product.to_dtype(DType::F64).value(), bias, DType::BF16).has_value());
  EXPECT_FALSE(cpu::add_bias_narrowed(product, bias.to_dtype(DType::F64).value(), DType::BF16).has_value());
  EXPECT_FALSE(cpu::add_bias_narrowed(product.transpose(0, 1).value(), ttest::range_f32(Shape{4}), DType::BF16)
                   .has_value());
  EXPECT_FALSE(cpu::add_bias_narrowed(product, ttest::range_f32(Shape{5}), DType::BF16).has_value());
}
