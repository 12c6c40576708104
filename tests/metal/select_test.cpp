// Index-select, gather and scatter on Metal storage against the CPU path:
// every index type, the "absent" marker, out-of-range indices, strided
// sources, and refusals.
#include <gtest/gtest.h>

#include <limits>

#include "metal_test_util.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;
using namespace metal_test;

constexpr DType kIndexTypes[] = {DType::U8, DType::U32, DType::I64};
// Because -1 is taken for the marker, ids_of() cannot make an index tensor holding a real -1. The
// tests for negative indices use -5 and -2 instead.
constexpr int64_t kAbsent = -1;  // stands for the largest value of the index type

// An index tensor of the type; kAbsent becomes the type's "absent" marker.
Tensor ids_of(const std::vector<int64_t>& v, std::vector<std::size_t> shape, DType dt) {
  // The type of the marker picks the element type of the tensor, so one body serves the three
  // index types. It moves `shape` out and may therefore run only once per call.
  auto make = [&](auto marker) {
    using I = decltype(marker);
    std::vector<I> out;
    // Other values are cast as they are: a negative index keeps its value in I64 but would wrap in
    // the unsigned types.
    for (int64_t x : v) out.push_back(x == kAbsent ? marker : static_cast<I>(x));
    return Tensor::from_vec(std::move(out), Shape(std::move(shape)), Device::cpu()).value();
  };
  if (dt == DType::U8) return make(std::numeric_limits<uint8_t>::max());
  if (dt == DType::U32) return make(std::numeric_limits<uint32_t>::max());
  // Any type other than U8 and U32 ends up here and gets I64 elements.
  return make(std::numeric_limits<int64_t>::max());
}

// Index types with the value types a kernel family serves for them.
struct Combo {
  DType ids;
  std::vector<DType> values;
};

// The error text of a refused call, or "ok" if it went through, so that a missing refusal shows up
// as a plain text difference. The backtrace is removed to keep the text the same in every
// environment.
std::string message(const Result<Tensor>& r) {
  return r.ok() ? std::string("ok") : r.error().without_backtrace().message();
}

