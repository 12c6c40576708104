// Sub-block scale fitting: degenerate runs, tie rules and the fixed results
// of short runs worked by hand.
#include "ondrel/quantized/scale_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ondrel/panic.hpp"

namespace ondrel::quantized {
namespace {

TEST(ScaleSearch, ZeroRuns) {
  const std::vector<float> z(16, 0.0f), w(16, 1.0f);
  // Filled with 5 so that the checks below prove the zero run writes its levels; a buffer already
  // at zero would pass untouched.
  std::vector<int8_t> l(16, 5);
  std::vector<uint8_t> lu(16, 5);
  EXPECT_EQ(make_q3_quants(z, 4, true), 0.0f);
  EXPECT_EQ(make_qx_quants(32, z, l, 1, std::nullopt), 0.0f);
  for (auto v : l) EXPECT_EQ(v, 0);
  EXPECT_EQ(make_qp_quants(15, z, lu, w), 0.0f);
  for (auto v : lu) EXPECT_EQ(v, 0);
  EXPECT_EQ(make_qkx1_quants(15, 5, z), (std::pair{0.0f, 0.0f}));
  // A constant run also collapses to (0, 0). Were its range stretched down to zero like other
  // positive runs, the scale would be 2.5 / 15.
  const std::vector<float> c(16, 2.5f);
  EXPECT_EQ(make_qkx1_quants(15, 5, c), (std::pair{0.0f, 0.0f}));
  const auto r = make_qkx3_quants(15, z, std::nullopt, 36, false, -0.9f, 0.05f);
  EXPECT_EQ(r.first, 0.0f);
}

TEST(ScaleSearch, FirstOfLargestMagnitude) {
  // The sign follows whichever extreme comes first: -2 gives a scale of 0.5, 2 gives -0.5.
  // Spelling out the divisions keeps the rounding identical for exact comparison.
  EXPECT_EQ(make_q3_quants(std::vector<float>{-2.0f, 2.0f}, 4, false), 1.0f / (-4.0f / -2.0f));
  EXPECT_EQ(make_q3_quants(std::vector<float>{2.0f, -2.0f}, 4, false), 1.0f / (-4.0f / 2.0f));
  std::vector<int8_t> l(2);
  EXPECT_EQ(make_qx_quants(4, std::vector<float>{-2.0f, 2.0f}, l, 0, std::nullopt), 0.5f);
  EXPECT_EQ(l[0], 0);  // level -4, stored as nmax + level
  EXPECT_EQ(l[1], 7);  // level 4 clamped to nmax - 1
}

TEST(ScaleSearch, PositiveRunsStartFromZero) {
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = 1.0f + i;
  const auto [scale, negmin] = make_qkx1_quants(15, 0, x);
  // The lower end is 0, not the minimum 1, so 16 maps to level 15 and the scale is about 1.0667.
  EXPECT_EQ(scale, 1.0f / (15.0f / 16.0f));
  EXPECT_EQ(negmin, -0.0f);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(negmin));
  const auto r = make_qkx3_quants(15, x, std::nullopt, 0, false, -0.9f, 0.05f);
  EXPECT_EQ(r.first, 1.0f / (15.0f / 16.0f));
  EXPECT_TRUE(std::signbit(r.second));
}

// A fitted scale reproduces a run that lies exactly on its levels.
TEST(ScaleSearch, ExactGrids) {
  std::vector<float> x(16);
  // Runs from -2.0 to 1.5 in steps of 0.5, which are levels -4 to 3, twice over.
  for (int i = 0; i < 16; ++i) x[i] = 0.5f * static_cast<float>((i % 8) - 4);
  std::vector<int8_t> l(16);
  const float s = make_qx_quants(4, x, l, 1, std::nullopt);
  EXPECT_FLOAT_EQ(std::fabs(s), 0.5f);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(s * static_cast<float>(l[i] - 4), x[i]);
  EXPECT_FLOAT_EQ(std::fabs(make_q3_quants(x, 4, true)), 0.5f);
  std::vector<float> pos(8);
  // The largest value is 0.25 * 63 = 15.75, so level 63 gives a scale of 0.25 and the levels are
  // multiples of 9.
  for (int i = 0; i < 8; ++i) pos[i] = 0.25f * static_cast<float>(i * 9);
  std::vector<uint8_t> lp(8);
  std::vector<float> w(8, 1.0f);
  const float sp = make_qp_quants(63, pos, lp, w);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(sp * lp[i], pos[i], 1e-5f);
}

// The trial scales run from nmax - 0.4 to nmax + 0.3: this run would take
// nmax + 0.4 (levels 12, 15, 13, ...) if that were tried.
TEST(ScaleSearch, PositiveTrialsStopBelowFourTenths) {
  const std::vector<float> x{2.82f, 3.54f, 3.02f, 3.69f, 1.66f, 0.14f, 0.72f, 1.15f};
  const std::vector<float> w{0.2f, 0.3f, 1.1f, 0.6f, 0.6f, 1.5f, 1.7f, 1.7f};
  std::vector<uint8_t> l(8);
  // Weighted least squares over the levels below: sum(w*x*l) / sum(w*l*l) = 114.775 / 465.1,
  // slightly above the plain 3.69 / 15 = 0.246.
  EXPECT_FLOAT_EQ(make_qp_quants(15, x, l, w), 0.24677487f);
  // These are the levels at 15 / 3.69: 2.82 * 4.065 = 11.46 rounds to 11, while 15.4 / 3.69 would
  // give 11.77 and round to 12.
  EXPECT_EQ(l, (std::vector<uint8_t>{11, 14, 12, 15, 7, 1, 3, 5}));
}

TEST(ScaleSearch, BrokenPreconditionsPanic) {
  // Three separate breaches: a run of 33 values, an empty run, and two level slots for three
  // values. The weights match the three values, so only the level buffer is wrong there.
  std::vector<float> x(33, 1.0f), w(3, 1.0f);
  std::vector<uint8_t> l(2);
  EXPECT_THROW(make_qkx3_quants(3, x, std::nullopt, 36, false, -0.9f, 0.05f), Panic);
  EXPECT_THROW(make_qkx1_quants(3, 5, std::span<const float>()), Panic);
  EXPECT_THROW(make_qp_quants(15, std::span(x.data(), 3), l, w), Panic);
}

}  // namespace
}  // namespace ondrel::quantized
