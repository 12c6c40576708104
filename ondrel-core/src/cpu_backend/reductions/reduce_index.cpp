/*
 * Finds the minimum or maximum along one dimension of a strided view, as values or as positions
 * along that dimension. A shared walk checks the view against its storage, has the caller size the
 * output, then hands over the start offset of each line in row-major order of the other dims. Each
 * line is folded on its own with a strict ordering that also covers the reduced-precision floats.
 */
#include <type_traits>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"

namespace ondrel::cpu_backend {
namespace {

// Strict orderings of the element types.  Every comparison with a NaN is
// false; +0 and -0 compare equal.  The reduced-precision floats compare their
// stored patterns: sign-magnitude order, with the NaN test of each format.
template <class P>
struct PatternOrder {
  P sign;
  // Only the sign bit may be set in either pattern: 0x8000 and 0x0000 combine to 0x8000, which the
  // mask clears to zero.
  static bool both_zero(P a, P b, P sign) { return ((a | b) & static_cast<P>(~sign)) == 0; }
  // Neither pattern may be a NaN; greater filters those first. Two negatives compare in reverse,
  // as a larger pattern is a larger magnitude: 0xBC00 (-1) is greater than 0xC000 (-2) in f16.
  static bool gt(P a, P b, P sign) {
    const bool sa = a & sign, sb = b & sign;
    if (!sa && !sb) return a > b;
    if (sa && sb) return a < b;
    if (!sa && sb) return !both_zero(a, b, sign);
    return false;
  }
};

// The bound is the pattern of infinity, so infinities still take part in the ordering.
inline bool f16_nan(uint16_t b) { return (b & 0x7FFF) > 0x7C00; }
inline bool bf16_nan(uint16_t b) { return (b & 0x7FFF) > 0x7F80; }
// This format has no infinities, and only the all-ones magnitude is a NaN, with either sign.
inline bool f8_nan(uint8_t b) { return (b & 0x7F) == 0x7F; }

template <class T>
inline bool greater(T a, T b) {
  if constexpr (std::is_same_v<T, f16>) {
    if (f16_nan(a.bits) || f16_nan(b.bits)) return false;
    return PatternOrder<uint16_t>::gt(a.bits, b.bits, 0x8000);
  } else if constexpr (std::is_same_v<T, bf16>) {
    if (bf16_nan(a.bits) || bf16_nan(b.bits)) return false;
    return PatternOrder<uint16_t>::gt(a.bits, b.bits, 0x8000);
  } else if constexpr (std::is_same_v<T, f8e4m3>) {
    if (f8_nan(a.bits) || f8_nan(b.bits)) return false;
    return PatternOrder<uint8_t>::gt(a.bits, b.bits, 0x80);
  } else {
    return a > b;
  }
}

// Folds one line: the running extreme starts at position 0 and is replaced
// only on a strict improvement, so the first of equal extremes wins and a NaN
// at position 0 stays.
template <class T>
inline std::size_t fold_line(const T* line, std::size_t n, std::size_t s, bool pick_min) {
  // Needs n of at least 1, which the empty check in for_each_line ensures. The result counts steps
  // along the line, so callers multiply by s to reach the element.
  T best = line[0];
  std::size_t at = 0;
  if (pick_min) {
    for (std::size_t j = 1; j < n; ++j) {
      const T v = line[j * s];
      if (greater(best, v)) best = v, at = j;
    }
  } else {
    for (std::size_t j = 1; j < n; ++j) {
      const T v = line[j * s];
      if (greater(v, best)) best = v, at = j;
    }
  }
  return at;
}

// Calls f(k, line_start_offset) for every line, in line order.
template <class T, class Init, class F>
Status for_each_line(const ReduceIndex& p, std::span<const T> src, const Layout& l, Init&& init,
                     F&& f) {
  const auto dims = l.dims();
  const auto& strides = l.stride();
  const std::size_t rank = dims.size();
  if (p.dim >= rank) panic("reduce: dim " + std::to_string(p.dim) + " out of range");
  const std::size_t e = detail::product(dims.data(), dims.data() + rank, "reduce");
  // Returning here keeps the division by n and the dims[d] - 1 terms below from meeting a zero
  // extent.
  if (e == 0) return Error::bt(Error::EmptyInput{"reduce"});
  const std::size_t n = dims[p.dim];
  const std::size_t s = strides[p.dim];
  const std::size_t lines = e / n;
  const std::size_t start = l.start_offset();
  init(lines);
  if (l.is_contiguous()) {
    detail::check_block(start, e, src.size(), "reduce");
    // Taking s == 0 here also keeps it away from the division by s in the last branch.
    if (s == 0 || n == 1) {
      for (std::size_t k = 0; k < lines; ++k) f(k, start + k);
    } else if (s == 1) {
      for (std::size_t k = 0; k < lines; ++k) f(k, start + k * n);
    } else {
      for (std::size_t k = 0; k < lines; ++k) f(k, start + (k / s) * s * n + k % s);
    }
    return {};
  }
  // Strides are unsigned, so this is the farthest element the view reaches, and one check covers
  // the whole walk.
  std::size_t last = start;
  for (std::size_t d = 0; d < rank; ++d) last += (dims[d] - 1) * strides[d];
  detail::check_block(last, 1, src.size(), "reduce");
  // Line starts: the view narrowed to position 0 of `dim`, in row-major order.
  std::vector<std::size_t> ctr(rank, 0);
  std::size_t off = start;
  for (std::size_t k = 0; k < lines; ++k) {
    f(k, off);
    // Counts up like an odometer with the reduced dim left out. A dim of extent 3 and stride 4
    // adds 4 twice, then takes back 8 and carries to the next outer dim.
    for (std::size_t d = rank; d-- > 0;) {
      if (d == p.dim) continue;
      if (++ctr[d] < dims[d]) {
        off += strides[d];
        break;
      }
      off -= (dims[d] - 1) * strides[d];
      ctr[d] = 0;
    }
  }
  return {};
}

}  // namespace

template <class T>
Result<HostVec<T>> reduce_index_values(const ReduceIndex& p, std::span<const T> src,
                                           const Layout& l) {
  HostVec<T> out;
  const std::size_t rank = l.dims().size();
  // The fallback to 0 only avoids reading past dims; for_each_line panics on such a dim before any
  // line is read.
  const std::size_t n = p.dim < rank ? l.dims()[p.dim] : 0;
  const std::size_t s = p.dim < rank ? l.stride()[p.dim] : 0;
  const T* base = src.data();
  auto init = [&](std::size_t lines) { out.resize(lines); };
  ONDREL_TRY(for_each_line<T>(p, src, l, init, [&](std::size_t k, std::size_t off) {
    const T* line = base + off;
    // Integers have no NaN and equal ones are identical, so it does not matter which of several
    // equal extremes is kept.
    if constexpr (std::is_integral_v<T>) {
      if (s == 1) {  // plain min / max: vectorisable, same value as the fold
        T best = line[0];
        if (p.pick_min)
          for (std::size_t j = 1; j < n; ++j) best = line[j] < best ? line[j] : best;
        else
          for (std::size_t j = 1; j < n; ++j) best = line[j] > best ? line[j] : best;
        out[k] = best;
        return;
      }
    }
    out[k] = line[fold_line(line, n, s, p.pick_min) * s];
  }));
  return out;
}

template <class T>
Result<HostVec<uint32_t>> reduce_index_positions(const ReduceIndex& p, std::span<const T> src,
                                                     const Layout& l) {
  HostVec<uint32_t> out;
  const std::size_t rank = l.dims().size();
  const std::size_t n = p.dim < rank ? l.dims()[p.dim] : 0;
  const std::size_t s = p.dim < rank ? l.stride()[p.dim] : 0;
  const T* base = src.data();
  auto init = [&](std::size_t lines) { out.resize(lines); };
  ONDREL_TRY(for_each_line<T>(p, src, l, init, [&](std::size_t k, std::size_t off) {
    out[k] = static_cast<uint32_t>(fold_line(base + off, n, s, p.pick_min));
  }));
  return out;
}

#define ONDREL_INSTANTIATE(T)                                                                  \
  template Result<HostVec<T>> reduce_index_values<T>(const ReduceIndex&,                   \
                                                         std::span<const T>, const Layout&);   \
  template Result<HostVec<uint32_t>> reduce_index_positions<T>(                            \
      const ReduceIndex&, std::span<const T>, const Layout&);
// The templates are defined in this source file, so other files can link only to the element types
// instantiated here.
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
