// Sequences: arange, linspace and the identity matrix.
#include "ondrel/cpu_backend/factories/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

namespace ondrel::cpu {

int64_t truncate_saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <class T>
void arange_int(int64_t start, int64_t step, T* out, std::size_t n) {
  const uint64_t a = static_cast<uint64_t>(start), k = static_cast<uint64_t>(step);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<int64_t>(a + static_cast<uint64_t>(i) * k));
}

namespace {

// The values of a floating arange in runs: positions are taken in blocks of
// two runs of `kArangeRunBytes / sizeof(T)` values; each run starts from
// base = round(fma(step, i0, start)) and goes on by round(fma(j, step, base)),
// all in Acc. The positions after the last whole block are
// round(fma(step, i, start)). `round` takes an Acc to T's values. Every run
// depends only on its own first position, so the whole blocks are split over
// the copy grain's chunk grid (a multiple of every block) and give the same
// values at any thread count.
constexpr std::size_t kArangeRunBytes = 32;
static_assert(kGrainCopy % (2 * kArangeRunBytes) == 0, "chunks hold whole blocks");

// The runs of positions [begin, end) (whole runs). std::fma is exact on any
// processor; on x86-64 the baseline build makes it a library call per value,
// so a copy built for processors with the fused instruction runs there.
template <class Acc, class Out, class Round>
inline void arange_run_span(Acc start, Acc step, std::size_t run, Out* out, std::size_t begin, std::size_t end,
                            Round round) {
  for (std::size_t i0 = begin; i0 < end; i0 += run) {
    const Acc base = round(std::fma(step, static_cast<Acc>(i0), start));
    out[i0] = static_cast<Out>(base);
    for (std::size_t j = 1; j < run; ++j) out[i0 + j] = static_cast<Out>(round(std::fma(static_cast<Acc>(j), step, base)));
  }
}

#if defined(__x86_64__)
template <class Acc, class Out, class Round>
__attribute__((target("fma"))) void arange_run_span_fma(Acc start, Acc step, std::size_t run, Out* out,
                                                         std::size_t begin, std::size_t end, Round round) {
  arange_run_span(start, step, run, out, begin, end, round);
}
#endif

template <class Acc, class Out, class Round>
void arange_runs(Acc start, Acc step, std::size_t run, Out* out, std::size_t n, Round round) {
  const std::size_t block = 2 * run;
  const std::size_t whole = n - n % block;
  parallel_chunks(
      whole,
      [&](std::size_t begin, std::size_t end) {
#if defined(__x86_64__)
        if (ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2) return arange_run_span_fma(start, step, run, out, begin, end, round);
#endif
        arange_run_span(start, step, run, out, begin, end, round);
      },
      kGrainCopy);
  for (std::size_t i = whole; i < n; ++i) out[i] = static_cast<Out>(round(std::fma(step, static_cast<Acc>(i), start)));
}

}  // namespace

template <class T>
void arange_float(double start, double step, T* out, std::size_t n) {
  arange_runs<double>(start, step, kArangeRunBytes / sizeof(T), out, n,
                      [](double v) { return static_cast<double>(static_cast<T>(v)); });
}

void arange_half(double start, double step, SequenceRounding round, double* out, std::size_t n) {
  arange_runs<float>(static_cast<float>(start), static_cast<float>(step), kArangeRunBytes / 2, out, n,
                     [round](float v) { return static_cast<float>(round(static_cast<double>(v))); });
}

namespace {

template <class T>
inline void linspace_fill(double start, double end, int64_t steps, T* out) {
  const int64_t halfway = steps / 2;
  if constexpr (std::is_same_v<T, double>) {
    const double step = (end - start) / (static_cast<double>(steps) - 1.0);
    for (int64_t i = 0; i < steps; ++i)
      out[i] = i < halfway ? std::fma(step, static_cast<double>(i), start)
                           : std::fma(-step, static_cast<double>(steps - 1 - i), end);
  } else {
    const float s = static_cast<float>(start), e = static_cast<float>(end);
    const float step = (e - s) / static_cast<float>(steps - 1);
    for (int64_t i = 0; i < steps; ++i)
      out[i] = i < halfway ? std::fmaf(step, static_cast<float>(i), s)
                           : std::fmaf(-step, static_cast<float>(steps - 1 - i), e);
  }
}

#if defined(__x86_64__)
template <class T>
__attribute__((target("fma"))) void linspace_fill_fma(double start, double end, int64_t steps, T* out) {
  linspace_fill(start, end, steps, out);
}
#endif

}  // namespace

template <class T>
void linspace_fma(double start, double end, int64_t steps, T* out) {
  if (steps <= 0) return;
  if (steps == 1) {
    out[0] = static_cast<T>(start);
    return;
  }
#if defined(__x86_64__)
  if (ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2) return linspace_fill_fma(start, end, steps, out);
#endif
  linspace_fill(start, end, steps, out);
}

void linspace_rounded(double start, double end, int64_t steps, SequenceRounding r, double* out) {
  if (steps <= 0) return;
  if (steps == 1) {
    out[0] = r(start);
    return;
  }
  const int64_t halfway = steps / 2;
  const double s = r(start), e = r(end);
  const double step = r(r(e - s) / r(static_cast<double>(steps - 1)));
  // The position itself is a value of the dtype (rounded, or infinite past its range).
  for (int64_t i = 0; i < steps; ++i)
    out[i] = i < halfway ? r(s + r(step * r(static_cast<double>(i))))
                         : r(e - r(step * r(static_cast<double>(steps - 1 - i))));
}

void linspace_int(int64_t start, int64_t end, int64_t steps, int64_t* out) {
  if (steps <= 0) return;
  if (steps == 1) {
    out[0] = start;
    return;
  }
  const double step = (static_cast<double>(end) - static_cast<double>(start)) / (static_cast<double>(steps) - 1.0);
  for (int64_t i = 0; i < steps; ++i)
    out[i] = i < steps / 2
                 ? truncate_saturating_i64(std::fma(step, static_cast<double>(i), static_cast<double>(start)))
                 : truncate_saturating_i64(std::fma(-step, static_cast<double>(steps - 1 - i), static_cast<double>(end)));
}

template <class T>
void eye_fill(T* out, std::size_t rows, std::size_t cols) {
  const std::size_t diagonal = std::min(rows, cols);
  for (std::size_t i = 0; i < diagonal; ++i) out[i * (cols + 1)] = T(1);
}

template void arange_int<int64_t>(int64_t, int64_t, int64_t*, std::size_t);
template void arange_int<float>(int64_t, int64_t, float*, std::size_t);
template void arange_float<float>(double, double, float*, std::size_t);
template void arange_float<double>(double, double, double*, std::size_t);
template void linspace_fma<float>(double, double, int64_t, float*);
template void linspace_fma<double>(double, double, int64_t, double*);
template void eye_fill<double>(double*, std::size_t, std::size_t);
template void eye_fill<int64_t>(int64_t*, std::size_t, std::size_t);

}  // namespace ondrel::cpu
