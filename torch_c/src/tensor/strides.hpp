// Stride algebra: upstream's layout rules over size and stride lists (in
// elements). Pure functions; none touches data.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace torch_c::strides {

using Dims = std::vector<uint64_t>;
using DimsView = std::span<const uint64_t>;

// Row-major strides; a size of 0 or 1 contributes a factor of 1.
Dims contiguous(DimsView sizes);
// Channels-last strides for rank 4 (C, W, H, N order) or 5 (C, W, H, D, N); none otherwise.
std::optional<Dims> channels_last(DimsView sizes);
// Upstream's heuristic for strides that look channels-last.
bool strides_like_channels_last(DimsView sizes, DimsView strides);
bool is_contiguous(DimsView sizes, DimsView strides);
// `rank` is 4 (channels_last) or 5 (channels_last_3d).
bool is_channels_last(DimsView sizes, DimsView strides, int rank);
bool is_non_overlapping_and_dense(DimsView sizes, DimsView strides);

// The stride of a dimension of one inserted at `at` (upstream's unsqueeze):
// the one stepping over the dimension behind it, 1 at the end; none when
// that does not fit int64.
std::optional<uint64_t> inserted_stride(DimsView sizes, DimsView strides, std::size_t at);

// Strides under which the old tensor can be viewed with `new_sizes`; none when no view exists.
std::optional<Dims> view_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes);

struct CollapseFailure {
  enum class Kind { IndexOutOfRange, EndBeforeStart, NotViewable };
  Kind kind;
  // IndexOutOfRange: (index, rank); EndBeforeStart: (start, end).
  uint64_t first = 0, second = 0;
  bool operator==(const CollapseFailure&) const = default;
};
// Dimensions start..end (inclusive, non-negative) merged into one.
std::variant<std::pair<Dims, Dims>, CollapseFailure> collapse_view(DimsView sizes, DimsView strides, uint64_t start,
                                                                    uint64_t end);

// Strides of a broadcast to `new_sizes` (broadcast dimensions get stride 0).
Dims expand_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes);
// The strides an operand of an element-wise operator steps by over the
// result's `new_sizes`: its own stride where it has the dimension at the
// result's size (a size-1 dimension's included, whatever it is), 0 where it
// lacks the dimension or stretches a size-1 one. Unlike a view's expansion
// (expand_stride), a dimension the operand lacks never orders the result
// (upstream orders a meta result by the expansion: meta_route.cpp keeps it).
Dims broadcast_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes);
// The strides an elementwise result takes from its operands (broadcast to
// `shape` by broadcast_stride, in the order the operator reads them). `same_shape`: every
// operand had the result's shape before broadcasting (a number operand counts
// as a zero-dimensional one); only then may their shared layout pass on as is.
Dims elementwise_stride(DimsView shape, std::span<const Dims> operands, bool same_shape = true);
// The strides of a result that keeps its input's memory format.
Dims preserve_format_stride(DimsView sizes, DimsView strides);

}  // namespace torch_c::strides
