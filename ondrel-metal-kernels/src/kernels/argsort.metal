// Row argsort: one threadgroup per row sorts the row's column indices with a
// bitonic network over ncols_pad (a power of two, at least ncols) entries,
// one thread per entry. Indices at or past ncols are padding and always sort
// last, so the first ncols entries are the row's order.
#include <metal_stdlib>
using namespace metal;

// Ascending order with NaN above every number (integers have none).
template <class T>
METAL_FUNC bool asort_below(T x, T y) {
  return x < y || (x == x && y != y);
}

// Whether column a must come after column b in the requested order: NaNs
// last when ascending and first when descending, as on the CPU path; equal
// values (NaNs among themselves) keep their column order, so the sort is
// stable.
template <bool ASC, class T>
METAL_FUNC bool asort_after(device const T* row, uint a, uint b, size_t ncols) {
  if (a >= ncols) return b < ncols || a > b;
  if (b >= ncols) return false;
  const T x = row[a], y = row[b];
  if (ASC ? asort_below(y, x) : asort_below(x, y)) return true;
  if (ASC ? asort_below(x, y) : asort_below(y, x)) return false;
  return a > b;
}

template <bool ASC, class T>
METAL_FUNC void asort_row(device const T* x, device uint* dst, size_t ncols, size_t ncols_pad,
                          threadgroup uint* idx, uint col, uint row) {
  device const T* src = x + size_t(row) * ncols;
  idx[col] = col;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  for (uint k = 2; k <= ncols_pad; k *= 2) {
    for (uint j = k / 2; j > 0; j /= 2) {
      uint partner = col ^ j;
      if (partner > col) {
        uint a = idx[col], b = idx[partner];
        // Blocks with (col & k) == 0 run in the requested direction, the
        // others in the opposite one.
        bool swap = (col & k) == 0 ? asort_after<ASC>(src, a, b, ncols) : asort_after<ASC>(src, b, a, ncols);
        if (swap) {
          idx[col] = b;
          idx[partner] = a;
        }
      }
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
  }
  if (col < ncols) dst[size_t(row) * ncols + col] = idx[col];
}

#define ASORT(NAME, T, ASC)                                                                  \
  kernel void NAME(device const T* x [[buffer(0)]], device uint* dst [[buffer(1)]],          \
                   constant size_t& ncols [[buffer(2)]], constant size_t& ncols_pad [[buffer(3)]], \
                   threadgroup uint* idx [[threadgroup(0)]],                                 \
                   uint3 tgpig [[threadgroup_position_in_grid]],                             \
                   uint3 tpitg [[thread_position_in_threadgroup]]) {                         \
    asort_row<ASC>(x, dst, ncols, ncols_pad, idx, tpitg.x, tgpig.y);                         \
  }

#define ASORT_BOTH(TAG, T)            \
  ASORT(asort_asc_##TAG, T, true)     \
  ASORT(asort_desc_##TAG, T, false)

ASORT_BOTH(f32, float)
ASORT_BOTH(f16, half)
ASORT_BOTH(u8, uchar)
ASORT_BOTH(u32, uint)
ASORT_BOTH(i64, long)
ASORT_BOTH(i8, char)
#if defined(__HAVE_BFLOAT__)
ASORT_BOTH(bf16, bfloat)
#endif
