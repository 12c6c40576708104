// The Mersenne-Twister and the samplers: the published output, and how many
// draws each sampler takes (the stream's position afterwards is part of the
// contract, since the next call's values depend on it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/random/mt19937.hpp"
#include "ondrel/cpu_backend/random/samplers.hpp"

namespace ondrel::cpu {
namespace {

Mt19937 seeded_engine(uint64_t seed) {
  Mt19937 g;
  g.reseed(seed);
  return g;
}

// The number of next_u32 draws that take `from` to `to` (searching up to `limit`).
int draws_between(Mt19937 from, const Mt19937& to, int limit = 4096) {
  for (int k = 0; k <= limit; ++k) {
    if (from.state == to.state && from.left == to.left && from.next == to.next) return k;
    from.next_u32();
  }
  return -1;
}

TEST(RandomSamplers, PublishedOutput) {
  Mt19937 g = seeded_engine(5489);
  const std::vector<uint32_t> first{3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
  for (uint32_t want : first) EXPECT_EQ(g.next_u32(), want);
  for (int i = 6; i < 10000; ++i) g.next_u32();
  EXPECT_EQ(g.next_u32(), 4123659995u);  // the 10000th draw
  // Only the low 32 bits reach the state; the full seed is kept.
  Mt19937 a = seeded_engine(5), b = seeded_engine(5 + (uint64_t{1} << 32));
  EXPECT_EQ(a.next_u32(), b.next_u32());
  EXPECT_NE(a.seed, b.seed);
}

TEST(RandomSamplers, BlockDrawsMatchSingleDraws) {
  for (std::size_t skip : {0u, 1u, 622u, 623u, 624u, 700u}) {
    for (std::size_t n : {1u, 2u, 624u, 1500u}) {
      Mt19937 a = seeded_engine(42), b = seeded_engine(42);
      for (std::size_t i = 0; i < skip; ++i) a.next_u32(), b.next_u32();
      std::vector<uint32_t> block(n);
      a.fill_u32(block.data(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(block[i], b.next_u32()) << skip << " " << n << " " << i;
      EXPECT_EQ(a.next_u32(), b.next_u32());
    }
  }
}

struct DrawCase {
  const char* name;
  int draws;
  void (*run)(Mt19937&);
};

const DrawCase kDrawCases[] = {
    {"normal_f32_16", 16, [](Mt19937& g) { std::vector<float> v(16); normal_fill_f32(g, v.data(), 16, 0.f, 1.f); }},
    {"normal_f32_17", 33, [](Mt19937& g) { std::vector<float> v(17); normal_fill_f32(g, v.data(), 17, 0.f, 1.f); }},
    {"normal_f64_16", 32, [](Mt19937& g) { std::vector<double> v(16); normal_fill_f64(g, v.data(), 16, 0., 1.); }},
    {"normal_f64_31", 94, [](Mt19937& g) { std::vector<double> v(31); normal_fill_f64(g, v.data(), 31, 0., 1.); }},
    {"normal_reduced_20", 32,
     [](Mt19937& g) { std::vector<float> v(20); normal_fill_reduced(g, v.data(), 20, 0.f, 1.f); }},
    {"uniform_f32_5", 5, [](Mt19937& g) { std::vector<float> v(5); uniform_fill_f32(g, v.data(), 5, -1.f, 2.f); }},
    {"uniform_f64_5", 10, [](Mt19937& g) { std::vector<double> v(5); uniform_fill_f64(g, v.data(), 5, -1., 2.); }},
    {"bernoulli_7", 14, [](Mt19937& g) { std::vector<double> v(7); bernoulli_fill_f64(g, v.data(), 7, 0.25); }},
    {"exponential_3", 6, [](Mt19937& g) { std::vector<double> v(3); exponential_serial(g, v.data(), 3, 2.0); }},
    {"randint_narrow_range", 4,
     [](Mt19937& g) { std::vector<int64_t> v(4); randint_from_to_fill(g, v.data(), 4, 0, 268435455); }},
    {"randint_wide_range", 8,
     [](Mt19937& g) { std::vector<int64_t> v(4); randint_from_to_fill(g, v.data(), 4, 0, 268435456); }},
    {"randperm_1", 0, [](Mt19937& g) { std::vector<int64_t> v(1); randperm_fill(g, v.data(), 1); }},
    {"randperm_5", 4, [](Mt19937& g) { std::vector<int64_t> v(5); randperm_fill(g, v.data(), 5); }},
};

class SamplerDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(SamplerDraws, TakeExactlyTheirDraws) {
  const Mt19937 before = seeded_engine(2024);
  Mt19937 g = before;
  GetParam().run(g);
  EXPECT_EQ(draws_between(before, g), GetParam().draws);
}

INSTANTIATE_TEST_SUITE_P(All, SamplerDraws, ::testing::ValuesIn(kDrawCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RandomSamplers, NormalF32TailRedrawsTheLastBlock) {
  // With 17 elements, element 0 keeps the first block's value and 1 .. 16
  // come from a fresh last block drawn after the 17 first-pass uniforms.
  Mt19937 a = seeded_engine(7), b = seeded_engine(7);
  std::vector<float> seventeen(17), sixteen(16);
  normal_fill_f32(a, seventeen.data(), 17, 0.5f, 2.f);
  normal_fill_f32(b, sixteen.data(), 16, 0.5f, 2.f);
  EXPECT_EQ(seventeen[0], sixteen[0]);
  b.next_u32();  // the 17th first-pass draw, discarded
  std::vector<float> last(16);
  normal_fill_f32(b, last.data(), 16, 0.5f, 2.f);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(seventeen[1 + k], last[k]) << k;
}

// normal_fill_f32 is, by definition, the uniforms of every element, the
// block transform of the whole blocks, then a last block of fresh uniforms
// over the tail; it draws, tempers and transforms in one pass (in runs on
// one thread, over the grid of blocks on several), which must give those
// values bit for bit and leave the stream at the same place.
struct NormalCount {
  const char* name;
  std::size_t count;
};

class NormalF32OnePass : public ::testing::TestWithParam<NormalCount> {};

TEST_P(NormalF32OnePass, IsTheUniformsThenTheBlockTransform) {
  const std::size_t count = GetParam().count;
  Mt19937 ref = seeded_engine(count);
  std::vector<float> want(count);
  uniform_fill_f32(ref, want.data(), count, 0.f, 1.f);
  normal_fill_blocks_f32(want.data(), count / 16, -0.25f, 1.5f);
  if (count % 16 != 0) {
    uniform_fill_f32(ref, want.data() + count - 16, 16, 0.f, 1.f);
    normal_fill_16_f32(want.data() + count - 16, -0.25f, 1.5f);
  }
  const std::size_t was = parallel_threads();
  for (std::size_t threads : {1, 3, 4}) {
    set_parallel_threads(threads);
    Mt19937 g = seeded_engine(count);
    std::vector<float> got(count);
    normal_fill_f32(g, got.data(), count, -0.25f, 1.5f);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0) << "threads " << threads;
    EXPECT_EQ(draws_between(g, ref), 0) << "threads " << threads;
  }
  set_parallel_threads(was);
}

const NormalCount kNormalCounts[] = {
    {"one_block", 16},           {"one_block_and_one", 17},     {"one_run", 1024},
    {"one_run_and_a_block", 1040}, {"runs_and_a_tail", 1023 + 16 * 70}, {"grid", 131072 + 16 * 3},
    {"grid_and_a_tail", 131072 + 16 * 3 + 5},
};

INSTANTIATE_TEST_SUITE_P(All, NormalF32OnePass, ::testing::ValuesIn(kNormalCounts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RandomSamplers, NormalF32BlocksAreUpstreamsBits) {
  // Upstream's torch.manual_seed(0); torch.empty(32).normal_(0.5, 2.5): the
  // block transform gives these on every processor (with or without the
  // vector path it takes where it can).
  const std::vector<float> want{
      -0x1.2844ccp+1f, -0x1.30c158p+1f, -0x1.02f65cp-3f, -0x1.2b5d68p-1f, 0x1.4f965ap+1f, 0x1.1d7164p+1f,
      -0x1.28fe20p-2f, -0x1.326f62p+2f, 0x1.4e4186p+0f, -0x1.544462p+1f, 0x1.5ffd3ep+0f, 0x1.4534aap+0f,
      0x1.9965aap-1f, 0x1.cc0cf0p+1f, 0x1.a55e64p+1f, -0x1.e420d8p-4f, -0x1.70d964p+1f, -0x1.deb2b0p+1f,
      0x1.eaa80ap+0f, 0x1.3dec34p+1f, 0x1.ff41dcp+0f, -0x1.b1a164p+1f, -0x1.69e1f2p-2f, 0x1.487b22p+2f,
      0x1.300f86p+1f, -0x1.ed6fd8p-1f, 0x1.106ad2p-4f, 0x1.eada0cp-1f, 0x1.fc98e0p+1f, 0x1.1dd040p+2f,
      0x1.6ed0c4p+1f, -0x1.9bf400p+0f};
  Mt19937 g = seeded_engine(0);
  std::vector<float> x(32);
  normal_fill_f32(g, x.data(), 32, 0.5f, 2.5f);
  EXPECT_EQ(x, want);
}

TEST(RandomSamplers, ReducedNormalsEqualF32OnWholeBlocks) {
  Mt19937 a = seeded_engine(11), b = seeded_engine(11);
  std::vector<float> x(32), y(32);
  normal_fill_f32(a, x.data(), 32, -1.f, 3.f);
  normal_fill_reduced(b, y.data(), 32, -1.f, 3.f);
  EXPECT_EQ(x, y);
}

TEST(RandomSamplers, SerialNormalLeavesTheSecondValueCached) {
  Mt19937 g = seeded_engine(3);
  std::optional<double> cached;
  double first = 0, second = 0;
  normal_serial(g, cached, &first, 1, 0.0, 1.0);
  ASSERT_TRUE(cached.has_value());
  const double z = *cached;
  normal_serial(g, cached, &second, 1, 10.0, 2.0);  // the cached value, scaled by this fill
  EXPECT_FALSE(cached.has_value());
  EXPECT_EQ(second, std::fma(z, 2.0, 10.0));
  EXPECT_EQ(draws_between(seeded_engine(3), g), 4);
}

TEST(RandomSamplers, UniformsAndBernoulliFollowTheDoubleDraws) {
  Mt19937 a = seeded_engine(9), b = seeded_engine(9), c = seeded_engine(9);
  std::vector<double> u(50), bits(50);
  uniform_fill_f64(a, u.data(), 50, 0.0, 1.0);
  bernoulli_fill_f64(b, bits.data(), 50, 0.4);
  for (int i = 0; i < 50; ++i) {
    const uint32_t hi = c.next_u32(), lo = c.next_u32();
    const double want = static_cast<double>((static_cast<uint64_t>(hi & 0x1fffffu) << 32) | lo) * 0x1p-53;
    ASSERT_EQ(u[i], want) << i;
    ASSERT_EQ(bits[i], u[i] < 0.4 ? 1.0 : 0.0) << i;
  }
}

TEST(RandomSamplers, FoldTopMapsOnlyTheEnd) {
  std::vector<float> x{0.f, 1.f, 0.5f, 1.f, std::nanf("")};
  uniform_fold_top(x.data(), x.size(), 1.f, -2.f);
  EXPECT_EQ(x[0], 0.f);
  EXPECT_EQ(x[1], -2.f);
  EXPECT_EQ(x[2], 0.5f);
  EXPECT_EQ(x[3], -2.f);
  EXPECT_TRUE(std::isnan(x[4]));
}

TEST(RandomSamplers, PermutationOfTwoSwapsOnAnOddDraw) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    Mt19937 g = seeded_engine(seed), peek = seeded_engine(seed);
    std::vector<int64_t> p(2);
    randperm_fill(g, p.data(), 2);
    const bool odd = peek.next_u32() & 1u;
    EXPECT_EQ(p, (odd ? std::vector<int64_t>{1, 0} : std::vector<int64_t>{0, 1})) << seed;
  }
}

}  // namespace
}  // namespace ondrel::cpu
