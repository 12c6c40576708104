// Scatter with reduction: an accumulator per chosen element, started at its
// first visit (from the element or the reduction's identity), so only the
// chosen elements are widened and rounded back. A float accumulator rounds
// each step to its working precision as upstream's does: float for float32
// and the reduced-precision types, double for float64 (each step computed in
// double and rounded once to float is float's own correctly rounded step).
#include "ondrel/cpu_backend/indexing/scatter_reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

using Kind = ScatterReduceKind;

// The reduced-precision types are classes, for which std::is_floating_point_v is false, so they
// are listed by name; a float type left out would be accumulated as an integer.
template <class T>
constexpr bool kReduceFloat = std::is_floating_point_v<T> || std::is_same_v<T, f16> || std::is_same_v<T, bf16> ||
                              std::is_same_v<T, f8e4m3>;

template <class T>
using ReduceWide = std::conditional_t<kReduceFloat<T>, double, int64_t>;

template <class T>
ReduceWide<T> reduce_widen(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else if constexpr (kReduceFloat<T>) return v.to_f64();
  else return static_cast<int64_t>(v);
}

// Narrowing an integer keeps the low bits: an accumulator of 300 stored as uint8_t becomes 44.
template <class T>
T reduce_narrow(ReduceWide<T> v) {
  if constexpr (std::is_same_v<T, double>) return v;
  else if constexpr (std::is_same_v<T, float>) return static_cast<float>(v);
  else if constexpr (kReduceFloat<T>) return T::from_f64(v);
  else return static_cast<T>(v);  // integers wrap
}

// A float accumulator's value rounded to the element type's working precision.
template <class T>
ReduceWide<T> reduce_working(ReduceWide<T> v) {
  // The trip through float drops the extra bits that the double accumulator carries; double and
  // integer accumulators pass unchanged.
  if constexpr (kReduceFloat<T> && !std::is_same_v<T, double>) return static_cast<double>(static_cast<float>(v));
  else return v;
}

// The start value that leaves the first contribution unchanged, used when the element itself is
// not included. Sum and Mean share the default of zero.
template <class W>
W reduce_identity(Kind k) {
  if constexpr (std::is_same_v<W, double>) {
    switch (k) {
      case Kind::Prod: return 1.0;
      case Kind::Amax: return -std::numeric_limits<double>::infinity();
      case Kind::Amin: return std::numeric_limits<double>::infinity();
      default: return 0.0;
    }
  } else {
    switch (k) {
      case Kind::Prod: return 1;
      case Kind::Amax: return std::numeric_limits<int64_t>::min();
      case Kind::Amin: return std::numeric_limits<int64_t>::max();
      default: return 0;
    }
  }
}

template <class W>
W reduce_step(Kind k, bool logical, W w, W u) {
  if constexpr (std::is_same_v<W, double>) {
    switch (k) {
      case Kind::Sum: case Kind::Mean: return w + u;
      case Kind::Prod: return w * u;
      // NaN is tested explicitly because std::max and std::min return their first argument when a
      // comparison with NaN is false, which would lose a NaN arriving in u.
      case Kind::Amax: return (std::isnan(w) || std::isnan(u)) ? NAN : std::max(w, u);
      case Kind::Amin: return (std::isnan(w) || std::isnan(u)) ? NAN : std::min(w, u);
    }
  } else if (logical) {
    switch (k) {
      // On logical elements a sum acts as "or" and a product as "and", both giving 0 or 1, so 2
      // and 3 sum to 1. Amax and Amin compare the stored values as they are.
      case Kind::Sum: case Kind::Mean: return (w != 0 || u != 0) ? 1 : 0;
      case Kind::Prod: return (w != 0 && u != 0) ? 1 : 0;
      case Kind::Amax: return std::max(w, u);
      case Kind::Amin: return std::min(w, u);
    }
  } else {
    switch (k) {
      case Kind::Sum: case Kind::Mean:
        // Signed overflow is undefined in C++, so sums and products go through uint64_t and wrap
        // modulo 2^64.
        return static_cast<int64_t>(static_cast<uint64_t>(w) + static_cast<uint64_t>(u));
      case Kind::Prod: return static_cast<int64_t>(static_cast<uint64_t>(w) * static_cast<uint64_t>(u));
      case Kind::Amax: return std::max(w, u);
      case Kind::Amin: return std::min(w, u);
    }
  }
  return w;
}

// Row-major strides in elements: dims {2, 3, 4} give {12, 4, 1}. Rank 0 gives an empty vector.
std::vector<std::size_t> reduce_strides(std::span<const std::size_t> dims) {
  std::vector<std::size_t> s(dims.size(), 1);
  for (std::size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
  return s;
}

}  // namespace

