// Quantised tensors on the host Metal device: blocks byte-identical to the
// CPU's, dequantisation, the matrix-vector and matrix-matrix products against
// the CPU quantised product and a float reference, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel/quantized/qtensor.hpp"
#include "platform/metal/metal.hpp"

namespace ondrel::quantized {
namespace {

// The function-local static opens the device on the first call and keeps it for the rest of the
// run, so weights and activations of all the tests here live on one device.
const Device& gpu() {
  static Device d = Device::new_metal(0).value();
  return d;
}

// A fixed seed makes the draw repeatable: calls with the same n and seed return the same values.
// The results of std::normal_distribution may differ between standard libraries, so the tests
// compare two computations on the same input and hold no expected numbers.
std::vector<float> random_values(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

Tensor dense(std::vector<float> v, Shape shape, const Device& device = Device::cpu()) {
  return Tensor::from_vec(std::move(v), std::move(shape), device).value();
}

// Flattened in row-major order with no cast on the way, so the tensor has to hold F32 already.
std::vector<float> host_values(const Tensor& t) {
  return t.to_device(Device::cpu()).value().flatten_all().value().to_vec1<float>().value();
}

// An unexpected success becomes the text "<ok>", which then fails the message comparison instead
// of asking a good result for its error.
std::string error_of(const Result<Tensor>& r) { return r.ok() ? std::string("<ok>") : r.error().message(); }

// Called last in each test here, once the work to be checked has been issued.
void expect_no_hazards() { EXPECT_TRUE(platform::metal::take_hazard_reports().empty()); }

// Storage is tested for all of these, while products are tested only for kServed. Of the quantised
// formats missing there, Q8_1 and Q8K turn up again in the Refusals test.
constexpr GgmlDType kAll[] = {GgmlDType::F32,  GgmlDType::F16,  GgmlDType::BF16, GgmlDType::Q4_0, GgmlDType::Q4_1,
                              GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,
                              GgmlDType::Q3K,  GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K};
// The formats the Metal product serves.
constexpr GgmlDType kServed[] = {GgmlDType::Q4_0, GgmlDType::Q4_1, GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0,
                                 GgmlDType::Q2K,  GgmlDType::Q3K,  GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K};

TEST(QMetalStorage, QuantisingOnTheDeviceGivesTheCpuBytes) {
  // Rows of 256 values hold whole blocks for both block sizes: eight blocks of 32 or one of 256.
  const std::vector<float> v = random_values(4 * 256, 1);
  Tensor c = dense(v, Shape{4, 256});
  Tensor g = dense(v, Shape{4, 256}, gpu());
  for (GgmlDType f : kAll) {
    SCOPED_TRACE(std::string(debug_name(f)));
    auto qc = QTensor::quantize(c, f).value();
    auto qg = QTensor::quantize(g, f).value();
    ASSERT_TRUE(qg->device().is_metal());
    ASSERT_NE(qg->storage().as_metal(), nullptr);
    // 1024 is the element count, 4 * 256.
    EXPECT_EQ(qg->storage_size_in_bytes(), quantized_byte_size(f, 1024));
    EXPECT_EQ(qg->data().value(), qc->data().value());
    // Dequantised on the host with the CPU routines: the CPU's values.
    Tensor back = qg->dequantize(gpu()).value();
    EXPECT_TRUE(back.device().is_metal());
    EXPECT_EQ(back.dims(), (std::vector<std::size_t>{4, 256}));
    EXPECT_EQ(host_values(back), host_values(qc->dequantize(Device::cpu()).value()));
  }
  // A view with a start offset quantises its own values.
  Tensor rows = g.narrow(0, 1, 2).value();
  // The view covers rows 1 and 2, so it starts at element 256. If the offset were dropped, rows 0
  // and 1 would be quantised and the bytes would differ from the CPU's.
  auto qv = QTensor::quantize(rows, GgmlDType::Q8_0).value();
  auto qc = QTensor::quantize(c.narrow(0, 1, 2).value(), GgmlDType::Q8_0).value();
  EXPECT_EQ(qv->data().value(), qc->data().value());
  // 64 values of Q8_0 are 68 bytes.
  auto q64 = QTensor::quantize(dense(random_values(64, 2), Shape{64}, gpu()), GgmlDType::Q8_0).value();
  // Two blocks of 32 values, each with a 2-byte scale and 32 one-byte values: 2 * 34 = 68.
  EXPECT_EQ(q64->data().value().size(), 68u);
  // No values: no blocks.
  auto empty = QTensor::quantize(dense({}, Shape{0, 32}, gpu()), GgmlDType::Q4_0).value();
  EXPECT_TRUE(empty->data().value().empty());
  // The shape has to survive even though there are no bytes to derive it from.
  EXPECT_EQ(empty->dequantize(gpu()).value().dims(), (std::vector<std::size_t>{0, 32}));
  expect_no_hazards();
}

TEST(QMetalStorage, ZerosUploadsAndReadBack) {
  const MetalDevice& m = *gpu().as_metal();
  // Expected sizes: Q4_1 has 512 / 32 = 16 blocks of 20 bytes, 320 in all; Q4K has 512 / 256 = 2
  // blocks of 144 bytes, 288 in all; F16 has 6 values of 2 bytes, 12 in all.
  for (auto [f, n, bytes] : {std::tuple{GgmlDType::Q4_1, 512u, 320u}, std::tuple{GgmlDType::Q4K, 512u, 288u},
                             std::tuple{GgmlDType::F16, 6u, 12u}}) {
    QMetalStorage z = QMetalStorage::zeros(m, n, f).value();
    EXPECT_EQ(z.storage_size_in_bytes(), bytes);
    EXPECT_EQ(z.data().value(), std::vector<uint8_t>(bytes, 0));
  }
  // A blob loaded onto the device reads back byte for byte, after one upload.
  std::vector<uint8_t> blob = QTensor::quantize(dense(random_values(64, 3), Shape{2, 32}), GgmlDType::Q4_0)
                                  .value()
                                  ->data()
                                  .value();
  // Read after the blob has been made on the CPU and compared as a difference, since the counter
  // also covers uploads made earlier in the process.
  auto before = metal_counters::snapshot()[metal_counters::HOST_UPLOADS];
  auto q = QTensor::from_data(blob, GgmlDType::Q4_0, Shape{2, 32}, gpu()).value();
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::HOST_UPLOADS] - before, 1u);
  EXPECT_EQ(q->data().value(), blob);
  // Two blocks dequantise to 64 values on the device.
  Tensor back = q->dequantize(gpu()).value();
  EXPECT_EQ(host_values(back), host_values(QTensor::from_data(blob, GgmlDType::Q4_0, Shape{2, 32}).value()
                                               ->dequantize(Device::cpu())
                                               .value()));
  EXPECT_EQ(back.elem_count(), 64u);
  expect_no_hazards();
}

// y = x . W^T in double from the dequantised weight, and sum |x| |w| per
// output as the scale of the tolerated error.
struct Reference {
  // Both are row-major: entry i * n + j belongs to activation row i and weight row j.
  std::vector<double> y, scale;
};
// Works from the dequantised weight rather than the original floats, so the loss from quantising
// the weight is not counted as an error of the product.
Reference reference(const QTensor& w, const std::vector<float>& x, std::size_t rows) {
  const auto wv = host_values(w.dequantize(Device::cpu()).value());
  const std::size_t k = w.shape().dims().back(), n = wv.size() / k;
  Reference r;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0, a = 0;
      for (std::size_t p = 0; p < k; ++p) {
        s += double(x[i * k + p]) * wv[j * k + p];
        // Summing magnitudes keeps the scale meaningful when terms cancel: products 3 and -3 give
        // y = 0 but scale = 6, and rounding error follows the 6.
        a += std::fabs(double(x[i * k + p]) * wv[j * k + p]);
      }
      r.y.push_back(s);
      r.scale.push_back(a);
    }
  return r;
}

