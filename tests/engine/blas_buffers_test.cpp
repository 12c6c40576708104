// The BLAS's work buffers are mapped before the first product, for as many
// products as may run at once, and where their pages lie never changes a
// product's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"

extern "C" {
void* blas_memory_alloc(int procpos) __attribute__((weak));
void blas_memory_free(void* buffer) __attribute__((weak));
}

namespace {

namespace pf = ondrel::platform;

#if defined(__linux__)
// The first `count` work buffers, held for the caller's block.
struct HeldBuffers {
  std::vector<void*> all;
  explicit HeldBuffers(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      if (void* b = blas_memory_alloc(0)) all.push_back(b);
  }
  ~HeldBuffers() {
    for (void* b : all) blas_memory_free(b);
  }
};

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

char* page_of(void* p) {
  return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(page_size() - 1));
}

// Pages of the buffer's mapped stretch that are absent.
std::size_t absent_pages(void* buffer) {
  std::vector<unsigned char> in((pf::kBlasBufferSpan + page_size() - 1) / page_size());
  if (mincore(page_of(buffer), pf::kBlasBufferSpan, in.data()) != 0) return in.size();
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return !(v & 1); }));
}

// Float products at the sizes the small models use (inner sizes up to a few
// hundred, where the kernels prefetch ahead of the packed operands), every
// transpose pair, random operands; all outputs one after the other.
std::vector<float> small_products() {
  std::mt19937 gen(20261214);
  std::uniform_real_distribution<float> draw(-1.0f, 1.0f);
  const int shapes[][3] = {{256, 512, 256}, {64, 256, 64}, {16, 32, 32}, {85, 64, 784}, {261, 256, 64}, {10, 32, 2048}};
  const char flags[][2] = {{'N', 'N'}, {'N', 'T'}, {'T', 'N'}, {'T', 'T'}};
  std::vector<float> out;
  for (const auto& s : shapes) {
    const int m = s[0], n = s[1], k = s[2];
    for (const auto& f : flags) {
      const int lda = f[0] == 'N' ? m : k, ldb = f[1] == 'N' ? k : n;
      std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n),
          c(static_cast<std::size_t>(m) * n);
      for (float& v : a) v = draw(gen);
      for (float& v : b) v = draw(gen);
      for (float& v : c) v = draw(gen);
      const float one = 1;
      sgemm_(&f[0], &f[1], &m, &n, &k, &one, a.data(), &lda, b.data(), &ldb, &one, c.data(), &m);
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}
#endif

TEST(BlasBuffers, MappedBeforeTheFirstProduct) {
#if defined(__linux__)
  pf::blas_on_calling_thread();
  if (!blas_memory_alloc || !blas_memory_free) GTEST_SKIP() << "the library does not export its buffer calls";
  // Mapping again changes nothing; 0 where the system cannot map ahead (an emulator).
  if (pf::blas_map_work_buffers(1) == 0) GTEST_SKIP() << "the system does not map pages ahead of a touch";
  const unsigned count = std::min(pf::usable_processors(), 64u);
  HeldBuffers held(count);
  ASSERT_EQ(held.all.size(), count);
  for (std::size_t i = 0; i < held.all.size(); ++i) EXPECT_EQ(absent_pages(held.all[i]), 0u) << "buffer " << i;
#else
  GTEST_SKIP() << "the buffers are mapped on Linux only";
#endif
}

TEST(BlasBuffers, ProductsKeepTheirBitsWhereverThePagesLie) {
#if defined(__linux__)
  pf::blas_on_calling_thread();
  if (!blas_memory_alloc || !blas_memory_free) GTEST_SKIP() << "the library does not export its buffer calls";
  if (pf::blas_map_work_buffers(1) == 0) GTEST_SKIP() << "the system does not map pages ahead of a touch";
  const std::vector<float> mapped = small_products();
  {
    // Give the first buffer's pages back (its contents are scratch between
    // products): the next product finds them absent, as before any mapping.
    HeldBuffers first(1);
    ASSERT_EQ(first.all.size(), 1u);
    ASSERT_EQ(madvise(page_of(first.all[0]), pf::kBlasBufferSpan, MADV_DONTNEED), 0);
    EXPECT_GT(absent_pages(first.all[0]), 0u);
  }
  const std::vector<float> absent = small_products();
  ASSERT_EQ(mapped.size(), absent.size());
  EXPECT_EQ(std::memcmp(mapped.data(), absent.data(), mapped.size() * sizeof(float)), 0);
  EXPECT_EQ(pf::blas_map_work_buffers(1), 1u);
  HeldBuffers first(1);
  EXPECT_EQ(absent_pages(first.all[0]), 0u);
#else
  GTEST_SKIP() << "the buffers are mapped on Linux only";
#endif
}

}  // namespace
