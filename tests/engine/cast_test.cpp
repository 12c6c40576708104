// Element-type conversions: every ordered pair of the computable types on
// edge values, path independence (contiguous runs against strided walks), and
// the processor's half conversions against the software ones.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "cpu_backend/casts/cast_pairs.hpp"
#include "cpu_backend/casts/cast_scalar.hpp"
#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "plain_loop.hpp"

namespace ondrel::cast {
namespace {

struct Case {
  int src, dst;
  uint64_t src_bits, want_bits;
};

const Case kCases[] = {
#include "fixtures/cast_cases.inc"
};

constexpr const char* kNames[] = {"U8", "U32", "I16", "I8", "I32", "I64", "BF16", "F16", "F32", "F64", "F8E4M3"};
constexpr size_t kWidth[] = {1, 4, 2, 1, 4, 8, 2, 2, 4, 8, 1};

uint64_t mask(int t) { return kWidth[t] == 8 ? ~0ull : ((1ull << (8 * kWidth[t])) - 1); }

std::vector<uint8_t> pack(int t, const std::vector<uint64_t>& bits) {
  std::vector<uint8_t> out(bits.size() * kWidth[t]);
  for (size_t i = 0; i < bits.size(); ++i) std::memcpy(out.data() + i * kWidth[t], &bits[i], kWidth[t]);
  return out;
}
uint64_t unpack(int t, const std::vector<uint8_t>& bytes, size_t i) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + i * kWidth[t], kWidth[t]);
  return v;
}

CastView single(size_t start, size_t len) {
  CastView v;
  v.form = CastView::Form::Single;
  v.start = start;
  v.len = len;
  v.total = len;
  return v;
}

// Runs the pair's kernel over one view; returns the result bits.
std::vector<uint64_t> run(int s, int d, const std::vector<uint8_t>& src, const CastView& view) {
  CastFn fn = cast_kernel(s, d);
  EXPECT_NE(fn, nullptr);
  std::vector<uint8_t> out(view.total * kWidth[d] + 1);
  fn(src.data(), src.size() / kWidth[s], view, out.data());
  std::vector<uint64_t> bits(view.total);
  for (size_t i = 0; i < view.total; ++i) bits[i] = unpack(d, out, i);
  return bits;
}

TEST(CastPairs, EveryPairOnEdgeValues) {
  std::map<std::pair<int, int>, int> per_pair;
  int failures = 0;
  for (const Case& c : kCases) {
    ++per_pair[{c.src, c.dst}];
    auto got = run(c.src, c.dst, pack(c.src, {c.src_bits}), single(0, 1));
    if ((got[0] & mask(c.dst)) != c.want_bits && failures++ < 40) {
      ADD_FAILURE() << kNames[c.src] << " -> " << kNames[c.dst] << " of 0x" << std::hex << c.src_bits
                    << ": got 0x" << got[0] << ", want 0x" << c.want_bits;
    }
  }
  EXPECT_EQ(per_pair.size(), 121u);
  EXPECT_EQ(failures, 0);
}

// All the inputs of one source type through the contiguous run, a row-strided
// walk and an indexed (transposed) walk give the same values as one by one.
TEST(CastPairs, ResultsDoNotDependOnThePath) {
  std::map<int, std::vector<uint64_t>> inputs;
  std::map<std::pair<int, int>, std::vector<uint64_t>> wants;
  for (const Case& c : kCases) {
    if (c.dst == 0) inputs[c.src].push_back(c.src_bits);
    wants[{c.src, c.dst}].push_back(c.want_bits);
  }
  for (auto& [s, vals] : inputs) {
    // Repeat the inputs to exceed every vector step, 3 copies.
    std::vector<uint64_t> rep;
    for (int k = 0; k < 3; ++k) rep.insert(rep.end(), vals.begin(), vals.end());
    const size_t n = rep.size();
    for (int d = 0; d < kComputeTypes; ++d) {
      const auto& want1 = wants[{s, d}];
      std::vector<uint64_t> want;
      for (int k = 0; k < 3; ++k) want.insert(want.end(), want1.begin(), want1.end());
      // Contiguous, starting at an offset inside a larger storage.
      std::vector<uint64_t> padded = {0};
      padded.insert(padded.end(), rep.begin(), rep.end());
      auto got = run(s, d, pack(s, padded), single(1, n));
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i] & mask(d), want[i]) << kNames[s] << "->" << kNames[d] << " run " << i;
      // Rows: every element in its own block, with stride 2 (interleaved with junk).
      std::vector<uint64_t> spread;
      for (uint64_t v : rep) { spread.push_back(v); spread.push_back(0); }
      CastView rows;
      rows.form = CastView::Form::Rows;
      rows.start = 0; rows.block_len = 1; rows.count = n; rows.block_stride = 2; rows.total = n;
      got = run(s, d, pack(s, spread), rows);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i] & mask(d), want[i]) << kNames[s] << "->" << kNames[d] << " rows " << i;
      // Indexed: a transposed [3, len] view of a row-major [len, 3] storage.
      const size_t len = vals.size();
      std::vector<uint64_t> tr(n);
      for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < len; ++c) tr[c * 3 + r] = rep[r * len + c];
      size_t dims[2] = {3, len}, strides[2] = {1, 3};
      CastView idx;
      idx.form = CastView::Form::Indexed;
      idx.start = 0; idx.block_len = 1; idx.outer_dims = dims; idx.outer_strides = strides; idx.outer_rank = 2;
      idx.total = n;
      got = run(s, d, pack(s, tr), idx);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i] & mask(d), want[i]) << kNames[s] << "->" << kNames[d] << " indexed " << i;
    }
  }
}

