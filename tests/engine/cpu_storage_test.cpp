// CPU storage and device: allocation, constant fill, conversion of views, the
// per-element-type dispatch frames and their refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/support/map.hpp"

namespace ondrel {
namespace {

// Copies the elements out in storage order, ignoring any layout. T has to match the storage's
// dtype, because as_slice gives a slice for that type alone.
template <class T>
std::vector<T> values(const CpuStorage& s) {
  auto sl = s.as_slice<T>().value();
  return std::vector<T>(sl.begin(), sl.end());
}

template <class T>
CpuStorage storage_of(std::vector<T> v) {
  return CpuStorage(HostVec<T>(v.begin(), v.end()));
}

// Strides and offset count elements, not bytes, so the same view description works for storages of
// any element width.
Layout strided(std::vector<std::size_t> dims, std::vector<std::size_t> stride, std::size_t offset) {
  return Layout(Shape(std::move(dims)), std::move(stride), offset);
}

TEST(CpuDevice, ZerosAndUninitialised) {
  CpuDevice dev;
  // A shape with no dimensions holds one element, the empty product, whereas a zero size in any
  // dimension gives none. The dtype is kept even when nothing is stored.
  auto s = dev.zeros_impl(Shape(), DType::F32).value();
  EXPECT_EQ(values<float>(s), std::vector<float>{0.0f});
  auto empty = dev.zeros_impl(Shape({2, 0, 3}), DType::I64).value();
  EXPECT_EQ(empty.dtype(), DType::I64);
  EXPECT_EQ(empty.len(), 0u);
  for (DType dt : {DType::F16, DType::BF16}) {
    auto z = dev.zeros_impl(Shape({5}), dt).value();
    EXPECT_EQ(z.len(), 5u);
    auto sl = dt == DType::F16 ? values<f16>(z).size() : values<bf16>(z).size();
    EXPECT_EQ(sl, 5u);
  }
  for (f16 h : values<f16>(dev.zeros_impl(Shape({4}), DType::F16).value())) EXPECT_EQ(h.bits, 0);
  for (f8e4m3 b : values<f8e4m3>(dev.zeros_impl(Shape({4}), DType::F8E4M3).value())) EXPECT_EQ(b.bits, 0);
  EXPECT_EQ(dev.alloc_uninit(Shape({0}), DType::U8).value().len(), 0u);
  EXPECT_EQ(dev.alloc_uninit(Shape({2, 3}), DType::F64).value().len(), 6u);
  // F4 storage is built through CpuStorage::opaque elsewhere in these tests; both device
  // allocators refuse it, each under its own op name.
  EXPECT_EQ(dev.zeros_impl(Shape({2}), DType::F4).error().message(), "unsupported dtype F4 for op zeros");
  EXPECT_EQ(dev.alloc_uninit(Shape({2}), DType::F4).error().message(), "unsupported dtype F4 for op alloc_uninit");
}

TEST(CpuDevice, ShapesWhoseElementCountOverflowsAreRefused) {
  CpuDevice dev;
  // Two sizes of 2^40 multiply to 2^80, which a 64-bit size_t wraps to 0. Without the check, the
  // request would pass for an empty allocation.
  const std::size_t big = std::size_t{1} << 40;
  EXPECT_EQ(dev.zeros_impl(Shape({big, big}), DType::F32).error().message(),
            "zeros: the element count of shape [1099511627776, 1099511627776] overflows");
  EXPECT_EQ(dev.alloc_uninit(Shape({big, big, 2}), DType::U8).error().message(),
            "alloc_uninit: the element count of shape [1099511627776, 1099511627776, 2] overflows");
  // A zero size anywhere makes the count 0, whatever the other sizes.
  EXPECT_EQ(dev.zeros_impl(Shape({big, big, 0}), DType::F32).value().len(), 0u);
  // Here the zero comes first; in the case above it follows two sizes whose product already
  // overflows. Both orders must give 0, so an overflow can't be reported until every size has been
  // seen.
  EXPECT_EQ(dev.alloc_uninit(Shape({0, big, big}), DType::I64).value().len(), 0u);
}

TEST(HostVecAdopt, BytesWrittenBeforeTheTypeWasKnownBecomeTheElements) {
  // Negative zero compares equal to 0.0, so the check further down compares bit patterns instead
  // of values.
  const double want[] = {1.5, -0.0, 1e300, 3.0};
  void* block = host_block_new(sizeof want);
  std::memcpy(block, want, sizeof want);
  // The vector takes over the block without copying, as the pointer check shows, and owns it from
  // here on; the test never releases it itself.
  HostVec<double> v = host_vec_adopt<double>(block, 4);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(static_cast<void*>(v.data()), block);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(v[i]), std::bit_cast<uint64_t>(want[i]));
  // Later vectors allocate as usual, and the adopted one grows and frees like any other.
  HostVec<double> other = host_vec_uninit<double>(4);
  EXPECT_NE(static_cast<void*>(other.data()), block);
  // The fifth element goes past the four adopted ones, so growth may move the data. The block
  // pointer must not be used after this line.
  v.push_back(2.0);
  EXPECT_EQ(v[3], 3.0);
  EXPECT_EQ(v[4], 2.0);
}

TEST(CpuStorage, SliceOfAnotherTypeIsRefused) {
  auto s = storage_of<uint8_t>({1, 2});
  // In the message, "expected" is the type the caller asked for and "got" is the type the storage
  // holds.
  EXPECT_EQ(cpu_storage_as_slice<float>(s).error().message(), "unexpected dtype, expected: F32, got: U8");
}

TEST(CpuStorage, CloneIsIndependent) {
  auto s = storage_of<int32_t>({1, 2, 3});
  CpuStorage c = s.try_clone(Layout::contiguous(Shape({3})));
  c.as_mut_slice<int32_t>().value()[0] = 9;
  EXPECT_EQ(values<int32_t>(s), (std::vector<int32_t>{1, 2, 3}));
}

TEST(CpuStorageConstSet, FillsExactlyTheView) {
  // Transposed 2x3 view of 6 elements: all six written.
  auto s = storage_of<float>({0, 0, 0, 0, 0, 0});
  // Strides {1, 2} over shape {2, 3} visit offsets 0, 2, 4, 1, 3, 5, so each element is written
  // once although no row is contiguous.
  ASSERT_TRUE(s.const_set(Scalar(2.5f), strided({2, 3}, {1, 2}, 0)).ok());
  EXPECT_EQ(values<float>(s), std::vector<float>(6, 2.5f));
  // Narrowed columns of a 3x4 matrix (Rows form): only those.
  auto m = storage_of<int16_t>(std::vector<int16_t>(12, 0));
  // From offset 1, rows of two at stride 4 cover offsets 1-2, 5-6 and 9-10, leaving the outer
  // columns at 0.
  ASSERT_TRUE(m.const_set(Scalar(int16_t{7}), strided({3, 2}, {4, 1}, 1)).ok());
  EXPECT_EQ(values<int16_t>(m), (std::vector<int16_t>{0, 7, 7, 0, 0, 7, 7, 0, 0, 7, 7, 0}));
  // Indexed form with single elements, and a one-byte type.
  auto b = storage_of<uint8_t>(std::vector<uint8_t>(8, 0));
  // Offsets are visited in the order 1, 5, 2, 6. Neighbours in the view are never adjacent in
  // memory, so there is no run longer than one element.
  ASSERT_TRUE(b.const_set(Scalar(uint8_t{3}), strided({2, 2}, {1, 4}, 1)).ok());
  EXPECT_EQ(values<uint8_t>(b), (std::vector<uint8_t>{0, 3, 3, 0, 0, 3, 3, 0}));
  // A broadcast view writes its one element repeatedly.
  auto one = storage_of<double>({0, 0});
  ASSERT_TRUE(one.const_set(Scalar(1.5), strided({3, 2}, {0, 0}, 1)).ok());
  EXPECT_EQ(values<double>(one), (std::vector<double>{0, 1.5}));
  // F8E4M3 one is 0x38.
  auto f8 = CpuStorage(HostVec<f8e4m3>(2));
  ASSERT_TRUE(f8.const_set(Scalar::one(DType::F8E4M3), Layout::contiguous(Shape({2}))).ok());
  EXPECT_EQ(values<f8e4m3>(f8)[1].bits, 0x38);
}

TEST(CpuStorageConstSet, RefusalsLeaveTheStorageUnchanged) {
  auto s = storage_of<float>({1, 2});
  // A plain 1.5 literal is a double, so the scalar is F64. It is refused rather than converted,
  // and the check comes before any write.
  Status st = s.const_set(Scalar(1.5), Layout::contiguous(Shape({2})));
  EXPECT_EQ(st.error().message(), "const_set dtype mismatch, expected F32 but got F64(1.5)");
  EXPECT_EQ(values<float>(s), (std::vector<float>{1, 2}));
  auto d = CpuStorage::opaque(DType::F8E8M0, HostVec<uint8_t>{1, 2});
  EXPECT_EQ(d.const_set(Scalar(uint8_t{1}), Layout::contiguous(Shape({2}))).error().message(),
            "const_set not supported for dummy type F8E8M0");
  // A view reaching past the end, three elements over a storage of two, throws Panic instead of
  // returning an error Status.
  EXPECT_THROW((void)s.const_set(Scalar(1.0f), Layout::contiguous(Shape({3}))), Panic);
}

TEST(CpuStorageToDType, ViewsConvertInLogicalOrder) {
  std::vector<float> src(24);
  // Each element is its own index plus a half, so an expected value shows directly which offset
  // was read. The half also shows that integer targets truncate: 2.5 becomes 2.
  for (int i = 0; i < 24; ++i) src[i] = static_cast<float>(i) + 0.5f;
  auto s = storage_of<float>(src);
  // Same type over a strided view: a new contiguous vector.
  auto same = s.to_dtype(strided({2, 3}, {1, 2}, 0), DType::F32).value();
  EXPECT_EQ(values<float>(same), (std::vector<float>{0.5, 2.5, 4.5, 1.5, 3.5, 5.5}));
  // Rows: dims (3, 4) strides (8, 1) offset 2.
  auto rows = s.to_dtype(strided({3, 4}, {8, 1}, 2), DType::I32).value();
  EXPECT_EQ(values<int32_t>(rows), (std::vector<int32_t>{2, 3, 4, 5, 10, 11, 12, 13, 18, 19, 20, 21}));
  // Single run from an offset, size-1 dim with an odd stride.
  auto single = s.to_dtype(strided({2, 1, 3}, {3, 99, 1}, 4), DType::F64).value();
  EXPECT_EQ(values<double>(single), (std::vector<double>{4.5, 5.5, 6.5, 7.5, 8.5, 9.5}));
  // Indexed: [2, 3, 2] with strides [12, 4, 1]: blocks of 2.
  auto idx = s.to_dtype(strided({2, 3, 2}, {12, 4, 1}, 0), DType::I64).value();
  EXPECT_EQ(values<int64_t>(idx), (std::vector<int64_t>{0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21}));
  // Broadcast scalar.
  auto bc = s.to_dtype(strided({3, 4}, {0, 0}, 23), DType::U8).value();
  EXPECT_EQ(values<uint8_t>(bc), std::vector<uint8_t>(12, 23));
  // Empty view at the end of the storage.
  EXPECT_EQ(s.to_dtype(strided({0}, {1}, 24), DType::F16).value().len(), 0u);
}

TEST(CpuStorageToDType, EveryPairYieldsTheTargetVariant) {
  // Ones of every computable type, through a strided view, to every type.
  for (int s = 0; s < 11; ++s) {
    const DType src = static_cast<DType>(s);
    auto st = CpuDevice().alloc_uninit(Shape({6}), src).value();
    // alloc_uninit leaves the contents indeterminate, so this fill has to come before any
    // conversion reads them.
    ASSERT_TRUE(st.const_set(Scalar::one(src), Layout::contiguous(Shape({6}))).ok());
    for (int d = 0; d < 11; ++d) {
      const DType dst = static_cast<DType>(d);
      // The view reads offsets 1, 4, 2, 5, so the conversion can't treat the source as one run.
      auto out = st.to_dtype(strided({2, 2}, {1, 3}, 1), dst).value();
      ASSERT_EQ(out.dtype(), dst);
      ASSERT_EQ(out.len(), 4u);
      // One is exactly representable in each of these types, so the trip through dst back to F64
      // can be compared for equality.
      auto back = out.to_dtype(Layout::contiguous(Shape({4})), DType::F64).value();
      EXPECT_EQ(values<double>(back), std::vector<double>(4, 1.0)) << s << " -> " << d;
    }
  }
}

TEST(CpuStorageToDType, StorageOnlyTypesAreRefused) {
  auto f6 = CpuStorage::opaque(DType::F6E2M3, HostVec<uint8_t>{1});
  auto f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{1});
  auto f32 = storage_of<float>({1});
  Layout l = Layout::contiguous(Shape({1}));
  EXPECT_EQ(f6.to_dtype(l, DType::F32).error().message(), "unsupported dtype F6E2M3 for op to_dtype");
  EXPECT_EQ(f32.to_dtype(l, DType::F4).error().message(), "unsupported dtype F4 for op to_dtype");
  // Both ends are storage-only here and the message names F6E3M2, so the target type is checked
  // before the source.
  EXPECT_EQ(f4.to_dtype(l, DType::F6E3M2).error().message(), "unsupported dtype F6E3M2 for op to_dtype");
}

