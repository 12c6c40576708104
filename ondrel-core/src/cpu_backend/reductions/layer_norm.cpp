// Layer normalisation rows (layer_norm.hpp), group normalisation's too
// (group_norm.cpp builds its job, norm_rows_job.hpp): 16-byte vectors on
// every processor, 32-byte ones on x86 processors with AVX2, 64-byte ones
// with AVX-512. Each float64
// accumulator a_j (the elements k ≡ j mod 8, in order) and each output lane
// gets the same operations whatever the width, so both give the same bits.
#include "ondrel/cpu_backend/reductions/layer_norm.hpp"

// The 32-byte vector helpers are always inlined into the AVX2 loops; GCC
// still notes that their out-of-line calling convention would differ.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/reductions/norm_rows_job.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

#define ONDREL_ROW_INLINE inline __attribute__((always_inline))

enum class Term { Value, Deviation, SquaredDeviation };

// Eight float64 accumulators in vectors of one width: four pairs (16-byte),
// two quads (32-byte) or one vector of eight (64-byte).
template <std::size_t Wide>
struct Acc;
template <>
struct Acc<16> {
  typedef double D __attribute__((vector_size(16)));
  typedef float F __attribute__((vector_size(8)));
  static constexpr std::size_t N = 2;
};
template <>
struct Acc<32> {
  typedef double D __attribute__((vector_size(32)));
  typedef float F __attribute__((vector_size(16)));
  static constexpr std::size_t N = 4;
};
template <>
struct Acc<64> {
  typedef double D __attribute__((vector_size(64)));
  typedef float F __attribute__((vector_size(32)));
  static constexpr std::size_t N = 8;
};

template <std::size_t Wide, class T>
ONDREL_ROW_INLINE typename Acc<Wide>::D load(const T* p) {
  using A = Acc<Wide>;
  typename A::D v;
  if constexpr (std::is_same_v<T, float>) {
    typename A::F f;
    std::memcpy(&f, p, sizeof f);
    v = __builtin_convertvector(f, typename A::D);
  } else {
    std::memcpy(&v, p, sizeof v);
  }
  return v;
}

template <Term K, class V>
ONDREL_ROW_INLINE V term(V v, double m) {
  if constexpr (K == Term::Value) return v;
  else if constexpr (K == Term::Deviation) return v - m;
  else return (v - m) * (v - m);
}

// Σ term(x_k) as ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)), then the
// last d mod 8 terms in order.
template <std::size_t Wide, Term K, class T>
ONDREL_ROW_INLINE double norm_sum8(const T* p, std::size_t n, double m) {
  using A = Acc<Wide>;
  constexpr std::size_t N = A::N, G = 8 / N;
  typename A::D a[G] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (std::size_t g = 0; g < G; ++g) a[g] += term<K>(load<Wide>(p + k + g * N), m);
  double lane[8];
  std::memcpy(lane, a, sizeof lane);
  double s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; k < n; ++k) s += term<K>(static_cast<double>(p[k]), m);
  return s;
}

// q = (p - mt) · rt, then · w and + b where given.
template <std::size_t Wide, bool W, bool B, class T>
ONDREL_ROW_INLINE void scale_row(const T* p, T* q, std::size_t d, T mt, T rt, const T* w, const T* b) {
  typedef T V __attribute__((vector_size(Wide)));
  constexpr std::size_t L = sizeof(V) / sizeof(T);
  std::size_t k = 0;
  for (; k + L <= d; k += L) {
    V v, u;
    std::memcpy(&v, p + k, sizeof v);
    v = (v - mt) * rt;
    if constexpr (W) {
      std::memcpy(&u, w + k, sizeof u);
      v = v * u;
    }
    if constexpr (B) {
      std::memcpy(&u, b + k, sizeof u);
      v = v + u;
    }
    std::memcpy(q + k, &v, sizeof v);
  }
  for (; k < d; ++k) {
    T v = (p[k] - mt) * rt;
    if constexpr (W) v = v * w[k];
    if constexpr (B) v = v + b[k];
    q[k] = v;
  }
}

// Upstream's moments of a row in T's own arithmetic, for the rows whose
// statistics leave T's range (layer_norm.hpp). Each of `lanes` lanes takes
// the elements k ≡ lane (mod lanes) of the whole blocks one by one
// (n += 1; δ = x - m; m += δ / n; q += δ · (x - m)); the elements past the
// last whole block go the same way into the row's own moments, which then
// take in the lanes in order (n = na + nb; c = nb / n; δ = mb - ma;
// m = ma + c · δ; q = (qa + qb) + δ · δ · c · na), an empty lane too.
template <class T>
struct RowMoments {
  std::size_t n = 0;
  T m = 0, q = 0;

  ONDREL_ROW_INLINE void add(T v) {
    ++n;
    const T delta = v - m;
    m = m + delta / static_cast<T>(n);
    q = q + delta * (v - m);
  }
  ONDREL_ROW_INLINE void take(const RowMoments& b) {
    const std::size_t na = n;
    n += b.n;
    const T c = static_cast<T>(b.n) / static_cast<T>(n);
    const T delta = b.m - m;
    m = m + c * delta;
    q = (q + b.q) + ((delta * delta) * c) * static_cast<T>(na);
  }
};