TEST(CastPairs, EmptyViewsReadNothing) {
  std::vector<uint8_t> src(4 * 4);
  for (int s = 0; s < kComputeTypes; ++s)
    for (int d = 0; d < kComputeTypes; ++d) {
      CastView v = single(src.size() / kWidth[s], 0);  // start == N is fine when empty
      EXPECT_TRUE(run(s, d, src, v).empty());
    }
}

TEST(CastPairs, OutOfRangeViewPanics) {
  std::vector<uint8_t> src(4 * 4);
  EXPECT_THROW(run(F32, F64, src, single(2, 3)), Panic);
}

TEST(CastScalar, RoundOnceFromDouble) {
  struct { double v; uint16_t want; } cases[] = {
      {1.0, 0x3C00}, {65504.0, 0x7BFF}, {65519.99, 0x7BFF}, {65520.0, 0x7C00}, {-65520.0, 0xFC00},
      {std::ldexp(1.0, -24), 0x0001}, {std::ldexp(1.0, -25), 0x0000}, {3 * std::ldexp(1.0, -25), 0x0002},
      {-0.0, 0x8000}, {1e-8, 0x0000}, {1 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C01},
      {-1e-30, 0x8000}, {1e300, 0x7C00}, {-1e300, 0xFC00}};
  for (auto& c : cases) EXPECT_EQ(fbits::f64_to_f16(c.v), c.want) << c.v;
  const uint16_t nan = fbits::f64_to_f16(std::nan(""));
  EXPECT_TRUE((nan & 0x7C00) == 0x7C00 && (nan & 0x3FF) != 0);
}

// Singles for the narrowing check: every exponent, with the mantissa patterns
// around the rounding points, random bits, and every single between 2^-26 and
// 2^17 in steps of 61 ulps (7 million in all).
PLAIN_LOOP std::vector<float> narrowing_singles() {
  std::vector<float> singles;
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t m : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x2000u, 0x3000u, 0x2FFFu, 0x7FFFFFu, 0x400000u,
                         0x401000u, 0x7FE000u, 0x7FF000u, 0x3FF000u, 0x555555u, 0x2AAAAAu})
        singles.push_back(std::bit_cast<float>((sign << 31) | (e << 23) | m));
  std::mt19937 rng(7);
  for (int i = 0; i < 1 << 20; ++i) singles.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  for (uint32_t b = 0x32800000u; b < 0x48000000u; b += 61) singles.push_back(std::bit_cast<float>(b));
  return singles;
}

// The first single whose run (hw) or element conversion by the processor
// differs from the software run (sw); singles.size() where none does.
PLAIN_LOOP size_t first_narrowing_difference(const std::vector<float>& singles, const std::vector<uint16_t>& hw,
                                             const std::vector<uint16_t>& sw) {
  for (size_t i = 0; i < singles.size(); ++i)
    if (hw[i] != sw[i] || fp::f32_to_f16_hw(singles[i]) != sw[i]) return i;
  return singles.size();
}

// The processor's half conversions against the software ones: every half
// widening and a wide sample of single roundings, scalar and in runs.
TEST(CastHalf, HardwareAndSoftwareAgree) {
  if (!fp::f16_hardware()) GTEST_SKIP() << "no half-precision conversion instructions";
  std::vector<uint16_t> halves(65536);
  for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
  std::vector<float> hw(65536), sw(65536);
  fp::run_f16_to_f32_hw(halves.data(), hw.data(), halves.size());
  fp::run_f16_to_f32_sw(halves.data(), sw.data(), halves.size());
  for (uint32_t h = 0; h < 65536; ++h) {
    ASSERT_EQ(std::bit_cast<uint32_t>(hw[h]), std::bit_cast<uint32_t>(sw[h])) << std::hex << h;
    ASSERT_EQ(std::bit_cast<uint32_t>(fp::f16_to_f32_hw(static_cast<uint16_t>(h))), std::bit_cast<uint32_t>(sw[h])) << std::hex << h;
  }
  const std::vector<float> singles = narrowing_singles();
  std::vector<uint16_t> h1(singles.size()), h2(singles.size());
  fp::run_f32_to_f16_hw(singles.data(), h1.data(), singles.size());
  fp::run_f32_to_f16_sw(singles.data(), h2.data(), singles.size());
  const size_t i = first_narrowing_difference(singles, h1, h2);
  if (i < singles.size()) {
    ASSERT_EQ(h1[i], h2[i]) << std::hex << std::bit_cast<uint32_t>(singles[i]);
    ASSERT_EQ(fp::f32_to_f16_hw(singles[i]), h2[i]) << std::hex << std::bit_cast<uint32_t>(singles[i]);
  }
}

