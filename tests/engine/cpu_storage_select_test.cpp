// The CPU storage's element-type rules for copies, selection, reductions and
// products, ahead of the typed kernels.
#include <gtest/gtest.h>

#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "kernel_test_util.hpp"

namespace ondrel {
namespace {

// Builds a storage whose dtype follows from T, so a call such as st<int64_t>({1}) fixes both the
// element type and the values a case needs.
template <class T>
CpuStorage st(std::vector<T> v) {
  return CpuStorage(HostVec<T>(v.begin(), v.end()));
}
using ktest::C;
using ktest::err;

TEST(CpuStorageSelect, CopiesMoveBitsOfOneType) {
  CpuStorage f4src = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{1, 2, 3, 4});
  CpuStorage f4dst = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{0, 0, 0, 0, 0});
  // The view walks source offsets 0, 2, 1, 3, so bytes 1, 3, 2, 4 land contiguously from
  // destination offset 1 and the first byte keeps its 0. Copying does no arithmetic, so F4 passes
  // here although the typed operations below refuse it.
  ASSERT_TRUE(f4src.copy_strided_src(f4dst, 1, Layout(Shape({2, 2}), {1, 2}, 0)).ok());
  const auto& bytes = std::get<OpaqueBytes<DType::F4>>(f4dst.variant()).bytes;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0, 1, 3, 2, 4}));
  CpuStorage h = st<f16>({f16{}, f16{}});
  CpuStorage b = st<bf16>({bf16{}, bf16{}});
  // F16 and BF16 elements are both two bytes wide, yet the copy is refused: the dtypes must match,
  // not just the sizes.
  EXPECT_EQ(err(h.copy_strided_src(b, 0, C(Shape({2})))), "dtype mismatch in copy_strided, lhs: F16, rhs: BF16");
  EXPECT_EQ(err(h.copy2d(b, 1, 2, 2, 2, 0, 0)), "dtype mismatch in copy2d, lhs: F16, rhs: BF16");
  CpuStorage d = st<double>({0, 0, 0, 0});
  // Two rows of two are read from offset 1 with stride 3, giving 2, 3 and 5, 6. Written with
  // stride 2, they leave d as 2, 3, 5, 6.
  ASSERT_TRUE(st<double>({1, 2, 3, 4, 5, 6}).copy2d(d, 2, 2, 3, 2, 1, 0).ok());
  EXPECT_EQ(d.as_slice<double>().value()[3], 6.0);
}

TEST(CpuStorageSelect, IndexTypesAndValueTypes) {
  CpuStorage src = st<float>({1, 2, 3, 4});
  CpuStorage ids32 = st<int32_t>({0});
  // I32 is refused as an index type, but the message names the dtype of the storage being read,
  // F32, not that of the indices.
  EXPECT_EQ(err(src.index_select(ids32, C(Shape({4})), C(Shape({1})), 0)), "unsupported dtype F32 for op index-select");
  EXPECT_EQ(err(src.gather(C(Shape({4})), ids32, C(Shape({1})), 0)), "unsupported dtype F32 for op gather");
  CpuStorage f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{1, 2});
  CpuStorage ids = st<int64_t>({1});
  // I64 indices pass the index check, so this refusal comes from the value type and carries the
  // name of the map1 frame.
  EXPECT_EQ(err(f4.index_select(ids, C(Shape({2})), C(Shape({1})), 0)), "unsupported dtype F4 for op map1");
  EXPECT_EQ(err(f4.gather(C(Shape({2})), ids, C(Shape({1})), 0)), "unsupported dtype F4 for op map1");
  auto r = src.index_select(st<uint8_t>({3, 0}), C(Shape({4})), C(Shape({2})), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dtype(), DType::F32);
  EXPECT_EQ(r->as_slice<float>().value()[0], 4.f);

  // Scatter: index type, then storage-only destination, then the source type.
  CpuStorage dst = st<float>({0, 0});
  EXPECT_EQ(err(dst.scatter_set(C(Shape({2})), ids32, C(Shape({1})), st<float>({5}), C(Shape({1})), 0)),
            "unsupported dtype F32 for op scatter");
  // The two dtypes agree here; a storage-only pair gets the same mismatch text as a differing
  // pair.
  EXPECT_EQ(err(f4.scatter_set(C(Shape({2})), ids, C(Shape({1})), f4, C(Shape({1})), 0)),
            "dtype mismatch in scatter, lhs: F4, rhs: F4");
  EXPECT_EQ(err(dst.scatter_set(C(Shape({2})), ids, C(Shape({1})), st<double>({5}), C(Shape({1})), 0)),
            "dtype mismatch in scatter, lhs: F32, rhs: F64");
  ASSERT_TRUE(dst.scatter_set(C(Shape({2})), ids, C(Shape({1})), st<float>({5}), C(Shape({1})), 0).ok());
  EXPECT_EQ(dst.as_slice<float>().value()[1], 5.f);
}

TEST(CpuStorageSelect, ReductionsAndProducts) {
  CpuStorage f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{});
  const std::vector<std::size_t> d0{0};
  // Sum keeps the element type and goes through map1, while ArgMax yields U32 positions and goes
  // through map1any, hence the different op names.
  EXPECT_EQ(err(f4.reduce_op(ReduceOp::Sum, C(Shape({0})), d0)), "unsupported dtype F4 for op map1");
  EXPECT_EQ(err(f4.reduce_op(ReduceOp::ArgMax, C(Shape({0})), d0)), "unsupported dtype F4 for op map1any");
  // The dimension count is checked before the dtype, so F4 with no dimensions reports the count.
  EXPECT_EQ(err(f4.reduce_op(ReduceOp::Max, C(Shape({0})), std::vector<std::size_t>{})),
            "max can only be performed on a single dimension");
  auto a = st<int16_t>({3, 9, 2}).reduce_op(ReduceOp::ArgMax, C(Shape({3})), d0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->dtype(), DType::U32);
  EXPECT_EQ(a->as_slice<uint32_t>().value()[0], 1u);
  auto s = st<int16_t>({3, 9, 2}).reduce_op(ReduceOp::Sum, C(Shape({3})), d0);
  EXPECT_EQ(s->dtype(), DType::I16);
  EXPECT_EQ(s->as_slice<int16_t>().value()[0], 14);

  // With all four sizes 1 the product is a single multiplication, 2 * 3 = 6 in the last case.
  const std::array<std::size_t, 4> bmnk{1, 1, 1, 1};
  EXPECT_EQ(err(st<float>({1}).matmul(st<double>({1}), bmnk, C(Shape({1, 1})), C(Shape({1, 1})))),
            "dtype mismatch in mat_mul, lhs: F32, rhs: F64");
  CpuStorage g = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{1});
  EXPECT_EQ(err(g.matmul(g, bmnk, C(Shape({1, 1})), C(Shape({1, 1})))), "dtype mismatch in mat_mul, lhs: F4, rhs: F4");
  auto p = st<double>({2}).matmul(st<double>({3}), bmnk, C(Shape({1, 1})), C(Shape({1, 1})));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->as_slice<double>().value()[0], 6.0);
}

}  // namespace
}  // namespace ondrel
