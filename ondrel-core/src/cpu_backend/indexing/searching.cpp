/*
 * Finds where values fall among boundaries, and groups equal elements of a tensor in sorted order.
 * bucketize widens both operands to a common type and runs a binary search per value.
 * unique_sorted picks a counting table for narrow integers or a sort of (key, position) pairs for
 * other types, and both fill the same distinct values, counts and optional inverse. Work is done
 * on contiguous CPU copies or views, and results are sent to the input's device.
 */
#include "ondrel/cpu_backend/indexing/searching.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_backend/indexing/order_keys.hpp"
#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

// Besides choosing the widening, this decides whether group_by_sorting looks for NaN keys, so a
// class-type float has to be listed by name.
template <class T>
constexpr bool kSearchFloat = std::is_floating_point_v<T> || std::is_same_v<T, f16> || std::is_same_v<T, bf16> ||
                              std::is_same_v<T, f8e4m3>;

// An element as it compares: floats as float64, integers as int64.
template <class T>
auto search_wide(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else if constexpr (kSearchFloat<T>) return v.to_f64();
  else return static_cast<int64_t>(v);
}

Error search_untyped(const char* what, DType dt) {
  return Error::msg(std::string(what) + ": element type " + dtype_debug_name(dt) + " is not served");
}

// The row-major elements of a tensor widened to W.
template <class W>
Result<std::vector<W>> widened(const Tensor& t) {
  Tensor c = ONDREL_TRY(detail::host_contiguous(t));
  auto run = [&](auto zero) -> Result<std::vector<W>> {
    using T = decltype(zero);
    return detail::with_elements<T>(c, [](std::span<const T> xs) {
      std::vector<W> out(xs.size());
      for (std::size_t i = 0; i < xs.size(); ++i) out[i] = static_cast<W>(search_wide(xs[i]));
      return out;
    });
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return search_untyped("bucketize", c.dtype());
  return std::move(*r);
}

// Expects bounds in ascending order. For bounds {1, 3, 5} and value 3, right = false gives 1 (the
// first bound not below it) and right = true gives 2 (the first bound above it). No bounds give 0,
// and a NaN value fails each comparison and ends at bounds.size().
template <class W>
HostVec<int64_t> bucket_positions(const std::vector<W>& values, const std::vector<W>& bounds, bool right) {
  HostVec<int64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const W v = values[i];
    std::size_t lo = 0, hi = bounds.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const bool left = right ? v < bounds[mid] : v <= bounds[mid];
      if (left) hi = mid;
      else lo = mid + 1;
    }
    out[i] = static_cast<int64_t>(lo);
  }
  return out;
}

// The types whose values int64 holds exactly, which lets bucketize compare them without going
// through float64.
bool integral_storage(DType dt) {
  return dt == DType::U8 || dt == DType::U32 || dt == DType::I8 || dt == DType::I16 || dt == DType::I32 ||
         dt == DType::I64;
}

// Integer types of at most two bytes: their groups come from a table of
// counts over every value the type holds, with no sort.
template <class T>
constexpr bool kCountedValues = std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t>;

// distinct and counts must arrive empty, since group numbers are taken from distinct's size. A
// null inverse skips the mapping and its table.
template <class T>
void group_by_counting(std::span<const T> v, HostVec<T>& distinct, HostVec<int64_t>& counts, int64_t* inverse) {
  constexpr int64_t lo = std::numeric_limits<T>::min();
  // Computed in int64 so that the type's full range fits: int8_t gives 127 + 128 + 1 = 256 slots,
  // and the value -3 uses slot -3 + 128 = 125.
  constexpr std::size_t span = static_cast<std::size_t>(int64_t{std::numeric_limits<T>::max()} - lo + 1);
  std::vector<int64_t> seen(span, 0);
  for (const T& e : v) ++seen[static_cast<std::size_t>(int64_t{e} - lo)];
  std::vector<int64_t> group(inverse ? span : 0, 0);
  // Slots are visited from the lowest value up, which is what puts distinct in ascending order.
  for (std::size_t k = 0; k < span; ++k) {
    if (seen[k] == 0) continue;
    if (inverse) group[k] = static_cast<int64_t>(distinct.size());
    distinct.push_back(static_cast<T>(static_cast<int64_t>(k) + lo));
    counts.push_back(seen[k]);
  }
  if (inverse)
    for (std::size_t i = 0; i < v.size(); ++i) inverse[i] = group[static_cast<std::size_t>(int64_t{v[i]} - lo)];
}

