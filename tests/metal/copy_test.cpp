// Copies of Metal views into dense storage: the blit, row and strided forms
// against the CPU path, which form each view takes, and refusals.
#include <gtest/gtest.h>

#include "metal_test_util.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;
using namespace metal_test;

using Counters = std::array<uint64_t, 6>;
// Takes a fresh snapshot on each call, so it counts everything recorded between `before` and the
// moment of the call, not up to some fixed end point.
uint64_t delta(const Counters& before, metal_counters::Counter c) { return metal_counters::snapshot()[c] - before[c]; }

// One way of deriving a non-contiguous view. `make` is a plain function pointer, so the lambdas in
// the table capture nothing, and the same one is applied to the CPU tensor and to its GPU copy.
struct View {
  const char* name;
  std::vector<std::size_t> shape;
  Tensor (*make)(const Tensor&);
  bool rows;  // equally spaced rows with a unit inner stride
};

// `rows` must agree with the layout that `make` yields. The column slice keeps strides 8 and 1, so
// it is 4 rows of 5 elements. Every other row views 48 elements as 4 x 12 and keeps the first 6 of
// each 12, giving rows 0, 2, 4 and 6 of the 8 x 6 tensor. The transposes and the permute end in an
// inner stride other than 1.
const View kViews[] = {
    {"transpose", {5, 7}, [](const Tensor& t) { return t.t().value(); }, false},
    {"column slice", {4, 8}, [](const Tensor& t) { return t.narrow(1, 2, 5).value(); }, true},
    {"every other row", {8, 6}, [](const Tensor& t) { return t.reshape(Shape({4, 12})).value().narrow(1, 0, 6).value(); },
     true},
    {"rank-5 permute", {2, 3, 1, 4, 5},
     [](const Tensor& t) {
       const std::size_t p[] = {4, 2, 0, 3, 1};
       return t.permute(p).value();
     },
     false},
    {"sliced transpose", {6, 5}, [](const Tensor& t) { return t.narrow(0, 1, 4).value().t().value(); }, false},
};