// Validates types, sizes and positions before touching elements, then builds a new tensor on x's
// device; x itself is not written. The work has three stages: copy x out, fold the source into
// accumulators in index order, and write the accumulators back.
Result<Tensor> scatter_reduce(const Tensor& x, std::span<const int64_t> ids, std::span<const std::size_t> index_dims,
                              const Tensor& src, const ScatterReduceArgs& args) {
  if (x.dtype() != src.dtype()) return Error::msg("scatter_reduce: operand element types differ");
  if (args.logical && x.dtype() != DType::U8) return Error::msg("scatter_reduce: logical needs U8 elements");
  const std::size_t r = x.rank(), d = args.dim;
  if (index_dims.size() != r || src.rank() != r || (r > 0 && d >= r))
    return Error::msg("scatter_reduce: ranks or dimension disagree");
  std::size_t total = 1;
  for (std::size_t k = 0; k < r; ++k) {
    total *= index_dims[k];
    // Along d the index is limited by the source alone, so it may be longer than x there: five
    // entries can reduce into three elements.
    if (index_dims[k] > src.dims()[k] || (k != d && index_dims[k] > x.dims()[k]))
      return Error::msg("scatter_reduce: the index is larger than an operand");
  }
  if (ids.size() != total) return Error::msg("scatter_reduce: index values and sizes disagree");
  // A scalar counts as one element along the dimension, so position 0 is the one accepted, and the
  // stride of 0 below keeps the target at element 0.
  const std::size_t bound = r == 0 ? 1 : x.dims()[d];
  for (int64_t v : ids)
    if (v < 0 || static_cast<std::size_t>(v) >= bound) return Error::msg("scatter_reduce: position outside");
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  Tensor s = ONDREL_TRY(detail::host_contiguous(src));
  // Strides derived from the dimensions match c and s because both are contiguous row-major.
  const std::vector<std::size_t> xstr = reduce_strides(x.dims()), sstr = reduce_strides(src.dims());
  const std::size_t dstride = r == 0 ? 0 : xstr[d];
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    using W = ReduceWide<T>;
    // Elements that no index entry names keep this copied value exactly, without a round trip
    // through the wide type.
    HostVec<T> out;
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> v) { out = HostVec<T>(v.begin(), v.end()); }));
    const std::size_t count = out.size();
    // Accumulators and counts of the chosen elements, in the order first chosen.
    std::vector<std::size_t> slot(count, SIZE_MAX), chosen;
    std::vector<W> acc;
    std::vector<uint64_t> contributions;
    ONDREL_TRY(detail::with_elements<T>(s, [&](std::span<const T> from) {
      std::vector<std::size_t> at(r, 0);
      // io runs through the ids in row-major order while at holds the same place as coordinates,
      // from which the source and target offsets are computed.
      for (std::size_t io = 0; io < total; ++io) {
        std::size_t so = 0, xo = 0;
        for (std::size_t k = 0; k < r; ++k) {
          so += at[k] * sstr[k];
          if (k != d) xo += at[k] * xstr[k];
        }
        // For x of dims {2, 3} with d = 1, the coordinates {1, 0} and id 2 give xo = 3 and t = 3 +
        // 2 * 1 = 5.
        const std::size_t t = xo + static_cast<std::size_t>(ids[io]) * dstride;
        // SIZE_MAX marks an element not yet visited. out[t] still holds x's value here, since
        // results are stored after the whole walk.
        if (slot[t] == SIZE_MAX) {
          slot[t] = chosen.size();
          chosen.push_back(t);
          acc.push_back(args.include_self ? reduce_widen(out[t]) : reduce_identity<W>(args.kind));
          // An included element counts as one contribution, so Mean divides by it too.
          contributions.push_back(args.include_self ? 1 : 0);
        }
        const std::size_t q = slot[t];
        ++contributions[q];
        acc[q] = reduce_working<T>(reduce_step<W>(args.kind, args.logical, acc[q], reduce_widen(from[so])));
        // Advances the coordinates like an odometer, last dimension fastest, to stay in step with
        // io.
        for (std::size_t k = r; k-- > 0;) {
          if (++at[k] < index_dims[k]) break;
          at[k] = 0;
        }
      }
    }));
    for (std::size_t q = 0; q < chosen.size(); ++q) {
      W v = acc[q];
      // A logical Mean is already 0 or 1 from the "or" and is not divided.
      if (args.kind == Kind::Mean && !args.logical) {
        const uint64_t n = contributions[q] < 2 ? 1 : contributions[q];
        if constexpr (std::is_same_v<W, double>) {
          // The sum is stored in the element type, then divided.
          v = reduce_working<T>(reduce_widen(reduce_narrow<T>(v)) / static_cast<double>(n));
        } else {
          const int64_t m = static_cast<int64_t>(n);
          // C++ division truncates towards zero; taking one off an inexact negative quotient makes
          // it round down, so -7 / 2 gives -3 and then -4, while 7 / 2 stays 3.
          v = v / m - ((v % m != 0) && (v < 0));
        }
      }
      out[chosen[q]] = reduce_narrow<T>(v);
    }
    return detail::vec_on(std::move(out), x.shape(), x.device());
  };
  // An empty res means the element type was not dispatched; an error raised inside run travels in
  // the Result it holds.
  auto res = visit_element(c.dtype(), run);
  if (!res)
    return Error::msg(std::string("scatter_reduce: element type ") + dtype_debug_name(c.dtype()) + " is not served");
  return std::move(*res);
}

// Brings the index to contiguous int64 values on the CPU and calls the span overload from inside
// the callback, so the ids are read while their storage is locked.
Result<Tensor> scatter_reduce(const Tensor& x, const Tensor& index, const Tensor& src, const ScatterReduceArgs& args) {
  Tensor c = index;
  if (c.dtype() != DType::I64) c = ONDREL_TRY(c.to_dtype(DType::I64));
  c = ONDREL_TRY(detail::host_contiguous(c));
  return detail::with_elements<int64_t>(
      c, [&](std::span<const int64_t> v) { return scatter_reduce(x, v, index.dims(), src, args); });
}

}  // namespace ondrel::cpu
