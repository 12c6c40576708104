#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/channel_lanes.hpp"
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu_backend {
namespace {

using detail::add;

template <class T>
T zero() {
  if constexpr (std::is_arithmetic_v<T>) return T(0);
  else return T{};  // all bits zero: +0
}

template <class T>
T block_sum(const T* b, std::size_t n) {
  if constexpr (std::is_integral_v<T>) {
    // Wrapping sums are order-free; the unsigned form lets the loop vectorise.
    using U = std::make_unsigned_t<T>;
    U s = 0;
    for (std::size_t i = 0; i < n; ++i) s = static_cast<U>(s + static_cast<U>(b[i]));
    return static_cast<T>(s);
  } else {
    T s = zero<T>();
    for (std::size_t i = 0; i < n; ++i) s = add(s, b[i]);
    return s;
  }
}

// Narrowest column range of a split walk (a few cache lines of outputs).
constexpr std::size_t kMinColumns = 64;

// Whether the elements of a view fill [start, start + count) exactly once:
// its strides, taken from the smallest, are the running products of the
// extents (dims of extent 1 aside).
bool covers_block(std::span<const std::size_t> dims, std::span<const std::size_t> strides) {
  std::vector<std::pair<std::size_t, std::size_t>> by_stride;
  for (std::size_t d = 0; d < dims.size(); ++d)
    if (dims[d] != 1) by_stride.emplace_back(strides[d], dims[d]);
  std::sort(by_stride.begin(), by_stride.end());
  std::size_t next = 1;
  for (const auto& [stride, extent] : by_stride) {
    if (stride != next) return false;
    next *= extent;
  }
  return true;
}

bool dims_are_trailing(const std::vector<std::size_t>& sorted, std::size_t rank) {
  const std::size_t m = sorted.size();
  for (std::size_t i = 0; i < m; ++i)
    if (sorted[i] != rank - m + i) return false;
  return true;
}

// The (leading, kept, trailing) element counts of a contiguous source whose
// kept dims lie between reduced ones (dims of extent 1 aside), as a batch
// norm's channels between the batch and the plane; none for any other split.
struct MiddleKept {
  std::size_t leading = 1, kept = 1, trailing = 1;
};

std::optional<MiddleKept> middle_kept(std::span<const std::size_t> dims, std::span<const std::size_t> out_shape) {
  MiddleKept m;
  int part = 0;  // 0: leading reduced, 1: kept, 2: trailing reduced
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] == 1) continue;
    const bool kept = out_shape[d] != 1;
    if (kept && part == 2) return std::nullopt;
    if (kept) part = 1;
    else if (part == 1) part = 2;
    (part == 0 ? m.leading : part == 1 ? m.kept : m.trailing) *= dims[d];
  }
  return m;
}

// Float32 sums over leading and trailing blocks into float64 totals, each
// total taking its elements in row-major order (the scatter walk's order);
// eight totals run side by side, so the additions of different outputs
// overlap instead of waiting on one another.
#if ONDREL_CHANNEL_LANES
namespace sum_lanes = cpu_backend::channel_lanes;

// Totals k .. k+7 as the lanes of a vector, over every leading block.
ONDREL_CHANNEL_LANES_TARGET __attribute__((noinline)) void sum_middle_kept8(const MiddleKept& m, const float* x,
                                                                           std::size_t k, double* o) {
  const std::size_t K = m.kept, B = m.trailing;
  sum_lanes::Totals4 t[2];
  std::memcpy(t, o + k, sizeof t);
  for (std::size_t a = 0; a < m.leading; ++a) {
    const float* r = x + (a * K + k) * B;
    std::size_t b = 0;
    for (; b + 8 <= B; b += 8) {
      sum_lanes::Lanes8 c[8];
      sum_lanes::columns8(r, B, b, c);
      for (int i = 0; i < 8; ++i) sum_lanes::add_wide(t, c[i]);
    }
    for (; b < B; ++b) sum_lanes::add_wide(t, sum_lanes::column(r, B, b));
  }
  std::memcpy(o + k, t, sizeof t);
}

