#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/layout.hpp"
#include "platform/blas.hpp"
#include "kernel_test_util.hpp"
#include "plain_loop.hpp"

using namespace ondrel;
using ondrel::cpu_backend::MatMul;

namespace {

using ktest::C;
using ktest::expect_near;
using ktest::V;

// The reference product runs hundreds of millions of multiply-adds for the
// larger cases, and the GPT-2-sized operands below hold tens of millions of
// values; the tree built for the race checker compiles the tests without
// optimisation and instruments every load and store. Those loops touch only
// this thread's vectors: they are marked PLAIN_LOOP (plain_loop.hpp).

std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Floats in [-1, 1) from a xorshift generator, drawn without the library's
// distributions for the operands of up to 40M values the one-call tests use.
PLAIN_LOOP std::vector<float> quick_values(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  float* p = v.data();
  std::uint64_t s = (std::uint64_t{seed} + 1) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<float>(static_cast<double>(s >> 11) * 0x1p-52 - 1.0);
  }
  return v;
}

// Naive product over the operands' layouts: batch i of each operand starts at
// i * batch stride (the batch dims flattened row-major).
PLAIN_LOOP std::vector<double> naive(const MatMul& mm, const std::vector<double>& lhs, const Layout& ll,
                          const std::vector<double>& rhs, const Layout& rl) {
  std::vector<double> out(mm.b * mm.m * mm.n, 0.0);
  const std::size_t r = ll.rank();
  auto batch_offset = [&](const Layout& l, std::size_t i) {
    std::size_t off = l.start_offset();
    for (std::size_t d = r - 2; d-- > 0;) {
      const std::size_t sz = l.dims()[d];
      off += (i % sz) * l.stride()[d];
      i /= sz;
    }
    return off;
  };
  // Strides and element pointers are read once: the test programs may be
  // built without optimisation, and run under emulation or a sanitizer.
  const std::size_t lsr = ll.stride()[r - 2], lsc = ll.stride()[r - 1];
  const std::size_t rsr = rl.stride()[r - 2], rsc = rl.stride()[r - 1];
  const std::size_t m = mm.m, n = mm.n, k = mm.k;
  double* o = out.data();
  for (std::size_t i = 0; i < mm.b; ++i) {
    const double* lb = lhs.data() + batch_offset(ll, i);
    const double* rb = rhs.data() + batch_offset(rl, i);
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t c = 0; c < n; ++c) {
        const double* lp = lb + a * lsr;
        const double* rp = rb + c * rsc;
        double s = 0;
        for (std::size_t q = 0; q < k; ++q) s += lp[q * lsc] * rp[q * rsr];
        o[(i * m + a) * n + c] = s;
      }
  }
  return out;
}

// A product and its operands' layouts and buffer lengths.
struct ProductCase {
  MatMul mm;
  Layout ll, rl;
  std::size_t llen, rlen;
};

// Runs case c (operands l, r; `init` to add onto) at 1 thread and then at
// each of `threads`: float32 written and added onto `init`, and float64
// written, must keep the bits of the one-thread run, whose float64 result
// is near the naive product. The one-thread float32 results go to
// `written` and `added`; the thread count is restored.
void expect_same_bits_across_threads(const ProductCase& c, const std::vector<double>& l, const std::vector<double>& r,
                                     const std::vector<double>& init, std::initializer_list<std::size_t> threads,
                                     int idx, std::vector<float>* written, std::vector<float>* added) {
  const std::size_t was = cpu::parallel_threads();
  std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end()), initf(init.begin(), init.end());
  std::vector<double> first_d;
  auto run = [&](std::size_t t, std::vector<float>* vf, std::vector<float>* vadd, std::vector<double>* vd) {
    cpu::set_parallel_threads(t);
    auto gf = c.mm.f<float>(lf, c.ll, rf, c.rl);
    auto gd = c.mm.f<double>(l, c.ll, r, c.rl);
    *vadd = initf;
    const bool ok = gf.ok() && gd.ok() && c.mm.add_into<float>(lf, c.ll, rf, c.rl, vadd->data()).ok();
    EXPECT_TRUE(ok) << idx << " " << t;
    if (!ok) return false;
    vf->assign(gf->begin(), gf->end());
    vd->assign(gd->begin(), gd->end());
    return true;
  };
  if (run(1, written, added, &first_d)) {
    expect_near(first_d, naive(c.mm, l, c.ll, r, c.rl));
    for (std::size_t t : threads) {
      std::vector<float> vf, vadd;
      std::vector<double> vd;
      if (!run(t, &vf, &vadd, &vd)) break;
      EXPECT_EQ(std::memcmp(vf.data(), written->data(), vf.size() * sizeof(float)), 0) << idx << " " << t;
      EXPECT_EQ(std::memcmp(vadd.data(), added->data(), vadd.size() * sizeof(float)), 0) << idx << " " << t;
      EXPECT_EQ(std::memcmp(vd.data(), first_d.data(), vd.size() * sizeof(double)), 0) << idx << " " << t;
    }
  }
  cpu::set_parallel_threads(was);
}


}  // namespace

