// The sort kernels on the host device against std::stable_sort: single-block
// sorts and argument sorts over contiguous and strided rows, the multi-block
// sort's three stages, and the bitonic row argsort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kernel_rig.hpp"

namespace {
using namespace kernel_rig;
using ondrel::bf16;
using ondrel::f16;

// Ascending, NaN last.
bool less_nan_last(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Row values with many repeats, the type's largest value (the padding limit
// of integer types) and, for floating types, NaN.
template <class T>
std::vector<T> row_values(int rows, int size, int seed) {
  std::vector<T> v(static_cast<std::size_t>(rows) * size);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Stepping i by one moves the value by 7919 % 23 = 7, so a row cycles through 23 distinct
    // values and then repeats. Rows longer than 23 therefore hold ties, and the index checks
    // depend on the sort being stable.
    double x = static_cast<double>((i * 7919 + seed * 31) % 23);
    // Signed and floating types move to -11..11 so that both signs are sorted, while unsigned
    // types keep 0..22. The half types are not signed by std::is_signed_v, hence the second
    // condition.
    if constexpr (std::is_signed_v<T> || !std::is_integral_v<T>) x -= 11;
    v[i] = from_f64<T>(x);
  }
  if constexpr (std::is_integral_v<T>) {
    // Real maxima at 3, 20, 37 and so on tie with the padding of a short block. An argument sort
    // that let padding come before them would return a wrong index.
    for (std::size_t i = 3; i < v.size(); i += 17) v[i] = std::numeric_limits<T>::max();
  } else {
    for (std::size_t i = 5; i < v.size(); i += 13) v[i] = from_f64<T>(std::nan(""));
    // This runs after the NaN loop and wins where both hit the same element, first at i = 135 (5 +
    // 13 * 10 = 2 + 19 * 7).
    for (std::size_t i = 2; i < v.size(); i += 19) v[i] = from_f64<T>(-INFINITY);
  }
  return v;
}

// The stable order of one row: (values, indices).
template <class T>
std::vector<uint32_t> stable_order(const std::vector<T>& row) {
  std::vector<uint32_t> idx(row.size());
  std::iota(idx.begin(), idx.end(), 0u);
  // Sorting indices instead of values gives both expected outputs at once. The comparator must
  // rank NaN explicitly: a plain < is not a strict weak order once NaN is present, and
  // std::stable_sort requires one. Two NaNs compare as equivalent and keep their order.
  std::stable_sort(idx.begin(), idx.end(),
                   [&](uint32_t a, uint32_t b) { return less_nan_last(to_f64(row[a]), to_f64(row[b])); });
  return idx;
}

// NaN never equals itself, so a plain == would fail every NaN the kernel placed correctly.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A null pointer skips that half of the check, since a block kernel returns either values or
// indices. ASSERT leaves only this helper, so after a mismatch the caller goes on to the next row.
template <class T>
void expect_sorted_row(const std::vector<T>& row, const T* got_vals, const uint32_t* got_idx, const std::string& what) {
  std::vector<uint32_t> want = stable_order(row);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (got_vals) ASSERT_TRUE(same_value(to_f64(got_vals[i]), to_f64(row[want[i]]))) << what << " value " << i;
    if (got_idx) ASSERT_EQ(got_idx[i], want[i]) << what << " index " << i;
  }
}

// Declared without a general definition: using a type that has no specialization below fails at
// link time instead of building a wrong kernel name.
template <class T>
std::string tname();
template <> std::string tname<uint8_t>() { return "uint8"; }
template <> std::string tname<uint32_t>() { return "uint32"; }
template <> std::string tname<f16>() { return "float16"; }
template <> std::string tname<float>() { return "float32"; }
template <> std::string tname<bf16>() { return "bfloat16"; }
template <> std::string tname<int64_t>() { return "int64"; }
template <> std::string tname<int8_t>() { return "int8"; }

