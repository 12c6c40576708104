// Layer-norm rows: mean, rstd and outputs against a long double reference,
// the same bits for a row whatever rows surround it, and upstream's answers
// for rows holding inf or NaN or overflowing squares.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ondrel/cpu_backend/reductions/group_norm.hpp"
#include "ondrel/cpu_backend/reductions/layer_norm.hpp"
#include "ondrel/cpu_backend/reductions/rms_norm.hpp"

namespace ondrel::cpu {
namespace {

// Results of one kernel call: y is as long as the input, while mean and rstd have one entry per
// row.
template <class T>
struct Out {
  std::vector<T> y, mean, rstd;
};

// Runs the row kernel into freshly sized buffers. x.size() must be a multiple of rows, since the
// row length comes from an integer division. The null defaults of w and b ask for rows without
// scale or shift.
template <class T>
Out<T> run(const std::vector<T>& x, std::size_t rows, std::size_t lanes, const T* w = nullptr, const T* b = nullptr) {
  const std::size_t d = x.size() / rows;
  Out<T> o{std::vector<T>(x.size()), std::vector<T>(rows), std::vector<T>(rows)};
  normalise_rows(x.data(), rows, d, 1e-5, w, b, o.y.data(), o.mean.data(), o.rstd.data(), lanes);
  return o;
}

// Compares one row with the textbook formula in long double. With 8 lanes, lengths 1 and 3 are
// shorter than a block, 8 and 200 are whole blocks, and 13 and 37 leave a remainder of 5.
template <class T>
void check_reference() {
  for (std::size_t d : {1, 3, 8, 13, 37, 200}) {
    std::vector<T> x(d), w(d), b(d);
    for (std::size_t k = 0; k < d; ++k) {
      x[k] = static_cast<T>(std::sin(0.7 * static_cast<double>(k) + 0.3) * 5 + 2);
      w[k] = static_cast<T>(1 + 0.01 * static_cast<double>(k));
      b[k] = static_cast<T>(0.5 - 0.02 * static_cast<double>(k));
    }
    // The variance divides by d, not d - 1, and epsilon is added under the root. At d = 1 the
    // variance is 0 and r is 1 / sqrt(1e-5), about 316.
    long double m = 0, v = 0;
    for (T e : x) m += e;
    m /= d;
    for (T e : x) v += (e - m) * (e - m);
    v /= d;
    const long double r = 1 / std::sqrt(v + 1e-5L);
    Out<T> o = run(x, 1, 8, w.data(), b.data());
    // The mean and y are held to absolute bounds, but rstd is checked as a ratio to r, since its
    // size varies from row to row and an absolute bound would be far stricter at 316 than near 1.
    const double tol = std::is_same_v<T, float> ? 4e-6 : 1e-13;
    EXPECT_NEAR(o.mean[0], m, tol * 4) << d;
    EXPECT_NEAR(o.rstd[0] / r, 1, tol) << d;
    for (std::size_t k = 0; k < d; ++k) EXPECT_NEAR(o.y[k], (x[k] - m) * r * w[k] + b[k], tol * 8) << d << " " << k;
  }
}
TEST(NormRows, Float32AgainstLongDouble) { check_reference<float>(); }
TEST(NormRows, Float64AgainstLongDouble) { check_reference<double>(); }

TEST(NormRows, SameBitsWhateverTheNeighbourRows) {
  // A row of 45 is five blocks of 8 plus 5 leftovers. Rows 0, 17 and 299 sample the first, an
  // inner and the last row, and the comparisons are exact: any change in summation order that
  // depended on the neighbours could alter the last bits.
  const std::size_t d = 45, rows = 300;
  std::vector<float> x(d * rows);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)) * 3);
  Out<float> all = run(x, rows, 8);
  for (std::size_t r : {0, 17, 299}) {
    std::vector<float> one(x.begin() + r * d, x.begin() + (r + 1) * d);
    Out<float> o = run(one, 1, 8);
    EXPECT_EQ(o.mean[0], all.mean[r]);
    EXPECT_EQ(o.rstd[0], all.rstd[r]);
    for (std::size_t k = 0; k < d; ++k) EXPECT_EQ(o.y[k], all.y[r * d + k]);
  }
}

