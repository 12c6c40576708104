// Softmax rows (softmax.hpp). A float32 slice takes three passes: its
// maximum; the shifted exponentials block by block of the summation grid,
// each block summed while it is still in the first-level cache; the scaling
// (or, for log-softmax, the shifted inputs less the log of the sum); a
// softmax whose result is of a half type may ask for its exponentials
// rounded to that type before the scaling (the sum stays unrounded). A
// float64 slice exponentiates the whole slice before its eight-lane sum.
// Float32 slices along an inner dimension are taken eight neighbours at a
// time, one per vector lane, in the row kernel's order of operations.
// The eight-lane helpers are always inlined into their callers; GCC still
// notes that their out-of-line calling convention would differ with AVX.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/reductions/lane_scan.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/reductions/row_sum8.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "ondrel/float_types.hpp"
#include "platform/vecmath.hpp"
#include "softmax_block_sum.hpp"

namespace ondrel::cpu {
namespace {

// exp of n contiguous values in place, through the platform's vector maths.
void exp_in_place(float* v, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    int count = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
    vvexpf(v + done, v + done, &count);
    done += static_cast<std::size_t>(count);
  }
}
void exp_in_place(double* v, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    int count = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
    vvexp(v + done, v + done, &count);
    done += static_cast<std::size_t>(count);
  }
}

// The value rounded to a half type (F16, BF16), else unchanged.
double rounded(double v, DType to) {
  if (to == DType::F16) return f16::from_f32(static_cast<float>(v)).to_f64();
  if (to == DType::BF16) return bf16::from_f32(static_cast<float>(v)).to_f64();
  return v;
}

#define ONDREL_SOFTMAX_INLINE inline __attribute__((always_inline))

// Eight float32 lanes: two SSE or NEON registers, one AVX register in the
// functions compiled for AVX2. Each lane is an independent IEEE float, so
// both widths give the same bits.
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

ONDREL_SOFTMAX_INLINE F8 load8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ONDREL_SOFTMAX_INLINE void store8(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }
ONDREL_SOFTMAX_INLINE F8 splat8(float v) { return F8{v, v, v, v, v, v, v, v}; }

// The maximum of a float32 slice and whether it holds a NaN, as
// extremum_value gives them, in two eight-lane running maxima. The value is
// exact whatever the order except for the sign of a zero maximum, so a zero
// is found again by the scan in extremum_value's order.
ONDREL_SOFTMAX_INLINE float row_max(const float* p, std::size_t n, bool& nan) {
  if (n < 16) return extremum_value<float, false>(p, n, nan);
  F8 a = splat8(p[0]), b = a;
  I8 nans = {};
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const F8 x = load8(p + k), y = load8(p + k + 8);
    const I8 mx = x > a, my = y > b;
    a = (F8)(((I8)x & mx) | ((I8)a & ~mx));
    b = (F8)(((I8)y & my) | ((I8)b & ~my));
    nans |= (x != x) | (y != y);
  }
  auto pick = [](float v, float l) { return v > l ? v : l; };
  float m = a[0];
  bool any = false;
  for (std::size_t j = 0; j < 8; ++j) {
    m = pick(a[j], m);
    m = pick(b[j], m);
    any = any || nans[j] != 0;
  }
  for (; k < n; ++k) {
    m = pick(p[k], m);
    any = any || p[k] != p[k];
  }
  nan = any || m != m;
  if (m == 0.0f) return extremum_value<float, false>(p, n, nan);
  return m;
}

// q[k] = p[k] - shift.
ONDREL_SOFTMAX_INLINE void shifted(const float* p, std::size_t n, float shift, float* q) {
  const F8 s = splat8(shift);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store8(q + k, load8(p + k) - s);
  for (; k < n; ++k) q[k] = p[k] - shift;
}

// q[k] = q[k] / d.
ONDREL_SOFTMAX_INLINE void divided(float* q, std::size_t n, float d) {
  const F8 s = splat8(d);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store8(q + k, load8(q + k) / s);
  for (; k < n; ++k) q[k] = q[k] / d;
}

// q[k] = (p[k] - shift) - e.
ONDREL_SOFTMAX_INLINE void shifted_less(const float* p, std::size_t n, float shift, float e, float* q) {
  const F8 s = splat8(shift), l = splat8(e);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) store8(q + k, (load8(p + k) - s) - l);
  for (; k < n; ++k) q[k] = (p[k] - shift) - e;
}

