// The bit decomposition that combines integer tensors on devices without a
// host path, checked against the processor's own and/or/xor.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "aten/elementwise/bitwise.hpp"
#include "native_tensors.hpp"

using ondrel::DType;
using ondrel::Tensor;
using torch_c::aten::bitwise_on_device;

namespace {

using native_tensors::of;

// Values covering both signs, both extremes and every bit position.
std::vector<int64_t> values(std::size_t n, uint64_t seed) {
  std::vector<int64_t> out(n);
  uint64_t s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so a seed repeats its values. The shift folds high
    // bits into the low ones, which have short periods in this kind of generator.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<int64_t>(s ^ (s >> 29));
  }
  const int64_t edges[] = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -2};
  // The bound on n keeps a short vector from being overrun. Both operands get the same edges at
  // the same places, so xor must give 0 there and and/or the edge itself.
  for (std::size_t i = 0; i < std::size(edges) && i < n; ++i) out[i] = edges[i];
  return out;
}

}  // namespace

TEST(BitwiseOnDevice, MatchesTheProcessorAcrossChunks) {
  const std::size_t n = 40000;  // two chunks
  std::vector<int64_t> a = values(n, 1), b = values(n, 2);
  for (uint32_t code : {0u, 1u, 2u}) {
    Tensor r = bitwise_on_device("test", of<int64_t>(a, {n}), of<int64_t>(b, {n}), code, DType::I64);
    std::vector<int64_t> got = r.to_vec1<int64_t>().value();
    // Stops on a wrong length before got is indexed up to n.
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      int64_t want = code == 0 ? (a[i] & b[i]) : code == 1 ? (a[i] | b[i]) : (a[i] ^ b[i]);
      ASSERT_EQ(got[i], want) << "code " << code << " at " << i;
    }
  }
}

TEST(BitwiseOnDevice, BroadcastsAndConvertsToTheResultType) {
  Tensor a = of<int64_t>({-1, 6, 12}, {3, 1});
  Tensor b = of<int64_t>({5, 3}, {2});
  // Code 1 is or. Each row of a meets both values of b: 12|5 = 13 and 12|3 = 15, while -1 has
  // every bit set and stays -1.
  Tensor r = bitwise_on_device("test", a, b, 1, DType::I32);
  EXPECT_EQ(r.dtype(), DType::I32);
  EXPECT_EQ(r.dims(), (std::vector<std::size_t>{3, 2}));
  std::vector<int32_t> got = r.flatten_all().value().to_vec1<int32_t>().value();
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, 7, 7, 13, 15}));
}

TEST(BitwiseOnDevice, EmptyShapeGivesZeros) {
  // {0, 3} with {3} broadcasts to {0, 3}: no elements, yet shape and type must still be set.
  Tensor r = bitwise_on_device("test", of<int64_t>({}, {0, 3}), of<int64_t>({1, 2, 3}, {3}), 0, DType::I16);
  EXPECT_EQ(r.dims(), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(r.dtype(), DType::I16);
}