// Column sums of `rows` contiguous rows of K floats (a bias gradient, the
// sum over a batch of rows), columns [j0, j1) into float64 totals o[j]: each
// total takes its rows in order from row 0, as the scatter walk adds them,
// sixteen or eight columns side by side in vector lanes.
ONDREL_CHANNEL_LANES_TARGET __attribute__((noinline)) void sum_columns_lanes(const float* x, std::size_t rows,
                                                                            std::size_t K, std::size_t j0,
                                                                            std::size_t j1, double* o) {
  std::size_t j = j0;
  for (; j + 16 <= j1; j += 16) {
    sum_lanes::Totals4 t[2], u[2];
    std::memcpy(t, o + j, sizeof t);
    std::memcpy(u, o + j + 8, sizeof u);
    for (std::size_t a = 0; a < rows; ++a) {
      const float* r = x + a * K + j;
      sum_lanes::add_wide(t, sum_lanes::load8(r));
      sum_lanes::add_wide(u, sum_lanes::load8(r + 8));
    }
    std::memcpy(o + j, t, sizeof t);
    std::memcpy(o + j + 8, u, sizeof u);
  }
  for (; j + 8 <= j1; j += 8) {
    sum_lanes::Totals4 t[2];
    std::memcpy(t, o + j, sizeof t);
    for (std::size_t a = 0; a < rows; ++a) sum_lanes::add_wide(t, sum_lanes::load8(x + a * K + j));
    std::memcpy(o + j, t, sizeof t);
  }
  for (; j < j1; ++j) {
    double s = o[j];
    for (std::size_t a = 0; a < rows; ++a) s += static_cast<double>(x[a * K + j]);
    o[j] = s;
  }
}
#endif