// The sum of exp(p[k] - shift) over a float32 slice in the blocked order;
// the exponentials are left in `e` (n values, or one block's worth when
// `keep` is false, for log-softmax which does not need them).
// `next` (or null): the slice after this one, fetched block by block as
// this one is read, since slices often start on a new page where the
// processor's own prefetch stops.
ONDREL_SOFTMAX_INLINE float shifted_exp_sum(const float* p, std::size_t n, float shift, float* e, bool keep,
                                            const float* next = nullptr) {
  return blocked_fill_sum(n, [&](std::size_t lo, std::size_t len) __attribute__((always_inline)) {
    float* q = keep ? e + lo : e;
    if (next)
      for (std::size_t k = 0; k < len; k += 16) __builtin_prefetch(next + lo + k);
    shifted(p + lo, len, shift, q);
    exp_in_place(q, len);
    return q;
  });
}

// The float64 sum of exp(p[k] - shift) over a slice, the exponentials left
// in e (n values).
double shifted_exp_sum(const double* p, std::size_t n, double shift, double* e, bool) {
  shift_scale_row(p, n, shift, 1.0, e);
  exp_in_place(e, n);
  return row_sum(e, n);
}

// The logarithm of a log-softmax slice's sum, rounded as `round_to` asks.
template <class T>
ONDREL_SOFTMAX_INLINE T log_of_sum(T sum, DType round_to) {
  if (round_to == DType::F16 || round_to == DType::BF16)
    return static_cast<T>(rounded(static_cast<double>(std::log(static_cast<T>(rounded(sum, round_to)))), round_to));
  return std::log(sum);
}

// The exponentials of a softmax slice rounded to a half type (F16, BF16)
// where `round_to` names one: the quotients are those of the rounded
// exponentials by the sum of the unrounded ones.
ONDREL_SOFTMAX_INLINE void round_exps(float* e, std::size_t n, DType round_to) {
  if (round_to != DType::F16 && round_to != DType::BF16) return;
  for (std::size_t k = 0; k < n; ++k) e[k] = static_cast<float>(rounded(e[k], round_to));
}

// One contiguous float32 slice of n values into `out`; `tmp` holds one
// block of the summation grid; `next` as shifted_exp_sum takes it.
ONDREL_SOFTMAX_INLINE void softmax_row(const float* p, std::size_t n, float* out, float* tmp, SoftmaxKind kind,
                                       DType round_to, const float* next = nullptr) {
  if (n == 0) return;
  // A NaN anywhere makes the sum, and so every result, NaN whichever value
  // the scan settles on.
  bool nan = false;
  const float m = row_max(p, n, nan);
  if (kind == SoftmaxKind::Log) {
    const float e = log_of_sum(shifted_exp_sum(p, n, m, tmp, false, next), round_to);
    shifted_less(p, n, m, e, out);
    return;
  }
  // Every element -inf: the safe form gives zeros.
  if (kind == SoftmaxKind::Safe && !nan && m == -std::numeric_limits<float>::infinity()) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  const float sum = shifted_exp_sum(p, n, m, out, true, next);
  round_exps(out, n, round_to);
  divided(out, n, sum);
}

// One contiguous float64 slice into `out`; `tmp` holds n values.
void softmax_row(const double* p, std::size_t n, double* out, double* tmp, SoftmaxKind kind, DType round_to) {
  if (n == 0) return;
  bool nan = false;
  const double m = extremum_value<double, false>(p, n, nan);
  if (kind == SoftmaxKind::Log) {
    const double e = log_of_sum(shifted_exp_sum(p, n, m, tmp, true), round_to);
    for (std::size_t k = 0; k < n; ++k) out[k] = (p[k] - m) - e;
    return;
  }
  if (kind == SoftmaxKind::Safe && !nan && m == -std::numeric_limits<double>::infinity()) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const double sum = shifted_exp_sum(p, n, m, out, true);
  shift_scale_row(out, n, 0.0, sum, out);
}

// Rows [first, end) of contiguous float32 slices.
ONDREL_SOFTMAX_INLINE void float_rows(const float* x, float* y, std::size_t n, SoftmaxKind kind, DType round_to,
                                      std::size_t first, std::size_t end) {
  float tmp[kSumBlock];
  for (std::size_t o = first; o < end; ++o)
    softmax_row(x + o * n, n, y + o * n, tmp, kind, round_to, o + 1 < end ? x + (o + 1) * n : nullptr);
}

