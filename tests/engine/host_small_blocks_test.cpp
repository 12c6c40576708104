// The small freed host blocks each thread keeps for the storages' element
// vectors: reuse by the next vector of the same size class (whatever its
// element type), the bound per class, blocks given on another thread, and
// adopted and shared blocks freed as the vectors' own.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel {
namespace {

class HostSmallBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kHostBlockCacheOn) GTEST_SKIP() << "nothing is kept under the address sanitizer";
  }
};

// The block of a vector of `bytes` bytes, made and freed at once.
const void* freed_block(std::size_t bytes) {
  HostVec<std::uint8_t> v = host_vec_uninit<std::uint8_t>(bytes);
  return v.data();
}

struct ClassCase {
  std::size_t freed_bytes;
  std::size_t next_floats;
  bool same_block;
};

class HostSmallBlockClasses : public HostSmallBlocks, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(HostSmallBlockClasses, FreedBlockGoesToTheNextVectorOfItsClass) {
  const ClassCase c = GetParam();
  const void* block = freed_block(c.freed_bytes);
  HostVec<float> next = host_vec_uninit<float>(c.next_floats);
  EXPECT_EQ(next.data() == block, c.same_block);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HostSmallBlockClasses,
    ::testing::Values(ClassCase{4, 1, true}, ClassCase{16, 3, true}, ClassCase{13, 4, true},
                      ClassCase{16, 5, false}, ClassCase{32, 5, true}, ClassCase{256, 64, true},
                      ClassCase{255, 61, true}, ClassCase{240, 64, false}),
    [](const auto& info) {
      return "bytes" + std::to_string(info.param.freed_bytes) + "_floats" + std::to_string(info.param.next_floats);
    });

TEST_F(HostSmallBlocks, LargerVectorsAreNotKept) {
  // The largest class's newest block stays on top: the larger one freed
  // after it went back to the heap.
  const void* kept = freed_block(kHostSmallMaxBytes);
  freed_block(kHostSmallMaxBytes + 1);
  HostVec<std::uint8_t> small = host_vec_uninit<std::uint8_t>(kHostSmallMaxBytes);
  EXPECT_EQ(small.data(), kept);
}

TEST_F(HostSmallBlocks, AtMostTheBoundPerClassIsKept) {
  // Emptied first: every kept block of the class taken.
  std::vector<HostVec<std::uint8_t>> drain;
  for (std::size_t i = 0; i < kHostSmallPerClass; ++i) drain.push_back(host_vec_uninit<std::uint8_t>(100));
  std::vector<HostVec<std::uint8_t>> vs;
  std::vector<const void*> blocks;
  for (std::size_t i = 0; i < kHostSmallPerClass + 3; ++i) {
    vs.push_back(host_vec_uninit<std::uint8_t>(100));
    blocks.push_back(vs.back().data());
  }
  // Freed first to last: the first kHostSmallPerClass are kept.
  for (HostVec<std::uint8_t>& v : vs) v = HostVec<std::uint8_t>();
  std::vector<HostVec<std::uint8_t>> again;
  for (std::size_t i = 0; i < kHostSmallPerClass; ++i) again.push_back(host_vec_uninit<std::uint8_t>(100));
  for (std::size_t i = 0; i < kHostSmallPerClass; ++i)
    EXPECT_EQ(again[i].data(), blocks[kHostSmallPerClass - 1 - i]) << i;
}

TEST_F(HostSmallBlocks, BlockMadeOnOneThreadIsKeptByTheThreadThatFreesIt) {
  HostVec<double> v;
  std::thread([&] { v = host_vec_uninit<double>(3); }).join();
  const void* block = v.data();
  v = HostVec<double>();
  HostVec<double> next = host_vec_uninit<double>(4);
  EXPECT_EQ(next.data(), block);
}

TEST_F(HostSmallBlocks, AdoptedBlockIsFreedAsTheVectorsOwn) {
  void* block = host_block_new(24);
  static_cast<std::uint8_t*>(block)[0] = 7;
  {
    HostVec<std::uint8_t> v = host_vec_adopt<std::uint8_t>(block, 24);
    ASSERT_EQ(v.data(), block);
    EXPECT_EQ(v[0], 7);
  }
  HostVec<std::int32_t> next = host_vec_uninit<std::int32_t>(8);
  EXPECT_EQ(next.data(), block);
}

TEST_F(HostSmallBlocks, SharedBlockIsKeptOnceTheLastHolderGoes) {
  HostVec<float> source = host_vec_uninit<float>(4);
  const void* block = source.data();
  {
    std::optional<HostVec<std::uint8_t>> alias = host_vec_alias<std::uint8_t>(source, 16);
    ASSERT_TRUE(alias.has_value());
    source = HostVec<float>();
    HostVec<float> other = host_vec_uninit<float>(4);
    EXPECT_NE(other.data(), block);  // the alias still holds it
  }
  HostVec<float> next = host_vec_uninit<float>(4);
  EXPECT_EQ(next.data(), block);
}

}  // namespace
}  // namespace ondrel