TEST(MetalCopy, ContiguousCopiesOfViewsMatchTheCpu) {
  for (DType dt : {DType::U8, DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32, DType::I16,
                   DType::I32}) {
    // I16 and I32 have no strided kernel here, yet their row views must still copy. Only views
    // with `rows` false are expected to fail for them.
    bool strided_kernel = dt != DType::I16 && dt != DType::I32;
    for (const View& v : kViews) {
      std::size_t n = 1;
      for (std::size_t d : v.shape) n *= d;
      Tensor c = ramp(n, dt, 0.37, 1.0).reshape(Shape(v.shape)).value();
      // Upload and view construction come before the snapshot, so the counters below cover
      // `contiguous()` alone.
      Tensor cv = v.make(c), gv = v.make(on(gpu(), c));
      std::string what = std::string(v.name) + " " + dtype_debug_name(dt);
      auto before = metal_counters::snapshot();
      Result<Tensor> g = gv.contiguous();
      if (!v.rows && !strided_kernel) {
        ASSERT_FALSE(g.ok()) << what;
        // The backtrace is stripped because the message is compared in full.
        EXPECT_EQ(g.error().without_backtrace().message(),
                  std::string("Metal copy_strided ") + dtype_debug_name(dt) + " not implemented");
        continue;
      }
      ASSERT_TRUE(g.ok()) << what << ": " << g.error().message();
      // The counters are read before `expect_same` fetches the values, so the readback cannot add
      // to them. Both the row form and the strided form cost one compute encoder and no blit.
      EXPECT_EQ(delta(before, metal_counters::COMPUTE_ENCODERS), 1u) << what;
      EXPECT_EQ(delta(before, metal_counters::BLIT_ENCODERS), 0u) << what;
      EXPECT_TRUE(g.value().is_contiguous());
      expect_same(cv.contiguous().value(), g.value(), 0, what);
    }
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

// Storage-level copies of a dense run: one blit, placed by element offsets.
TEST(MetalCopy, DenseRunsAreOneBlit) {
  Tensor src = on(gpu(), iota(16, DType::F16));
  Tensor dst = Tensor::zeros_impl(Shape({16}), DType::F16, gpu(), false).value();
  auto before = metal_counters::snapshot();
  // Ten elements starting at source element 4, written from destination element 3. Since element k
  // of the source holds k, destination elements 3 to 12 become 4 to 13 and the rest stay 0.
  Layout run = Layout::contiguous_with_offset(Shape({10}), 4);
  ASSERT_TRUE(src.storage()->copy_strided_src(*dst.storage_mut(), 3, run).ok());
  EXPECT_EQ(delta(before, metal_counters::BLIT_ENCODERS), 1u);
  EXPECT_EQ(delta(before, metal_counters::COMPUTE_ENCODERS), 0u);
  std::vector<double> want(16, 0.0);
  for (std::size_t i = 0; i < 10; ++i) want[3 + i] = 4.0 + i;
  EXPECT_EQ(host_f64(dst), want);

  // An empty source still records its blit, whatever its strides: an empty
  // layout is a dense one.
  before = metal_counters::snapshot();
  ASSERT_TRUE(src.storage()->copy_strided_src(*dst.storage_mut(), 0, Layout::contiguous(Shape({0}))).ok());
  // Zero rows of three with an inner stride of 4. The count of 2 below covers this copy and the
  // previous one, so each must record its own blit.
  Layout empty_strided(Shape({0, 3}), {1, 4}, 0);
  ASSERT_TRUE(src.storage()->copy_strided_src(*dst.storage_mut(), 0, empty_strided).ok());
  EXPECT_EQ(delta(before, metal_counters::BLIT_ENCODERS), 2u);
  EXPECT_EQ(delta(before, metal_counters::COMPUTE_ENCODERS), 0u);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalCopy, TwoDimensionalCopies) {
  Tensor src = on(gpu(), iota(40, DType::F32));
  Tensor dst = Tensor::zeros_impl(Shape({40}), DType::F32, gpu(), false).value();
  // `d1` rows of `d2` elements, with `src_s` and `dst_s` the distances between row starts,
  // followed by the encoders the copy should record.
  struct Case {
    std::size_t d1, d2, src_s, dst_s;
    uint64_t blits, launches;
  };
  // A blit is expected when both strides equal the row length, as in 3 x 5 with strides 5 and 5,
  // which is one run of 15 elements. Other strides need a launch, even for the single element of
  // the 1 x 1 case. With zero rows the dense case still records its blit, while the strided one
  // records nothing.
  const Case cases[] = {{3, 5, 5, 5, 1, 0}, {3, 5, 8, 5, 0, 1}, {4, 3, 8, 10, 0, 1},
                        {0, 5, 5, 5, 1, 0}, {0, 5, 8, 5, 0, 0}, {1, 1, 7, 3, 0, 1}};
  for (const Case& k : cases) {
    // Refilling with -1 wipes the previous case and makes a stray write between rows visible. It
    // precedes the snapshot so that its own work is not counted.
    ASSERT_TRUE(dst.storage_mut()->const_set(Scalar(-1.0f), dst.layout()).ok());
    auto before = metal_counters::snapshot();
    ASSERT_TRUE(src.storage()->copy2d(*dst.storage_mut(), k.d1, k.d2, k.src_s, k.dst_s, 1, 2).ok());
    EXPECT_EQ(delta(before, metal_counters::BLIT_ENCODERS), k.blits);
    EXPECT_EQ(delta(before, metal_counters::COMPUTE_ENCODERS), k.launches);
    std::vector<double> want(40, -1.0);
    for (std::size_t i = 0; i < k.d1; ++i)
      for (std::size_t j = 0; j < k.d2; ++j) want[2 + i * k.dst_s + j] = 1.0 + i * k.src_s + j;
    EXPECT_EQ(host_f64(dst), want) << k.d1 << "x" << k.d2 << " strides " << k.src_s << "," << k.dst_s;
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalCopy, Refusals) {
  Tensor f32 = on(gpu(), ramp(12, DType::F32));
  Tensor f16 = on(gpu(), ramp(12, DType::F16));
  Tensor f64 = on(gpu(), ramp(12, DType::F64));
  // Success maps to "ok", so comparing for inequality with "ok" accepts any error without fixing
  // its text.
  auto msg = [](const Status& s) { return s.ok() ? std::string("ok") : s.error().without_backtrace().message(); };
  // `f64b` and `out` are uploaded after this snapshot, so the final comparison also relies on
  // uploads recording no compute or blit encoder.
  auto before = metal_counters::snapshot();
  EXPECT_EQ(msg(f32.storage()->copy2d(*f16.storage_mut(), 2, 3, 4, 3, 0, 0)), "copy2d with inconsistent dtypes F32 F16");
  Tensor f64b = on(gpu(), ramp(12, DType::F64));
  EXPECT_EQ(msg(f64.storage()->copy2d(*f64b.storage_mut(), 2, 3, 4, 3, 0, 0)), "Metal copy2d F64 not implemented");
  // Nothing is read or written past either buffer.
  Tensor out = on(gpu(), ramp(12, DType::F32));
  // Twelve dense elements from source offset 1 would reach element 12 of a 12-element buffer.
  EXPECT_NE(msg(f32.storage()->copy2d(*out.storage_mut(), 3, 4, 4, 4, 1, 0)), "ok");
  // Here the source fits, but the second destination row starts at 5 + 4 = 9 and would end at
  // element 12.
  EXPECT_NE(msg(f32.storage()->copy2d(*out.storage_mut(), 2, 4, 5, 4, 0, 5)), "ok");
  // Four elements from destination offset 9 would also end at element 12.
  EXPECT_NE(msg(f32.storage()->copy_strided_src(*out.storage_mut(), 9, Layout::contiguous(Shape({4})))), "ok");
  // The furthest source element is 1 + 2 * 1 + 1 * 10 = 13, although only six elements are copied.
  EXPECT_NE(msg(f32.storage()->copy_strided_src(*out.storage_mut(), 0, Layout(Shape({3, 2}), {1, 10}, 1))), "ok");
  // Unchanged counters show that each refusal happened before any encoder was opened.
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS], before[metal_counters::COMPUTE_ENCODERS]);
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::BLIT_ENCODERS], before[metal_counters::BLIT_ENCODERS]);
}

}  // namespace