TEST(NormRows, RowsThatCannotBeNormalised) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> row;
    float mean;  // NaN: NaN expected
    // Whether rstd and every output of the row must be NaN; if false, none may be.
    bool poisoned;
  };
  // Float32 ends near 3.4e38, so 3e38 is finite while the sum of three is not; the mean must still
  // come out as 3e38. 2e19 is small enough to sum, but its square, 4e38, is out of range. A finite
  // mean can therefore go with a NaN rstd, which is why the two are expected separately.
  const std::vector<Case> cases = {
      {{inf, 1, 2}, nan, true},
      {{1, 2, 3, 4, 5, 6, 7, -inf, 9}, -inf, true},  // last of the one whole block of 8
      {{1, 2, 3, 4, 5, 6, 7, 8, inf}, nan, true},
      {{1, nan, 3}, nan, true},
      {{3e38f, 3e38f, 3e38f}, 3e38f, true},           // squares overflow, a short row
      {std::vector<float>(9, 3e38f), 3e38f, false},   // ... not a whole number of blocks
      {std::vector<float>(16, 2e19f), 2e19f, true},
      {{3e38f, -3e38f, 3e38f, -3e38f, 1, 1, 1, 1, 1}, nan, true},  // spread past the range
  };
  for (const Case& c : cases) {
    Out<float> o = run(c.row, 1, 8);
    // NaN equals nothing, so it needs its own check; an expected -inf works with EXPECT_EQ.
    if (std::isnan(c.mean)) EXPECT_TRUE(std::isnan(o.mean[0])) << c.row.size();
    else EXPECT_EQ(o.mean[0], c.mean) << c.row.size();
    EXPECT_EQ(std::isnan(o.rstd[0]), c.poisoned) << c.row.size();
    for (float e : o.y) EXPECT_EQ(std::isnan(e), c.poisoned) << c.row.size();
  }
  // A near-constant row of large float64 values is constant, not -1s.
  Out<double> o = run(std::vector<double>(3, 3e38), 1, 4);
  // The mean must be exact here. Doubles near 3e38 are about 3.8e22 apart, so a mean off by one
  // step would give deviations that dwarf epsilon and normalise to about -1 or 1.
  EXPECT_EQ(o.mean[0], 3e38);
  for (double e : o.y) EXPECT_EQ(e, 0.0);
}

// Rows whose squared deviations leave float32's range: upstream's moments
// decide between the normalised row, zeros (a zero rstd) and NaN (its
// combine of a mean past the square root of the range into no elements).
TEST(NormRows, RowsWhoseSquaredDeviationsOverflow) {
  // Builds a row of d ones with a single large value at index at. The position matters as well as
  // the length: 2e19 in a row of 8 gives NaN at index 0 but zeros at index 1.
  auto ones_with = [](std::size_t d, std::size_t at, float big) {
    std::vector<float> row(d, 1.0f);
    row[at] = big;
    return row;
  };
  struct Case {
    std::vector<float> row;
    char answer;  // 'v' normalised, '0' zeros, 'N' NaN
  };
  // For one value big among ones, the squared deviations sum to about big² * (d - 1) / d. With
  // 2e19 that is 3.33e38 for d = 6, which still fits, and 3.43e38 for d = 7, which overflows; an
  // infinite variance makes rstd 0 and the row zeros.
  const std::vector<Case> cases = {
      {ones_with(1, 0, 2e19f), 'N'},  {ones_with(1, 0, 1e19f), 'v'},  {ones_with(2, 0, 2e19f), 'v'},
      {ones_with(6, 5, 2e19f), 'v'},  {ones_with(7, 0, 2e19f), '0'},  {ones_with(8, 0, 2e19f), 'N'},
      {ones_with(8, 1, 2e19f), '0'},  {ones_with(9, 0, 2e19f), '0'},  {ones_with(16, 8, 1e30f), 'N'},
      {ones_with(17, 8, 1e30f), '0'}, {ones_with(3, 1, 1e30f), 'N'},  {ones_with(40, 39, 3e38f), '0'},
  };
  for (const Case& c : cases) {
    Out<float> o = run(c.row, 1, 8);
    const float r = o.rstd[0];
    // Both checks run for each case, so a 'v' row must have an rstd that is neither NaN nor 0.
    EXPECT_EQ(c.answer == 'N', std::isnan(r)) << c.row.size() << " " << r;
    EXPECT_EQ(c.answer == '0', r == 0.0f) << c.row.size() << " " << r;
    for (float e : o.y) {
      if (c.answer == 'N') EXPECT_TRUE(std::isnan(e)) << c.row.size();
      if (c.answer == '0') EXPECT_EQ(e, 0.0f) << c.row.size();
      // A normalised value cannot exceed sqrt(d - 1) in size. The longest 'v' row has d = 6, which
      // gives about 2.24, so 3 leaves room for rounding.
      if (c.answer == 'v') EXPECT_TRUE(std::isfinite(e) && std::fabs(e) < 3) << c.row.size() << " " << e;
    }
  }
}

