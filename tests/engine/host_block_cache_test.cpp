// The cache of freed host blocks behind the CPU storages' element vectors:
// which sizes it keeps, reuse of a freed block by the next vector of its size
// class (on any thread), the caps on the bytes and blocks it holds, and blocks
// adopted by a vector.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel {
namespace {

class HostBlockCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kHostBlockCacheOn) GTEST_SKIP() << "nothing is cached under the address sanitizer";
    host_block_cache_release();
  }
  void TearDown() override { host_block_cache_release(); }
};

constexpr std::size_t kMin = kHostBlockCacheMinBytes;
constexpr std::size_t kMax = kHostBlockCacheMaxBytes;
constexpr std::size_t kGranule = kHostBlockCacheGranule;

// The blocks of `count` vectors of `bytes` bytes each, made together and
// then freed, the first made first.
std::vector<const void*> freed_in_order(std::size_t count, std::size_t bytes) {
  std::vector<HostVec<std::uint8_t>> vs;
  std::vector<const void*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    vs.push_back(host_vec_uninit<std::uint8_t>(bytes));
    blocks.push_back(vs.back().data());
  }
  return blocks;
}

struct SizeCase {
  const char* name;
  std::size_t bytes;  // of the freed vector
  std::size_t again;  // of the next one
  bool kept;          // the freed block is held
  bool reused;        // and goes to the next vector
  bool mapped = false;  // the freed block is held among the mapped blocks
};

