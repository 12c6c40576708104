// The fill order of strided receivers: which row-major element each draw of
// an in-place fill lands in.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/random/fill_order.hpp"

namespace ondrel::cpu {
namespace {

struct FillOrderCase {
  std::string name;
  std::vector<std::size_t> dims, strides;
  std::vector<std::size_t> positions;  // empty: row-major already
};

class FillOrder : public ::testing::TestWithParam<FillOrderCase> {};

TEST_P(FillOrder, DrawsLandInMemoryOrder) {
  const FillOrderCase& c = GetParam();
  EXPECT_EQ(fill_order_positions(c.dims, c.strides), c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FillOrder,
    ::testing::Values(
        FillOrderCase{"row_major", {2, 3}, {3, 1}, {}},
        FillOrderCase{"gaps", {4, 3}, {6, 2}, {}},
        FillOrderCase{"transposed", {3, 2}, {1, 3}, {0, 2, 4, 1, 3, 5}},
        // channels-last 1x2x2x2: channels innermost.
        FillOrderCase{"channels_last", {1, 2, 2, 2}, {8, 1, 4, 2}, {0, 4, 1, 5, 2, 6, 3, 7}},
        // (2,3,4) permuted to (4,2,3): the first dimension is the innermost.
        FillOrderCase{"permuted", {4, 2, 3}, {1, 12, 4}, {0, 6, 12, 18, 1, 7, 13, 19, 2, 8, 14, 20,
                                                        3, 9, 15, 21, 4, 10, 16, 22, 5, 11, 17, 23}},
        // Unit dimensions take no part, whatever their strides.
        FillOrderCase{"unit_dims", {1, 2, 1, 2}, {1, 1, 7, 2}, {0, 2, 1, 3}},
        FillOrderCase{"scalar", {}, {}, {}},
        FillOrderCase{"empty", {3, 0}, {1, 3}, {}}),
    [](const ::testing::TestParamInfo<FillOrderCase>& i) { return i.param.name; });

TEST(FillOrderValues, RearrangeIntoRowMajor) {
  std::vector<double> drawn = {10, 11, 12, 13, 14, 15};
  fill_order_to_row_major(std::span<double>(drawn), {3, 2}, {1, 3});
  EXPECT_EQ(drawn, (std::vector<double>{10, 13, 11, 14, 12, 15}));
  std::vector<float> same = {1, 2, 3, 4};
  fill_order_to_row_major(std::span<float>(same), {2, 2}, {2, 1});
  EXPECT_EQ(same, (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace ondrel::cpu