// Long runs take the streaming-store paths; they must give the element rule
// exactly, also from a misaligned start.
TEST(CastRuns, LongRunsMatchTheElementRule) {
  const size_t n = (size_t{1} << 20) + 77;
  std::mt19937 rng(11);
  std::vector<float> singles(n + 1);
  for (float& f : singles) f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
  std::vector<uint16_t> halves(n + 1);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i * 40503u);

  std::vector<uint16_t> out16(n + 1);
  convert_run<F32, BF16>(singles.data() + 1, out16.data() + 1, n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out16[i + 1], fbits::f32_to_bf16(singles[i + 1])) << i;
  convert_run<F32, F16>(singles.data() + 1, out16.data() + 1, n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out16[i + 1], fbits::f32_to_f16(singles[i + 1])) << i;
  std::vector<float> out32(n + 1);
  convert_run<F16, F32>(halves.data() + 1, out32.data() + 1, n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(out32[i + 1]), std::bit_cast<uint32_t>(fbits::f16_to_f32(halves[i + 1]))) << i;
  std::vector<double> doubles(n + 1);
  std::vector<int64_t> longs(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    uint64_t r = (static_cast<uint64_t>(rng()) << 32) | rng();
    doubles[i] = std::bit_cast<double>(r);
    longs[i] = static_cast<int64_t>(r >> (i % 64));
  }
  convert_run<F64, F32>(doubles.data() + 1, out32.data() + 1, n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out32[i + 1]), std::bit_cast<uint32_t>(static_cast<float>(doubles[i + 1]))) << i;
  }
  convert_run<F64, BF16>(doubles.data() + 1, out16.data() + 1, n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out16[i + 1], fbits::f64_to_bf16(doubles[i + 1])) << i;
  convert_run<I64, F32>(longs.data() + 1, out32.data() + 1, n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(out32[i + 1]), std::bit_cast<uint32_t>(static_cast<float>(longs[i + 1]))) << i;
}

// The reduced-precision kernels' bfloat16 narrowing runs against their
// element rule: every exponent with the mantissas around the rounding points
// (ties, NaNs of both signs, infinities, subnormals), random bits, and every
// run length up to 40 from every start within a vector, so each tail is met.
TEST(CastRuns, BfloatNarrowingRunsMatchTheElementRule) {
  std::vector<float> singles;
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t m : {0u, 1u, 0x7FFFu, 0x8000u, 0x8001u, 0x18000u, 0x17FFFu, 0x10000u, 0x7FFFFFu, 0x7F8000u,
                         0x7F7FFFu, 0x400000u, 0x3F8000u, 0x408000u, 0x555555u})
        singles.push_back(std::bit_cast<float>((sign << 31) | (e << 23) | m));
  std::mt19937 rng(5);
  for (int i = 0; i < 1 << 16; ++i) singles.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  // The element rule itself against its definition, on a sweep of every
  // 257th pattern and the edge values: the upper half rounded to nearest,
  // ties to even; a NaN's upper half with the quiet bit set.
  auto definition = [](uint32_t u) -> uint16_t {
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40u);
    const uint32_t kept = u >> 16, dropped = u & 0xFFFFu;
    return static_cast<uint16_t>(kept + (dropped > 0x8000u || (dropped == 0x8000u && (kept & 1u))));
  };
  for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 257)
    ASSERT_EQ(reduced::narrow_bf16(static_cast<uint32_t>(u)), definition(static_cast<uint32_t>(u))) << std::hex << u;
  for (float f : singles)
    ASSERT_EQ(reduced::narrow_bf16(std::bit_cast<uint32_t>(f)), definition(std::bit_cast<uint32_t>(f)))
        << std::hex << std::bit_cast<uint32_t>(f);
  std::vector<uint16_t> out(singles.size() + 1, 0xABCD);
  reduced::narrow_bf16_run(singles.data(), out.data(), singles.size());
  for (size_t i = 0; i < singles.size(); ++i)
    ASSERT_EQ(out[i], reduced::narrow_bf16(std::bit_cast<uint32_t>(singles[i])))
        << std::hex << std::bit_cast<uint32_t>(singles[i]);
  ASSERT_EQ(out[singles.size()], 0xABCD);  // nothing written past the run
  for (size_t start = 0; start < 16; ++start)
    for (size_t n = 0; n <= 40; ++n) {
      std::vector<uint16_t> part(n + 1, 0xABCD);
      reduced::narrow_bf16_run(singles.data() + 4000 + start, part.data(), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(part[i], reduced::narrow_bf16(std::bit_cast<uint32_t>(singles[4000 + start + i]))) << n << " " << i;
      ASSERT_EQ(part[n], 0xABCD) << n;
    }
}

}  // namespace
}  // namespace ondrel::cast