// Sorts and argument-sorts `rows` rows of `size` with the block kernels of
// `bn` threads, rows contiguous or stored column-major (strided).
template <class T>
void check_block_sort(int bn, int size, bool contiguous) {
  Rig rig;
  // One threadgroup sorts one row, so size must not exceed n: bn = 128 takes up to 1024 elements,
  // bn = 512 up to 4096.
  const int rows = 3, n = bn * 8;
  std::vector<T> data = row_values<T>(rows, size, bn + size);
  // Column-major storage: element (r, i) at i * rows + r.
  std::vector<T> stored(data.size());
  // With three rows, element (1, 2) is stored at 2 * 3 + 1 = 7 in the strided form and at size + 2
  // in the contiguous one. `data` stays row-major and is what the results are compared with.
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < size; ++i) stored[contiguous ? r * size + i : i * rows + r] = data[r * size + i];
  auto in = rig.put(stored);
  for (bool arg : {false, true}) {
    // For example "c_block_sort_float32_float32_bn512_tn8" for values and
    // "ncarg_block_sort_uint8_uint32_bn256_tn8" for indices. An argument sort has uint32 output
    // whatever T is.
    std::string name = std::string(contiguous ? "c" : "nc") + (arg ? "arg_block_sort_" : "_block_sort_") + tname<T>() +
                       "_" + (arg ? "uint32" : tname<T>()) + "_bn" + std::to_string(bn) + "_tn8";
    std::size_t out_size = arg ? 4 : sizeof(T);
    auto out = rig.zeros(data.size() * out_size);
    // Neighbours in a strided input row lie `rows` elements apart, but the output is packed in
    // both forms, so the checks below read row r at r * size either way.
    uint64_t size64 = size, in_sorted = contiguous ? 1 : rows, out_sorted = 1;
    rig.launch(Source::BlockSort, name, Grid{1, rows, 1, static_cast<uint64_t>(bn), 1, 1}, [&](const ComputeCommandEncoder& e) {
      set_params(e, *in, Output{out.get(), 0}, size64, in_sorted, out_sorted);
      // Slots 0 to 4 are filled above, and the two kernel families differ from slot 5 on. The
      // contiguous one takes just the distance between rows, for input and output.
      if (contiguous) {
        set_param(e, 5, uint64_t(size));
        set_param(e, 6, uint64_t(size));
      } else {
        // The strided family takes the remaining dimensions as a count, a shape and strides. Here
        // that is one dimension of `rows`, with rows starting one element apart in the input and
        // `size` apart in the output.
        std::vector<uint64_t> shape{rows}, in_strides{1}, out_strides{uint64_t(size)};
        set_param(e, 5, uint64_t(1));
        set_param(e, 6, shape);
        set_param(e, 7, in_strides);
        set_param(e, 8, out_strides);
      }
      // Both scratch arrays are sized for the full block n, not for size, because a short row is
      // padded up to the block.
      e.set_threadgroup_memory_length(0, n * sizeof(T));
      e.set_threadgroup_memory_length(1, n * 4);
    });
    for (int r = 0; r < rows; ++r) {
      std::vector<T> row(data.begin() + r * size, data.begin() + (r + 1) * size);
      if (arg) {
        auto got = rig.get<uint32_t>(out, data.size());
        expect_sorted_row<T>(row, nullptr, got.data() + r * size, name + " row " + std::to_string(r));
      } else {
        auto got = rig.get<T>(out, data.size());
        expect_sorted_row<T>(row, got.data() + r * size, nullptr, name + " row " + std::to_string(r));
      }
    }
  }
}

// The function pointer holds an instantiation of check_block_sort, which lets one table mix
// element types.
struct BlockCase {
  const char* id;
  void (*run)(int, int, bool);
  int bn, size;
  bool contiguous;
};

