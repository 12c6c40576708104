// Sorts along one axis. A single-block sort handles rows of up to bn * tn
// elements in one threadgroup: each thread sorts its tn elements, then runs
// of growing length are merged pairwise, every thread placing tn outputs
// from the merge-path partition of its diagonal. Rows shorter than bn * tn
// are padded with the type's limit value, which sorts after every real
// element. Longer rows use the multi-block sort: sort blocks of bn * tn
// elements with their indices, then repeatedly find the merge-path
// partitions of pairs of sorted runs and merge them block by block.
//
// Order is ascending, NaN last; equal elements keep their input order.
#include <metal_stdlib>
using namespace metal;

template <class T>
METAL_FUNC bool sort_less(T a, T b) {
  return a < b || (b != b && a == a);
}

// Padding: the largest integer; NaN for floating types (NaN sorts last).
template <class T>
METAL_FUNC T sort_limit() {
  return numeric_limits<T>::max();
}
template <>
METAL_FUNC float sort_limit<float>() {
  return NAN;
}
template <>
METAL_FUNC half sort_limit<half>() {
  return half(NAN);
}
#if defined(__HAVE_BFLOAT__)
template <>
METAL_FUNC bfloat sort_limit<bfloat>() {
  return bfloat(NAN);
}
#endif

// How many of A's elements are among the first `diag` outputs of the stable
// merge of A and B (A first on ties).
template <class P>
METAL_FUNC int merge_partition(P as, P bs, int a_sz, int b_sz, int diag) {
  int lo = max(0, diag - b_sz), hi = min(diag, a_sz);
  while (lo < hi) {
    int md = lo + (hi - lo) / 2;
    if (sort_less(bs[diag - 1 - md], as[md])) hi = md;
    else lo = md + 1;
  }
  return hi;
}

// Merges the next TN outputs of A and B into registers.
template <class T, short TN>
METAL_FUNC void merge_step(const threadgroup T* as, const threadgroup uint* ai, int a_sz,
                           const threadgroup T* bs, const threadgroup uint* bi, int b_sz,
                           thread T* vals, thread uint* idxs) {
  int a = 0, b = 0;
  for (short i = 0; i < TN; ++i) {
    bool take_b = b < b_sz && (a >= a_sz || sort_less(T(bs[b]), T(as[a])));
    if (take_b) {
      vals[i] = bs[b];
      idxs[i] = bi[b];
      ++b;
    } else if (a < a_sz) {
      vals[i] = as[a];
      idxs[i] = ai[a];
      ++a;
    } else {
      vals[i] = sort_limit<T>();
      idxs[i] = 0;
    }
  }
}