TEST(CpuMatMul, AgainstNaiveProduct) {
  // (b, m, n, k) = (2, 3, 5, 4) unless stated.
  const ProductCase cases[] = {
      {{1, 3, 5, 4}, C(Shape{3, 4}), C(Shape{4, 5}), 12, 20},
      {{2, 3, 5, 4}, C(Shape{2, 3, 4}), C(Shape{2, 4, 5}), 24, 40},
      // transposed right: a (k x n) view of a contiguous (n x k)
      {{2, 3, 5, 4}, C(Shape{2, 3, 4}), Layout(Shape{2, 4, 5}, {20, 1, 4}, 0), 24, 40},
      // transposed left: a (m x k) view of a contiguous (k x m)
      {{2, 3, 5, 4}, Layout(Shape{2, 3, 4}, {12, 1, 3}, 0), C(Shape{2, 4, 5}), 24, 40},
      // both transposed, offsets
      {{2, 3, 5, 4}, Layout(Shape{2, 3, 4}, {12, 1, 3}, 2), Layout(Shape{2, 4, 5}, {20, 1, 4}, 3),
       26, 43},
      // right broadcast over the batch (stride 0)
      {{3, 3, 5, 4}, C(Shape{3, 3, 4}), Layout(Shape{3, 4, 5}, {0, 5, 1}, 0), 36, 20},
      // rank 4, batch dims (2, 3) merging
      {{6, 2, 3, 4}, C(Shape{2, 3, 2, 4}), C(Shape{2, 3, 4, 3}), 48, 72},
      // rank 4, a leading batch dim of 1 with any stride
      {{3, 2, 3, 4}, Layout(Shape{1, 3, 2, 4}, {999, 8, 4, 1}, 0), C(Shape{1, 3, 4, 3}), 24, 36},
      // n = 1: any last stride of the right operand
      {{1, 3, 1, 4}, C(Shape{3, 4}), Layout(Shape{4, 1}, {1, 77}, 0), 12, 4},
      // m = 1 and k = 1 shapes
      {{1, 1, 5, 4}, C(Shape{1, 4}), C(Shape{4, 5}), 4, 20},
      {{1, 3, 5, 1}, C(Shape{3, 1}), C(Shape{1, 5}), 3, 5},
  };
  int idx = 0;
  for (const auto& c : cases) {
    auto l = random_values(c.llen, 11 + idx), r = random_values(c.rlen, 97 + idx);
    ++idx;
    auto got = c.mm.f<double>(l, c.ll, r, c.rl);
    ASSERT_TRUE(got.ok()) << got.error().message();
    expect_near(V(*got), naive(c.mm, l, c.ll, r, c.rl));
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    auto gf = c.mm.f<float>(lf, c.ll, rf, c.rl);
    ASSERT_TRUE(gf.ok());
    auto want = naive(c.mm, l, c.ll, r, c.rl);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*gf)[i], want[i], 1e-5);
  }
}

// Matrix-vector products large enough to be split on the pool: outputs along
// the matrix's rows (cut along the inner dimension), along its columns (cut
// into blocks of outputs), batched, and added onto a buffer.
TEST(CpuMatMul, SplitMatrixVectorProducts) {
  const ProductCase cases[] = {
      // a row times a row-major matrix
      {{1, 1, 1001, 3001}, C(Shape{1, 3001}), C(Shape{3001, 1001}), 3001, 3001 * 1001},
      // two rows, each against its own matrix
      {{2, 1, 700, 1600}, C(Shape{2, 1, 1600}), C(Shape{2, 1600, 700}), 2 * 1600, 2 * 1600 * 700},
      // a row times a transposed (Linear) weight
      {{1, 1, 1001, 3001}, C(Shape{1, 3001}), Layout(Shape{3001, 1001}, {1, 3001}, 0), 3001, 3001 * 1001},
      // a transposed matrix times a column
      {{1, 1001, 1, 3001}, Layout(Shape{1001, 3001}, {1, 1001}, 0), C(Shape{3001, 1}), 3001 * 1001, 3001},
  };
  int idx = 0;
  for (const auto& c : cases) {
    auto l = random_values(c.llen, 21 + idx), r = random_values(c.rlen, 71 + idx);
    auto init = random_values(c.mm.b * c.mm.m * c.mm.n, 700 + idx);
    ++idx;
    const auto want = naive(c.mm, l, c.ll, r, c.rl);
    auto got = c.mm.f<double>(l, c.ll, r, c.rl);
    ASSERT_TRUE(got.ok()) << got.error().message();
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*got)[i], want[i], 1e-10) << idx << " " << i;
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    auto gf = c.mm.f<float>(lf, c.ll, rf, c.rl);
    ASSERT_TRUE(gf.ok());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*gf)[i], want[i], 2e-3) << idx << " " << i;
    std::vector<double> out = init;
    ASSERT_TRUE(c.mm.add_into<double>(l, c.ll, r, c.rl, out.data()).ok());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i] + init[i], 1e-10) << idx << " " << i;
  }
}