TEST(MetalSortKernels, BlockSortsMatchStableSort) {
  const BlockCase cases[] = {
      {"u8 full block", check_block_sort<uint8_t>, 128, 1024, true},
      {"u8 strided", check_block_sort<uint8_t>, 256, 1500, false},
      {"u32 one element", check_block_sort<uint32_t>, 128, 1, true},
      {"u32 bn512", check_block_sort<uint32_t>, 512, 3001, false},
      {"f16 padded", check_block_sort<f16>, 256, 777, true},
      {"f32 bn128", check_block_sort<float>, 128, 1000, false},
      {"f32 bn512 full", check_block_sort<float>, 512, 4096, true},
      {"bf16 strided", check_block_sort<bf16>, 512, 2500, false},
      {"i64 bn128", check_block_sort<int64_t>, 128, 900, true},
      {"i64 bn256 strided", check_block_sort<int64_t>, 256, 2047, false},
      {"i8 padded", check_block_sort<int8_t>, 128, 333, true},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.id);
    c.run(c.bn, c.size, c.contiguous);
  }
}

// The multi-block sort of rows longer than one block: sort the blocks, then
// partition and merge until one run remains.
template <class T>
void check_multi_block(int size) {
  Rig rig;
  // Eight-byte types use half the threads, so a block is 2048 elements instead of 4096. Either way
  // 8-byte and 4-byte values fill 16384 bytes of threadgroup memory.
  const int rows = 2, bn = sizeof(T) == 8 ? 256 : 512, n = bn * 8;
  const std::string suffix = tname<T>() + "_uint32_bn" + std::to_string(bn) + "_tn8";
  // Rounded up so that a partial block counts: 8315 elements in blocks of 4096 give (8315 + 4095)
  // / 4096 = 3.
  const uint64_t n_blocks = (size + n - 1) / n, size64 = size;
  std::vector<T> data = row_values<T>(rows, size, size);
  auto in = rig.put(data);
  // Two pairs of buffers take turns, because a merge pass reads one pair while writing the other.
  SharedBuffer vals[2] = {rig.zeros(data.size() * sizeof(T)), rig.zeros(data.size() * sizeof(T))};
  SharedBuffer idxs[2] = {rig.zeros(data.size() * 4), rig.zeros(data.size() * 4)};
  // Each row needs one more entry than it has blocks, matching the n_blocks + 1 threads of the
  // partition launch.
  auto parts = rig.zeros(rows * (n_blocks + 1) * 4);
  auto tg_memory = [&](const ComputeCommandEncoder& e) {
    e.set_threadgroup_memory_length(0, n * sizeof(T));
    e.set_threadgroup_memory_length(1, n * 4);
  };
  rig.launch(Source::BlockSort, "sort_mbsort_" + suffix, Grid{n_blocks, rows, 1, uint64_t(bn), 1, 1},
             [&](const ComputeCommandEncoder& e) {
               set_params(e, *in, Output{vals[0].get(), 0}, Output{idxs[0].get(), 0}, size64, uint64_t{1}, size64);
               tg_memory(e);
             });
  int cur = 0;
  // On entry, runs of merge_tiles / 2 blocks are sorted, and the loop ends once such a run covers
  // the row. Three blocks merge at 2 and 4 and stop at 8, whose half is no longer below 3. A
  // single block would need no pass and stay in pair 0.
  for (uint64_t merge_tiles = 2; merge_tiles / 2 < n_blocks; merge_tiles *= 2, cur ^= 1) {
    // Must come before the merge of the same pass, which reads `parts`. The split points depend on
    // vals[cur] and on merge_tiles, so they are recomputed every pass.
    rig.launch(Source::BlockSort, "partition_mbsort_" + suffix, Grid{1, rows, 1, n_blocks + 1, 1, 1},
               [&](const ComputeCommandEncoder& e) {
                 set_params(e, Output{parts.get(), 0}, *vals[cur], size64, merge_tiles, n_blocks);
               });
    rig.launch(Source::BlockSort, "merge_mbsort_" + suffix, Grid{n_blocks, rows, 1, uint64_t(bn), 1, 1},
               [&](const ComputeCommandEncoder& e) {
                 set_params(e, *parts, *vals[cur], *idxs[cur], Output{vals[cur ^ 1].get(), 0},
                            Output{idxs[cur ^ 1].get(), 0}, size64, merge_tiles, n_blocks);
                 tg_memory(e);
               });
  }
  // The loop flips `cur` after each merge, so it now names the pair written last.
  auto got_vals = rig.get<T>(vals[cur], data.size());
  auto got_idx = rig.get<uint32_t>(idxs[cur], data.size());
  for (int r = 0; r < rows; ++r) {
    std::vector<T> row(data.begin() + r * size, data.begin() + (r + 1) * size);
    expect_sorted_row<T>(row, got_vals.data() + r * size, got_idx.data() + r * size, suffix);
  }
}