void float_rows_base(const float* x, float* y, std::size_t n, SoftmaxKind kind, DType round_to, std::size_t first,
                     std::size_t end) {
  float_rows(x, y, n, kind, round_to, first, end);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void float_rows_avx2(const float* x, float* y, std::size_t n, SoftmaxKind kind,
                                                     DType round_to, std::size_t first, std::size_t end) {
  float_rows(x, y, n, kind, round_to, first, end);
}
bool has_avx2() { return ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2; }
#endif

// Rows [first, end) of contiguous bfloat16 (`bf`) or float16 slices: each
// row widened to float32, the float32 row kernel, the result narrowed once,
// through row buffers that stay in the cache.
ONDREL_SOFTMAX_INLINE void reduced_rows(const uint16_t* x, uint16_t* y, std::size_t n, SoftmaxKind kind,
                                        DType round_to, bool bf, std::size_t first, std::size_t end) {
  float tmp[kSumBlock];
  std::vector<float> in(n), out(n);
  for (std::size_t o = first; o < end; ++o) {
    if (bf) reduced::widen_bf16_run(x + o * n, in.data(), n);
    else reduced::widen_f16_run(x + o * n, in.data(), n);
    softmax_row(in.data(), n, out.data(), tmp, kind, round_to);
    if (bf) reduced::narrow_bf16_run(out.data(), y + o * n, n);
    else reduced::narrow_f16_run(out.data(), y + o * n, n);
  }
}

void reduced_rows_base(const uint16_t* x, uint16_t* y, std::size_t n, SoftmaxKind kind, DType round_to, bool bf,
                       std::size_t first, std::size_t end) {
  reduced_rows(x, y, n, kind, round_to, bf, first, end);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void reduced_rows_avx2(const uint16_t* x, uint16_t* y, std::size_t n,
                                                       SoftmaxKind kind, DType round_to, bool bf, std::size_t first,
                                                       std::size_t end) {
  reduced_rows(x, y, n, kind, round_to, bf, first, end);
}
#endif

template <class R>
Result<Tensor> reduced_softmax_of(const Tensor& x, SoftmaxKind kind, DType round_to) {
  constexpr bool kBf = std::is_same_v<R, bf16>;
  const HostRows<R> in = ONDREL_TRY(HostRows<R>::of(x, kBf ? DType::BF16 : DType::F16));
  const std::size_t count = x.elem_count(), n = x.rank() == 0 ? 1 : x.dims().back();
  const std::size_t outer = n == 0 ? 0 : count / n;
  HostVec<R> out = host_vec_uninit<R>(count);
  const auto* src = reinterpret_cast<const uint16_t*>(in.data());
  auto* dst = reinterpret_cast<uint16_t*>(out.data());
  if (n != 0 && outer != 0)
    parallel_rows(outer, 4 * n, [&](std::size_t first, std::size_t end) {
#if defined(__x86_64__)
      if (has_avx2()) return reduced_rows_avx2(src, dst, n, kind, round_to, kBf, first, end);
#endif
      reduced_rows_base(src, dst, n, kind, round_to, kBf, first, end);
    });
  return Tensor::from_vec_impl<R>(std::move(out), Shape(x.dims()), x.device(), false);
}

// Slices along an inner dimension are taken this many at a time, one per
// lane of an eight-lane vector: element k of a tile's slices is the vector
// at row k. Each lane sees exactly the operations the row kernel gives its
// slice, in the same order, so a tile's results are the row kernel's bit for
// bit.
constexpr std::size_t kColumns = 8;

// block_sum_lanes of one block of `len` rows of eight lanes at `e`
// (row-major, eight values a row), lane by lane.
ONDREL_SOFTMAX_INLINE F8 block_sum_tile(const float* e, std::size_t len) {
  const std::size_t steps = len / 32;
  constexpr std::size_t kParts = kSumBlock / 32 / kStretchSteps;
  // lo[part][l], hi[part][l]: lane l of the row kernel's four-lane sums.
  F8 lo[kParts][4] = {}, hi[kParts][4] = {};
  std::size_t parts = 0;
  for (std::size_t t0 = 0; t0 < steps; t0 += kStretchSteps, ++parts) {
    const std::size_t t1 = t0 + kStretchSteps < steps ? t0 + kStretchSteps : steps;
    F8 a[4][4] = {}, b[4][4] = {};  // a_q, b_q of the row kernel, lane by lane
    for (std::size_t t = t0; t < t1; ++t)
      for (std::size_t q = 0; q < 8; ++q)
        for (std::size_t l = 0; l < 4; ++l) {
          const F8 x = load8(e + (32 * t + 4 * q + l) * kColumns);
          if (q % 2 == 0) a[q / 2][l] = a[q / 2][l] + x;
          else b[q / 2][l] = b[q / 2][l] + x;
        }
    for (std::size_t l = 0; l < 4; ++l) {
      lo[parts][l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
      hi[parts][l] = (b[0][l] + b[1][l]) + (b[2][l] + b[3][l]);
    }
  }
  // pairwise_fold over the parts, lane by lane.
  for (std::size_t count = parts; count > 1;) {
    const std::size_t half = count / 2;
    for (std::size_t i = 0; i < half; ++i)
      for (std::size_t l = 0; l < 4; ++l) {
        lo[i][l] = lo[2 * i][l] + lo[2 * i + 1][l];
        hi[i][l] = hi[2 * i][l] + hi[2 * i + 1][l];
      }
    if (count % 2)
      for (std::size_t l = 0; l < 4; ++l) {
        lo[half][l] = lo[count - 1][l];
        hi[half][l] = hi[count - 1][l];
      }
    count = half + count % 2;
  }
  const F8(&u)[4] = lo[0];
  const F8(&v)[4] = hi[0];
  F8 s = ((u[0] + u[1]) + (u[2] + u[3])) + ((v[0] + v[1]) + (v[2] + v[3]));
  for (std::size_t k = 32 * steps; k < len; ++k) s = s + load8(e + k * kColumns);
  return s;
}

// Eight float32 slices of n elements, `stride` apart row to row, from
// `src` into `dst`; `e` holds one block of the summation grid for the tile.
ONDREL_SOFTMAX_INLINE void softmax_tile(const float* src, float* dst, std::size_t n, std::size_t stride,
                                        SoftmaxKind kind, DType round_to, float* e, float* column) {
  // The maxima by a scan in order (the same values as the row kernel's scan
  // except for the sign of a zero maximum, which that scan settles).
  F8 m = load8(src);
  I8 nans = {};
  for (std::size_t k = 0; k < n; ++k) {
    const F8 x = load8(src + k * stride);
    const I8 gt = x > m;
    m = (F8)(((I8)x & gt) | ((I8)m & ~gt));
    nans |= x != x;
  }
  bool nan[kColumns];
  for (std::size_t j = 0; j < kColumns; ++j) {
    nan[j] = nans[j] != 0 || m[j] != m[j];
    if (m[j] == 0.0f) {
      for (std::size_t k = 0; k < n; ++k) column[k] = src[k * stride + j];
      m[j] = extremum_value<float, false>(column, n, nan[j]);
    }
  }
  // The shifted exponentials block by block, each block summed lane by lane
  // as the row kernel sums it; the blocks' sums pairwise.
  // The block sums as plain floats (eight a block): heap memory is not
  // aligned for whole vectors.
  const std::size_t blocks = sum_blocks(n);
  std::vector<float> sums(blocks * kColumns);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t lo = b * kSumBlock, len = std::min(kSumBlock, n - lo);
    for (std::size_t k = 0; k < len; ++k) store8(e + k * kColumns, load8(src + (lo + k) * stride) - m);
    exp_in_place(e, len * kColumns);
    store8(sums.data() + b * kColumns, block_sum_tile(e, len));
    if (kind != SoftmaxKind::Log) {
      round_exps(e, len * kColumns, round_to);
      for (std::size_t k = 0; k < len; ++k) store8(dst + (lo + k) * stride, load8(e + k * kColumns));
    }
  }
  for (std::size_t count = blocks; count > 1;) {
    const std::size_t half = count / 2;
    float* t = sums.data();
    for (std::size_t i = 0; i < half; ++i)
      store8(t + i * kColumns, load8(t + 2 * i * kColumns) + load8(t + (2 * i + 1) * kColumns));
    if (count % 2) store8(t + half * kColumns, load8(t + (count - 1) * kColumns));
    count = half + count % 2;
  }
  const F8 sum = load8(sums.data());
  if (kind == SoftmaxKind::Log) {
    F8 l;
    for (std::size_t j = 0; j < kColumns; ++j) l[j] = log_of_sum(sum[j], round_to);
    for (std::size_t k = 0; k < n; ++k) store8(dst + k * stride, (load8(src + k * stride) - m) - l);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) store8(dst + k * stride, load8(dst + k * stride) / sum);
  if (kind == SoftmaxKind::Safe)
    for (std::size_t j = 0; j < kColumns; ++j)
      if (!nan[j] && m[j] == -std::numeric_limits<float>::infinity())
        for (std::size_t k = 0; k < n; ++k) dst[k * stride + j] = 0.0f;
}

// Tiles [first, end) of whole eight-slice tiles: tile u is outer position
// u / tiles, slices 8 * (u % tiles) onwards.
ONDREL_SOFTMAX_INLINE void float_tiles(const float* x, float* y, std::size_t n, std::size_t inner, std::size_t tiles,
                                       SoftmaxKind kind, DType round_to, std::size_t first, std::size_t end) {
  std::vector<float> e(kSumBlock * kColumns), column(n);
  for (std::size_t u = first; u < end; ++u) {
    const std::size_t off = (u / tiles) * n * inner + (u % tiles) * kColumns;
    softmax_tile(x + off, y + off, n, inner, kind, round_to, e.data(), column.data());
  }
}

void float_tiles_base(const float* x, float* y, std::size_t n, std::size_t inner, std::size_t tiles,
                      SoftmaxKind kind, DType round_to, std::size_t first, std::size_t end) {
  float_tiles(x, y, n, inner, tiles, kind, round_to, first, end);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void float_tiles_avx2(const float* x, float* y, std::size_t n, std::size_t inner,
                                                      std::size_t tiles, SoftmaxKind kind, DType round_to,
                                                      std::size_t first, std::size_t end) {
  float_tiles(x, y, n, inner, tiles, kind, round_to, first, end);
}
#endif

// A few contiguous float32 slices shorter than eight elements, in the row
// kernel's order of operations: at that length its maximum is the plain
// scan from the first element, and its blocked sum a running sum from zero.
// The exponentials of all slices are taken in one call (they are the same
// element by element). False when the slices are not that small.
constexpr std::size_t kSmallSliceLen = 8, kSmallElements = 64;
bool small_float_rows(const float* x, float* y, std::size_t outer, std::size_t n, SoftmaxKind kind,
                      DType round_to) {
  static_assert(kSmallSliceLen <= 8 && kSmallSliceLen < 32, "the maximum and sum forms above hold below these");
  const std::size_t total = outer * n;
  if (n >= kSmallSliceLen || total > kSmallElements) return false;
  float maxima[kSmallElements], log_terms[kSmallElements];
  bool nans[kSmallElements];
  float* e = kind == SoftmaxKind::Log ? log_terms : y;
  for (std::size_t o = 0; o < outer; ++o) {
    const float* p = x + o * n;
    float m = p[0];
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
      m = p[k] > m ? p[k] : m;
      any = any || p[k] != p[k];
    }
    maxima[o] = m;
    nans[o] = any || m != m;
    for (std::size_t k = 0; k < n; ++k) e[o * n + k] = p[k] - m;
  }
  exp_in_place(e, total);
  for (std::size_t o = 0; o < outer; ++o) {
    const float* p = x + o * n;
    float* q = e + o * n;
    float* out = y + o * n;
    const float m = maxima[o];
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum = sum + q[k];
    if (kind == SoftmaxKind::Log) {
      const float l = log_of_sum(sum, round_to);
      for (std::size_t k = 0; k < n; ++k) out[k] = (p[k] - m) - l;
      continue;
    }
    if (kind == SoftmaxKind::Safe && !nans[o] && m == -std::numeric_limits<float>::infinity()) {
      std::fill(out, out + n, 0.0f);
      continue;
    }
    round_exps(out, n, round_to);
    for (std::size_t k = 0; k < n; ++k) out[k] = out[k] / sum;
  }
  return true;
}

template <class T>
void slices(const T* x, T* y, std::size_t outer, std::size_t n, std::size_t inner, SoftmaxKind kind, DType round_to) {
  if (n == 0 || outer == 0 || inner == 0) return;
  if (inner == 1) {
    if constexpr (std::is_same_v<T, float>)
      if (small_float_rows(x, y, outer, n, kind, round_to)) return;
    // Exponentials, a sum and a scale per element.
    parallel_rows(outer, 4 * n, [&](std::size_t first, std::size_t end) {
      if constexpr (std::is_same_v<T, float>) {
#if defined(__x86_64__)
        if (has_avx2()) return float_rows_avx2(x, y, n, kind, round_to, first, end);
#endif
        float_rows_base(x, y, n, kind, round_to, first, end);
      } else {
        std::vector<T> tmp(n);
        for (std::size_t o = first; o < end; ++o) softmax_row(x + o * n, n, y + o * n, tmp.data(), kind, round_to);
      }
    });
    return;
  }
  // Whole tiles of eight float32 slices in vector lanes; the rest (and
  // float64) through row buffers, one slice at a time.
  std::size_t whole = 0;
  if constexpr (std::is_same_v<T, float>) {
    whole = inner / kColumns;
    if (whole > 0)
      parallel_rows(outer * whole, 4 * n * kColumns, [&](std::size_t first, std::size_t end) {
#if defined(__x86_64__)
        if (has_avx2()) return float_tiles_avx2(x, y, n, inner, whole, kind, round_to, first, end);
#endif
        float_tiles_base(x, y, n, inner, whole, kind, round_to, first, end);
      });
  }
  const std::size_t c0 = whole * kColumns, rest = inner - c0;
  if (rest == 0) return;
  parallel_rows(outer * rest, 4 * n, [&](std::size_t first, std::size_t end) {
    std::vector<T> in(n), res(n), tmp(std::max(n, kSumBlock));
    for (std::size_t u = first; u < end; ++u) {
      const std::size_t o = u / rest, c = c0 + u % rest;
      const T* src = x + o * n * inner + c;
      T* dst = y + o * n * inner + c;
      for (std::size_t k = 0; k < n; ++k) in[k] = src[k * inner];
      softmax_row(in.data(), n, res.data(), tmp.data(), kind, round_to);
      for (std::size_t k = 0; k < n; ++k) dst[k * inner] = res[k];
    }
  });
}

template <class T>
Result<Tensor> softmax_of(const Tensor& x, std::size_t dim, SoftmaxKind kind, DType round_to) {
  constexpr DType kType = std::is_same_v<T, double> ? DType::F64 : DType::F32;
  std::size_t outer = 1, n = 1, inner = 1;
  const auto& d = x.dims();
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i < dim) outer *= d[i];
    else if (i == dim) n = d[i];
    else inner *= d[i];
  }
  HostVec<T> out = host_vec_uninit<T>(x.elem_count());
  if (x.is_contiguous()) {
    // Read in place under the storage's own lock, held for the passes alone.
    const StorageReadGuard guard = x.storage();
    const CpuStorage* cpu = guard->as_cpu();
    if (!cpu) return Error::msg("softmax: the input is not in host memory");
    const T* p = ONDREL_TRY(cpu->as_slice<T>()).data() + x.layout().start_offset();
    slices(p, out.data(), outer, n, inner, kind, round_to);
  } else {
    const HostRows<T> in = ONDREL_TRY(HostRows<T>::of(x, kType));
    slices(in.data(), out.data(), outer, n, inner, kind, round_to);
  }
  // The input is on the CPU: the rows become the result's storage as they are.
  return Tensor::from_storage(Storage(CpuStorage(std::move(out))), Shape(d), BackpropOp::none(), false);
}

}  // namespace

