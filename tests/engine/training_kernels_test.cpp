// The in-place kernels of a training step: index assignment through strided
// views, the optimiser's updates and the running sums and products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ondrel/cpu_backend/reductions/cumulative.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"
#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

// Checks CPU kernels that write results into existing buffers, and updated_copy, which leaves its
// input alone and returns a new tensor. Small inputs come from make and larger repeatable ones
// from drawn; after the kernel runs, values reads the elements back in row-major order. Results
// are compared for exact equality, so the order of operations and each rounding step are part of
// what is tested. Invalid calls must return a failed status.
template <class T>
Tensor make(std::vector<T> v, Shape s) {
  HostVec<T> h(v.begin(), v.end());
  return Tensor::from_vec_impl<T>(std::move(h), std::move(s), Device::cpu(), false).value();
}

using ttest::values;

}  // namespace

TEST(IndexPut, AccumulatesRepeatedRowsInIndexOrderThroughAView) {
  // A [2, 3] view (transposed) of a [3, 2] table; view row 1 three times.
  Tensor table = make<float>({0, 0, 0, 0, 0, 0}, Shape{3, 2});
  Tensor view = table.transpose(0, 1).value();
  Tensor src = make<float>({1e8f, 1, 2, -1e8f, 4, 5, 1, 7, 8}, Shape{3, 3});
  // Step (i, j) adds source element 3i + j at table position 1 + 2j. The zero stride for i makes
  // all three source rows hit the same cells: position 3 gets 1 + 4 + 7 = 12 and position 5 gets 2
  // + 5 + 8 = 15.
  cpu::IndexPutWalk w{{3, 3}, {0, 2}, {1, 0}, {3, 1}, {1, 1, 1}};
  ASSERT_TRUE(cpu::index_put_tensors(view, src, w, true).ok());
  // View row 1 is table column 1. In index order 1e8 - 1e8 + 1 is 1 (in the
  // reverse order it would be 0).
  EXPECT_EQ(values<float>(table), (std::vector<float>{0, 1, 0, 12, 0, 15}));
}

TEST(IndexPut, RefusesSharedStorageAndWalksOutside) {
  Tensor t = make<float>({1, 2, 3, 4}, Shape{4});
  cpu::IndexPutWalk w{{1}, {1}, {0}, {1}, {0}};
  EXPECT_FALSE(cpu::index_put_tensors(t, t, w, false).ok());
  Tensor src = make<float>({9}, Shape{1});
  // Start position 4 is one past the last of the four elements. The check further down that t is
  // unchanged shows that a refused call writes nothing.
  cpu::IndexPutWalk outside{{1}, {1}, {0}, {1}, {4}};
  EXPECT_FALSE(cpu::index_put_tensors(t, src, outside, false).ok());
  EXPECT_EQ(values<float>(t), (std::vector<float>{1, 2, 3, 4}));
  // Two elements are enough for this one-step walk, so the refusal comes from the int64 element
  // type.
  Tensor half = make<int64_t>({1, 2}, Shape{2});
  EXPECT_FALSE(cpu::index_put_tensors(t, half, w, false).ok());
}

TEST(OptimUpdate, FusedFormulas) {
  const float a0 = 1.0f + 0x1p-20f, b0 = 3.0f, w = 0.1f;
  Tensor self = make<float>({a0, a0}, Shape{2});
  Tensor end = make<float>({b0, b0}, Shape{2});
  ASSERT_TRUE(cpu::update_tensors(cpu::Update::Lerp, self, &end, nullptr, w).ok());
  // std::fma rounds once, while a separate multiply and add round twice and can differ in the last
  // bit. Equality therefore requires the kernel to round the same way.
  const float lerp = std::fma(w, b0 - a0, a0);
  EXPECT_EQ(values<float>(self), (std::vector<float>{lerp, lerp}));
  Tensor t1 = make<float>({3.0f, 5.0f}, Shape{2});
  Tensor t2 = make<float>({7.0f, 0.1f}, Shape{2});
  Tensor acc = make<float>({1.0f, -2.0f}, Shape{2});
  ASSERT_TRUE(cpu::update_tensors(cpu::Update::AddCDiv, acc, &t1, &t2, 0.3).ok());
  // The scale is applied in float and multiplied by the first operand before the division;
  // dividing first could round differently. The results are about 1.1286 and 13.
  EXPECT_EQ(values<float>(acc), (std::vector<float>{1.0f + (0.3f * 3.0f) / 7.0f, -2.0f + (0.3f * 5.0f) / 0.1f}));
  // The destination may not also be an operand, and below, an operand of one element is not
  // stretched to fit two.
  EXPECT_FALSE(cpu::update_tensors(cpu::Update::AddScaled, acc, &acc, nullptr, 1.0).ok());
  Tensor short_one = make<float>({1.0f}, Shape{1});
  EXPECT_FALSE(cpu::update_tensors(cpu::Update::AddScaled, acc, &short_one, nullptr, 1.0).ok());
}