TEST(CpuMatMul, DegenerateSizes) {
  std::vector<float> none;
  // b = 0, m = 0, n = 0: empty results, no BLAS call.
  auto e = MatMul{0, 2, 3, 4}.f<float>(none, C(Shape{0, 2, 4}), none, C(Shape{0, 4, 3}));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  auto m0 = MatMul{1, 0, 3, 4}.f<float>(none, C(Shape{0, 4}), std::vector<float>(12, 1.f),
                                        C(Shape{4, 3}));
  ASSERT_TRUE(m0.ok());
  EXPECT_TRUE(m0->empty());
  // k = 0: zeros.
  auto k0 = MatMul{2, 2, 3, 0}.f<double>(std::vector<double>{}, C(Shape{2, 2, 0}),
                                          std::vector<double>{}, C(Shape{2, 0, 3}));
  ASSERT_TRUE(k0.ok());
  EXPECT_EQ(V(*k0), std::vector<double>(12, 0.0));
  // Other element types keep their refusal at b = 0.
  std::vector<int32_t> ni;
  auto ri = MatMul{0, 2, 3, 4}.f<int32_t>(ni, C(Shape{0, 2, 4}), ni, C(Shape{0, 4, 3}));
  EXPECT_EQ(ri.error().message(), "unsupported dtype I32 for op matmul");
}

TEST(CpuMatMul, RefusalsAndStridingMessage) {
  std::vector<float> a(64, 1.f);
  // Rank 4 with batch strides (s, 2s) and both batch dims above 1.
  const Layout bad4(Shape{2, 3, 2, 2}, {4, 8, 2, 1}, 0);
  auto r = MatMul{6, 2, 2, 2}.f<float>(a, bad4, a, C(Shape{2, 3, 2, 2}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "MatMulUnexpectedStriding { lhs_l: Layout { shape: [2, 3, 2, 2], stride: [4, 8, 2, 1], "
            "start_offset: 0 }, rhs_l: Layout { shape: [2, 3, 2, 2], stride: [12, 4, 2, 1], "
            "start_offset: 0 }, bmnk: (6, 2, 2, 2), msg: \"non-contiguous lhs\" }");
  EXPECT_NE(r.error().get_if<Error::MatMulStriding>(), nullptr);
  auto rr = MatMul{6, 2, 2, 2}.f<float>(a, C(Shape{2, 3, 2, 2}), a, bad4);
  EXPECT_NE(rr.error().message().find("non-contiguous rhs"), std::string::npos);
  // Rank 5 is always refused, naming the left operand.
  auto r5 = MatMul{1, 1, 1, 1}.f<float>(a, C(Shape{1, 1, 1, 1, 1}), a, C(Shape{1, 1, 1, 1, 1}));
  EXPECT_NE(r5.error().message().find("non-contiguous lhs"), std::string::npos);
  // A broadcast inner dim cannot go to the BLAS.
  auto rb = MatMul{1, 3, 5, 4}.f<float>(a, Layout(Shape{3, 4}, {0, 1}, 0), a, C(Shape{4, 5}));
  EXPECT_NE(rb.error().message().find("non-contiguous lhs"), std::string::npos);
  auto rn = MatMul{1, 3, 5, 4}.f<float>(a, C(Shape{3, 4}), a, Layout(Shape{4, 5}, {1, 1}, 0));
  EXPECT_NE(rn.error().message().find("non-contiguous rhs"), std::string::npos);
  // Element types, after the layout tests.
  std::vector<f16> h(12);
  const MatMul mm{1, 3, 1, 4};
  EXPECT_EQ(mm.f<f16>(h, C(Shape{3, 4}), h, C(Shape{4, 1})).error().message(),
            "the accelerate backend does not support f16 matmul");
  std::vector<bf16> bh(12);
  EXPECT_EQ(mm.f<bf16>(bh, C(Shape{3, 4}), bh, C(Shape{4, 1})).error().message(),
            "unsupported dtype BF16 for op matmul");
  EXPECT_NE(mm.f<bf16>(bh, C(Shape{3, 4}), bh, Layout(Shape{4, 1}, {2, 1}, 0))
                .error()
                .message()
                .find("MatMulUnexpectedStriding"),
            std::string::npos);
}

TEST(CpuMatMul, AddIntoAddsOntoTheBuffer) {
  const ProductCase cases[] = {
      {{1, 3, 5, 4}, C(Shape{3, 4}), C(Shape{4, 5}), 12, 20},
      // transposed right (a Linear weight), offsets
      {{1, 3, 5, 4}, Layout(Shape{3, 4}, {4, 1}, 1), Layout(Shape{4, 5}, {1, 4}, 2), 13, 22},
      // large enough to be cut into blocks on the pool
      {{1, 256, 256, 256}, C(Shape{256, 256}), C(Shape{256, 256}), 65536, 65536},
  };
  int idx = 0;
  for (const auto& c : cases) {
    auto l = random_values(c.llen, 5 + idx), r = random_values(c.rlen, 50 + idx);
    auto init = random_values(c.mm.m * c.mm.n, 500 + idx);
    ++idx;
    std::vector<double> out = init;
    ASSERT_TRUE(c.mm.add_into<double>(l, c.ll, r, c.rl, out.data()).ok());
    auto want = naive(c.mm, l, c.ll, r, c.rl);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] += init[i];
    expect_near(out, want);
  }
  // No inner size: the buffer stays as it is.
  std::vector<float> buf{1.5f, -2.f, 3.f, 4.f};
  std::vector<float> none;
  ASSERT_TRUE((MatMul{1, 2, 2, 0}.add_into<float>(none, C(Shape{2, 0}), none, C(Shape{0, 2}), buf.data())).ok());
  EXPECT_EQ(buf, (std::vector<float>{1.5f, -2.f, 3.f, 4.f}));
  // A layout the BLAS cannot read: the striding error, the buffer untouched.
  std::vector<float> a(40, 1.f);
  auto bad = MatMul{1, 2, 2, 2}.add_into<float>(a, Layout(Shape{2, 2}, {4, 2}, 0), a, C(Shape{2, 2}), buf.data());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(buf, (std::vector<float>{1.5f, -2.f, 3.f, 4.f}));
}