// The device product against the float reference (tight: float sums, half
// weights in the tiled kernel) and against the CPU quantised product (which
// also quantises the activations, to 8 bits).
void expect_product(GgmlDType f, std::size_t n, std::size_t k, const std::vector<std::size_t>& x_dims,
                    std::size_t x_offset_rows, double ref_tol) {
  SCOPED_TRACE(std::string(debug_name(f)) + " n=" + std::to_string(n) + " k=" + std::to_string(k) + " x=" +
               dims_debug(x_dims));
  std::size_t rows = 1;
  // Every dimension but the last counts as rows: {2, 7, 32} gives 14.
  for (std::size_t i = 0; i + 1 < x_dims.size(); ++i) rows *= x_dims[i];
  const std::vector<float> wv = random_values(n * k, 10 + static_cast<uint32_t>(n));
  // The extra rows come first and xv drops them. With 14 rows of 32 and an offset of 3, 544 values
  // are drawn and xv starts at value 96. A kernel that ignored the view's offset would read those
  // leading rows and miss the reference.
  const std::vector<float> all = random_values((rows + x_offset_rows) * k, 20 + static_cast<uint32_t>(rows));
  const std::vector<float> xv(all.begin() + static_cast<std::ptrdiff_t>(x_offset_rows * k), all.end());
  // Both weights are quantised from the same floats, so the reference computed from qc also serves
  // to judge qg.
  auto qc = QTensor::quantize(dense(wv, Shape{n, k}), f).value();
  auto qg = QTensor::quantize(dense(wv, Shape{n, k}, gpu()), f).value();
  // The activation as a view at a row offset of a larger device tensor.
  Tensor xg = dense(all, Shape{rows + x_offset_rows, k}, gpu())
                  .narrow(0, x_offset_rows, rows)
                  .value()
                  .reshape(Shape(x_dims))
                  .value();
  Tensor yg = QMatMul::from_arc(qg).value().forward(xg).value();
  ASSERT_TRUE(yg.device().is_metal());
  std::vector<std::size_t> out_dims = x_dims;
  // Only the last dimension changes, from k to n: {2, 7, 32} with n = 129 gives {2, 7, 129}.
  out_dims.back() = n;
  ASSERT_EQ(yg.dims(), out_dims);
  const std::vector<float> got = host_values(yg);
  const std::vector<float> cpu = host_values(QMatMul::from_arc(qc).value().forward(dense(xv, Shape(x_dims))).value());
  const Reference ref = reference(*qc, xv, rows);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The absolute term keeps the bound above zero for outputs whose scale is tiny. A failed
    // ASSERT leaves only this helper, so the caller still goes on to its next format.
    ASSERT_NEAR(got[i], ref.y[i], ref_tol * ref.scale[i] + 1e-5) << "output " << i;
    // 8-bit activations: each term off by at most half a step of the row's scale.
    ASSERT_NEAR(got[i], cpu[i], 0.02 * ref.scale[i] + 1e-3) << "output " << i << " vs the CPU";
  }
}

