// Reductions of host views: sums over any set of dimensions, and minimum,
// maximum and their positions along one dimension.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

#include "ondrel/dtype.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

// (size, row-major distance) of each listed dimension of `extents`, in list
// order.  A dimension at or past the rank panics.
std::vector<std::pair<std::size_t, std::size_t>> collect_dim_pairs(
    std::span<const std::size_t> dims, std::span<const std::size_t> extents);

// Parameters of one sum.
struct ReduceSum {
  std::vector<std::size_t> output_shape;  // source extents, reduced ones set to 1
  std::vector<std::size_t> sorted_dims;   // reduced dims, ascending
  std::vector<std::pair<std::size_t, std::size_t>> dim_pairs;  // per sorted dim: (n, s)
  // Float32 and float64 sums are divided by this before their one rounding
  // (a mean's count; 1 for a sum).
  double divisor = 1.0;

  // Built from the source extents and the dims in the caller's order.
  static ReduceSum make(std::span<const std::size_t> extents, std::span<const std::size_t> dims);
};

// Parameters of one index reduction.
struct ReduceIndex {
  std::size_t dim = 0;
  bool pick_min = false;      // Min and ArgMin
  bool return_index = false;  // ArgMin and ArgMax
};

// One sum per element of the reduced shape, in row-major order.  Every
// output starts at zero; integer sums wrap; F32 sums are taken in float64
// and F64 sums with their rounding errors carried (wide_sum.hpp), each
// rounded once; F16, BF16 and F8E4M3 round after every addition.  Defined for the eleven computable element types.
template <class T>
HostVec<T> reduce_sum(const ReduceSum& p, std::span<const T> src, const Layout& l);

// The extreme of every line along `p.dim` (its exact bits) or its position
// there (U32).  The first of equal extremes wins; a NaN at a line's start is
// kept, later NaNs are skipped.  An empty view is an error.
template <class T>
Result<HostVec<T>> reduce_index_values(const ReduceIndex& p, std::span<const T> src,
                                           const Layout& l);
template <class T>
Result<HostVec<uint32_t>> reduce_index_positions(const ReduceIndex& p, std::span<const T> src,
                                                     const Layout& l);

// A reduction's values: the source type for Sum, Min and Max, U32 positions
// for ArgMin and ArgMax.
template <class T>
using ReduceOutput = std::variant<HostVec<T>, HostVec<uint32_t>>;

// The CPU reduction entry for a source of element type T (one of the eleven
// computable types).  Min, Max, ArgMin and ArgMax take exactly one dim.
template <class T>
Result<ReduceOutput<T>> reduce_op(ReduceOp op, std::span<const T> src, const Layout& l,
                                  std::span<const std::size_t> dims);

// The refusal the reduction entry gives a storage-only source type: the
// single-dimension rule first, then the unsupported-type error of the sum
// ("map1") or of the index reduction ("map1any").
Error reduce_op_refusal(ReduceOp op, DType dtype, std::span<const std::size_t> dims);

// The single-dimension rule of the index reductions; nothing for Sum.
std::optional<Error> reduce_single_dim_error(ReduceOp op, std::span<const std::size_t> dims);

}  // namespace ondrel::cpu_backend
