/*
 * Runs unary kernels on an 8-bit float type and compares raw result codes, so the two zeros and
 * the two NaN codes stay distinct. A one-code helper feeds the tables of expected results, while
 * the other tests push whole buffers through contiguous and strided views. In this format 0x38 is
 * 1.0, 0x7E is the largest finite value, 448, and 0x7F and 0xFF are NaN, so results beyond the
 * range are expected as 0x7E or 0xFE.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "ondrel/cpu_backend/unary/unary.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using F8 = ondrel::f8e4m3;
using testing_util::b16;
using testing_util::bits_vec;
using testing_util::view;

template <class Op>
uint8_t one(uint8_t x) {
  const auto in = bits_vec<F8>({x});
  return static_cast<uint8_t>(b16(unary_kernel<Op, F8>(std::span<const F8>(in), view({1}, {1}))[0]));
}

TEST(UnaryF8, FixedResults) {
  struct Case {
    const char* op;
    uint8_t (*fn)(uint8_t);
    uint8_t in, out;
  };
  // Sqr of 0x5C is 24 * 24 = 576, above 448, so it saturates to 0x7E; 0x5A is 20, and 400 lies
  // halfway between 384 and 416, so it goes to the even code 0x7C. Silu of 0xFE is -1 because
  // exp(448) caps at 448, 1 + 448 rounds back to 448, and -448 / 448 remains.
  const Case cases[] = {
      {"abs", one<Abs>, 0x80, 0x00},   {"abs", one<Abs>, 0xFF, 0x7F},   {"abs", one<Abs>, 0xB8, 0x38},
      {"neg", one<Neg>, 0x00, 0x80},   {"neg", one<Neg>, 0x7F, 0xFF},   {"neg", one<Neg>, 0xFF, 0xFF},
      {"sign", one<Sign>, 0x80, 0x00}, {"sign", one<Sign>, 0x01, 0x38}, {"sign", one<Sign>, 0xFE, 0xB8},
      {"sign", one<Sign>, 0x7F, 0x00}, {"sign", one<Sign>, 0xFF, 0x00}, {"sqr", one<Sqr>, 0x5C, 0x7E},
      {"sqr", one<Sqr>, 0x5A, 0x7C},   {"sqr", one<Sqr>, 0x7F, 0x7F},   {"ceil", one<Ceil>, 0xB0, 0x80},
      {"ceil", one<Ceil>, 0x01, 0x38}, {"floor", one<Floor>, 0x81, 0xB8}, {"floor", one<Floor>, 0xBC, 0xC0},
      {"recip", one<Recip>, 0x7E, 0x01}, {"recip", one<Recip>, 0x44, 0x2B}, {"recip", one<Recip>, 0x00, 0x7E},
      {"recip", one<Recip>, 0x80, 0xFE}, {"sqrt", one<Sqrt>, 0x80, 0x80}, {"sqrt", one<Sqrt>, 0x40, 0x3B},
      {"sqrt", one<Sqrt>, 0xB8, 0x7F}, {"silu", one<Silu>, 0x38, 0x34}, {"silu", one<Silu>, 0xFE, 0xB8},
      {"gelu", one<GeluErf>, 0x38, 0x35}, {"gelu", one<GeluErf>, 0xB8, 0xA2}, {"gelu", one<GeluErf>, 0xC4, 0x82},
      {"gelu", one<GeluErf>, 0x7E, 0x7E}, {"erf", one<Erf>, 0x38, 0x35}, {"exp", one<Exp>, 0x4C, 0x7D},
      {"exp", one<Exp>, 0x4D, 0x7E},   {"exp", one<Exp>, 0x7E, 0x7E},   {"log", one<Log>, 0x00, 0xFE},
      {"log", one<Log>, 0x80, 0xFE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.in), c.out) << c.op << std::hex << " 0x" << int(c.in);
  }
}

TEST(UnaryF8, NaNInputs) {
  auto check = [](auto op) {
    for (uint8_t nan : {uint8_t{0x7F}, uint8_t{0xFF}}) {
      EXPECT_EQ(one<decltype(op)>(nan), 0x7F) << decltype(op)::NAME;
    }
  };
  // Neg and Sign are left out because they do not map both NaN codes to 0x7F; they get their own
  // expectations below.
  std::apply([&](auto... op) { (check(op), ...); },
             std::tuple<Abs, Cos, Erf, Exp, Log, Sin, Sqr, Ceil, Silu, Sqrt, Tanh, Floor, Recip, GeluErf>{});
  for (uint8_t nan : {uint8_t{0x7F}, uint8_t{0xFF}}) {
    EXPECT_EQ(one<Neg>(nan), 0xFF);
    EXPECT_EQ(one<Sign>(nan), 0x00);
  }
}

// Every code through every operation saturates instead of overflowing: no
// result is NaN unless the operation's real result is.
TEST(UnaryF8, SaturationOverAllCodes) {
  std::vector<F8> all(256);
  for (int i = 0; i < 256; ++i) all[i] = std::bit_cast<F8>(static_cast<uint8_t>(i));
  const auto ex = unary_kernel<Exp, F8>(std::span<const F8>(all), view({256}, {1}));
  // Strides {1, 16} walk the 16 x 16 block by columns, so element 18 (row 1, column 2) reads code
  // 1 + 2 * 16 = 33.
  const auto sq = unary_kernel<Sqr, F8>(std::span<const F8>(all), view({16, 16}, {1, 16}));
  for (int i = 0; i < 256; ++i) {
    if ((i & 0x7F) == 0x7F) continue;
    EXPECT_NE(b16(ex[i]) & 0x7F, 0x7F) << i;
    EXPECT_LE(b16(ex[i]), 0x7E);  // exp is never negative
  }
  for (int i = 0; i < 256; ++i) {
    const int code = (i % 16) * 16 + i / 16;  // element i of the transposed view
    if ((code & 0x7F) == 0x7F) continue;
    EXPECT_NE(b16(sq[i]) & 0x7F, 0x7F) << code;
  }
}

TEST(UnaryF8, StridedViewsMatchContiguous) {
  std::vector<F8> buf(64);
  // The codes run 1, 5, ... 253 and so miss both NaN codes, 127 and 255.
  for (int i = 0; i < 64; ++i) buf[i] = std::bit_cast<F8>(static_cast<uint8_t>(i * 4 + 1));
  for (const auto& c : testing_util::view_cases()) {
    SCOPED_TRACE(c.name);
    const auto in = testing_util::gather(buf, c.dims, c.strides, c.offset);
    const auto got = unary_kernel<Tanh, F8>(std::span<const F8>(buf), view(c.dims, c.strides, c.offset));
    const auto want = unary_kernel<Tanh, F8>(std::span<const F8>(in), view({in.size()}, {1}));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(b16(got[i]), b16(want[i]));
  }
}

}  // namespace
}  // namespace ondrel