TEST(QMetalMatMul, MatrixVectorMatchesTheCpu) {
  for (GgmlDType f : kServed) {
    const std::size_t B = block_size(f);
    // k must be a whole number of blocks: 96 is three blocks of 32, 512 is two of 256.
    const std::size_t k = B == 32 ? 96 : 512;
    expect_product(f, 13, k, {1, k}, 0, 1e-4);  // 13 rows: a partial row group
    // The second-to-last dimension is still 1, so this is a batch of two single-row products, not
    // one product with two rows.
    expect_product(f, 8, k, {2, 1, k}, 1, 1e-4);  // two rows, offset view
  }
  expect_no_hazards();
}

TEST(QMetalMatMul, MatrixMatrixMatchesTheCpu) {
  for (GgmlDType f : kServed) {
    const std::size_t k = block_size(f) == 32 ? 96 : 256;
    expect_product(f, 13, k, {9, k}, 0, 1e-3);  // one tile cut by both edges
  }
  // Whole tiles, several tiles in both directions, batches sharing the
  // weight, offsets.
  expect_product(GgmlDType::Q4_0, 64, 64, {32, 64}, 0, 1e-3);
  // One more than the 64 outputs and 32 rows of the case above, which leaves a remainder of one in
  // both directions.
  expect_product(GgmlDType::Q5_1, 65, 64, {33, 64}, 0, 1e-3);
  expect_product(GgmlDType::Q8_0, 129, 32, {2, 7, 32}, 3, 1e-3);
  // A single weight row against three activation rows per batch: the output is one column wide.
  expect_product(GgmlDType::Q6K, 1, 256, {2, 3, 256}, 0, 1e-3);
  expect_product(GgmlDType::Q4_1, 7, 64, {2, 2, 3, 64}, 1, 1e-3);
  expect_no_hazards();
}

TEST(QMetalMatMul, BatchedWeights) {
  // Weight (2, n, k): activation batch b uses weight batch b / (batches per weight).
  const std::size_t n = 9, k = 64, m = 3;
  const std::vector<float> wv = random_values(2 * n * k, 5);
  const std::vector<float> xv = random_values(4 * m * k, 6);
  auto qg = QTensor::quantize(dense(wv, Shape{2, n, k}, gpu()), GgmlDType::Q8_0).value();
  // Applies the QTensor directly as the operation, without the QMatMul wrapper that expect_product
  // uses.
  Tensor y = dense(xv, Shape{4, m, k}, gpu()).apply_op1_no_bwd(*qg).value();
  ASSERT_EQ(y.dims(), (std::vector<std::size_t>{4, m, n}));
  const std::vector<float> got = host_values(y);
  for (std::size_t b = 0; b < 4; ++b) {
    // Four activation batches over two weight batches: 0 and 1 use weight 0, 2 and 3 use weight 1.
    const std::size_t wb = b / 2;
    // Quantising one weight batch alone gives the same blocks as quantising both together, because
    // each row of 64 is two whole Q8_0 blocks and no block spans two batches.
    auto qc = QTensor::quantize(dense(std::vector<float>(wv.begin() + wb * n * k, wv.begin() + (wb + 1) * n * k),
                                      Shape{n, k}),
                                GgmlDType::Q8_0)
                  .value();
    const Reference ref = reference(*qc, std::vector<float>(xv.begin() + b * m * k, xv.begin() + (b + 1) * m * k), m);
    for (std::size_t i = 0; i < m * n; ++i)
      ASSERT_NEAR(got[b * m * n + i], ref.y[i], 1e-3 * ref.scale[i] + 1e-5) << b << " " << i;
  }
  expect_no_hazards();
}