void sum_middle_kept(const MiddleKept& m, const float* x, double* o) {
  const std::size_t K = m.kept, B = m.trailing;
  std::size_t k_lanes = 0;
#if ONDREL_CHANNEL_LANES
  // Eight totals at a time in vector lanes, each in its own order still.
  if (cpu_backend::channel_lanes::here())
    for (; k_lanes + 8 <= K; k_lanes += 8) sum_middle_kept8(m, x, k_lanes, o);
#endif
  for (std::size_t a = 0; a < m.leading; ++a) {
    const float* xa = x + a * K * B;
    std::size_t k = k_lanes;
    for (; k + 8 <= K; k += 8) {
      const float* r = xa + k * B;
      double s0 = o[k], s1 = o[k + 1], s2 = o[k + 2], s3 = o[k + 3];
      double s4 = o[k + 4], s5 = o[k + 5], s6 = o[k + 6], s7 = o[k + 7];
      for (std::size_t b = 0; b < B; ++b) {
        s0 += static_cast<double>(r[b]);
        s1 += static_cast<double>(r[B + b]);
        s2 += static_cast<double>(r[2 * B + b]);
        s3 += static_cast<double>(r[3 * B + b]);
        s4 += static_cast<double>(r[4 * B + b]);
        s5 += static_cast<double>(r[5 * B + b]);
        s6 += static_cast<double>(r[6 * B + b]);
        s7 += static_cast<double>(r[7 * B + b]);
      }
      o[k] = s0, o[k + 1] = s1, o[k + 2] = s2, o[k + 3] = s3;
      o[k + 4] = s4, o[k + 5] = s5, o[k + 6] = s6, o[k + 7] = s7;
    }
    for (; k < K; ++k) {
      const float* r = xa + k * B;
      double s = o[k];
      for (std::size_t b = 0; b < B; ++b) s += static_cast<double>(r[b]);
      o[k] = s;
    }
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> collect_dim_pairs(
    std::span<const std::size_t> dims, std::span<const std::size_t> extents) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(dims.size());
  for (std::size_t d : dims) {
    if (d >= extents.size())
      panic("index out of bounds: the len is " + std::to_string(extents.size()) +
            " but the index is " + std::to_string(d));
    std::size_t s = 1;
    for (std::size_t j = d + 1; j < extents.size(); ++j) s *= extents[j];
    pairs.emplace_back(extents[d], s);
  }
  return pairs;
}

ReduceSum ReduceSum::make(std::span<const std::size_t> extents, std::span<const std::size_t> dims) {
  ReduceSum p;
  p.output_shape.assign(extents.begin(), extents.end());
  for (std::size_t d : dims) {
    if (d >= p.output_shape.size())
      panic("index out of bounds: the len is " + std::to_string(extents.size()) +
            " but the index is " + std::to_string(d));
    p.output_shape[d] = 1;
  }
  p.sorted_dims.assign(dims.begin(), dims.end());
  std::sort(p.sorted_dims.begin(), p.sorted_dims.end());
  p.dim_pairs = collect_dim_pairs(p.sorted_dims, extents);
  return p;
}

template <class T>
HostVec<T> reduce_sum(const ReduceSum& p, std::span<const T> src, const Layout& l) {
  const auto dims = l.dims();
  const auto& strides = l.stride();
  const std::size_t rank = dims.size();
  if (p.output_shape.size() != rank) panic("sum: output shape does not match the source rank");
  const std::size_t e = detail::product(dims.data(), dims.data() + rank, "sum");
  const std::size_t e_out =
      detail::product(p.output_shape.data(), p.output_shape.data() + rank, "sum");
  HostVec<T> out(e_out, zero<T>());
  constexpr bool kWide = std::is_same_v<T, float> || std::is_same_v<T, double>;
  if (!kWide && p.divisor != 1.0) panic("sum: a divisor is taken by float32 and float64 sums only");
  const std::size_t start = l.start_offset();
  if (l.is_contiguous()) {
    detail::check_block(start, e, src.size(), "sum");
    const T* r = src.data() + start;
    if (dims_are_trailing(p.sorted_dims, rank)) {
      std::size_t b = 1;
      for (const auto& pr : p.dim_pairs) b *= pr.first;
      if (e_out != 0 && b * e_out != e) panic("sum: reduced shape does not match the source");
      // Each output is one block sum; large ones are shared out over the
      // worker pool, whole outputs at a time (float32 and float64: their
      // blocks).
      T* o = out.data();
      if constexpr (kWide) {
        cpu::wide_sum_rows(r, e_out, b, o, p.divisor);
        return out;
      }
      cpu::parallel_rows(e_out, b, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) o[i] = block_sum(r + i * b, b);
      });
      return out;
    }
  }
  if constexpr (kWide) {
    // Every element into one float32 or float64 total, from a view that
    // covers a block of storage without gaps in some order of its dims (a
    // transposed or permuted tensor): the block in storage order, as a
    // contiguous run (the total is nearly exact in any order).
    if (e_out == 1 && e > 1 && covers_block(dims, strides)) {
      detail::check_block(start, e, src.size(), "sum");
      cpu::wide_sum_rows(src.data() + start, 1, e, out.data(), p.divisor);
      return out;
    }
  }
  if (e == 0) {
    if constexpr (kWide)
      for (T& v : out) v = static_cast<T>(static_cast<double>(v) / p.divisor);
    return out;
  }
  // Scatter walk: every source element in row-major order, added to the
  // output element that agrees with it on every kept dim.  Each output thus
  // takes its elements in increasing row-major position.  Float32 outputs
  // accumulate in float64 (rounded once at the end), so long runs along a
  // leading or strided dimension keep float32 accuracy. Float64 outputs
  // carry the rounding error of each addition beside them (the two-sum of
  // wide_sum.hpp), added in once at the end.
  using A = std::conditional_t<std::is_same_v<T, float>, double, T>;
  constexpr bool kCarried = std::is_same_v<T, double>;
  std::vector<A> wide;
  if constexpr (!std::is_same_v<A, T>) wide.assign(e_out, A(0));
  std::vector<double> errs;
  if constexpr (kCarried) errs.assign(e_out, 0.0);
  std::vector<std::size_t> ostride(rank, 0);
  {
    std::size_t acc = 1;
    for (std::size_t d = rank; d-- > 0;) {
      ostride[d] = acc;
      acc *= p.output_shape[d];
    }
    for (std::size_t d : p.sorted_dims) ostride[d] = 0;
  }
  // Range of the view inside the source vector.
  std::size_t last = start;
  for (std::size_t d = 0; d < rank; ++d) last += (dims[d] - 1) * strides[d];
  detail::check_block(last, 1, src.size(), "sum");
  if (rank == 0) {
    out[0] = add(out[0], src[start]);
    if constexpr (kWide) out[0] = static_cast<T>(static_cast<double>(out[0]) / p.divisor);
    return out;
  }
  const std::size_t inner = dims[rank - 1];
  const std::size_t is = strides[rank - 1];
  const std::size_t ios = ostride[rank - 1];
  const T* const sdata = src.data();
  A* const odata = [&] {
    if constexpr (std::is_same_v<A, T>) return out.data();
    else return wide.data();
  }();
  double* const edata = errs.data();
  // Float32 sums are rounded from their float64 accumulators; float64 sums
  // take their carried errors.
  auto narrow = [&] {
    if constexpr (!std::is_same_v<A, T>)
      for (std::size_t i = 0; i < e_out; ++i) out[i] = cpu::float_divided(wide[i], p.divisor);
    if constexpr (kCarried)
      for (std::size_t i = 0; i < e_out; ++i) {
        const cpu::TwoPart t(out[i], errs[i]);
        out[i] = p.divisor == 1.0 ? t.value() : cpu::divided(t, p.divisor);
      }
  };
  const std::size_t* const sdims = dims.data();
  const std::size_t* const sstr = strides.data();
  const std::size_t* const ostr = ostride.data();
  // The whole walk restricted to the innermost positions [j0, j1).
  auto walk = [=](std::size_t j0, std::size_t j1) {
    std::vector<std::size_t> ctr(rank, 0);
    std::size_t soff = start, ooff = 0;
    for (;;) {
      const T* s = sdata + soff;
      if constexpr (kCarried) {
        if (ios == 0) {
          cpu::TwoPart acc(odata[ooff], edata[ooff]);
          for (std::size_t j = j0; j < j1; ++j) cpu::add_to(acc, s[j * is]);
          odata[ooff] = acc.hi;
          edata[ooff] = acc.lo;
        } else {
          double* __restrict o = odata + ooff;
          double* __restrict c = edata + ooff;
          for (std::size_t j = j0; j < j1; ++j) {
            const double x = s[j * is];
            const double u = o[j] + x;
            const double bp = u - o[j];
            c[j] = c[j] + ((o[j] - (u - bp)) + (x - bp));
            o[j] = u;
          }
        }
      } else if (ios == 0) {
        A acc = odata[ooff];
        for (std::size_t j = j0; j < j1; ++j) acc = add(acc, static_cast<A>(s[j * is]));
        odata[ooff] = acc;
      } else if (is == 1) {
        // A contiguous run onto a run of outputs (a column sum, as a bias
        // gradient): one vector loop, each output's additions in the same order.
        A* __restrict o = odata + ooff;
        const T* __restrict r = s;
        for (std::size_t j = j0; j < j1; ++j) o[j] = add(o[j], static_cast<A>(r[j]));
      } else {
        A* o = odata + ooff;
        for (std::size_t j = j0; j < j1; ++j) o[j] = add(o[j], static_cast<A>(s[j * is]));
      }
      std::size_t d = rank - 1;
      for (;;) {
        if (d == 0) return;
        --d;
        if (++ctr[d] < sdims[d]) {
          soff += sstr[d];
          ooff += ostr[d];
          break;
        }
        soff -= (sdims[d] - 1) * sstr[d];
        ooff -= (sdims[d] - 1) * ostr[d];
        ctr[d] = 0;
      }
    }
  };
  const std::size_t threads = cpu::parallel_threads();
  if constexpr (std::is_same_v<T, float>) {
    if (ios == 0 && l.is_contiguous())
      if (const std::optional<MiddleKept> m = middle_kept(dims, p.output_shape)) {
        sum_middle_kept(*m, sdata + start, odata);
        narrow();
        return out;
      }
#if ONDREL_CHANNEL_LANES
    // Leading dims reduced, the trailing ones kept: column sums of rows, in
    // vector lanes, column ranges shared out as the walk's below.
    if (ios != 0 && l.is_contiguous() && cpu_backend::channel_lanes::here())
      if (const std::optional<MiddleKept> m = middle_kept(dims, p.output_shape); m && m->trailing == 1) {
        const float* x = sdata + start;
        const std::size_t rows = m->leading, K = m->kept;
        if (e < cpu::split_min(cpu::kGrainReduction) || K < 2 * kMinColumns || threads < 2 || cpu::in_pool_job()) {
          sum_columns_lanes(x, rows, K, 0, K, odata);
        } else {
          std::size_t parts = K / kMinColumns;
          if (parts > threads) parts = threads;
          const std::size_t cols = (K + parts - 1) / parts;
          cpu::parallel_indices((K + cols - 1) / cols, [&](std::size_t c) {
            const std::size_t j0 = c * cols;
            sum_columns_lanes(x, rows, K, j0, j0 + cols < K ? j0 + cols : K, odata);
          });
        }
        narrow();
        return out;
      }
#endif
  }
  if (ios == 0 || e < cpu::split_min(cpu::kGrainReduction) || inner < 2 * kMinColumns || threads < 2 || cpu::in_pool_job()) {
    walk(0, inner);
    narrow();
    return out;
  }
  // The innermost dimension is kept: its positions are split into one wide
  // column range per thread, each walked over every other position in the
  // same order. Every output takes the same additions in the same order
  // whatever the split, so the split may follow the thread count.
  std::size_t parts = inner / kMinColumns;
  if (parts > threads) parts = threads;
  const std::size_t cols = (inner + parts - 1) / parts;
  cpu::parallel_indices((inner + cols - 1) / cols, [&](std::size_t c) {
    const std::size_t j0 = c * cols;
    walk(j0, j0 + cols < inner ? j0 + cols : inner);
  });
  narrow();
  return out;
}

#define ONDREL_INSTANTIATE(T) \
  template HostVec<T> reduce_sum<T>(const ReduceSum&, std::span<const T>, const Layout&);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