// Products large enough to be cut into blocks on the pool are cut on the
// same grid whatever the thread count, so every element has the same bits at
// 1, 2 and 4 threads (written and added onto a buffer, float32 and float64, a
// transposed Linear weight, a batch, and a float64 product whose blocks do
// not sum like one whole call would).
TEST(CpuMatMul, BlockedProductsKeepTheirBitsAcrossThreadCounts) {
  const ProductCase cases[] = {
      {{1, 64, 256, 784}, C(Shape{64, 784}), Layout(Shape{784, 256}, {1, 784}, 0), 64 * 784, 256 * 784},
      {{1, 256, 512, 64}, C(Shape{256, 64}), Layout(Shape{64, 512}, {1, 64}, 0), 256 * 64, 512 * 64},
      {{2, 300, 200, 160}, C(Shape{2, 300, 160}), C(Shape{2, 160, 200}), 2 * 300 * 160, 2 * 160 * 200},
      {{1, 300, 311, 257}, C(Shape{300, 257}), C(Shape{257, 311}), 300 * 257, 257 * 311},
  };
  int idx = 0;
  for (const auto& c : cases) {
    auto l = random_values(c.llen, 31 + idx), r = random_values(c.rlen, 81 + idx);
    auto init = random_values(c.mm.b * c.mm.m * c.mm.n, 800 + idx);
    std::vector<float> written, added;
    expect_same_bits_across_threads(c, l, r, init, {2, 4}, idx++, &written, &added);
  }
}