TEST(MetalSelect, IndexSelectMatchesTheCpu) {
  const DType values[] = {DType::U8, DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32};
  for (DType it : kIndexTypes)
    for (DType vt : values) {
      Tensor c = ramp(60, vt, 1.0, 1.0).reshape(Shape({3, 4, 5})).value();
      Tensor g = on(gpu(), c);
      for (std::size_t dim = 0; dim < 3; ++dim) {
        // The indices are out of order and repeat 2. None is above 2, which keeps them in range
        // for all dims of the 3x4x5 source and of its transposed 5x4x3 view.
        Tensor ids = ids_of({2, 0, 2, 1}, {4}, it);
        std::string what = std::string(dtype_debug_name(it)) + " " + dtype_debug_name(vt) + " dim " + std::to_string(dim);
        expect_same(c.index_select(ids, dim).value(), g.index_select(on(gpu(), ids), dim).value(), 0, what);
        // A strided source is read through its strides.
        Tensor ct = c.transpose(0, 2).value(), gt = g.transpose(0, 2).value();
        // The CPU side selects from a dense copy of the view, while the Metal side gets the view
        // itself. A kernel that ignored the strides would give other values.
        expect_same(ct.contiguous().value().index_select(ids, dim).value(),
                    gt.index_select(on(gpu(), ids), dim).value(), 0, "transposed " + what);
      }
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalSelect, IndexSelectAbsentAndOutOfRangeIndices) {
  Tensor g = on(gpu(), iota(6, DType::F32)).reshape(Shape({3, 2})).value();
  for (DType it : kIndexTypes) {
    // The marker selects zeros; an index past the extent reads the last row.
    Tensor r = g.index_select(on(gpu(), ids_of({kAbsent, 1, 7, 0}, {4}, it)), 0).value();
    // The rows are (0, 1), (2, 3) and (4, 5). The marker gives (0, 0), index 1 gives (2, 3), index
    // 7 is held to the last row, (4, 5), and index 0 gives (0, 1).
    EXPECT_EQ(host_f64(r), (std::vector<double>{0, 0, 2, 3, 4, 5, 0, 1})) << dtype_debug_name(it);
  }
  // A negative position reads as a very large one: the last row too.
  Tensor neg = g.index_select(on(gpu(), ids_of({-5}, {1}, DType::I64)), 0).value();
  EXPECT_EQ(host_f64(neg), (std::vector<double>{4, 5}));
  // No indices: an empty result and no launch.
  auto before = metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS];
  Tensor none = g.index_select(on(gpu(), ids_of({}, {0}, DType::U32)), 0).value();
  // The selected dim takes the number of indices, here 0, and the other keeps its extent of 2.
  EXPECT_EQ(none.dims(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS], before + 1);
  // An empty extent has no row to read: only absent entries are served.
  Tensor empty = Tensor::zeros_impl(Shape({0, 2}), DType::F32, gpu(), false).value();
  EXPECT_EQ(host_f64(empty.index_select(on(gpu(), ids_of({kAbsent}, {1}, DType::U8)), 0).value()),
            (std::vector<double>{0, 0}));
  // Holding an index to the last row needs at least one row, so with an extent of 0 even index 0
  // is refused.
  EXPECT_EQ(message(empty.index_select(on(gpu(), ids_of({0}, {1}, DType::U8)), 0)),
            "index-select invalid index 0 with dim size 0");
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalSelect, GatherMatchesTheCpu) {
  // The index types do not serve the same value types: U8 values are listed only with U8 indices.
  // The Refusals test checks the error for U8 values with U32 indices.
  const Combo combos[] = {
      {DType::U8, {DType::U8, DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32}},
      {DType::U32, {DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32}},
      {DType::I64, {DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32}},
  };
  for (const Combo& k : combos)
    for (DType vt : k.values) {
      Tensor c = ramp(24, vt, 1.0, 1.0).reshape(Shape({2, 3, 4})).value();
      Tensor g = on(gpu(), c);
      std::string what = std::string(dtype_debug_name(k.ids)) + " " + dtype_debug_name(vt);
      // Along each dim, with index tensors smaller than the source elsewhere.
      Tensor i0 = ids_of({1, 0, 1, 1, 0, 0}, {1, 3, 2}, k.ids);
      // The result has the shape of the index tensor. Each index stays below the source extent
      // along its own dim: 2 for `i0`, 3 for `i1` and 4 for `i2`.
      Tensor i1 = ids_of({2, 0, 1, 1, 0, 2, 2, 2}, {2, 2, 2}, k.ids);
      Tensor i2 = ids_of({3, 0, 3, 1, 2, 2, 0, 1, 1, 0, 3, 3}, {2, 3, 2}, k.ids);
      expect_same(c.gather(i0, 0).value(), g.gather(on(gpu(), i0), 0).value(), 0, "dim 0 " + what);
      expect_same(c.gather(i1, 1).value(), g.gather(on(gpu(), i1), 1).value(), 0, "dim 1 " + what);
      expect_same(c.gather(i2, 2).value(), g.gather(on(gpu(), i2), 2).value(), 0, "dim 2 " + what);
      // A transposed source is made dense before it is read.
      Tensor it = ids_of({0, 1, 1, 0, 2, 2, 0, 0}, {4, 2}, k.ids);
      // The 24 values viewed as 6x4 and transposed make a 4x6 source, so the 4x2 index tensor has
      // one row for each row of it.
      Tensor ct = c.reshape(Shape({6, 4})).value().t().value(), gt = g.reshape(Shape({6, 4})).value().t().value();
      expect_same(ct.contiguous().value().gather(it, 1).value(), gt.gather(on(gpu(), it), 1).value(), 0, "transposed " + what);
    }
  // gather along dim 1 of a 2x3 source.
  Tensor x = on(gpu(), iota(6, DType::F32)).reshape(Shape({2, 3})).value();
  // The source rows are (0, 1, 2) and (3, 4, 5). Indices 2 and 0 read 2 and 0 from the first row;
  // index 1, twice, reads 4 from the second.
  EXPECT_EQ(host_f64(x.gather(on(gpu(), ids_of({2, 0, 1, 1}, {2, 2}, DType::I64)), 1).value()),
            (std::vector<double>{2, 0, 4, 4}));
  // The marker gives 0 without reading the source. The second 0 is a real read, of the first
  // element of the first row.
  EXPECT_EQ(host_f64(x.gather(on(gpu(), ids_of({kAbsent, 0, 1, kAbsent}, {2, 2}, DType::U32)), 1).value()),
            (std::vector<double>{0, 0, 4, 0}));
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalSelect, ScatterMatchesTheCpu) {
  // A narrower table than the one for gather: here U32 values appear only with U32 indices, and
  // the Refusals test checks the error for U32 values with U8 indices.
  const Combo combos[] = {
      {DType::U8, {DType::I8, DType::BF16, DType::F16, DType::F32}},
      {DType::U32, {DType::U32, DType::I8, DType::BF16, DType::F16, DType::F32}},
      {DType::I64, {DType::I8, DType::BF16, DType::F16, DType::F32}},
  };
  for (const Combo& k : combos)
    for (DType vt : k.values) {
      Tensor dst = ramp(24, vt, 1.0, 1.0).reshape(Shape({2, 3, 4})).value();
      Tensor gdst = on(gpu(), dst);
      std::string what = std::string(dtype_debug_name(k.ids)) + " " + dtype_debug_name(vt);
      Tensor src1 = ramp(16, vt, 3.0, 2.0).reshape(Shape({2, 2, 4})).value();
      // Column (0, 0) names row 2 twice: the later source element wins.
      Tensor i1 = ids_of({2, 0, 1, 1, 2, 2, 0, 0, 0, 1, 2, 0, 1, 1, 1, 2}, {2, 2, 4}, k.ids);
      expect_same(dst.scatter(i1, src1, 1).value(), gdst.scatter(on(gpu(), i1), on(gpu(), src1), 1).value(), 0,
                  "dim 1 " + what);
      Tensor src2 = ramp(12, vt, 3.0, 2.0).reshape(Shape({2, 3, 2})).value();
      // Repeated targets occur along the last dim too: the second row of the first block names
      // position 1 twice, so the order of writing matters here as well.
      Tensor i2 = ids_of({3, 0, 1, 1, 2, 3, 0, 3, 2, 2, 1, 0}, {2, 3, 2}, k.ids);
      expect_same(dst.scatter(i2, src2, 2).value(), gdst.scatter(on(gpu(), i2), on(gpu(), src2), 2).value(), 0,
                  "dim 2 " + what);
    }
  Tensor dst = on(gpu(), Tensor::zeros_impl(Shape({3}), DType::F32, Device::cpu(), false).value());
  Tensor src = on(gpu(), iota(4, DType::F32).affine(1.0, 1.0).value());
  Tensor out = dst.scatter(on(gpu(), ids_of({2, 2, kAbsent, 0}, {4}, DType::U8)), src, 0).value();
  // The source is 1, 2, 3, 4. Position 2 receives 1 and then 2, the 3 is dropped because its index
  // is the marker, and position 0 receives 4. Position 1 keeps the 0 of the destination.
  EXPECT_EQ(host_f64(out), (std::vector<double>{4, 0, 2}));
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalSelect, OutOfRangeIndicesAreRefusedBeforeAnyLaunch) {
  Tensor x = on(gpu(), iota(6, DType::F32)).reshape(Shape({2, 3})).value();
  Tensor src = on(gpu(), iota(4, DType::F32)).reshape(Shape({2, 2})).value();
  auto before = metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS];
  for (DType it : kIndexTypes) {
    // Index 3 is the first one past the extent of 3. Gather and scatter refuse it, whereas
    // index-select would read the last row.
    Tensor ids = on(gpu(), ids_of({0, 3, 1, 1}, {2, 2}, it));
    EXPECT_EQ(message(x.gather(ids, 1)), "gather invalid index 3 with dim size 3");
    EXPECT_EQ(message(x.scatter(ids, src, 1)), "scatter invalid index 3 with dim size 3");
  }
  Tensor neg = on(gpu(), ids_of({0, -2, 1, 1}, {2, 2}, DType::I64));
  // The message prints the index as an unsigned 64-bit number, so -2 appears as 2^64 - 2.
  EXPECT_EQ(message(x.gather(neg, 1)), "gather invalid index 18446744073709551614 with dim size 3");
  EXPECT_EQ(message(x.scatter(neg, src, 1)), "scatter invalid index 18446744073709551614 with dim size 3");
  // Only the copies the scatters start from were launched.
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS] - before, 0u);
  // The refused scatters have left the values of their destination as they were.
  EXPECT_EQ(host_f64(x), (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

TEST(MetalSelect, Refusals) {
  Tensor x = on(gpu(), iota(6, DType::F32)).reshape(Shape({2, 3})).value();
  // ids_of() makes only U8, U32 and I64 tensors, so the I16 indices are converted from I64.
  Tensor i16_ids = on(gpu(), ids_of({0, 1}, {2}, DType::I64).to_dtype(DType::I16).value());
  EXPECT_EQ(message(x.index_select(i16_ids, 0)), "Metal contiguous index_select I16 F32 not implemented");
  // Transposing the 2x2 tensor swaps its strides, so its elements no longer lie in row order.
  Tensor strided_ids = on(gpu(), ids_of({0, 1, 0, 1}, {2, 2}, DType::U32)).t().value();
  EXPECT_EQ(message(x.gather(strided_ids, 0)), "gather only supports contiguous tensors");
  Tensor u8x = on(gpu(), iota(6, DType::U8)).reshape(Shape({2, 3})).value();
  EXPECT_EQ(message(u8x.gather(on(gpu(), ids_of({0, 1, 0}, {1, 3}, DType::U32)), 0)), "Metal gather U32 U8 not implemented");
  Tensor u32x = on(gpu(), iota(6, DType::U32)).reshape(Shape({2, 3})).value();
  Tensor u8ids = on(gpu(), ids_of({0, 1, 0}, {1, 3}, DType::U8));
  EXPECT_EQ(message(u32x.scatter(u8ids, on(gpu(), iota(3, DType::U32)).reshape(Shape({1, 3})).value(), 0)),
            "Metal error scatter ids should be u8/u32/i64, expected: U32, got: U8");
  // Storage-level: non-contiguous operands of scatter and index ids.
  Tensor dst = on(gpu(), iota(6, DType::F32)).reshape(Shape({2, 3})).value();
  Tensor ids = on(gpu(), ids_of({0, 1, 0, 1, 1, 0}, {3, 2}, DType::U32));
  Tensor vals = on(gpu(), iota(6, DType::F32)).reshape(Shape({3, 2})).value();
  // The storage call takes the layouts as separate arguments, so a transposed layout can be paired
  // with the dense storage it views. This tests the storage's own check, without the tensor
  // methods in between.
  Status s = dst.storage_mut()->scatter_set(dst.layout(), *ids.storage(), ids.t().value().layout(), *vals.storage(),
                                            vals.t().value().layout(), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().without_backtrace().message(), "scatter only supports contiguous tensors");
  // For index-select only the layout of the indices is transposed. The source may be strided, as
  // the comparison with the CPU shows; the indices may not.
  Result<Storage> r = x.storage()->index_select(*ids.storage(), x.layout(), ids.t().value().layout(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().without_backtrace().message(), "Metal index_select requires contiguous ids");
}

}  // namespace