TEST(RunningSums, AccumulateInDoubleAlongEachAxis) {
  const std::vector<float> x{1e8f, 1, 1, -1e8f, 2, 3};
  std::vector<float> out(6);
  cpu::running_sum<float>(x.data(), out.data(), 1, 6, 1);
  // Near 1e8 neighbouring floats are 8 apart, so a float total would lose both ones and reach 0 at
  // the fourth element. The double total keeps them and gives 2, then 4 and 7.
  EXPECT_EQ(out, (std::vector<float>{1e8f, 1e8f + 1, 1e8f + 2, 2, 4, 7}));
  // [2, 3] scanned along the leading axis (outer 1, n 2, inner 3).
  cpu::running_sum<float>(x.data(), out.data(), 1, 2, 3);
  // Each of the three columns keeps its own total: 1e8 - 1e8 = 0, 1 + 2 = 3 and 1 + 3 = 4.
  EXPECT_EQ(out, (std::vector<float>{1e8f, 1, 1, 0, 3, 4}));
  // Starting at the second input, the product is 1 * 1 * -1e8 * 2 * 3. Only five outputs are
  // written.
  cpu::running_product<float>(x.data() + 1, out.data(), 1, 5, 1);
  EXPECT_EQ(out[4], -6e8f);
}

namespace {

// n values in [0.5, 2) from a fixed linear congruential sequence, as a tensor of `dtype`.
Tensor drawn(std::size_t n, uint64_t seed, DType dtype) {
  std::vector<double> v(n);
  for (double& x : v) {
    // Unsigned overflow wraps modulo 2^64, which is the modulus of the sequence.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly, so the scaled fraction stays below
    // 1. The lower bound of 0.5 keeps zero divisors out of the division updates.
    x = 0.5 + 1.5 * static_cast<double>(seed >> 11) * 0x1p-53;
  }
  Tensor t = Tensor::from_vec(std::move(v), Shape{n}, Device::cpu()).value();
  return t.to_dtype(dtype).value();
}

}  // namespace

TEST(OptimUpdate, UpdatedCopyIsTheUpdateOfACopy) {
  const cpu::Update ops[] = {cpu::Update::AddScaled, cpu::Update::Lerp,  cpu::Update::LerpTensor,
                             cpu::Update::AddCMul,   cpu::Update::AddCDiv, cpu::Update::Scale,
                             cpu::Update::Divide,    cpu::Update::Shift};
  for (DType dtype : {DType::F32, DType::F64, DType::BF16, DType::F16})
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{100003}}) {
      // The seed is a view at an offset: the result starts its own storage.
      const Tensor seed = drawn(n + 3, 1, dtype).narrow(0, 3, n).value();
      const Tensor a = drawn(n, 2, dtype), b = drawn(n, 3, dtype);
      for (cpu::Update op : ops)
        for (double s : {0.3, -2.5, 0.75}) {
          // The reference result copies first and then updates in place; updated_copy must match
          // it exactly for each operation, element type and size, including the empty tensor.
          Tensor expected = seed.copy().value();
          ASSERT_TRUE(cpu::update_tensors(op, expected, &a, &b, s).ok());
          Tensor got = cpu::updated_copy(op, seed, &a, &b, s).value();
          EXPECT_EQ(got.layout().start_offset(), 0u);
          EXPECT_EQ(got.dims(), seed.dims());
          // Widening to double is exact for these element types, so the comparison hides no
          // difference.
          EXPECT_EQ(values<double>(got.to_dtype(DType::F64).value()), values<double>(expected.to_dtype(DType::F64).value()))
              << static_cast<int>(op) << " " << static_cast<int>(dtype) << " n=" << n << " s=" << s;
        }
      // Drawing again with the same arguments rebuilds the original input, which proves that no
      // update wrote to seed.
      EXPECT_EQ(values<double>(seed.to_dtype(DType::F64).value()),
                values<double>(drawn(n + 3, 1, dtype).narrow(0, 3, n).value().to_dtype(DType::F64).value()));
    }
  // The refusals of update_tensors: another element type, another size.
  Tensor ints = Tensor::from_vec(std::vector<int64_t>{1, 2}, Shape{2}, Device::cpu()).value();
  EXPECT_FALSE(cpu::updated_copy(cpu::Update::AddScaled, ints, &ints, nullptr, 1.0).ok());
  Tensor two = drawn(2, 4, DType::F32), one = drawn(1, 5, DType::F32);
  EXPECT_FALSE(cpu::updated_copy(cpu::Update::AddScaled, two, &one, nullptr, 1.0).ok());
}