TEST(MetalSortKernels, MultiBlockSortsMatchStableSort) {
  check_multi_block<uint8_t>(4096 * 2 + 123);  // three blocks: two merge passes
  // One element past a full block leaves a second block holding a single value.
  check_multi_block<uint32_t>(4096 + 1);
  check_multi_block<f16>(4096 * 4 + 5);        // five blocks: three passes, a lone last run
  // Exactly two full blocks, so nothing is padded.
  check_multi_block<float>(4096 * 2);
  check_multi_block<bf16>(5000);
  check_multi_block<int64_t>(2048 * 3 - 7);
  check_multi_block<int8_t>(4097);
}

// Looks the names up without launching anything, which also covers type and width combinations the
// sorting tests leave out.
TEST(MetalSortKernels, EveryListedSortKernelResolves) {
  Rig rig;
  const char* types[] = {"uint8", "uint32", "float16", "float32", "bfloat16", "int64", "int8"};
  for (std::string t : types) {
    std::vector<int> bns = t == "int64" ? std::vector<int>{128, 256} : std::vector<int>{128, 256, 512};
    for (int bn : bns)
      for (std::string pre : {"c_block_sort_", "nc_block_sort_", "carg_block_sort_", "ncarg_block_sort_"}) {
        std::string out = pre.find("arg") != std::string::npos ? "uint32" : t;
        std::string name = pre + t + "_" + out + "_bn" + std::to_string(bn) + "_tn8";
        EXPECT_TRUE(rig.resolves(Source::BlockSort, name)) << name;
      }
    std::string mb = t + "_uint32_bn" + (t == "int64" ? "256" : "512") + "_tn8";
    for (std::string stage : {"sort_mbsort_", "partition_mbsort_", "merge_mbsort_"})
      EXPECT_TRUE(rig.resolves(Source::BlockSort, stage + mb)) << stage + mb;
  }
  // A width that int64 does not have. It also shows that resolves() can answer false, without
  // which the checks above would prove little.
  EXPECT_FALSE(rig.resolves(Source::BlockSort, "c_block_sort_int64_int64_bn512_tn8"));
}