// (key, position) pairs sorted: the position breaks ties, so the order is
// stable; every NaN has the largest key and starts a group of its own.
template <class T>
void group_by_sorting(std::span<const T> v, HostVec<T>& distinct, HostVec<int64_t>& counts, int64_t* inverse) {
  const std::size_t n = v.size();
  std::vector<std::pair<int64_t, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {detail::sort_key(detail::sort_widen(v[i]), false), i};
  if (n >= detail::kRadixOrderMin) detail::radix_order(order);
  else std::sort(order.begin(), order.end());
  // The starting value is never compared, because an empty distinct opens the first group whatever
  // its key.
  int64_t last = 0;
  for (const auto& [key, p] : order) {
    // Restricted to floats so that integers sharing the largest key still form one group.
    const bool nan = kSearchFloat<T> && key == std::numeric_limits<int64_t>::max();
    if (distinct.empty() || key != last || nan) {
      // With ties in position order, the group is represented by its earliest element in the
      // input.
      distinct.push_back(v[p]);
      last = key;
      counts.push_back(0);
    }
    ++counts.back();
    if (inverse) inverse[p] = static_cast<int64_t>(distinct.size() - 1);
  }
}

}  // namespace

// For {5, 2, 5} the values are {2, 5}, the counts {1, 2} and the inverse {1, 0, 1}. The inverse
// has x's shape, or is an empty tensor of shape {0} when not asked for.
Result<UniqueGroups> unique_sorted(const Tensor& x, bool with_inverse) {
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  const std::size_t n = c.elem_count();
  HostVec<int64_t> inverse(with_inverse ? n : 0), counts;
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> distinct;
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> v) {
      if constexpr (kCountedValues<T>) {
        group_by_counting(v, distinct, counts, with_inverse ? inverse.data() : nullptr);
      } else {
        group_by_sorting(v, distinct, counts, with_inverse ? inverse.data() : nullptr);
      }
    }));
    // Read before the call below, where distinct is moved from and argument evaluation order is
    // not fixed.
    const std::size_t groups = distinct.size();
    return detail::vec_on(std::move(distinct), Shape({groups}), x.device());
  };
  auto values = visit_element(c.dtype(), run);
  if (!values) return search_untyped("unique_sorted", c.dtype());
  Tensor v = ONDREL_TRY(std::move(*values));
  const std::size_t groups = counts.size();
  Tensor inv = ONDREL_TRY(detail::vec_on(std::move(inverse), with_inverse ? x.shape() : Shape({0}), x.device()));
  Tensor cnt = ONDREL_TRY(detail::vec_on(std::move(counts), Shape({groups}), x.device()));
  return UniqueGroups{std::move(v), std::move(inv), std::move(cnt)};
}

// Returns int64 positions in the shape and on the device of values. The order of the boundaries is
// not checked.
Result<Tensor> bucketize(const Tensor& values, const Tensor& bounds, bool right) {
  if (bounds.rank() != 1) return Error::msg("bucketize: the boundaries must be one-dimensional");
  HostVec<int64_t> out;
  // Two integer operands compare as int64 because float64 would merge large neighbours: 2^53 + 1
  // rounds to 2^53. If either operand is a float, both are widened to float64.
  if (integral_storage(values.dtype()) && integral_storage(bounds.dtype())) {
    out = bucket_positions(ONDREL_TRY(widened<int64_t>(values)), ONDREL_TRY(widened<int64_t>(bounds)), right);
  } else {
    out = bucket_positions(ONDREL_TRY(widened<double>(values)), ONDREL_TRY(widened<double>(bounds)), right);
  }
  return detail::vec_on(std::move(out), values.shape(), values.device());
}

}  // namespace ondrel::cpu
