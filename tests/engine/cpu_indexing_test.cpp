/*
 * Pins down how index_select, gather and scatter_set of the CPU backend treat positions, markers,
 * bad indices and layouts, by comparing whole results or exact error texts. Many sources are
 * counting sequences, so a value in the result tells which position was read. The two reading
 * kernels hand back their values in a result, while scatter_set writes into the caller's vector,
 * so its tests look at that vector after the call and later steps there start from what earlier
 * ones wrote. The largest uint8 or uint32 index is a marker that reads as zero or skips a write;
 * int64 has no such marker. The pool's thread count is the one setting changed outside a test's
 * own variables, and it is put back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "ondrel/cpu_backend/indexing/gather.hpp"
#include "ondrel/cpu_backend/indexing/index_select.hpp"
#include "ondrel/cpu_backend/indexing/scatter.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/layout.hpp"
#include "kernel_test_util.hpp"

using namespace ondrel;
namespace cb = ondrel::cpu_backend;

namespace {

using ktest::C;
using ktest::err;
using ktest::iota;
using ktest::V;

}  // namespace

// ---------------------------------------------------------------- index-select

TEST(CpuIndexSelect, SelectsRowsInIndexOrder) {
  auto src = iota<float>(6, 1.f);  // [[1,2],[3,4],[5,6]]
  std::vector<int64_t> ids{2, 0, 2};
  // Indices may repeat and need not ascend: row 2, [5,6], comes out both first and last.
  auto r = cb::index_select<int64_t, float>(src, C(Shape{3, 2}), ids, C(Shape{3}), 0);
  ASSERT_TRUE(r.ok()) << err(r);
  EXPECT_EQ(V(*r), (std::vector<float>{5, 6, 1, 2, 5, 6}));
  // Along the inner dim.
  std::vector<uint32_t> ids32{1, 1, 0};
  // Along dim 1 the same picks are made within each row: [1,2] with 1, 1, 0 gives 2, 2, 1, so the
  // result is 3 x 3.
  auto r2 = cb::index_select<uint32_t, float>(src, C(Shape{3, 2}), ids32, C(Shape{3}), 1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(V(*r2), (std::vector<float>{2, 2, 1, 4, 4, 3, 6, 6, 5}));
}

TEST(CpuIndexSelect, SentinelsGiveZeroRuns) {
  // With 300 rows, 255 would also be a real row (values 511 and 512). The zeros therefore show
  // that the marker is recognised before the value is taken as a position.
  auto src = iota<int32_t>(300 * 2, 1);
  std::vector<uint8_t> ids8{255, 1};
  auto r = cb::index_select<uint8_t, int32_t>(src, C(Shape{300, 2}), ids8, C(Shape{2}), 0);
  ASSERT_TRUE(r.ok()) << err(r);
  EXPECT_EQ(V(*r), (std::vector<int32_t>{0, 0, 3, 4}));
  std::vector<uint32_t> ids32{4294967295u};
  // One marker yields as many zeros as one picked row has values, here two.
  auto r32 = cb::index_select<uint32_t, int32_t>(src, C(Shape{300, 2}), ids32, C(Shape{1}), 0);
  EXPECT_EQ(V(*r32), (std::vector<int32_t>{0, 0}));
  // An int64 index has no marker: its largest value is a position outside.
  std::vector<int64_t> ids64{std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(err(cb::index_select<int64_t, int32_t>(src, C(Shape{300, 2}), ids64, C(Shape{1}), 0)),
            "index-select invalid index 9223372036854775807 with dim size 300");
}

TEST(CpuIndexSelect, OutOfRangeIndicesAreErrors) {
  auto src = iota<double>(6);
  struct Case {
    std::vector<int64_t> ids;
    Shape shape;
    std::size_t dim;
    const char* msg;
  };
  // The message prints the index as an unsigned 64-bit number, so -1 shows as 2^64 - 1; negative
  // indices do not count from the end. In the last case 2 would be a valid row, but dim 1 has only
  // two columns, so the bound has to come from the selected dim.
  const Case cases[] = {
      {{0, 3}, Shape{3, 2}, 0, "index-select invalid index 3 with dim size 3"},
      {{-1}, Shape{3, 2}, 0, "index-select invalid index 18446744073709551615 with dim size 3"},
      {{2}, Shape{3, 2}, 1, "index-select invalid index 2 with dim size 2"},
  };
  for (const auto& c : cases) {
    auto r = cb::index_select<int64_t, double>(src, C(c.shape), c.ids,
                                               C(Shape{c.ids.size()}), c.dim);
    EXPECT_EQ(err(r), c.msg);
  }
  // right = 0 still tests every index; left = 0 tests none.
  std::vector<double> none;
  std::vector<int64_t> bad{5};
  // left and right are the products of the dims before and after the selected one. Shape {3, 0}
  // along dim 0 has right = 0 and still refuses index 5; shape {0, 3} along dim 1 has left = 0,
  // and the same index passes because no row is ever visited.
  EXPECT_EQ(err(cb::index_select<int64_t, double>(none, C(Shape{3, 0}), bad, C(Shape{1}), 0)),
            "index-select invalid index 5 with dim size 3");
  auto ok = cb::index_select<int64_t, double>(none, C(Shape{0, 3}), bad, C(Shape{1}), 1);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
  // Size 0 along dim: every non-sentinel index fails.
  std::vector<int64_t> zero{0};
  // With rank 1 there are no dims before the selected one, so left is 1 and the index is tested,
  // unlike in the case just above.
  EXPECT_EQ(err(cb::index_select<int64_t, double>(none, C(Shape{0}), zero, C(Shape{1}), 0)),
            "index-select invalid index 0 with dim size 0");
}

TEST(CpuIndexSelect, LayoutChecks) {
  auto src = iota<float>(6);
  std::vector<uint32_t> ids{0, 1};
  // Strides {1, 3} reach offset 2 * 1 + 1 * 3 = 5 at most, inside the six values, so it is the
  // striding that is refused and not the reach.
  EXPECT_EQ(err(cb::index_select<uint32_t, float>(src, Layout(Shape{3, 2}, {1, 3}, 0), ids,
                                                  C(Shape{2}), 0)),
            "index-select only supports contiguous tensors");
  // A [2, 1] index holds the same two values as a [2] one, but the rank itself must be 1.
  EXPECT_EQ(err(cb::index_select<uint32_t, float>(src, C(Shape{3, 2}), ids, C(Shape{2, 1}), 0)),
            "unexpected rank, expected: 1, got: 2 ([2, 1])");
  // A strided and a broadcast index read through their layouts.
  std::vector<uint32_t> longer{2, 9, 0, 9, 1};
  // Stride 2 reads positions 0, 2 and 4 of the vector, that is rows 2, 0 and 1. The 9s in between
  // would fail the range test if they were read.
  auto r = cb::index_select<uint32_t, float>(src, C(Shape{3, 2}), longer,
                                             Layout(Shape{3}, {2}, 0), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r), (std::vector<float>{4, 5, 0, 1, 2, 3}));
  // Stride 0 from offset 4 reads the last value, 1, for both picks, so row [2,3] comes twice.
  auto b = cb::index_select<uint32_t, float>(src, C(Shape{3, 2}), longer,
                                             Layout(Shape{2}, {0}, 4), 0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(V(*b), (std::vector<float>{2, 3, 2, 3}));
  // An index layout that reaches past its vector is a broken invariant.
  EXPECT_THROW(((void)cb::index_select<uint32_t, float>(src, C(Shape{3, 2}), ids,
                                                        Layout(Shape{2}, {5}, 0), 0)),
               Panic);
}

TEST(CpuIndexSelect, FloatBitsAreKept) {
  std::vector<float> src{-0.0f, std::nanf("0x123"), INFINITY, -INFINITY};
  std::vector<uint8_t> ids{3, 2, 1, 0};
  auto r = cb::index_select<uint8_t, float>(src, C(Shape{4}), ids, C(Shape{4}), 0);
  ASSERT_TRUE(r.ok());
  // Bits are compared because == would take -0.0f for 0.0f and would never match a NaN. The ids
  // reverse the source, hence 3 - i.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>((*r)[i]), std::bit_cast<uint32_t>(src[3 - i]));
}

// ---------------------------------------------------------------------- gather

TEST(CpuGather, AlongEitherDim) {
  std::vector<float> src{1, 2, 3, 4};
  std::vector<int64_t> ids{0, 0, 1, 0};
  // out(a, b) = src(a, ids[a][b]): row 0 reads column 0 twice, row 1 reads column 1 and then
  // column 0.
  auto r = cb::gather<int64_t, float>(src, C(Shape{2, 2}), ids, C(Shape{2, 2}), 1);
  ASSERT_TRUE(r.ok()) << err(r);
  EXPECT_EQ(V(*r), (std::vector<float>{1, 1, 4, 3}));
  std::vector<uint8_t> ids8{1, 0};
  auto r0 = cb::gather<uint8_t, float>(src, C(Shape{2, 2}), ids8, C(Shape{1, 2}), 0);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(V(*r0), (std::vector<float>{3, 2}));
}

TEST(CpuGather, SmallerIndexFollowsCoordinates) {
  auto src = iota<int64_t>(12);  // 3 x 4
  std::vector<int64_t> ids{2, 1, 0, 2};  // 2 x 2
  // The source column is the index's own column b, stepped with the source's width of 4 and not
  // the index's 2: out(1, 1) = src(2, 1) = 2 * 4 + 1 = 9.
  auto r = cb::gather<int64_t, int64_t>(src, C(Shape{3, 4}), ids, C(Shape{2, 2}), 0);
  ASSERT_TRUE(r.ok());
  // out(a, b) = src(ids[a][b], b)
  EXPECT_EQ(V(*r), (std::vector<int64_t>{8, 5, 0, 9}));
  auto r1 = cb::gather<int64_t, int64_t>(src, C(Shape{3, 4}), ids, C(Shape{2, 2}), 1);
  ASSERT_TRUE(r1.ok());
  // out(a, b) = src(a, ids[a][b])
  EXPECT_EQ(V(*r1), (std::vector<int64_t>{2, 1, 4, 6}));
  // Rank 3, smaller in the first and last dims.
  auto s3 = iota<int32_t>(2 * 3 * 4);
  std::vector<uint32_t> i3{2, 0, 1, 1, 0, 2};  // 1 x 2 x 3
  // The element read is ids * 4 + c within the first 3 x 4 block: the last index, 2 at c = 2,
  // gives 2 * 4 + 2 = 10.
  auto r3 = cb::gather<uint32_t, int32_t>(s3, C(Shape{2, 3, 4}), i3, C(Shape{1, 2, 3}), 1);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(V(*r3), (std::vector<int32_t>{8, 1, 6, 4, 1, 10}));
}

// A gather large enough to be cut into chunks on the pool: every element
// lands where the serial walk puts it, at any thread count, and of two bad
// values in different chunks the first in row-major order is named.
TEST(CpuGather, SplitAcrossChunksKeepsPositionsAndTheFirstError) {
  const std::size_t rows = 600, cols = 1000, picks = 700;  // 700 x 1000 index, several chunks
  auto src = iota<int32_t>(rows * cols);
  std::vector<int64_t> ids(picks * cols);
  // 7919 mod 600 is 119, so neighbouring picks jump between rows (0, 119, 238, ...) while every
  // value stays below 600 and is valid.
  for (std::size_t p = 0; p < ids.size(); ++p) ids[p] = static_cast<int64_t>((p * 7919) % rows);
  std::vector<int32_t> want(ids.size());
  for (std::size_t i = 0; i < picks; ++i)
    for (std::size_t c = 0; c < cols; ++c) want[i * cols + c] = src[ids[i * cols + c] * cols + c];
  const std::size_t was = cpu::parallel_threads();
  for (std::size_t threads : {1, 4}) {
    cpu::set_parallel_threads(threads);
    auto r = cb::gather<int64_t, int32_t>(src, C(Shape{rows, cols}), ids, C(Shape{picks, cols}), 0);
    ASSERT_TRUE(r.ok()) << err(r);
    EXPECT_EQ(V(*r), want) << threads;
    // Both bad values lie past the 600 rows but differ, so the message tells which was reported:
    // 601 at row 200, not 900 at row 650, even if the later chunk finishes first.
    auto bad = ids;
    bad[650 * cols + 3] = 900;  // late chunk
    bad[200 * cols + 5] = 601;  // early chunk: reported
    EXPECT_EQ(err(cb::gather<int64_t, int32_t>(src, C(Shape{rows, cols}), bad, C(Shape{picks, cols}), 0)),
              "gather invalid index 601 with dim size 600")
        << threads;
  }
  cpu::set_parallel_threads(was);
}

TEST(CpuGather, SentinelsAndErrors) {
  std::vector<float> src{1, 2, 3, 4};
  std::vector<uint32_t> ids{std::numeric_limits<uint32_t>::max(), 1};
  auto r = cb::gather<uint32_t, float>(src, C(Shape{4}), ids, C(Shape{2}), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(V(*r), (std::vector<float>{0, 2}));
  std::vector<int64_t> top{1, std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(err(cb::gather<int64_t, float>(src, C(Shape{4}), top, C(Shape{2}), 0)),
            "gather invalid index 9223372036854775807 with dim size 4");
  std::vector<int64_t> neg{3, -1};
  EXPECT_EQ(err(cb::gather<int64_t, float>(src, C(Shape{4}), neg, C(Shape{2}), 0)),
            "gather invalid index 18446744073709551615 with dim size 4");
  std::vector<uint32_t> four{4};
  EXPECT_EQ(err(cb::gather<uint32_t, float>(src, C(Shape{4}), four, C(Shape{1}), 0)),
            "gather invalid index 4 with dim size 4");
  std::vector<uint8_t> u8{255, 3};
  EXPECT_EQ(V(*cb::gather<uint8_t, float>(src, C(Shape{4}), u8, C(Shape{2}), 0)),
            (std::vector<float>{0, 4}));
  // The index layout is tested before the source layout.
  std::vector<int64_t> sq{0, 1, 1, 0};
  EXPECT_EQ(err(cb::gather<int64_t, float>(src, Layout(Shape{2, 2}, {1, 2}, 0), sq,
                                           Layout(Shape{2, 2}, {1, 2}, 0), 0)),
            "gather only supports contiguous tensors");
  // Empty index: nothing read.
  std::vector<int64_t> none;
  auto e = cb::gather<int64_t, float>(src, C(Shape{2, 2}), none, C(Shape{0, 2}), 0);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  // A source view with a start offset is read from there.
  auto off = cb::gather<uint32_t, float>(src, Layout::contiguous_with_offset(Shape{2}, 2), ids,
                                        C(Shape{2}), 0);
  ASSERT_TRUE(off.ok());
  // The view covers the values 3 and 4, so index 1 means src[2 + 1] = 4; the marker still gives 0.
  EXPECT_EQ(V(*off), (std::vector<float>{0, 4}));
}

// --------------------------------------------------------------------- scatter

TEST(CpuScatter, WritesInPlaceLastWins) {
  std::vector<int32_t> dst(6, 0);
  std::vector<uint32_t> ids{2, 0};
  std::vector<int32_t> src{5, 6};
  // dst(ids[a][b], b) = src(a, b): 5 goes to (2, 0), flat position 4, and 6 to (0, 1), position 1.
  // Places that no index names keep their old value.
  ASSERT_TRUE((cb::scatter_set<uint32_t, int32_t>(dst, C(Shape{3, 2}), ids, C(Shape{1, 2}), src,
                                                  C(Shape{1, 2}), 0))
                  .ok());
  EXPECT_EQ(dst, (std::vector<int32_t>{0, 6, 0, 0, 5, 0}));
  std::vector<int32_t> d1(3, 0);
  std::vector<int64_t> dup{1, 1};
  std::vector<int32_t> s1{7, 9};
  // Both values aim at position 1, so the writes have to follow index order for 9 to replace 7.
  ASSERT_TRUE(
      (cb::scatter_set<int64_t, int32_t>(d1, C(Shape{3}), dup, C(Shape{2}), s1, C(Shape{2}), 0))
          .ok());
  EXPECT_EQ(d1, (std::vector<int32_t>{0, 9, 0}));
}

TEST(CpuScatter, SentinelsErrorsAndLayouts) {
  std::vector<double> dst{1, 2, 3};
  std::vector<uint8_t> s8{255, 0};
  std::vector<double> src{7, 8};
  // A marker drops its source value: 7 is written nowhere and 8 lands at position 0.
  ASSERT_TRUE(
      (cb::scatter_set<uint8_t, double>(dst, C(Shape{3}), s8, C(Shape{2}), src, C(Shape{2}), 0))
          .ok());
  EXPECT_EQ(dst, (std::vector<double>{8, 2, 3}));
  std::vector<int64_t> bad{0, 3};
  // Indices are tested as the writes proceed, so 7 has already replaced the 8 at position 0 when
  // index 3 is refused. After an error the destination may be partly written.
  auto r = cb::scatter_set<int64_t, double>(dst, C(Shape{3}), bad, C(Shape{2}), src,
                                            C(Shape{2}), 0);
  EXPECT_EQ(err(r), "scatter invalid index 3 with dim size 3");
  EXPECT_EQ(dst[0], 7);  // the write before the bad position stays
  std::vector<int64_t> neg{-1};
  EXPECT_EQ(err(cb::scatter_set<int64_t, double>(dst, C(Shape{3}), neg, C(Shape{1}), src,
                                                 C(Shape{1}), 0)),
            "scatter invalid index 18446744073709551615 with dim size 3");
  std::vector<double> d4(4, 0);
  std::vector<int64_t> i4{0, 1, 1, 0};
  std::vector<double> s4{1, 2, 3, 4};
  // A transposed 2 x 2 view whose offsets all fit in four values. It stands first for the source
  // and then for the index, since each must be contiguous.
  const Layout t(Shape{2, 2}, {1, 2}, 0);
  EXPECT_EQ(err(cb::scatter_set<int64_t, double>(d4, C(Shape{2, 2}), i4, C(Shape{2, 2}), s4, t, 0)),
            "scatter only supports contiguous tensors");
  EXPECT_EQ(err(cb::scatter_set<int64_t, double>(d4, C(Shape{2, 2}), i4, t, s4, C(Shape{2, 2}), 0)),
            "scatter only supports contiguous tensors");
  std::vector<int64_t> empty;
  ASSERT_TRUE((cb::scatter_set<int64_t, double>(d4, C(Shape{2, 2}), empty, C(Shape{0, 2}), s4,
                                                C(Shape{0, 2}), 0))
                  .ok());
  // Every value in s4 is nonzero, so this also shows that the two refused calls above wrote
  // nothing.
  EXPECT_EQ(d4, std::vector<double>(4, 0));
  // Shapes that would send a write past the destination are a broken invariant.
  std::vector<double> small(2, 0);
  // The indices 0 and 1 are all valid along dim 1, so the range test cannot stop this; it is the
  // index's second row that has no place in a one-row destination.
  EXPECT_THROW(((void)cb::scatter_set<int64_t, double>(small, C(Shape{1, 2}), i4,
                                                       C(Shape{2, 2}), s4, C(Shape{2, 2}), 1)),
               Panic);
}