// Sorts the BN * TN values (and, their indices) held in threadgroup
// memory. Every thread of the group takes part.
template <class T, short BN, short TN>
METAL_FUNC void block_merge_sort(threadgroup T* vals, threadgroup uint* idxs, uint lid) {
  T tv[TN];
  uint ti[TN];
  int st = int(lid) * TN;
  for (short i = 0; i < TN; ++i) {
    tv[i] = vals[st + i];
    ti[i] = idxs[st + i];
  }
  // Odd-even transposition: stable, TN rounds suffice.
  for (short r = 0; r < TN; ++r)
    for (short j = r & 1; j < TN - 1; j += 2)
      if (sort_less(tv[j + 1], tv[j])) {
        T v = tv[j];
        tv[j] = tv[j + 1];
        tv[j + 1] = v;
        uint x = ti[j];
        ti[j] = ti[j + 1];
        ti[j + 1] = x;
      }
  for (short i = 0; i < TN; ++i) {
    vals[st + i] = tv[i];
    idxs[st + i] = ti[i];
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (int merge_threads = 2; merge_threads <= BN; merge_threads *= 2) {
    int group = int(lid) / merge_threads, lane = int(lid) % merge_threads;
    int sort_sz = TN * merge_threads, sort_st = sort_sz * group;
    int half_sz = sort_sz / 2, diag = TN * lane;
    const threadgroup T* as = vals + sort_st;
    const threadgroup T* bs = as + half_sz;
    int p = merge_partition(as, bs, half_sz, half_sz, diag);
    merge_step<T, TN>(as + p, idxs + sort_st + p, half_sz - p, bs + (diag - p), idxs + sort_st + half_sz + (diag - p),
                      half_sz - (diag - p), tv, ti);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (short i = 0; i < TN; ++i) {
      vals[sort_st + diag + i] = tv[i];
      idxs[sort_st + diag + i] = ti[i];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
}

// Loads one row (strided) into threadgroup memory with its indices, padded.
template <class T, short BN, short TN>
METAL_FUNC void load_row(device const T* row, int size, size_t stride, threadgroup T* vals, threadgroup uint* idxs,
                         uint lid) {
  for (int i = int(lid); i < BN * TN; i += BN) {
    vals[i] = i < size ? row[size_t(i) * stride] : sort_limit<T>();
    idxs[i] = uint(i);
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
}

template <class T, class OutT, bool ARG, short BN, short TN>
METAL_FUNC void sort_one_row(device const T* row, device OutT* out, int size, size_t in_stride, size_t out_stride,
                             threadgroup T* vals, threadgroup uint* idxs, uint lid) {
  load_row<T, BN, TN>(row, size, in_stride, vals, idxs, lid);
  block_merge_sort<T, BN, TN>(vals, idxs, lid);
  for (int i = int(lid); i < size; i += BN) {
    if (ARG) out[size_t(i) * out_stride] = OutT(idxs[i]);
    else out[size_t(i) * out_stride] = OutT(vals[i]);
  }
}

// Contiguous rows: row r starts at r * segment stride.
#define BLOCK_SORT_C(NAME, T, OutT, ARG, BN, TN)                                  \
  kernel void NAME(device const T* inp [[buffer(0)]], device OutT* out [[buffer(1)]],                \
                   constant size_t& size_sorted_axis [[buffer(2)]],                                   \
                   constant size_t& in_stride_sorted_axis [[buffer(3)]],                              \
                   constant size_t& out_stride_sorted_axis [[buffer(4)]],                             \
                   constant size_t& in_stride_segment_axis [[buffer(5)]],                             \
                   constant size_t& out_stride_segment_axis [[buffer(6)]],                            \
                   threadgroup T* vals [[threadgroup(0)]], threadgroup uint* idxs [[threadgroup(1)]],                                  \
                   uint3 tid [[threadgroup_position_in_grid]], uint3 lid [[thread_position_in_threadgroup]]) { \
    sort_one_row<T, OutT, ARG, BN, TN>(inp + size_t(tid.y) * in_stride_segment_axis,                  \
                                       out + size_t(tid.y) * out_stride_segment_axis, int(size_sorted_axis), \
                                       in_stride_sorted_axis, out_stride_sorted_axis, vals, idxs, lid.x); \
  }

// Non-contiguous rows: row r is decomposed over nc_shape (row-major) and
// placed with the input's and output's strides of those dims.
#define BLOCK_SORT_NC(NAME, T, OutT, ARG, BN, TN)                                 \
  kernel void NAME(device const T* inp [[buffer(0)]], device OutT* out [[buffer(1)]],                \
                   constant size_t& size_sorted_axis [[buffer(2)]],                                   \
                   constant size_t& in_stride_sorted_axis [[buffer(3)]],                              \
                   constant size_t& out_stride_sorted_axis [[buffer(4)]],                             \
                   constant size_t& nc_dim [[buffer(5)]], constant size_t* nc_shape [[buffer(6)]],    \
                   constant size_t* in_nc_strides [[buffer(7)]],                                      \
                   constant size_t* out_nc_strides [[buffer(8)]],                                     \
                   threadgroup T* vals [[threadgroup(0)]], threadgroup uint* idxs [[threadgroup(1)]],                                  \
                   uint3 tid [[threadgroup_position_in_grid]], uint3 lid [[thread_position_in_threadgroup]]) { \
    size_t in_off = 0, out_off = 0, r = tid.y;                                                        \
    for (int d = int(nc_dim) - 1; d >= 0; --d) {                                                      \
      size_t c = r % nc_shape[d];                                                                     \
      r /= nc_shape[d];                                                                               \
      in_off += c * in_nc_strides[d];                                                                 \
      out_off += c * out_nc_strides[d];                                                               \
    }                                                                                                 \
    sort_one_row<T, OutT, ARG, BN, TN>(inp + in_off, out + out_off, int(size_sorted_axis),           \
                                       in_stride_sorted_axis, out_stride_sorted_axis, vals, idxs, lid.x); \
  }

#define BLOCK_SORT_CONFIG(TNAME, T, BN, TN)                                                                         \
  BLOCK_SORT_C(c_block_sort_##TNAME##_##TNAME##_bn##BN##_tn##TN, T, T, false, BN, TN)                    \
  BLOCK_SORT_NC(nc_block_sort_##TNAME##_##TNAME##_bn##BN##_tn##TN, T, T, false, BN, TN)                  \
  BLOCK_SORT_C(carg_block_sort_##TNAME##_uint32_bn##BN##_tn##TN, T, uint, true, BN, TN)       \
  BLOCK_SORT_NC(ncarg_block_sort_##TNAME##_uint32_bn##BN##_tn##TN, T, uint, true, BN, TN)

// Multi-block sort, stage 1: each threadgroup sorts one block of a row and
// writes the sorted values and their positions in the row.
template <class T, short BN, short TN>
METAL_FUNC void mb_block_sort(device const T* inp, device T* out_vals, device uint* out_idxs, int size,
                              size_t stride_sorted_axis, size_t stride_segment_axis, threadgroup T* vals,
                              threadgroup uint* idxs, uint3 tid, uint lid) {
  const int n = BN * TN;
  int base = int(tid.x) * n;
  device const T* row = inp + size_t(tid.y) * stride_segment_axis;
  for (int i = int(lid); i < n; i += BN) {
    int at = base + i;
    vals[i] = at < size ? row[size_t(at) * stride_sorted_axis] : sort_limit<T>();
    idxs[i] = uint(at);
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  block_merge_sort<T, BN, TN>(vals, idxs, lid);
  size_t row_out = size_t(tid.y) * size_t(size);
  for (int i = int(lid); i < n && base + i < size; i += BN) {
    out_vals[row_out + base + i] = vals[i];
    out_idxs[row_out + base + i] = idxs[i];
  }
}

// Stage 2 (per merge pass, runs of merge_tiles / 2 blocks are merged into
// runs of merge_tiles blocks): the position in the row where block i's share
// of its run's first half starts, for i = 0 .. n_blocks.
template <class T, short BN, short TN>
METAL_FUNC void mb_partition(device uint* block_partitions, device const T* dev_vals, int size, int merge_tiles,
                             int n_blocks, uint row, uint lid, uint threads) {
  const int n = BN * TN;
  device const T* vals = dev_vals + size_t(row) * size_t(size);
  device uint* parts = block_partitions + size_t(row) * size_t(n_blocks + 1);
  for (int i = int(lid); i <= n_blocks; i += int(threads)) {
    int group = i / merge_tiles, lane = i % merge_tiles;
    int sort_sz = n * merge_tiles, sort_st = sort_sz * group;
    int a_st = min(size, sort_st), a_ed = min(size, sort_st + sort_sz / 2);
    int b_st = a_ed, b_ed = min(size, b_st + sort_sz / 2);
    int diag = min(b_ed - a_st, n * lane);
    parts[i] = uint(a_st + merge_partition(vals + a_st, vals + b_st, a_ed - a_st, b_ed - b_st, diag));
  }
}

// Stage 3: each threadgroup produces one block of the merged run from the
// ranges of A and B its partitions delimit.
template <class T, short BN, short TN>
METAL_FUNC void mb_merge(device const uint* block_partitions, device const T* in_vals, device const uint* in_idxs,
                         device T* out_vals, device uint* out_idxs, int size, int merge_tiles, int n_blocks,
                         threadgroup T* vals, threadgroup uint* idxs, uint3 tid, uint lid) {
  const int n = BN * TN;
  int block = int(tid.x);
  size_t row_off = size_t(tid.y) * size_t(size);
  device const uint* parts = block_partitions + size_t(tid.y) * size_t(n_blocks + 1);
  int group = block / merge_tiles;
  int sort_sz = n * merge_tiles, sort_st = sort_sz * group, diag = n * block - sort_st;
  int a_st = int(parts[block]), a_ed = int(parts[block + 1]);
  int b_st = min(size, 2 * sort_st + sort_sz / 2 + diag - a_st);
  int b_ed = min(size, 2 * sort_st + sort_sz / 2 + diag + n - a_ed);
  if (block % merge_tiles == merge_tiles - 1) {
    a_ed = min(size, sort_st + sort_sz / 2);
    b_ed = min(size, sort_st + sort_sz);
  }
  int a_sz = a_ed - a_st, b_sz = b_ed - b_st;
  for (int i = int(lid); i < n; i += BN) {
    if (i < a_sz) {
      vals[i] = in_vals[row_off + a_st + i];
      idxs[i] = in_idxs[row_off + a_st + i];
    } else if (i < a_sz + b_sz) {
      vals[i] = in_vals[row_off + b_st + i - a_sz];
      idxs[i] = in_idxs[row_off + b_st + i - a_sz];
    } else {
      vals[i] = sort_limit<T>();
      idxs[i] = 0;
    }
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  int d = TN * int(lid);
  int p = merge_partition(vals, vals + a_sz, a_sz, b_sz, d);
  T tv[TN];
  uint ti[TN];
  merge_step<T, TN>(vals + p, idxs + p, a_sz - p, vals + a_sz + (d - p), idxs + a_sz + (d - p), b_sz - (d - p), tv, ti);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (short i = 0; i < TN; ++i) {
    vals[d + i] = tv[i];
    idxs[d + i] = ti[i];
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  int base = block * n;
  for (int i = int(lid); i < n && base + i < size; i += BN) {
    out_vals[row_off + base + i] = vals[i];
    out_idxs[row_off + base + i] = idxs[i];
  }
}

#define MB_SORT(TNAME, T, BN, TN)                                                                                 \
  kernel void sort_mbsort_##TNAME##_uint32_bn##BN##_tn##TN(                                                        \
      device const T* inp [[buffer(0)]], device T* out_vals [[buffer(1)]], device uint* out_idxs [[buffer(2)]],   \
      constant size_t& size_sorted_axis [[buffer(3)]], constant size_t& stride_sorted_axis [[buffer(4)]],         \
      constant size_t& stride_segment_axis [[buffer(5)]], threadgroup T* vals [[threadgroup(0)]],                 \
      threadgroup uint* idxs [[threadgroup(1)]], uint3 tid [[threadgroup_position_in_grid]],                      \
      uint3 lid [[thread_position_in_threadgroup]]) {                                                             \
    mb_block_sort<T, BN, TN>(inp, out_vals, out_idxs, int(size_sorted_axis), stride_sorted_axis,                  \
                             stride_segment_axis, vals, idxs, tid, lid.x);                        \
  }                                                                                                               \
  kernel void partition_mbsort_##TNAME##_uint32_bn##BN##_tn##TN(                                                   \
      device uint* block_partitions [[buffer(0)]], device const T* dev_vals [[buffer(1)]],                        \
      constant size_t& size_sorted_axis [[buffer(2)]], constant size_t& merge_tiles [[buffer(3)]],                \
      constant size_t& n_blocks [[buffer(4)]], uint3 tid [[threadgroup_position_in_grid]],                        \
      uint3 lid [[thread_position_in_threadgroup]], uint3 tptg [[threads_per_threadgroup]]) {                     \
    mb_partition<T, BN, TN>(block_partitions, dev_vals, int(size_sorted_axis), int(merge_tiles), int(n_blocks),   \
                            tid.y, lid.x, tptg.x);                                                                \
  }                                                                                                               \
  kernel void merge_mbsort_##TNAME##_uint32_bn##BN##_tn##TN(                                                       \
      device const uint* block_partitions [[buffer(0)]], device const T* in_vals [[buffer(1)]],                   \
      device const uint* in_idxs [[buffer(2)]], device T* out_vals [[buffer(3)]],                                 \
      device uint* out_idxs [[buffer(4)]], constant size_t& size_sorted_axis [[buffer(5)]],                       \
      constant size_t& merge_tiles [[buffer(6)]], constant size_t& n_blocks [[buffer(7)]],                        \
      threadgroup T* vals [[threadgroup(0)]], threadgroup uint* idxs [[threadgroup(1)]],                          \
      uint3 tid [[threadgroup_position_in_grid]], uint3 lid [[thread_position_in_threadgroup]]) {                 \
    mb_merge<T, BN, TN>(block_partitions, in_vals, in_idxs, out_vals, out_idxs, int(size_sorted_axis),            \
                        int(merge_tiles), int(n_blocks), vals, idxs, tid, lid.x);                 \
  }

#define SORT_TYPE(TNAME, T)            \
  BLOCK_SORT_CONFIG(TNAME, T, 128, 8)  \
  BLOCK_SORT_CONFIG(TNAME, T, 256, 8)  \
  BLOCK_SORT_CONFIG(TNAME, T, 512, 8)  \
  MB_SORT(TNAME, T, 512, 8)

SORT_TYPE(uint8, uchar)
SORT_TYPE(uint32, uint)
SORT_TYPE(float16, half)
SORT_TYPE(float32, float)
SORT_TYPE(int8, char)
#if defined(__HAVE_BFLOAT__)
SORT_TYPE(bfloat16, bfloat)
#endif
// Eight-byte values: at most 256 threads, so a block's values and indices
// fit in threadgroup memory.
BLOCK_SORT_CONFIG(int64, long, 128, 8)
BLOCK_SORT_CONFIG(int64, long, 256, 8)
MB_SORT(int64, long, 256, 8)