// Whether the row gets upstream's answer for a row it cannot normalise: a
// mean or rstd of upstream's moments that is not finite, or a zero rstd
// (squared deviations past T's range). `mt`, `rt` are then its mean and
// rstd. Rows within the cheap bounds never leave the range there. Inlined
// into each width's loop: a call out of the wide-vector code into code
// built without it costs the processor a register-state switch each way,
// more than the check itself.
template <class T>
ONDREL_ROW_INLINE bool unnormalisable(const T* p, std::size_t d, std::size_t block, double eps, double m,
                                      double var, T& mt, T& rt) {
  const double big = std::sqrt(static_cast<double>(std::numeric_limits<T>::max()));
  // Some |x| > big puts the mean or the spread past these bounds.
  if (std::fabs(m) <= big / 2 && var * static_cast<double>(d) <= big * big / 4) return false;
  // Half types run as float32 rows in blocks of 16: two vectors of 8 lanes.
  const std::size_t lanes = std::min(block, 32 / sizeof(T)), whole = d / block * block;
  RowMoments<T> lane[8], row;
  for (std::size_t k = 0; k < whole; ++k) lane[k % lanes].add(p[k]);
  for (std::size_t k = whole; k < d; ++k) row.add(p[k]);
  for (std::size_t l = 0; l < lanes; ++l) row.take(lane[l]);
  const T v = row.q / static_cast<T>(d);
  const T r = T(1) / std::sqrt((v < T(0) ? T(0) : v) + static_cast<T>(eps));
  if (std::isfinite(m) && std::isfinite(var) && std::isfinite(row.m) && r > T(0)) return false;
  mt = row.m;
  rt = r;
  return true;
}

// q = (p - mt) · rt, then · ws and + bs where asked: one channel of a group
// normalisation row, the operations of scale_row.
template <std::size_t Wide, bool W, bool B, class T>
ONDREL_ROW_INLINE void scale_channel(const T* p, T* q, std::size_t len, T mt, T rt, T ws, T bs) {
  typedef T V __attribute__((vector_size(Wide)));
  constexpr std::size_t L = sizeof(V) / sizeof(T);
  std::size_t k = 0;
  for (; k + L <= len; k += L) {
    V v;
    std::memcpy(&v, p + k, sizeof v);
    v = (v - mt) * rt;
    if constexpr (W) v = v * ws;
    if constexpr (B) v = v + bs;
    std::memcpy(q + k, &v, sizeof v);
  }
  for (; k < len; ++k) {
    T v = (p[k] - mt) * rt;
    if constexpr (W) v = v * ws;
    if constexpr (B) v = v + bs;
    q[k] = v;
  }
}

template <std::size_t Wide, class T>
ONDREL_ROW_INLINE void scale_channels(const NormRowsJob<T>& j, std::size_t r, const T* p, T* q, T mt, T rt) {
  const std::size_t per = j.d / j.span, c0 = (r % j.groups) * per;
  for (std::size_t c = 0; c < per; ++c) {
    const T ws = j.cw ? j.cw[c0 + c] : T(1), bs = j.cb ? j.cb[c0 + c] : T(0);
    const T* pc = p + c * j.span;
    T* qc = q + c * j.span;
    if (j.cw && j.cb) scale_channel<Wide, true, true>(pc, qc, j.span, mt, rt, ws, bs);
    else if (j.cw) scale_channel<Wide, true, false>(pc, qc, j.span, mt, rt, ws, bs);
    else scale_channel<Wide, false, true>(pc, qc, j.span, mt, rt, ws, bs);
  }
}

// sum8 of kRowsAtOnce rows side by side: each row's accumulators see the
// same operations in the same order as sum8 gives them, and the rows'
// independent chains keep the adder busy where one row's chain would wait
// on its own latency.
constexpr std::size_t kRowsAtOnce = 4;

// `ahead` > 0: the elements that far past each row are fetched as the rows
// are read, one cache line at a time.
template <std::size_t Wide, Term K, class T>
ONDREL_ROW_INLINE void sum8_rows(const T* const* p, std::size_t n, const double* m, double* out, std::size_t ahead) {
  using A = Acc<Wide>;
  constexpr std::size_t N = A::N, G = 8 / N, R = kRowsAtOnce, kLine = 64 / sizeof(T);
  typename A::D a[R][G] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    if (ahead > 0 && k % kLine == 0)
      for (std::size_t r = 0; r < R; ++r) __builtin_prefetch(p[r] + ahead + k);
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t g = 0; g < G; ++g) a[r][g] += term<K>(load<Wide>(p[r] + k + g * N), m[r]);
  }
  for (std::size_t r = 0; r < R; ++r) {
    double lane[8];
    std::memcpy(lane, a[r], sizeof lane);
    double s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (std::size_t t = k; t < n; ++t) s += term<K>(static_cast<double>(p[r][t]), m[r]);
    out[r] = s;
  }
}