// Float products large enough for the grid, drawn at random (sizes that cut
// the blocks off the kernels' tile widths, either operand transposed, a
// batch of two), keep at 2, 3 and 4 threads, where the grid's blocks run as
// separate calls, the bits of one thread, where the kernels named by the
// product's float_blocks_keep_call_bits run one call per matrix.
//
// On aarch64 no kernel set is so named: the grid depends on the sizes alone
// and every thread count makes the same calls, so what the draws can find
// there is a block misplaced or summed twice for one form of call. Of the 32
// draws the 14 that are the first of their form run there (batch of one or
// two, which operands are transposed, and the grid cut into rows, columns,
// both or not at all): 32 processor-seconds under qemu instead of 75.
TEST(CpuMatMul, GridProductsAtOneThreadKeepTheBlocksBits) {
#if defined(__aarch64__)
  constexpr std::uint32_t kDraws = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 4 | 1u << 7 | 1u << 9 | 1u << 11 | 1u << 12 |
                                   1u << 13 | 1u << 15 | 1u << 17 | 1u << 21 | 1u << 22 | 1u << 24;
#else
  constexpr std::uint32_t kDraws = ~0u;
#endif
  std::mt19937 rng(2026);
  auto draw = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  int idx = 0;
  while (idx < 32) {
    const std::size_t b = draw(0, 3) == 0 ? 2 : 1, m = draw(8, 700), n = draw(8, 700), k = draw(8, 2500);
    const std::size_t macs = b * m * n * k;
    if (macs < (std::size_t{1} << 23) || macs > (std::size_t{3} << 23)) continue;
    const bool lt = draw(0, 1) == 1, rt = draw(0, 1) == 1;
    if (!(kDraws >> idx & 1u)) {
      ++idx;
      continue;
    }
    auto layout = [&](std::size_t rows, std::size_t cols, bool t) {
      if (b == 1) return t ? Layout(Shape{rows, cols}, {1, rows}, 0) : C(Shape{rows, cols});
      return t ? Layout(Shape{b, rows, cols}, {rows * cols, 1, rows}, 0) : C(Shape{b, rows, cols});
    };
    const ProductCase c{{b, m, n, k}, layout(m, k, lt), layout(k, n, rt), b * m * k, b * k * n};
    auto l = random_values(c.llen, 300 + idx), r = random_values(c.rlen, 400 + idx);
    auto init = random_values(b * m * n, 500 + idx);
    SCOPED_TRACE(std::to_string(b) + "x" + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    std::vector<float> written, added;
    expect_same_bits_across_threads(c, l, r, init, {2, 3, 4}, idx, &written, &added);
    ++idx;
  }
}

// One-row and one-column products (a generated token's layer products, its
// lm_head against a transposed weight, a column of a transposed matrix, a
// batch) have the same bits at 1, 2, 3 and 4 threads, written and added
// onto a buffer. On the kernels the grid was measured on (OpenBLAS's
// SkylakeX set) their blocks of outputs also keep the bits of plain BLAS
// calls: of one whole call (`whole` names its form), or, where outputs
// along the matrix's rows are cut along the inner dimension into `parts`,
// of one whole call per part, the parts added in order.
TEST(CpuMatMul, MatrixVectorProductsKeepTheirBitsAcrossThreadCounts) {
  struct GemvCase {
    ProductCase c;
    char whole;
    int parts;
  };
  const GemvCase cases[] = {
      // a token's row times GPT-2 small's [768, 768] attention projection
      {{{1, 1, 768, 768}, C(Shape{1, 768}), C(Shape{768, 768}), 768, 768 * 768}, 'N', 0},
      // the first 8 outputs summed apart, and 3 more one at a time at the end
      {{{1, 1, 1000, 600}, C(Shape{1, 600}), C(Shape{600, 1000}), 600, 600 * 1000}, 'N', 0},
      {{{1, 1, 1003, 700}, C(Shape{1, 700}), C(Shape{700, 1003}), 700, 700 * 1003}, 'N', 0},
      // [768, 2304], [768, 3072] and [3072, 768]: cut along the inner
      // dimension, the wide ones also into blocks of outputs
      {{{1, 1, 2304, 768}, C(Shape{1, 768}), C(Shape{768, 2304}), 768, 768 * 2304}, 'N', 4},
      {{{1, 1, 3072, 768}, C(Shape{1, 768}), C(Shape{768, 3072}), 768, 768 * 3072}, 'N', 4},
      {{{1, 1, 768, 3072}, C(Shape{1, 3072}), C(Shape{3072, 768}), 3072, 3072 * 768}, 'N', 4},
      // cut along the inner dimension with 4 narrow first outputs and 3 at the end
      {{{1, 1, 2103, 600}, C(Shape{1, 600}), C(Shape{600, 2103}), 600, 600 * 2103}, 'N', 4},
      // a row times a transposed weight (Linear, the lm_head)
      {{{1, 1, 6001, 768}, C(Shape{1, 768}), Layout(Shape{768, 6001}, {1, 768}, 0), 768, 768 * 6001}, 'T', 0},
      {{{1, 1, 900, 700}, C(Shape{1, 700}), Layout(Shape{700, 900}, {1, 700}, 0), 700, 700 * 900}, 'T', 0},
      // a transposed matrix times a column
      {{{1, 1001, 1, 700}, Layout(Shape{1001, 700}, {1, 1001}, 0), C(Shape{700, 1}), 700 * 1001, 700}, 'N', 0},
      // two rows, each against its own matrix
      {{{2, 1, 1000, 300}, C(Shape{2, 1, 300}), C(Shape{2, 300, 1000}), 2 * 300, 2 * 300 * 1000}, 0, 0},
  };
  const bool measured_kernels = std::string(ondrel::platform::blas_core_name()) == "SkylakeX";
  int idx = 0;
  for (const auto& [c, whole, parts] : cases) {
    auto l = random_values(c.llen, 41 + idx), r = random_values(c.rlen, 91 + idx);
    auto init = random_values(c.mm.b * c.mm.m * c.mm.n, 900 + idx);
    std::vector<float> first_f, first_add_f;
    expect_same_bits_across_threads(c, l, r, init, {2, 3, 4}, idx++, &first_f, &first_add_f);
    if (whole == 0 || !measured_kernels) continue;
    // The matrix column-major with the outputs along its rows ('N',
    // leading dimension len) or its columns.
    const int len = static_cast<int>(c.mm.m * c.mm.n), k = static_cast<int>(c.mm.k), one = 1;
    const bool row = c.mm.m == 1;
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    const float* mat = row ? rf.data() : lf.data();
    const float* vec = row ? lf.data() : rf.data();
    const float alpha = 1, zero = 0, unit = 1;
    std::vector<float> want(len, 0.f), want_add(init.begin(), init.end());
    if (parts == 0) {
      const int rows = whole == 'N' ? len : k, cols = whole == 'N' ? k : len;
      sgemv_(&whole, &rows, &cols, &alpha, mat, &rows, vec, &one, &zero, want.data(), &one);
      sgemv_(&whole, &rows, &cols, &alpha, mat, &rows, vec, &one, &unit, want_add.data(), &one);
    } else {
      // Part j sums inner indices [j * k / parts, (j + 1) * k / parts) onto
      // zeros (the first part onto the output), then the parts are added.
      std::vector<std::vector<float>> sums(parts, std::vector<float>(len, 0.f));
      for (int j = 0; j < parts; ++j) {
        const int k0 = j * k / parts, kn = (j + 1) * k / parts - k0;
        const float* a = mat + static_cast<std::size_t>(k0) * len;
        for (float* y : j == 0 ? std::vector<float*>{want.data(), want_add.data()} : std::vector<float*>{sums[j].data()})
          sgemv_(&whole, &len, &kn, &alpha, a, &len, vec + k0, &one, &unit, y, &one);
      }
      for (int j = 1; j < parts; ++j)
        for (int o = 0; o < len; ++o) {
          want[o] = want[o] + sums[j][o];
          want_add[o] = want_add[o] + sums[j][o];
        }
    }
    EXPECT_EQ(std::memcmp(first_f.data(), want.data(), want.size() * sizeof(float)), 0) << idx;
    EXPECT_EQ(std::memcmp(first_add_f.data(), want_add.data(), want_add.size() * sizeof(float)), 0) << idx;
  }
}

// Float products with a long output dimension (a vocabulary's worth of
// columns, as in an lm_head, and of rows, as in its weight gradient) are cut
// into blocks of columns or of rows with the inner dimension whole. They keep
// their bits at 1, 2, 3 and 4 threads, and on the kernels the grid was
// measured on (OpenBLAS's SkylakeX set) the bits of one whole BLAS call,
// written and added onto a buffer.
//
// On aarch64, where no kernel set keeps the bits of one call and only the
// thread counts are compared, the long dimension is 5003 rather than 20011
// (7 processor-seconds under qemu instead of 27): the grids are
// the same, four blocks of columns of the transposed right operand and four
// of rows of the transposed left one, each block with the inner dimension
// whole, the cuts still off every tile width.
TEST(CpuMatMul, LongFloatProductsKeepTheBitsOfOneCall) {
#if defined(__aarch64__)
  constexpr std::size_t L = 5003;
#else
  constexpr std::size_t L = 20011;
#endif
  const ProductCase cases[] = {
      {{1, 64, L, 64}, C(Shape{64, 64}), Layout(Shape{64, L}, {1, 64}, 0), 64 * 64, 64 * L},
      {{1, L, 48, 96}, Layout(Shape{L, 96}, {1, L}, 0), C(Shape{96, 48}), 96 * L, 96 * 48},
  };
  const bool measured_kernels = std::string(ondrel::platform::blas_core_name()) == "SkylakeX";
  int idx = 0;
  for (const auto& c : cases) {
    auto l = random_values(c.llen, 61 + idx), r = random_values(c.rlen, 71 + idx);
    auto init = random_values(c.mm.m * c.mm.n, 700 + idx);
    std::vector<float> written, added;
    expect_same_bits_across_threads(c, l, r, init, {2, 3, 4}, idx++, &written, &added);
    if (!measured_kernels) continue;
    // The row-major product as the column-major BLAS sees it: C^T = R^T L^T.
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    const int m = static_cast<int>(c.mm.m), n = static_cast<int>(c.mm.n), k = static_cast<int>(c.mm.k);
    const char ta = c.rl.stride()[1] == 1 ? 'N' : 'T', tb = c.ll.stride()[1] == 1 ? 'N' : 'T';
    const int lda = ta == 'N' ? n : k, ldb = tb == 'N' ? k : m;
    const float alpha = 1, zero = 0, unit = 1;
    std::vector<float> want(static_cast<std::size_t>(m) * n, 0.f), want_add(init.begin(), init.end());
    sgemm_(&ta, &tb, &n, &m, &k, &alpha, rf.data(), &lda, lf.data(), &ldb, &zero, want.data(), &n);
    sgemm_(&ta, &tb, &n, &m, &k, &alpha, rf.data(), &lda, lf.data(), &ldb, &unit, want_add.data(), &n);
    EXPECT_EQ(std::memcmp(written.data(), want.data(), want.size() * sizeof(float)), 0) << idx;
    EXPECT_EQ(std::memcmp(added.data(), want_add.data(), want_add.size() * sizeof(float)), 0) << idx;
  }
}

namespace {

// The product of case c as one plain BLAS call per matrix (the row-major
// product as the column-major BLAS sees it: C^T = R^T L^T), onto `out`
// scaled by beta. Operands are contiguous or transposed matrices.
void whole_calls(const ProductCase& c, const std::vector<float>& lf, const std::vector<float>& rf, float beta,
                 std::vector<float>& out) {
  const std::size_t rank = c.ll.rank();
  const int m = static_cast<int>(c.mm.m), n = static_cast<int>(c.mm.n), k = static_cast<int>(c.mm.k);
  const char ta = c.rl.stride()[rank - 1] == 1 ? 'N' : 'T', tb = c.ll.stride()[rank - 1] == 1 ? 'N' : 'T';
  const int lda = ta == 'N' ? n : k, ldb = tb == 'N' ? k : m;
  const float alpha = 1;
  for (std::size_t i = 0; i < c.mm.b; ++i)
    sgemm_(&ta, &tb, &n, &m, &k, &alpha, rf.data() + i * c.mm.k * c.mm.n, &lda, lf.data() + i * c.mm.m * c.mm.k,
           &ldb, &beta, out.data() + i * c.mm.m * c.mm.n, &n);
}

// The float grid follows the thread count on the kernels whose blocks keep
// the bits of one call.
bool grid_follows_threads() {
  const std::string core = ondrel::platform::blas_core_name();
  return core == "SkylakeX" || core == "Cooperlake";
}

// Case c in float at each of `threads` (1 first), written and added onto
// random values, keeps the bits of the one-thread run and, on the kernels whose
// blocks keep the bits of one call (OpenBLAS's SkylakeX and Cooperlake
// sets, unless against_call is false), those of one plain BLAS call per matrix. The thread count is
// restored.
void expect_one_call_bits(const ProductCase& c, unsigned seed, std::initializer_list<std::size_t> threads,
                          bool against_call = true) {
  const std::size_t was = cpu::parallel_threads();
  const std::vector<float> lf = quick_values(c.llen, seed), rf = quick_values(c.rlen, seed + 1);
  const std::vector<float> initf = quick_values(c.mm.b * c.mm.m * c.mm.n, seed + 2);
  std::vector<float> want, want_add;
  const bool one_call = against_call && grid_follows_threads();
  for (std::size_t t : threads) {
    SCOPED_TRACE("threads " + std::to_string(t));
    cpu::set_parallel_threads(t);
    auto got = c.mm.f<float>(lf, c.ll, rf, c.rl);
    std::vector<float> added = initf;
    ASSERT_TRUE(got.ok() && c.mm.add_into<float>(lf, c.ll, rf, c.rl, added.data()).ok());
    if (t == 1) {
      want.assign(got->begin(), got->end());
      want_add = added;
      if (one_call) {
        std::vector<float> call(want.size(), 0.f), call_add = initf;
        whole_calls(c, lf, rf, 0.f, call);
        whole_calls(c, lf, rf, 1.f, call_add);
        EXPECT_EQ(std::memcmp(call.data(), want.data(), want.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(call_add.data(), want_add.data(), want_add.size() * sizeof(float)), 0);
      }
      continue;
    }
    EXPECT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(added.data(), want_add.data(), want_add.size() * sizeof(float)), 0);
  }
  cpu::set_parallel_threads(was);
}

// A b x rows x cols operand, contiguous or the transpose of a contiguous one.
Layout operand(std::size_t b, std::size_t rows, std::size_t cols, bool transposed) {
  if (b == 1) return transposed ? Layout(Shape{rows, cols}, {1, rows}, 0) : C(Shape{rows, cols});
  return transposed ? Layout(Shape{b, rows, cols}, {rows * cols, 1, rows}, 0) : C(Shape{b, rows, cols});
}

ProductCase product_case(std::size_t b, std::size_t m, std::size_t n, std::size_t k, bool lt, bool rt) {
  return {{b, m, n, k}, operand(b, m, k, lt), operand(b, k, n, rt), b * m * k, b * k * n};
}

}  // namespace

// GPT-2 small's products at batch 4 x 128 (the layers' and the lm_head's,
// forward and both gradients: the input's against the transposed weight,
// the weight's from the transposed input), whose float grid
// follows the thread count where the kernels allow, keep the bits of one
// thread and of one plain BLAS call at 1, 2, 3, 4, 6 and 8 threads (the
// lm_head's, 20G multiply-adds each, at 1 and 4, where the grid of its
// forward and weight gradient becomes 16 strips and that of its input
// gradient, whose inner dimension is the vocabulary, 2 x 2 blocks; one
// thread runs them as one call). Only where the grid
// follows the thread count: elsewhere it is the size-only grid the other
// tests here cover, and these sizes would take minutes under emulation.
TEST(CpuMatMul, GptProductsKeepTheBitsOfOneCallAcrossThreadCounts) {
  if (!grid_follows_threads()) GTEST_SKIP() << "the float grid depends on the sizes alone on these kernels";
  struct Named {
    const char* name;
    ProductCase c;
  };
  const Named cases[] = {
      {"qkv", product_case(1, 512, 2304, 768, false, false)},
      {"qkv input grad", product_case(1, 512, 768, 2304, false, true)},
      {"qkv weight grad", product_case(1, 768, 2304, 512, true, false)},
      {"attn proj", product_case(1, 512, 768, 768, false, false)},
      {"attn proj input grad", product_case(1, 512, 768, 768, false, true)},
      {"attn proj weight grad", product_case(1, 768, 768, 512, true, false)},
      {"mlp fc", product_case(1, 512, 3072, 768, false, false)},
      {"mlp fc input grad", product_case(1, 512, 768, 3072, false, true)},
      {"mlp fc weight grad", product_case(1, 768, 3072, 512, true, false)},
      {"mlp proj", product_case(1, 512, 768, 3072, false, false)},
      {"mlp proj input grad", product_case(1, 512, 3072, 768, false, true)},
      {"mlp proj weight grad", product_case(1, 3072, 768, 512, true, false)},
      {"lm_head", product_case(1, 512, 50257, 768, false, true)},
      {"lm_head input grad", product_case(1, 512, 768, 50257, false, false)},
      {"lm_head weight grad", product_case(1, 50257, 768, 512, true, false)},
  };
  unsigned seed = 3000;
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    if (c.mm.m * c.mm.n * c.mm.k > (std::size_t{1} << 32)) expect_one_call_bits(c, seed, {1, 4}, false);
    else expect_one_call_bits(c, seed, {1, 2, 3, 4, 6, 8});
    seed += 3;
  }
}

// Float products drawn at random (sizes off the kernels' tile widths, from
// the smallest that is cut into blocks to a few hundred million
// multiply-adds, either operand transposed, batches of one to three) keep
// the bits of one thread and of one plain BLAS call at 1 to 8 threads.
TEST(CpuMatMul, RandomProductsKeepTheBitsOfOneCallAcrossThreadCounts) {
  if (!grid_follows_threads()) GTEST_SKIP() << "the float grid depends on the sizes alone on these kernels";
  std::mt19937 rng(2027);
  auto draw = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  int drawn = 0;
  while (drawn < 24) {
    const std::size_t b = draw(1, 3), m = draw(8, 2000), n = draw(8, 4000), k = draw(8, 1500);
    const std::size_t macs = b * m * n * k;
    if (macs < (std::size_t{1} << 23) || macs > (std::size_t{300} << 20)) continue;
    SCOPED_TRACE(std::to_string(b) + "x" + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    expect_one_call_bits(product_case(b, m, n, k, draw(0, 1) == 1, draw(0, 1) == 1), 4000 + 3 * drawn,
                         {1, 2, 3, 4, 5, 6, 7, 8});
    ++drawn;
  }
}