// Test kernels for the frames.
struct Doubler : Map1<Doubler> {
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& l) const {
    HostVec<T> out;
    // The iterator yields storage offsets in logical order until it runs out. Small integers are
    // promoted to int when added, hence the cast back to T.
    StridedIndex idx = l.strided_index();
    while (auto o = idx.next()) out.push_back(static_cast<T>(src[*o] + src[*o]));
    return out;
  }
};
// Unlike a Map1 kernel, this one returns a finished CpuStorage, so its result type is free: I16
// input gives a U32 count.
struct CountAny : Map1Any<CountAny> {
  template <class T>
  Result<CpuStorage> f(std::span<const T> src, const Layout&) const {
    return CpuStorage(HostVec<uint32_t>{static_cast<uint32_t>(src.size())});
  }
};
// Both operands arrive with the same T, and OP supplies the name in the frame's mismatch message.
// Reading element 0 of each requires non-empty operands.
struct PickFirst : Map2<PickFirst> {
  static constexpr const char* OP = "where";
  template <class T>
  Result<HostVec<T>> f(std::span<const T> a, const Layout&, std::span<const T> b, const Layout&) const {
    return HostVec<T>{a[0], b[0]};
  }
};
// The output is U8 whatever T is. Comparing bytes makes 0.0 and -0.0 differ and identical NaN
// patterns match, and b must be at least as long as a.
struct Equal : Map2U8<Equal> {
  static constexpr const char* OP = "cmp";
  template <class T>
  Result<HostVec<uint8_t>> f(std::span<const T> a, const Layout&, std::span<const T> b, const Layout&) const {
    HostVec<uint8_t> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(std::memcmp(&a[i], &b[i], sizeof(T)) == 0 ? 1 : 0);
    return out;
  }
};