// Row r from its first mean and variance: the near-constant correction,
// the rows it cannot normalise, then the scaling.
template <std::size_t Wide, class T>
ONDREL_ROW_INLINE void finish_row(const NormRowsJob<T>& j, std::size_t r, double m, double var) {
  const std::size_t d = j.d;
  const T* p = j.x + r * d;
  T* q = j.y + r * d;
  // A spread below the mean's own rounding, or past the range (near-
  // constant rows of large float64 values, whose deviations from the
  // rounded mean are all error): move the mean by their average first.
  if (std::isfinite(m) && (std::isinf(var) || var < (m * 0x1p-50) * (m * 0x1p-50))) {
    m += norm_sum8<Wide, Term::Deviation>(p, d, m) / static_cast<double>(d);
    var = norm_sum8<Wide, Term::SquaredDeviation>(p, d, m) / static_cast<double>(d);
  }
  T mt = static_cast<T>(m);
  T rt = T(1) / std::sqrt(static_cast<T>(var) + static_cast<T>(j.eps));
  unnormalisable(p, d, j.lanes, j.eps, m, var, mt, rt);
  j.mean[r] = mt;
  j.rstd[r] = rt;
  if (j.cw || j.cb) scale_channels<Wide>(j, r, p, q, mt, rt);
  else if (j.w && j.b) scale_row<Wide, true, true>(p, q, d, mt, rt, j.w, j.b);
  else if (j.w) scale_row<Wide, true, false>(p, q, d, mt, rt, j.w, j.b);
  else if (j.b) scale_row<Wide, false, true>(p, q, d, mt, rt, j.w, j.b);
  else scale_row<Wide, false, false>(p, q, d, mt, rt, j.w, j.b);
}

template <std::size_t Wide, class T>
ONDREL_ROW_INLINE void rows_of(const NormRowsJob<T>& j, std::size_t first, std::size_t end) {
  const std::size_t d = j.d;
  constexpr std::size_t R = kRowsAtOnce;
  std::size_t r = first;
  for (; r + R <= end; r += R) {
    const T* p[R];
    double zero[R] = {}, m[R], var[R];
    for (std::size_t i = 0; i < R; ++i) p[i] = j.x + (r + i) * d;
    // The next rows are fetched while these are first read: rows often
    // start on a new page, where the processor's own prefetch stops.
    sum8_rows<Wide, Term::Value>(p, d, zero, m, r + 2 * R <= end ? R * d : 0);
    for (std::size_t i = 0; i < R; ++i) m[i] /= static_cast<double>(d);
    sum8_rows<Wide, Term::SquaredDeviation>(p, d, m, var, 0);
    for (std::size_t i = 0; i < R; ++i) finish_row<Wide>(j, r + i, m[i], var[i] / static_cast<double>(d));
  }
  for (; r < end; ++r) {
    const T* p = j.x + r * d;
    if (r + 1 < end)
      for (std::size_t k = 0; k < d; k += 64 / sizeof(T)) __builtin_prefetch(p + d + k);
    const double m = norm_sum8<Wide, Term::Value>(p, d, 0.0) / static_cast<double>(d);
    finish_row<Wide>(j, r, m, norm_sum8<Wide, Term::SquaredDeviation>(p, d, m) / static_cast<double>(d));
  }
}

template <class T>
void rows_base(const NormRowsJob<T>& j, std::size_t first, std::size_t end) {
  rows_of<16>(j, first, end);
}

#if defined(__x86_64__)
template <class T>
__attribute__((target("avx2"))) void rows_avx2(const NormRowsJob<T>& j, std::size_t first, std::size_t end) {
  rows_of<32>(j, first, end);
}
template <class T>
ONDREL_AVX512_TARGET void rows_avx512(const NormRowsJob<T>& j, std::size_t first, std::size_t end) {
  rows_of<64>(j, first, end);
}
#endif

}  // namespace

template <class T>
void run_norm_rows(const NormRowsJob<T>& j, std::size_t rows) {
  parallel_rows(rows, 3 * j.d, [&](std::size_t first, std::size_t end) {
#if defined(__x86_64__)
    if (cpu_backend::detail::has_avx512()) return rows_avx512(j, first, end);
    if (cpu_backend::detail::has_avx2()) return rows_avx2(j, first, end);
#endif
    rows_base(j, first, end);
  });
}
template void run_norm_rows<float>(const NormRowsJob<float>&, std::size_t);
template void run_norm_rows<double>(const NormRowsJob<double>&, std::size_t);

void normalise_rows(const float* x, std::size_t rows, std::size_t d, double eps, const float* w, const float* b,
                    float* y, float* mean, float* rstd, std::size_t lanes) {
  run_norm_rows(NormRowsJob<float>{x, d, eps, w, b, y, mean, rstd, lanes}, rows);
}
void normalise_rows(const double* x, std::size_t rows, std::size_t d, double eps, const double* w, const double* b,
                    double* y, double* mean, double* rstd, std::size_t lanes) {
  run_norm_rows(NormRowsJob<double>{x, d, eps, w, b, y, mean, rstd, lanes}, rows);
}

}  // namespace ondrel::cpu