// Bitonic row argsort: one threadgroup of ncols_pad threads per row.
template <class T>
void check_argsort(const std::string& tag, int ncols) {
  Rig rig;
  const int rows = 3;
  uint64_t pad = 1;
  while (pad < uint64_t(ncols)) pad *= 2;
  // Distinct values per row (37 is prime to every ncols used), so the order
  // is unique in both directions.
  std::vector<T> x(rows * ncols);
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < ncols; ++i) {
      // r * 5 rotates each row's permutation, so a kernel that read the wrong row would give a
      // different order.
      double v = static_cast<double>((i * 37 + r * 5) % ncols);
      if constexpr (std::is_signed_v<T> || !std::is_integral_v<T>) v -= ncols / 2;
      x[r * ncols + i] = from_f64<T>(v);
    }
  auto in = rig.put(x);
  for (bool asc : {true, false}) {
    std::string name = std::string(asc ? "asort_asc_" : "asort_desc_") + tag;
    auto out = rig.zeros(x.size() * 4);
    // One threadgroup per row with one thread per padded slot: 5 columns run on 8 threads, 100 on
    // 128. The kernel gets both the real and the padded width and has to keep padding out of the
    // first ncols results.
    rig.launch(Source::Argsort, name, Grid{1, rows, 1, pad, 1, 1}, [&](const ComputeCommandEncoder& e) {
      set_params(e, *in, Output{out.get(), 0}, uint64_t(ncols), pad);
      e.set_threadgroup_memory_length(0, pad * 4);
    });
    auto got = rig.get<uint32_t>(out, x.size());
    for (int r = 0; r < rows; ++r) {
      std::vector<uint32_t> want(ncols);
      std::iota(want.begin(), want.end(), 0u);
      // An unstable sort is enough here because a row holds no equal values.
      std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
        double va = to_f64(x[r * ncols + a]), vb = to_f64(x[r * ncols + b]);
        return asc ? va < vb : va > vb;
      });
      for (int i = 0; i < ncols; ++i) ASSERT_EQ(got[r * ncols + i], want[i]) << name << " ncols " << ncols << " row " << r;
    }
  }
}

TEST(MetalSortKernels, ArgsortAscendingAndDescending) {
  for (int ncols : {1, 5, 100}) {
    SCOPED_TRACE(ncols);
    check_argsort<float>("f32", ncols);
    check_argsort<f16>("f16", ncols);
    check_argsort<uint8_t>("u8", ncols);
    check_argsort<uint32_t>("u32", ncols);
    check_argsort<int64_t>("i64", ncols);
    check_argsort<int8_t>("i8", ncols);
    check_argsort<bf16>("bf16", ncols);
  }
  check_argsort<float>("f32", 64);  // already a power of two: no padding
}

// NaNs sort above every number: last when ascending, first when descending,
// as on the CPU; equal values (and NaNs) keep their column order.
template <class T>
void check_argsort_nan(const std::string& tag) {
  Rig rig;
  const int ncols = 11;
  // The next power of two above 11 columns, which leaves five padded slots that must not mix with
  // the real NaNs.
  const uint64_t pad = 16;
  const std::vector<double> v = {2.0, NAN, -INFINITY, 1.0, NAN, 2.0, INFINITY, -0.0, 0.0, NAN, -3.0};
  std::vector<T> x;
  for (double d : v) x.push_back(from_f64<T>(d));
  auto in = rig.put(x);
  const std::vector<uint32_t> asc = {2, 10, 7, 8, 3, 0, 5, 6, 1, 4, 9};
  // Not the reverse of `asc`: ties keep column order in both directions, so 0 stays before 5 (both
  // 2.0), 7 before 8 (-0 and 0) and 1, 4, 9 (NaN) stay in sequence.
  const std::vector<uint32_t> desc = {1, 4, 9, 6, 0, 5, 3, 7, 8, 10, 2};
  for (bool up : {true, false}) {
    std::string name = std::string(up ? "asort_asc_" : "asort_desc_") + tag;
    auto out = rig.zeros(ncols * 4);
    rig.launch(Source::Argsort, name, Grid{1, 1, 1, pad, 1, 1}, [&](const ComputeCommandEncoder& e) {
      set_params(e, *in, Output{out.get(), 0}, uint64_t(ncols), pad);
      e.set_threadgroup_memory_length(0, pad * 4);
    });
    EXPECT_EQ(rig.get<uint32_t>(out, ncols), up ? asc : desc) << name;
  }
}

TEST(MetalSortKernels, ArgsortPutsNanAboveEveryNumber) {
  check_argsort_nan<float>("f32");
  check_argsort_nan<f16>("f16");
  check_argsort_nan<bf16>("bf16");
}

}  // namespace