TEST(QMetalMatMul, Refusals) {
  const std::size_t k = 64;
  auto w = [&](GgmlDType f, Shape s) {
    return QTensor::quantize(dense(random_values(s.elem_count(), 7), s, gpu()), f).value();
  };
  auto q8_0 = w(GgmlDType::Q8_0, Shape{16, k});
  Tensor x = dense(random_values(4 * k, 8), Shape{4, k}, gpu());
  struct Case {
    const char* what;
    Result<Tensor> got;
    std::string message_start;
  };
  // The shape is 4 x k as the weight needs, but the strides are [1, 4], so the layout is the only
  // thing left to refuse.
  Tensor xt = dense(random_values(4 * k, 8), Shape{k, 4}, gpu()).t().value();
  // The products run while this array is being built; the loop below only compares messages. A
  // second-to-last dimension of 1 selects the matrix-vector path, which explains two cases: Q8_1
  // fails there on a missing kernel rather than on its type, and {2, 3, 1, k} is refused for its
  // rank although {2, 2, 3, 64} is served as a matrix-matrix product. In the batch case, 3 is not
  // a multiple of 2.
  Case cases[] = {
      {"q8_1 matrix-matrix", x.apply_op1_no_bwd(*w(GgmlDType::Q8_1, Shape{16, k})),
       "Metal error Unsupported dtype Q8_1 for operation qmatmul"},
      {"q8k matrix-matrix", dense(random_values(4 * 256, 8), Shape{4, 256}, gpu())
                                .apply_op1_no_bwd(*w(GgmlDType::Q8K, Shape{16, 256})),
       "Metal error Unsupported dtype Q8K for operation qmatmul"},
      {"q8_1 matrix-vector", x.narrow(0, 0, 1).value().apply_op1_no_bwd(*w(GgmlDType::Q8_1, Shape{16, k})),
       "Metal error Error while loading function: kernel_mul_mv_q8_1_f32"},
      {"transposed input", xt.apply_op1_no_bwd(*q8_0), "input tensor is not contiguous"},
      {"rank-1 input", x.narrow(0, 0, 1).value().flatten_all().value().apply_op1_no_bwd(*q8_0),
       "input tensor has only one dimension"},
      {"rank-4 row", dense(random_values(6 * k, 8), Shape{2, 3, 1, k}, gpu()).apply_op1_no_bwd(*q8_0),
       "Invalid rank 4 for quantized matmul metal"},
      {"wrong k", dense(random_values(4 * 32, 8), Shape{4, 32}, gpu()).apply_op1_no_bwd(*q8_0),
       "input tensor Layout { shape: [4, 32], stride: [32, 1], start_offset: 0 } incompatible with [16, 64]"},
      {"input rank below weight rank", x.apply_op1_no_bwd(*w(GgmlDType::Q8_0, Shape{2, 16, k})),
       "input rank (2) must be >= weight rank (3)"},
      {"batches that do not divide", dense(random_values(3 * 4 * k, 8), Shape{3, 4, k}, gpu())
                                          .apply_op1_no_bwd(*w(GgmlDType::Q8_0, Shape{2, 16, k})),
       "input tensor Layout { shape: [3, 4, 64], stride: [256, 64, 1], start_offset: 0 } batches do not match weight "
       "[2, 16, 64]"},
      {"f16 input", x.to_dtype(DType::F16).value().apply_op1_no_bwd(*q8_0), "unsupported dtype F16 for op qmatmul"},
      {"cpu input", x.to_device(Device::cpu()).value().apply_op1_no_bwd(*q8_0),
       "Cannot call cpu matmul on metal QTensor"},
  };
  // Position 0 means the message has to begin with the expected text; whatever follows it is
  // ignored.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.got).find(c.message_start), 0u) << c.what << ": " << error_of(c.got);
  expect_no_hazards();
}

}  // namespace
}  // namespace ondrel::quantized