// Group rows with per-channel weight and bias: the plain rows, then · w and
// + b per channel in the element type, bit for bit.
template <class T>
void check_group_rows(bool with_w, bool with_b) {
  // Each row holds one group of one sample: 3 channels of 7 values, 21 in all, which is two blocks
  // of 8 plus 5. A channel therefore begins and ends in the middle of blocks.
  const std::size_t samples = 3, groups = 2, per = 3, span = 7, d = per * span, rows = samples * groups;
  std::vector<T> x(rows * d), w(groups * per), b(groups * per);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<T>(std::sin(0.31 * static_cast<double>(i)) * 4 + 1);
  // Each channel has its own weight and bias, so using a neighbouring channel's would show.
  for (std::size_t c = 0; c < w.size(); ++c) {
    w[c] = static_cast<T>(0.7 + 0.13 * static_cast<double>(c));
    b[c] = static_cast<T>(-0.4 + 0.09 * static_cast<double>(c));
  }
  // The plain rows are the reference. Weight and bias apply after normalising, so mean and rstd
  // must match them exactly too.
  Out<T> plain = run(x, rows, 8);
  Out<T> g{std::vector<T>(x.size()), std::vector<T>(rows), std::vector<T>(rows)};
  normalise_group_rows<T>(x.data(), rows, d, 1e-5, groups, span, with_w ? w.data() : nullptr,
                          with_b ? b.data() : nullptr, g.y.data(), g.mean.data(), g.rstd.data(), 8);
  for (std::size_t r = 0; r < rows; ++r) {
    EXPECT_EQ(g.mean[r], plain.mean[r]);
    EXPECT_EQ(g.rstd[r], plain.rstd[r]);
    for (std::size_t k = 0; k < d; ++k) {
      // The channel is the row's group times the channels per group, plus the channel within the
      // row. Row 3, k = 10 is group 1, channel 1: 1 * 3 + 10 / 7 = 4.
      const std::size_t c = (r % groups) * per + k / span;
      T want = plain.y[r * d + k];
      // Scale comes before shift, with the intermediate kept in T, because the comparison below is
      // exact.
      if (with_w) want = want * w[c];
      if (with_b) want = want + b[c];
      EXPECT_EQ(g.y[r * d + k], want) << r << " " << k;
    }
  }
}
TEST(NormRows, GroupRowsApplyChannelWeightAndBiasInPlace) {
  for (bool w : {false, true})
    for (bool b : {false, true}) {
      // With neither weight nor bias there is nothing per channel to check.
      if (!w && !b) continue;
      check_group_rows<float>(w, b);
      check_group_rows<double>(w, b);
    }
}

// RMS rows are divided by the root of the mean square plus epsilon, with no mean subtracted. The
// row length of 37 is odd, so it is no multiple of any vector width above 1.
TEST(NormRows, RmsRowsAgainstLongDouble) {
  const std::size_t rows = 5, d = 37;
  std::vector<float> x(rows * d), w(d), y(rows * d);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.53 * static_cast<double>(i)) * 2);
  for (std::size_t k = 0; k < d; ++k) w[k] = static_cast<float>(1 + 0.02 * static_cast<double>(k));
  rms_normalise_rows(x.data(), rows, d, 1e-6, w.data(), y.data());
  for (std::size_t r = 0; r < rows; ++r) {
    long double ms = 0;
    // The cast makes the product long double, so the reference does not round each square to float
    // first.
    for (std::size_t k = 0; k < d; ++k) ms += static_cast<long double>(x[r * d + k]) * x[r * d + k];
    const long double inv = 1 / std::sqrt(ms / d + 1e-6L);
    for (std::size_t k = 0; k < d; ++k) EXPECT_NEAR(y[r * d + k], x[r * d + k] * inv * w[k], 2e-6) << r << " " << k;
  }
}

}  // namespace
}  // namespace ondrel::cpu