class HostBlockCacheSizes : public HostBlockCache, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HostBlockCacheSizes, FreedBlockGoesToTheNextVectorOfItsClass) {
  const SizeCase& c = GetParam();
  const void* freed;
  {
    HostVec<std::uint8_t> v = host_vec_uninit<std::uint8_t>(c.bytes);
    freed = v.data();
  }
  EXPECT_EQ(host_block_cache_stats().blocks, c.kept ? 1u : 0u);
  EXPECT_EQ(host_large_cache_stats().blocks, c.mapped ? 1u : 0u);
  HostVec<std::uint8_t> w = host_vec_uninit<std::uint8_t>(c.again);
  // (The heap itself may well hand a block it got back out again.)
  if (c.reused) {
    EXPECT_EQ(static_cast<const void*>(w.data()), freed);
  }
  EXPECT_EQ(host_block_cache_stats().blocks, c.kept && !c.reused ? 1u : 0u);
  // The whole block is there to write, up to the vector's last element.
  std::memset(w.data(), 0x5a, w.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HostBlockCacheSizes,
    ::testing::Values(SizeCase{"BelowTheSmallest", kMin - 1, kMin - 1, false, false},
                      SizeCase{"Smallest", kMin, kMin, true, true},
                      SizeCase{"SameClassSmaller", kMin + kGranule, kMin + 1, true, true},
                      SizeCase{"SameClassLarger", kMin + 1, kMin + kGranule, true, true},
                      SizeCase{"NextClass", kMin + kGranule, kMin + kGranule + 1, true, false},
                      SizeCase{"SmallerClass", kMin + kGranule, kMin, true, false},
                      SizeCase{"Largest", kMax, kMax - kGranule + 1, true, true},
                      SizeCase{"AboveTheLargest", kMax + 1, kMax + 1, false, false, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(HostBlockCache, KeptAcrossElementTypesByByteSize) {
  const void* freed;
  {
    HostVec<double> v = host_vec_uninit<double>(kMin / sizeof(double));
    freed = v.data();
  }
  HostVec<std::int16_t> w = host_vec_uninit<std::int16_t>(kMin / sizeof(std::int16_t));
  EXPECT_EQ(static_cast<const void*>(w.data()), freed);
}

TEST_F(HostBlockCache, NewestBlockOfAClassFirst) {
  std::vector<HostVec<float>> vs;
  std::vector<const void*> blocks;
  for (int i = 0; i < 3; ++i) {
    vs.push_back(host_vec_uninit<float>(kMin / sizeof(float)));
    blocks.push_back(vs.back().data());
  }
  vs.clear();  // frees the first vector first
  EXPECT_EQ(host_block_cache_stats().blocks, 3u);
  for (int i = 2; i >= 0; --i) {
    HostVec<float> v = host_vec_uninit<float>(kMin / sizeof(float));
    EXPECT_EQ(static_cast<const void*>(v.data()), blocks[static_cast<std::size_t>(i)]);
    vs.push_back(std::move(v));
  }
}

TEST_F(HostBlockCache, BlockFreedOnOneThreadIsTakenOnAnother) {
  const void* freed = nullptr;
  std::thread([&] {
    HostVec<std::int32_t> v = host_vec_uninit<std::int32_t>(kMin);
    freed = v.data();
  }).join();
  HostVec<std::int32_t> w = host_vec_uninit<std::int32_t>(kMin);
  EXPECT_EQ(static_cast<const void*>(w.data()), freed);
}

TEST_F(HostBlockCache, AtMostTheCapPerClass) {
  std::vector<HostVec<std::uint8_t>> vs;
  for (std::size_t i = 0; i < kHostBlockCacheCapPerClass + 5; ++i) vs.push_back(host_vec_uninit<std::uint8_t>(kMin));
  vs.clear();
  const HostBlockCacheStats held = host_block_cache_stats();
  EXPECT_EQ(held.blocks, kHostBlockCacheCapPerClass);
  EXPECT_EQ(held.bytes, kHostBlockCacheCapPerClass * kMin);
}

TEST_F(HostBlockCache, OldestBlocksLeaveWhenTheBytesWouldPassTheCap) {
  // Blocks of the largest class, one more than fits: the first freed leaves
  // for the last, and the bytes held never pass the cap.
  const std::size_t fit = kHostBlockCacheCapBytes / kMax;
  ASSERT_LT(fit, kHostBlockCacheCapPerClass);
  std::vector<HostVec<std::uint8_t>> vs;
  std::vector<const void*> blocks;
  for (std::size_t i = 0; i < fit + 1; ++i) {
    vs.push_back(host_vec_uninit<std::uint8_t>(kMax));
    blocks.push_back(vs.back().data());
  }
  for (auto& v : vs) {
    HostVec<std::uint8_t>().swap(v);
    EXPECT_LE(host_block_cache_stats().bytes, kHostBlockCacheCapBytes);
  }
  HostBlockCacheStats held = host_block_cache_stats();
  EXPECT_EQ(held.blocks, fit);
  EXPECT_EQ(held.bytes, fit * kMax);
  // A freed smaller block, a page more than the room left, pushes out the
  // oldest large one as well.
  const std::size_t small_bytes = kHostBlockCacheCapBytes - fit * kMax + kGranule;
  ASSERT_GE(small_bytes, kMin);
  ASSERT_LE(small_bytes, kMax);
  { HostVec<std::uint8_t> small = host_vec_uninit<std::uint8_t>(small_bytes); }
  held = host_block_cache_stats();
  EXPECT_EQ(held.blocks, fit);
  EXPECT_EQ(held.bytes, (fit - 1) * kMax + small_bytes);
  // What is left: the newest large blocks, newest first.
  vs.clear();
  for (std::size_t i = fit; i >= 2; --i) {
    vs.push_back(host_vec_uninit<std::uint8_t>(kMax));
    EXPECT_EQ(static_cast<const void*>(vs.back().data()), blocks[i]);
  }
  EXPECT_EQ(host_block_cache_stats().blocks, 1u);
}

TEST_F(HostBlockCache, ReleaseEmptiesIt) {
  { HostVec<float> v = host_vec_uninit<float>(kMin); }
  EXPECT_EQ(host_block_cache_stats().blocks, 1u);
  host_block_cache_release();
  const HostBlockCacheStats held = host_block_cache_stats();
  EXPECT_EQ(held.blocks, 0u);
  EXPECT_EQ(held.bytes, 0u);
}

TEST_F(HostBlockCache, LargeBlockGoesToTheNextVectorOfItsSize) {
  const std::size_t bytes = kMax + 3 * kGranule + 5;
  const void* freed;
  {
    HostVec<std::uint8_t> v = host_vec_uninit<std::uint8_t>(bytes);
    freed = v.data();
  }
  EXPECT_EQ(host_block_cache_stats().blocks, 0u);
  HostBlockCacheStats held = host_large_cache_stats();
  EXPECT_EQ(held.blocks, 1u);
  EXPECT_EQ(held.bytes, kMax + 4 * kGranule);
  // Another size is not served from it.
  { HostVec<std::uint8_t> other = host_vec_uninit<std::uint8_t>(bytes + kGranule); }
  EXPECT_EQ(host_large_cache_stats().blocks, 2u);
  HostVec<float> w = host_vec_uninit<float>((bytes + 3) / sizeof(float));
  EXPECT_EQ(static_cast<const void*>(w.data()), freed);
  EXPECT_EQ(host_large_cache_stats().blocks, 1u);
  std::memset(w.data(), 0x5a, w.size() * sizeof(float));
  host_block_cache_release();
  EXPECT_EQ(host_large_cache_stats().blocks, 0u);
}

TEST_F(HostBlockCache, LargeBlocksBeyondTheCapGoBackOldestFirst) {
  // Three blocks of 40% of the cap each (never written, so never resident):
  // the oldest leaves when the third comes in.
  const std::size_t bytes = kHostLargeCacheCapBytes / 10 * 4;
  const std::vector<const void*> blocks = freed_in_order(3, bytes);
  const HostBlockCacheStats held = host_large_cache_stats();
  EXPECT_EQ(held.blocks, 2u);
  EXPECT_LE(held.bytes, kHostLargeCacheCapBytes);
  HostVec<std::uint8_t> a = host_vec_uninit<std::uint8_t>(bytes);
  HostVec<std::uint8_t> b = host_vec_uninit<std::uint8_t>(bytes);
  EXPECT_EQ(static_cast<const void*>(a.data()), blocks[2]);
  EXPECT_EQ(static_cast<const void*>(b.data()), blocks[1]);
  // A block above the cap itself is never held.
  { HostVec<std::uint8_t> huge = host_vec_uninit<std::uint8_t>(kHostLargeCacheCapBytes + kGranule); }
  EXPECT_EQ(host_large_cache_stats().blocks, 0u);
}

TEST_F(HostBlockCache, MappedBlockServesASmallerRequestWhole) {
  // A freed mapped block serves the next request it holds of more than 4/7
  // of its size, the smallest such block first, lent whole: it comes back at
  // its mapped size, ready for a later request of that size.
  const std::size_t big = 5 * kHostPagesFromBytes, mid = 3 * kHostPagesFromBytes;
  const void* freed_big;
  const void* freed_mid;
  {
    HostVec<std::uint8_t> a = host_vec_uninit<std::uint8_t>(big);
    HostVec<std::uint8_t> b = host_vec_uninit<std::uint8_t>(mid);
    freed_big = a.data();
    freed_mid = b.data();
  }
  EXPECT_EQ(host_large_cache_stats().bytes, big + mid);
  // Too small for either: new pages.
  { HostVec<std::uint8_t> small = host_vec_uninit<std::uint8_t>(kHostPagesFromBytes); }
  EXPECT_EQ(host_large_cache_stats().blocks, 3u);
  // Half the 3 MiB block: too small for it as well.
  { HostVec<std::uint8_t> half = host_vec_uninit<std::uint8_t>(mid / 2); }
  EXPECT_EQ(host_large_cache_stats().blocks, 4u);
  EXPECT_EQ(host_large_cache_stats().bytes, big + mid + kHostPagesFromBytes + mid / 2);
  host_block_cache_release();
  {
    HostVec<std::uint8_t> a = host_vec_uninit<std::uint8_t>(big);
    HostVec<std::uint8_t> b = host_vec_uninit<std::uint8_t>(mid);
    freed_big = a.data();
    freed_mid = b.data();
  }
  // 2.75 MiB: both serve it, the 3 MiB block is the smaller; every byte of
  // the request is there to write.
  const std::size_t want = mid - kHostPagesFromBytes / 4;
  HostVec<std::uint8_t> w = host_vec_uninit<std::uint8_t>(want);
  EXPECT_EQ(static_cast<const void*>(w.data()), freed_mid);
  std::memset(w.data(), 0x5a, w.size());
  EXPECT_EQ(host_large_cache_stats().bytes, big);
  // 4 MiB: only the 5 MiB block holds it.
  HostVec<std::uint8_t> x = host_vec_uninit<std::uint8_t>(4 * kHostPagesFromBytes);
  EXPECT_EQ(static_cast<const void*>(x.data()), freed_big);
  std::memset(x.data(), 0x5a, x.size());
  EXPECT_EQ(host_large_cache_stats().blocks, 0u);
  // Freed again, each is held at its mapped size, and serves a request of
  // that size as the block it was.
  HostVec<std::uint8_t>().swap(w);
  HostVec<std::uint8_t>().swap(x);
  EXPECT_EQ(host_large_cache_stats().bytes, big + mid);
  HostVec<std::uint8_t> y = host_vec_uninit<std::uint8_t>(big);
  EXPECT_EQ(static_cast<const void*>(y.data()), freed_big);
  std::memset(y.data(), 0x5a, y.size());
  HostVec<std::uint8_t> z = host_vec_uninit<std::uint8_t>(mid);
  EXPECT_EQ(static_cast<const void*>(z.data()), freed_mid);
  std::memset(z.data(), 0x5a, z.size());
  EXPECT_EQ(host_large_cache_stats().blocks, 0u);
}

TEST_F(HostBlockCache, NewPagesPushOutHeldBlocksAboveTheFloor) {
  // Three blocks of a page more than half the floor (never written, so never
  // resident): a request none serves unmaps the oldest while the rest still
  // holds the floor, and no more.
  const std::size_t bytes = kHostLargeKeepBytes / 2 + kGranule;
  ASSERT_LE(3 * bytes, kHostLargeCacheCapBytes);
  const std::vector<const void*> blocks = freed_in_order(3, bytes);
  EXPECT_EQ(host_large_cache_stats().bytes, 3 * bytes);
  // 1 MiB: the oldest block leaves (the other two still hold the floor) ...
  HostVec<std::uint8_t> a = host_vec_uninit<std::uint8_t>(kHostPagesFromBytes);
  EXPECT_EQ(host_large_cache_stats().blocks, 2u);
  // ... and no other, below which the floor would not be held.
  HostVec<std::uint8_t> b = host_vec_uninit<std::uint8_t>(kHostPagesFromBytes);
  EXPECT_EQ(host_large_cache_stats().blocks, 2u);
  HostVec<std::uint8_t> c = host_vec_uninit<std::uint8_t>(bytes);
  EXPECT_EQ(static_cast<const void*>(c.data()), blocks[2]);
}

class HostBlockCacheAdopt : public HostBlockCache, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HostBlockCacheAdopt, AdoptedBlockIsFreedAsTheVectorsOwn) {
  // Bytes filled before the element type was known, below, inside and above
  // the cached sizes: the vector takes the block as it is and frees it to
  // where its own memory would go.
  const std::size_t n = GetParam() / sizeof(std::int64_t);
  void* block = host_block_new(n * sizeof(std::int64_t));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = static_cast<std::int64_t>(i) * 7 - 3;
    std::memcpy(static_cast<char*>(block) + i * sizeof x, &x, sizeof x);
  }
  {
    HostVec<std::int64_t> v = host_vec_adopt<std::int64_t>(block, n);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(static_cast<void*>(v.data()), block);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], static_cast<std::int64_t>(i) * 7 - 3);
  }
  const bool kept = host_block_cached_size(n * sizeof(std::int64_t));
  const bool large = host_large_size(n * sizeof(std::int64_t));
  EXPECT_EQ(host_block_cache_stats().blocks, kept ? 1u : 0u);
  EXPECT_EQ(host_large_cache_stats().blocks, large ? 1u : 0u);
  HostVec<std::int64_t> w = host_vec_uninit<std::int64_t>(n);
  if (kept || large) {
    EXPECT_EQ(static_cast<void*>(w.data()), block);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostBlockCacheAdopt, ::testing::Values(kMin / 2, kMin, kMin + 3 * kGranule + 8, kMax * 2));

}  // namespace
}  // namespace ondrel