void softmax_slices(const float* x, float* y, std::size_t outer, std::size_t n, std::size_t inner, SoftmaxKind kind,
                    DType round_to) {
  slices(x, y, outer, n, inner, kind, round_to);
}

void softmax_slices(const double* x, double* y, std::size_t outer, std::size_t n, std::size_t inner,
                    SoftmaxKind kind, DType round_to) {
  slices(x, y, outer, n, inner, kind, round_to);
}

Result<Tensor> softmax(const Tensor& x, std::size_t dim, SoftmaxKind kind, DType round_to) {
  if (!x.device().is_cpu()) return Error::msg("softmax: the input is not in host memory");
  if (x.rank() > 0 && dim >= x.rank()) return Error::msg("softmax: dimension out of range");
  if (x.dtype() == DType::F64) return softmax_of<double>(x, dim, kind, round_to);
  if (x.dtype() == DType::F32) return softmax_of<float>(x, dim, kind, round_to);
  return Error::msg("softmax: the input is neither float32 nor float64");
}

Result<Tensor> softmax_reduced_last(const Tensor& x, SoftmaxKind kind, DType round_to) {
  if (!x.device().is_cpu()) return Error::msg("softmax: the input is not in host memory");
  if (x.dtype() == DType::BF16) return reduced_softmax_of<bf16>(x, kind, round_to);
  if (x.dtype() == DType::F16) return reduced_softmax_of<f16>(x, kind, round_to);
  return Error::msg("softmax: the input is neither bfloat16 nor float16");
}

}  // namespace ondrel::cpu