TEST(CpuMapFrames, DispatchAndRefusals) {
  Layout l2 = Layout::contiguous(Shape({2}));
  auto i16 = storage_of<int16_t>({3, 4});
  auto r = Doubler().map(i16, l2).value();
  EXPECT_EQ(r.dtype(), DType::I16);
  EXPECT_EQ(values<int16_t>(r), (std::vector<int16_t>{6, 8}));
  auto f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>{1, 2});
  EXPECT_EQ(Doubler().map(f4, l2).error().message(), "unsupported dtype F4 for op map1");
  EXPECT_EQ(values<uint32_t>(CountAny().map(i16, l2).value()), std::vector<uint32_t>{2});
  EXPECT_EQ(CountAny().map(f4, l2).error().message(), "unsupported dtype F4 for op map1any");

  auto a = storage_of<float>({1, 2});
  auto b = storage_of<float>({1, 5});
  EXPECT_EQ(values<float>(PickFirst().map(a, l2, b, l2).value()), (std::vector<float>{1, 1}));
  // The first elements are both 1 and give 1; 2 against 5 gives 0.
  auto u8 = Equal().map(a, l2, b, l2).value();
  EXPECT_EQ(u8.dtype(), DType::U8);
  EXPECT_EQ(values<uint8_t>(u8), (std::vector<uint8_t>{1, 0}));
  auto h = CpuStorage(HostVec<f16>(2));
  EXPECT_EQ(PickFirst().map(a, l2, h, l2).error().message(), "dtype mismatch in where, lhs: F32, rhs: F16");
  // Equal dtypes are not enough: a storage-only pair ends in the same mismatch refusal, with F4 on
  // both sides.
  EXPECT_EQ(PickFirst().map(f4, l2, f4, l2).error().message(), "dtype mismatch in where, lhs: F4, rhs: F4");
  EXPECT_EQ(Equal().map(h, l2, a, l2).error().message(), "dtype mismatch in cmp, lhs: F16, rhs: F32");
}

}  // namespace
}  // namespace ondrel
