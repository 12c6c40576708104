// Barrier pool, quantised CPU products and quantised tensors.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "ondrel/cpu_backend/pool/barrier_pool.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/quantized/qtensor.hpp"

namespace ondrel::quantized {
namespace {

// Exercises the barrier pool, products of quantised weights with float activations, and the
// quantised tensor wrapper. random_values gives data that repeats for a given seed and dense wraps
// such data as a CPU tensor; most tests then reach one result by two routes, such as a full
// product against one-row products, or a view against a copy of its rows. Those routes must agree
// exactly, and a tolerance appears just where a product is held against the dequantised weight.
// Failures are recognised by their message text, whether returned as an error or thrown as Panic.
std::vector<float> random_values(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

Tensor dense(std::vector<float> v, Shape shape) { return Tensor::from_vec(std::move(v), std::move(shape), Device::cpu()).value(); }

TEST(BarrierPool, EveryParticipantRunsOnce) {
  cpu::BarrierPool& pool = cpu::barrier_pool();
  const std::size_t T = pool.participants();
  std::vector<std::atomic<int>> hits(T);
  for (int round = 0; round < 50; ++round) {
    // Cleared before each round, so the count of 1 below is per round: a skipped share would leave
    // 0 and a repeated one 2.
    for (auto& h : hits) h = 0;
    auto job = [&](std::size_t i) { hits[i].fetch_add(1); };
    pool.execute(job);
    // The counts are read straight after execute, so this also relies on execute returning only
    // once every share has finished.
    for (std::size_t i = 0; i < T; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(BarrierPool, AShareThatThrowsIsReRaisedOnTheCaller) {
  cpu::BarrierPool& pool = cpu::barrier_pool();
  auto job = [&](std::size_t i) {
    // Only one share fails; the others return normally, and execute still has to raise the Panic
    // on the calling thread.
    if (i == 0) panic("share 0 failed");
  };
  EXPECT_THROW(pool.execute(job), Panic);
  std::atomic<int> count = 0;
  auto ok = [&](std::size_t) { count.fetch_add(1); };
  pool.execute(ok);  // the pool stays usable
  EXPECT_EQ(static_cast<std::size_t>(count.load()), pool.participants());
}

TEST(BarrierPool, ThreadCountParsing) {
  EXPECT_EQ(cpu::parse_num_threads("+4"), 4u);
  EXPECT_EQ(cpu::parse_num_threads("04"), 4u);
  // The largest 64-bit value is accepted; the list below holds the number one above it, which must
  // be refused rather than wrap to 0.
  EXPECT_EQ(cpu::parse_num_threads("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"0", "", "+", "-", "-4", " 4", "4 ", "4x", "18446744073709551616", "++4"})
    EXPECT_FALSE(cpu::parse_num_threads(bad).has_value()) << bad;
  // OMP_NUM_THREADS: the first entry of a list, blanks around it allowed.
  EXPECT_EQ(cpu::parse_omp_num_threads(" 5"), 5u);
  EXPECT_EQ(cpu::parse_omp_num_threads("3 "), 3u);
  EXPECT_EQ(cpu::parse_omp_num_threads("2,4"), 2u);
  EXPECT_EQ(cpu::parse_omp_num_threads("+3"), 3u);
  // A blank may surround an entry but not split it, so "3 4" fails, and ",4" fails because its
  // first entry is empty.
  for (const char* bad : {"0", "", "abc", "3x", "-1", ",4", "3 4"})
    EXPECT_FALSE(cpu::parse_omp_num_threads(bad).has_value()) << bad;
}

// Every output of the product equals the single-row dot of its weight row
// with its quantised activation row, for every format and row count.
TEST(QuantMatmul, OutputsAreSingleRowDots) {
  // A row must fill whole blocks in every format: 256 values are eight blocks of 32 or one block
  // of 256.
  const std::size_t k = 256;
  for (std::size_t fi = 0; fi < kGgmlDTypeCount; ++fi) {
    const auto f = static_cast<GgmlDType>(fi);
    for (std::size_t n : {3, 5, 22}) {
      auto w = cpu_zeros(f, n * k);
      w->from_float(random_values(n * k, 100 + n));
      const std::size_t m = 2;
      const auto x = random_values(m * k, 7);
      // Prefilled with -1 so that a compared output the product never wrote shows up as a
      // mismatch.
      std::vector<float> y(m * n, -1.0f);
      ASSERT_TRUE(w->matmul_t({m, k, n}, x, y).ok());
      // Row by row through a one-row product gives the same bits.
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t j : {std::size_t{0}, n / 2, n - 1}) {
          // Rows end on block boundaries, so the storage divides evenly by n. In Q4_0 a row of 256
          // values is 8 blocks of 18 bytes, 144 in all, and row 2 starts at byte 288.
          auto one = cpu_from_data(f, std::span(w->as_ptr() + j * w->storage_size_in_bytes() / n,
                                                w->storage_size_in_bytes() / n));
          float single = 0.0f;
          ASSERT_TRUE(one->matmul_t({1, k, 1}, std::span(x.data() + r * k, k), std::span(&single, 1)).ok());
          ASSERT_EQ(std::bit_cast<uint32_t>(single), std::bit_cast<uint32_t>(y[r * n + j]))
              << name(f) << " n=" << n << " r=" << r << " j=" << j;
        }
      // And it approximates the product with the dequantised weight.
      const auto wd = std::get<HostVec<float>>(w->dequantize(n * k).variant());
      // Only the first activation row is compared, hence x[i] and y[j] without a row offset.
      for (std::size_t j = 0; j < n; ++j) {
        double ref = 0;
        for (std::size_t i = 0; i < k; ++i) ref += double(x[i]) * wd[j * k + i];
        // The bound is 0.801 for every format. The reference uses the float activations, so the
        // gap includes the error of quantising them as well as float rounding.
        EXPECT_NEAR(y[j], ref, 0.05 * 16 + 1e-3) << name(f);
      }
    }
  }
}

TEST(QuantMatmul, F16ActivationsAndErrors) {
  const std::size_t k = 64, n = 5, m = 2;
  auto w = cpu_zeros(GgmlDType::Q8_0, n * k);
  w->from_float(random_values(n * k, 3));
  std::vector<f16> x(m * k), y(m * n);
  const auto xv = random_values(m * k, 4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = f16::from_bits(fbits::f32_to_f16(xv[i]));
  ASSERT_TRUE(w->matmul_t_f16({m, k, n}, x, y).ok());
  std::vector<float> x32(m * k), y32(m * n);
  // Widened from the halves, not taken from xv, because rounding to half has already changed the
  // values the first product saw.
  for (std::size_t i = 0; i < x.size(); ++i) x32[i] = fbits::f16_to_f32(x[i].bits);
  ASSERT_TRUE(w->matmul_t({m, k, n}, x32, y32).ok());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i].bits, fbits::f32_to_f16(y32[i]));
  // Shape (2, 3, 4) needs 2 * 3 = 6 activations, so a span of 5 is one short.
  const auto r = w->matmul_t_f16({2, 3, 4}, std::span(x.data(), 5), y);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("unexpected lhs length 5 (2, 3, 4)"), std::string::npos);
  EXPECT_THROW(w->from_float_imatrix(xv, xv, 64), Panic);
  try {
    // Called again because EXPECT_THROW discards the exception, and the text has to be read from a
    // caught one.
    w->from_float_imatrix(xv, xv, 64);
  } catch (const Panic& p) {
    EXPECT_NE(std::string(p.what()).find("`from_float_imatrix` is unimplemented for Q8_0"), std::string::npos);
  }
}

TEST(QuantMatmul, EmbeddingRows) {
  auto w = cpu_zeros(GgmlDType::Q4_0, 3 * 64);
  w->from_float(random_values(3 * 64, 5));
  const uint32_t ids[] = {2, 0, 2};
  auto rows = w->embedding(ids, 3, 64);
  ASSERT_TRUE(rows.ok());
  const auto all = std::get<HostVec<float>>(w->dequantize(3 * 64).variant());
  const auto got = std::get<HostVec<float>>(rows.value().variant());
  for (std::size_t i = 0; i < 64; ++i) {
    // The first id is 2, whose row starts at 2 * 64 = 128; the second is 0, so output row 1 equals
    // the start of the table.
    EXPECT_EQ(got[i], all[128 + i]);
    EXPECT_EQ(got[64 + i], all[i]);
  }
  // 48 values are one and a half blocks of 32, so a row would end inside a block.
  EXPECT_NE(w->embedding(ids, 3, 48).error().message().find("hidden size 48 is not divisible by block size 32"),
            std::string::npos);
  const uint32_t bad[] = {0, 3};
  EXPECT_NE(w->embedding(bad, 3, 64).error().message().find("embedding id 3 is out of range for 3 rows"),
            std::string::npos);
  EXPECT_EQ(cpu_zeros(GgmlDType::Q4K, 3 * 256)->byte_size(), 432u);
  EXPECT_EQ(cpu_zeros(GgmlDType::F16, 5)->storage_size_in_bytes(), 10u);
}

TEST(QTensor, QuantisesViewsAndChecksShapes) {
  const auto v = random_values(4 * 64, 9);
  Tensor t = dense(v, Shape{4, 64});
  Tensor rows = t.narrow(0, 1, 2).value();
  Tensor copy = dense(std::vector<float>(v.begin() + 64, v.begin() + 192), Shape{2, 64});
  auto a = QTensor::quantize(rows, GgmlDType::Q4_0).value();
  auto b = QTensor::quantize(copy, GgmlDType::Q4_0).value();
  // Two rows of 64 make 128 values, or 4 blocks of 18 bytes.
  ASSERT_EQ(a->data().value().size(), 72u);
  EXPECT_EQ(a->data().value(), b->data().value());
  // A transposed view quantises its own row-major values.
  Tensor tt = dense(v, Shape{64, 4}).t().value();
  auto c = QTensor::quantize(tt, GgmlDType::F32).value();
  Tensor back = c->dequantize(Device::cpu()).value();
  EXPECT_EQ(back.dims(), (std::vector<std::size_t>{4, 64}));
  const auto vals = back.flatten_all().value().template to_vec1<float>().value();
  // F32 storage keeps values unchanged, so equality is exact. Element (1, 2) of the transposed
  // view is element (2, 1) of the source, v[2 * 4 + 1] = v[9].
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 64; ++j) ASSERT_EQ(vals[i * 64 + j], v[j * 4 + i]);
  auto err = QTensor::quantize(dense(std::vector<float>(66), Shape{2, 33}), GgmlDType::Q4_0);
  EXPECT_EQ(err.error().message().find("quantized tensor must have their last dim divisible by block size [2, 33] 32"),
            0u);
  auto scalar = QTensor::quantize(Tensor::new_scalar(1.0f, Device::cpu()).value(), GgmlDType::Q4_0);
  EXPECT_EQ(scalar.error().message().find("scalar tensor cannot be quantized []"), 0u);
  // No rows, but a last dimension of 32 still passes the block check, so the result is a valid
  // tensor with no bytes.
  auto empty = QTensor::quantize(dense({}, Shape{0, 32}), GgmlDType::Q4_0).value();
  EXPECT_EQ(empty->data().value().size(), 0u);
}

TEST(QMatMul, ForwardShapesAndErrors) {
  auto q = QTensor::quantize(dense(random_values(16 * 64, 1), Shape{16, 64}), GgmlDType::Q4_0).value();
  auto mm = QMatMul::from_arc(q).value();
  ASSERT_TRUE(mm.is_quantized());
  Tensor x = dense(random_values(6 * 64, 2), Shape{2, 3, 64});
  EXPECT_EQ(mm.forward(x).value().dims(), (std::vector<std::size_t>{2, 3, 16}));
  EXPECT_EQ(mm.forward(dense(random_values(64, 2), Shape{64})).error().message().find(
                "input tensor has only one dimension"),
            0u);
  // The transposed shape (2, 64) fits the weight, so the layout alone causes the refusal.
  Tensor xt = dense(random_values(64 * 2, 3), Shape{64, 2}).t().value();
  EXPECT_EQ(mm.forward(xt).error().message().find("input tensor is not contiguous"), 0u);
  EXPECT_EQ(mm.forward(dense(random_values(2 * 48, 2), Shape{2, 48})).error().message().find("input tensor"), 0u);
  // A float32 weight takes the dense path and matches the dense product.
  auto qf = QTensor::quantize(dense(random_values(16 * 64, 1), Shape{16, 64}), GgmlDType::F32).value();
  auto dense_mm = QMatMul::from_arc(qf).value();
  EXPECT_FALSE(dense_mm.is_quantized());
  Tensor x2 = dense(random_values(2 * 64, 4), Shape{2, 64});
  const auto got = dense_mm.forward(x2).value().flatten_all().value().template to_vec1<float>().value();
  // The weight is stored as outputs by inputs, so the dense product needs its transpose: (2, 64)
  // times (64, 16) gives (2, 16).
  Tensor w = qf->dequantize(Device::cpu()).value();
  const auto want = x2.matmul(w.t().value()).value().flatten_all().value().template to_vec1<float>().value();
  EXPECT_EQ(got, want);
  EXPECT_EQ(q->bwd(x2, x2, x2).error().message().find("backward is not supported for qmatmul"), 0u);
}

}  // namespace
}  // namespace ondrel::quantized
