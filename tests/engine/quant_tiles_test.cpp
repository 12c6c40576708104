// The tiled Q4_0 / Q8_0 products: every output the same bits as the plain
// dot product of its two rows, for every shape of tile edge, every run of
// weight rows and both tile widths.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "quantized/simd_dot.hpp"
#include "quantized/simd_tiles.hpp"

namespace ondrel::quantized {
namespace {

// Random bytes with finite half scales below 1: every weight code appears,
// -128 included.
template <class B>
std::vector<B> tile_random_blocks(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<B> v(n);
  auto* p = reinterpret_cast<uint8_t*>(v.data());
  for (std::size_t i = 0; i < n * sizeof(B); ++i) p[i] = static_cast<uint8_t>(gen());
  for (auto& b : v) b.d = static_cast<uint16_t>(b.d & 0x3BFF);
  return v;
}

// Activation blocks as the quantiser makes them: codes within +-127, with
// the extreme codes frequent.
std::vector<BlockQ8_0> tile_random_activations(std::size_t n, uint32_t seed) {
  auto v = tile_random_blocks<BlockQ8_0>(n, seed);
  for (auto& b : v)
    for (auto& q : b.qs) q = q == -128 ? 127 : (q > 100 ? -127 : q);
  return v;
}

float tile_plain_dot(const BlockQ8_0* x, const BlockQ8_0* y, std::size_t nb) { return simd::dot_q8_0_q8_0(x, y, nb); }
float tile_plain_dot(const BlockQ4_0* x, const BlockQ8_0* y, std::size_t nb) { return simd::dot_q4_0_q8_0(x, y, nb); }

template <class W>
void check_tiles(std::size_t m, std::size_t n, std::size_t nb, std::size_t split, uint32_t seed) {
  const auto w = tile_random_blocks<W>(n * nb, seed);
  const auto act = tile_random_activations(m * nb, seed + 1);
  simd::TilePanel panel;
  simd::tile_panel_size(m, nb, panel);
  // Rows laid out in two runs of pairs, as the threads do, and the product
  // taken in four blocks of rows by weight rows.
  const std::size_t half = std::min(m, 2 * ((m + 3) / 4));
  ASSERT_TRUE(simd::tile_panel_rows(act.data(), 0, half, panel));
  if (half < m) {
    ASSERT_TRUE(simd::tile_panel_rows(act.data(), half, m, panel));
  }
  std::vector<float> got(m * n, -1.0f);
  for (const auto& [r0, r1] : {std::pair{std::size_t{0}, half}, std::pair{half, m}})
    for (const auto& [j0, j1] : {std::pair{std::size_t{0}, split}, std::pair{split, n}})
      if (r0 < r1 && j0 < j1) simd::tile_product(w.data(), panel, r0, r1, j0, j1, got.data(), n);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t j = 0; j < n; ++j) {
      const float want = tile_plain_dot(w.data() + j * nb, act.data() + r * nb, nb);
      ASSERT_EQ(std::bit_cast<uint32_t>(got[r * n + j]), std::bit_cast<uint32_t>(want))
          << "m " << m << " n " << n << " nb " << nb << " at " << r << ", " << j;
    }
}

TEST(QuantTiles, EveryOutputIsItsRowsDotProduct) {
  if (!simd::tiles_enabled()) GTEST_SKIP() << "no tiled product on this processor";
  struct Case {
    std::size_t m, n, nb, split;
  };
  const Case cases[] = {{2, 4, 1, 4}, {3, 5, 2, 4}, {5, 9, 3, 8}, {7, 6, 5, 0}, {2, 1, 4, 0},
                        {131, 13, 2, 4}, {260, 7, 3, 4}, {4, 3, 7, 3}, {9, 11, 70, 8}, {6, 5, 33, 0},
                        {2, 4, 64, 4}, {14, 23, 67, 16}, {11, 17, 96, 9}};
  for (bool wide : {true, false}) {
    simd::set_wide_tiles_for_testing(wide);
    uint32_t seed = 1;
    for (const Case& c : cases) {
      check_tiles<BlockQ8_0>(c.m, c.n, c.nb, c.split, seed += 2);
      check_tiles<BlockQ4_0>(c.m, c.n, c.nb, c.split, seed += 2);
    }
  }
  simd::set_wide_tiles_for_testing(true);
}

TEST(QuantTiles, AnActivationCodeOfMinus128IsRefused) {
  auto act = tile_random_activations(6, 3);
  act[4].qs[17] = -128;
  simd::TilePanel panel;
  simd::tile_panel_size(3, 2, panel);
  EXPECT_TRUE(simd::tile_panel_rows(act.data(), 0, 2, panel));
  EXPECT_FALSE(simd::tile_panel_rows(act.data(), 2, 3, panel));
}

}  // namespace
}  // namespace ondrel::quantized
