// Vector norms (vector_norm.hpp).
#include "ondrel/cpu_backend/reductions/vector_norm.hpp"

#include <cmath>
#include <type_traits>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/reductions/slot_walk.hpp"
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"
#include "ondrel/cpu_backend/support/two_part.hpp"

namespace ondrel::cpu {

// Computes vector p-norms, either over arbitrary reduced dimensions by walking elements into
// slots, or over contiguous runs summed in blocks. Both ways first classify p here, then turn each
// element into a term, accumulate the terms per slot and take a root where the order needs one.
// The run versions return false for the maximum and minimum orders, which only the slot walk
// computes. Float32 terms and final sums are rounded to float32 so that they overflow and
// underflow as that type does, while float64 sums carry their rounding errors in TwoPart.
NormOrder norm_order(double p) {
  if (p == 0) return NormOrder::Count;
  if (p == INFINITY) return NormOrder::Max;
  if (p == -INFINITY) return NormOrder::Min;
  if (p == 1) return NormOrder::Abs;
  if (p == 2) return NormOrder::Euclid;
  // A NaN order also ends here, because it compares equal to nothing.
  return NormOrder::General;
}

// In is the stored element type and T the type the norm is computed in, so <float, double> widens
// each element before forming its term. The results go to out as doubles, already rounded to T.
template <class In, class T>
void vector_norm_slots(const In* x, std::size_t n, const std::vector<std::size_t>& sizes,
                       const std::vector<bool>& reduced, double p_given, std::size_t slots, double* out,
                       bool lone_magnitude) {
  const NormOrder kind = norm_order(p_given);
  const T p = static_cast<T>(p_given);
  // Sums of float32 terms accumulate in float64 (rounded once at the end):
  // long runs along any dimension keep float32 accuracy. Sums of float64
  // terms carry their additions' rounding errors beside them, so a long run
  // is as accurate as its terms.
  using A = std::conditional_t<std::is_same_v<T, float>, double, T>;
  constexpr bool carried = std::is_same_v<T, double>;
  std::vector<A> acc(slots, A(0));
  std::vector<TwoPart> tot(carried ? slots : 0);
  std::vector<bool> seen(slots, false);
  // When each slot has a single element its norm is the magnitude, so the power and root are
  // skipped. This keeps 1e-30f intact, where squaring in float32 would underflow to 0. Count is
  // left out because its result is 0 or 1, not a magnitude.
  const bool lone = lone_magnitude && n == slots && kind != NormOrder::Count;
  walk_slots(sizes, reduced, n, [&](std::size_t i, std::size_t o) {
    const T v = static_cast<T>(x[i]);
    A t;
    switch (lone ? NormOrder::Abs : kind) {
      case NormOrder::Count: t = v != T(0) ? A(1) : A(0); break;
      // The square is formed in T before it widens to A, so a float32 value of 1e20 already gives
      // infinity here.
      case NormOrder::Euclid: t = v * v; break;
      // In float64, rounded to the element type (float32 powers underflow
      // and overflow as float32's).
      case NormOrder::General: t = static_cast<T>(std::pow(std::fabs(static_cast<double>(v)), static_cast<double>(p))); break;
      default: t = std::fabs(v); break;
    }
    // The first term replaces the initial 0 instead of being combined with it; otherwise a minimum
    // could never rise above 0. The flag also tells empty slots apart later.
    if (!seen[o]) {
      seen[o] = true;
      acc[o] = t;
      if constexpr (carried) tot[o] = TwoPart(t);
    } else if (kind == NormOrder::Max) {
      // The test t != t lets a NaN in, and once held it stays: for 1, NaN, 3 the slot becomes NaN,
      // and 3 > NaN is false. A later NaN does not replace the first.
      if (t > acc[o] || t != t) acc[o] = acc[o] != acc[o] ? acc[o] : t;
    } else if (kind == NormOrder::Min) {
      if (t < acc[o] || t != t) acc[o] = acc[o] != acc[o] ? acc[o] : t;
    } else if constexpr (carried) {
      add_to(tot[o], t);
    } else {
      acc[o] = t + acc[o];
    }
  });
  // For float64 sums acc holds just the first term until this copy; the maximum and minimum were
  // kept in acc all along.
  if constexpr (carried)
    if (kind != NormOrder::Max && kind != NormOrder::Min)
      for (std::size_t o = 0; o < slots; ++o)
        if (seen[o]) acc[o] = tot[o].value();
  const A inv = A(1) / static_cast<A>(p);
  for (std::size_t o = 0; o < slots; ++o) {
    // The sum is rounded to T before the root, so a float64 total beyond float32's range becomes
    // infinity. An empty slot starts from 0, which a negative general order turns into infinity,
    // as pow(0, -1) does.
    T v = seen[o] ? static_cast<T>(acc[o]) : T(0);
    const NormOrder root = lone ? NormOrder::Abs : kind;
    if (root == NormOrder::General) v = static_cast<T>(std::pow(static_cast<A>(v), inv));
    else if (root == NormOrder::Euclid) v = std::sqrt(v);
    out[o] = static_cast<double>(v);
  }
}

// The template is defined in this source file, so other sources can link only against the pairs
// instantiated here.
template void vector_norm_slots<float, float>(const float*, std::size_t, const std::vector<std::size_t>&,
                                              const std::vector<bool>&, double, std::size_t, double*, bool);
template void vector_norm_slots<float, double>(const float*, std::size_t, const std::vector<std::size_t>&,
                                               const std::vector<bool>&, double, std::size_t, double*, bool);
template void vector_norm_slots<double, double>(const double*, std::size_t, const std::vector<std::size_t>&,
                                                const std::vector<bool>&, double, std::size_t, double*, bool);

namespace {

// Runs of one element whose norm is its magnitude: written to out.
template <class T>
bool lone_magnitudes(const T* base, std::size_t slots, std::size_t len, NormOrder kind, double* out,
                     bool lone_magnitude) {
  // False means nothing was written and the caller must compute the norm itself.
  if (!lone_magnitude || len != 1 || kind == NormOrder::Count) return false;
  for (std::size_t o = 0; o < slots; ++o) out[o] = std::fabs(base[o]);
  return true;
}

}  // namespace

// Slot o is the run of len elements at base + o * len. On false, out is untouched and the caller
// has to use another route.
bool vector_norm_runs_f32(const float* base, std::size_t slots, std::size_t len, double p, double* out,
                          bool lone_magnitude) {
  const NormOrder kind = norm_order(p);
  if (kind == NormOrder::Max || kind == NormOrder::Min) return false;
  if (lone_magnitudes(base, slots, len, kind, out, lone_magnitude)) return true;
  if (kind == NormOrder::Abs || kind == NormOrder::Euclid) {
    std::vector<float> sums(slots);
    if (kind == NormOrder::Abs) blocked_sum_rows(base, slots, len, sums.data(), AbsTerm{});
    else blocked_sum_rows(base, slots, len, sums.data(), SquareTerm{});
    // The root is taken in float32, since sums holds floats, and then widened exactly into out.
    for (std::size_t o = 0; o < slots; ++o) out[o] = kind == NormOrder::Euclid ? std::sqrt(sums[o]) : sums[o];
    return true;
  }
  // Other orders: each power and the root in float64, rounded to float32
  // (so they underflow and overflow as float32's), the terms summed in float64.
  const double pf = static_cast<float>(p);
  // The totals are written straight into out, so a Count result is final here and a general order
  // is finished in place below.
  blocked_rows<double>(slots, len, out, [&](std::size_t o, std::size_t lo, std::size_t hi) {
    double s = 0;
    const float* q = base + o * len;
    for (std::size_t k = lo; k < hi; ++k)
      s += kind == NormOrder::Count ? (q[k] != 0.0f ? 1.0 : 0.0)
                                    : static_cast<float>(std::pow(std::fabs(static_cast<double>(q[k])), pf));
    return s;
  });
  if (kind == NormOrder::General) {
    const double inv = 1.0 / pf;
    // For {3, 4, 5} with p = 3 the powers 27 + 64 + 125 give 216, and the root brings back about
    // 6.
    for (std::size_t o = 0; o < slots; ++o) out[o] = static_cast<float>(std::pow(static_cast<double>(static_cast<float>(out[o])), inv));
  }
  return true;
}

// Same contract as the float32 version, but p keeps its full precision and every summed order goes
// through the error-carrying totals.
bool vector_norm_runs_f64(const double* base, std::size_t slots, std::size_t len, double p, double* out,
                          bool lone_magnitude) {
  const NormOrder kind = norm_order(p);
  if (kind == NormOrder::Max || kind == NormOrder::Min) return false;
  if (lone_magnitudes(base, slots, len, kind, out, lone_magnitude)) return true;
  std::vector<TwoPart> totals(slots);
  blocked_rows<TwoPart>(slots, len, totals.data(), [&](std::size_t o, std::size_t lo, std::size_t hi) {
    // Holds one block of terms, so this relies on hi - lo never exceeding kSumBlock; a longer span
    // would overrun the stack buffer.
    double terms[kSumBlock];
    // The pointer already includes lo, so k counts from 0 here, unlike in the float32 loop.
    const double* q = base + o * len + lo;
    for (std::size_t k = 0; k < hi - lo; ++k) {
      const double v = q[k];
      switch (kind) {
        case NormOrder::Count: terms[k] = v != 0.0 ? 1.0 : 0.0; break;
        case NormOrder::Euclid: terms[k] = v * v; break;
        case NormOrder::Abs: terms[k] = std::fabs(v); break;
        default: terms[k] = std::pow(std::fabs(v), p); break;
      }
    }
    return wide_block_sum(terms, hi - lo);
  });
  for (std::size_t o = 0; o < slots; ++o) {
    const double v = totals[o].value();
    // Only the general order divides by p, so Count never reaches 1.0 / 0; Count and Abs return
    // the sum as it is.
    out[o] = kind == NormOrder::Euclid ? std::sqrt(v) : kind == NormOrder::General ? std::pow(v, 1.0 / p) : v;
  }
  return true;
}

}  // namespace ondrel::cpu
