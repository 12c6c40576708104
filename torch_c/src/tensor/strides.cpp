/*
 * Derives and classifies strides by walking the dimensions from the innermost outwards with a
 * running expected step. The layout tests share that walk and differ in the order they visit
 * dimensions: row-major, channels-last, or sorted by stride. view_stride and collapse_view return
 * a failure value when strides cannot express the requested shape. elementwise_stride applies the
 * layout tests to operands already broadcast to the result's rank, and preserve_format_stride
 * reuses it with a single operand.
 */
#include "tensor/strides.hpp"

#include <algorithm>
#include <numeric>

#include "ondrel/panic.hpp"

namespace torch_c::strides {
namespace {

constexpr int kOrder4[] = {1, 3, 2, 0};
constexpr int kOrder5[] = {1, 4, 3, 2, 0};

// An empty span means the rank has no channels-last order. The spans point at namespace-scope
// arrays, so they stay valid after the return.
std::span<const int> channels_last_order(size_t rank) {
  if (rank == 4) return kOrder4;
  if (rank == 5) return kOrder5;
  return {};
}

// The element count, 0 when any size is 0 (saturating instead of wrapping).
uint64_t element_count(DimsView sizes) {
  // The scan goes on after saturating because a later 0 must still win: {2^63, 4, 0} saturates at
  // 4 and then returns 0.
  uint64_t n = 1;
  bool saturated = false;
  for (uint64_t s : sizes) {
    if (s == 0) return 0;
    if (!saturated && n > UINT64_MAX / s) saturated = true;
    if (!saturated) n *= s;
  }
  return saturated ? UINT64_MAX : n;
}

}  // namespace

// The first size never enters the result. {2, 0, 3} gives {3, 3, 1}, so an empty dimension does
// not zero the strides outside it.
Dims contiguous(DimsView sizes) {
  Dims out(sizes.size());
  if (sizes.empty()) return out;
  out.back() = 1;
  for (size_t i = sizes.size() - 1; i-- > 0;) out[i] = out[i + 1] * std::max<uint64_t>(sizes[i + 1], 1);
  return out;
}

// {2, 3, 4, 5} gives {60, 1, 15, 3}: the channel steps by 1, width by 3, height by 15 and batch by
// 60. Unlike in contiguous, a size of 0 zeroes the strides that follow it in the order.
std::optional<Dims> channels_last(DimsView sizes) {
  auto order = channels_last_order(sizes.size());
  if (order.empty()) return std::nullopt;
  Dims out(sizes.size());
  uint64_t p = 1;
  for (int d : order) {
    out[d] = p;
    p *= sizes[d];
  }
  return out;
}

bool strides_like_channels_last(DimsView sizes, DimsView strides) {
  auto order = channels_last_order(sizes.size());
  if (order.empty() || strides.size() < sizes.size()) return false;
  if (strides[1] == 0) return false;
  // `m` is the extent of the dimension just visited, and the next stride may not be smaller. Gaps
  // are therefore accepted, unlike in is_channels_last.
  uint64_t m = 0;
  for (int d : order) {
    if (sizes[d] == 0) return false;
    if (strides[d] < m) return false;
    // Sizes {N, 1, 1, 1} with all strides 1 get this far without showing any channel order; such a
    // tie counts as not channels-last.
    if (d == 0 && m == strides[1]) return false;
    m = strides[d] * sizes[d];
  }
  return true;
}

bool is_contiguous(DimsView sizes, DimsView strides) {
  if (sizes.empty() || strides.empty() || element_count(sizes) <= 1) return true;
  size_t n = std::min(sizes.size(), strides.size());
  uint64_t e = 1;
  for (size_t i = n; i-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride may be anything: {2, 1, 3} with
    // strides {3, 99, 1} is contiguous.
    if (sizes[i] == 1) continue;
    if (strides[i] != e) return false;
    e *= sizes[i];
  }
  return true;
}

bool is_channels_last(DimsView sizes, DimsView strides, int rank) {
  if ((rank != 4 && rank != 5) || sizes.size() != static_cast<size_t>(rank) || strides.size() < sizes.size())
    return false;
  uint64_t e = 1;
  // With one channel a row-major tensor passes too: sizes {2, 1, 4, 5} with strides {20, 20, 5, 1}
  // satisfy both this test and is_contiguous.
  for (int d : channels_last_order(sizes.size())) {
    if (sizes[d] == 1) continue;
    if (strides[d] != e) return false;
    e *= sizes[d];
  }
  return true;
}

bool is_non_overlapping_and_dense(DimsView sizes, DimsView strides) {
  if (element_count(sizes) < 2) return true;
  size_t n = std::min(sizes.size(), strides.size());
  std::vector<size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  // Sorting by stride lets any permutation pass: {2, 3} with strides {1, 2} is dense. Strides {4,
  // 1} fail on the gap (4 instead of 3), and a stride of 0 on a size above 1 fails because the
  // first step must be 1.
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return strides[a] < strides[b]; });
  uint64_t e = 1;
  for (size_t d : perm) {
    if (sizes[d] == 1) continue;
    if (strides[d] != e) return false;
    e *= sizes[d];
  }
  return true;
}

std::optional<uint64_t> inserted_stride(DimsView sizes, DimsView strides, std::size_t at) {
  if (at >= sizes.size()) return uint64_t{1};
  uint64_t st = 0;
  if (__builtin_mul_overflow(sizes[at], strides[at], &st) || st > uint64_t(INT64_MAX)) return std::nullopt;
  return st;
}

std::optional<Dims> view_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes) {
  ONDREL_ASSERT(old_sizes.size() == old_strides.size(), "view_stride: one stride per dimension");
  const size_t new_rank = new_sizes.size();
  if (old_sizes.empty()) return Dims(new_rank, 1);
  // A zero element count would defeat the chunk arithmetic below, so empty tensors are settled
  // here.
  if (element_count(old_sizes) == 0) {
    if (std::equal(old_sizes.begin(), old_sizes.end(), new_sizes.begin(), new_sizes.end()))
      return Dims(old_strides.begin(), old_strides.end());
    return contiguous(new_sizes);
  }
  Dims out(new_rank);
  int64_t v = static_cast<int64_t>(new_rank) - 1;
  uint64_t base = old_strides.back();
  uint64_t tensor_numel = 1, view_numel = 1;
  // Old dimensions are gathered from the back into chunks that step evenly from `base`, and new
  // dimensions must fill each chunk exactly. {2, 3} with strides {1, 2} cannot become {6}: the
  // chunk ends at 3 elements, but the new dimension brings 6.
  for (size_t t = old_sizes.size(); t-- > 0;) {
    tensor_numel *= old_sizes[t];
    bool chunk_ends = t == 0 || (old_sizes[t - 1] != 1 && old_strides[t - 1] != tensor_numel * base);
    if (!chunk_ends) continue;
    // New dimensions of size 1 are taken even when the chunk is already full; otherwise leading
    // ones would be left over and fail the final check on `v`.
    while (v >= 0 && (view_numel < tensor_numel || new_sizes[static_cast<size_t>(v)] == 1)) {
      out[static_cast<size_t>(v)] = view_numel * base;
      view_numel *= new_sizes[static_cast<size_t>(v)];
      --v;
    }
    if (view_numel != tensor_numel) return std::nullopt;
    if (t > 0) {
      base = old_strides[t - 1];
      tensor_numel = 1;
      view_numel = 1;
    }
  }
  if (v != -1) return std::nullopt;
  return out;
}

std::variant<std::pair<Dims, Dims>, CollapseFailure> collapse_view(DimsView sizes, DimsView strides, uint64_t start,
                                                                    uint64_t end) {
  using K = CollapseFailure::Kind;
  ONDREL_ASSERT(sizes.size() == strides.size(), "collapse_view: one stride per dimension");
  // A zero-dimensional tensor counts as rank 1, so collapsing 0..0 is accepted and yields one
  // dimension of size 1.
  const uint64_t r = std::max<uint64_t>(sizes.size(), 1);
  if (start >= r) return CollapseFailure{K::IndexOutOfRange, start, r};
  if (end >= r) return CollapseFailure{K::IndexOutOfRange, end, r};
  if (end < start) return CollapseFailure{K::EndBeforeStart, start, end};
  if (sizes.empty()) return std::pair{Dims{1}, Dims{1}};
  if (start == end) return std::pair{Dims(sizes.begin(), sizes.end()), Dims(strides.begin(), strides.end())};
  const uint64_t n = element_count(sizes);
  if (n > 0) {
    for (uint64_t i = end; i-- > start;) {
      if (sizes[i] != 1 && sizes[i + 1] != 1 && strides[i] != sizes[i + 1] * strides[i + 1])
        return CollapseFailure{K::NotViewable};
    }
  }
  uint64_t stride = strides[end];
  for (uint64_t i = start; i < end; ++i)
    if (sizes[i] != 1) stride = std::min(stride, strides[i]);
  uint64_t length = 1;
  bool empty = false;
  for (uint64_t i = start; i <= end; ++i) {
    if (sizes[i] == 0) empty = true;
    length *= sizes[i];
  }
  if (empty) length = stride = 0;
  Dims new_sizes(sizes.begin(), sizes.begin() + static_cast<ptrdiff_t>(start));
  Dims new_strides(strides.begin(), strides.begin() + static_cast<ptrdiff_t>(start));
  new_sizes.push_back(length);
  new_strides.push_back(stride);
  new_sizes.insert(new_sizes.end(), sizes.begin() + static_cast<ptrdiff_t>(end) + 1, sizes.end());
  new_strides.insert(new_strides.end(), strides.begin() + static_cast<ptrdiff_t>(end) + 1, strides.end());
  // This also covers an empty dimension outside the merged range; the strides gathered above are
  // replaced.
  if (n == 0) new_strides = contiguous(new_sizes);
  return std::pair{std::move(new_sizes), std::move(new_strides)};
}

Dims expand_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes) {
  ONDREL_ASSERT(old_sizes.size() == old_strides.size() && old_sizes.size() <= new_sizes.size(),
                "expand_stride: one stride per dimension and no fewer new dimensions");
  const size_t rank = new_sizes.size();
  const size_t k = rank - old_sizes.size();
  Dims out(rank);
  // The walk runs from the back because an added leading dimension of size 1 takes its stride from
  // the one behind it: {3} with stride {1} expands to {1, 3} with {3, 1}, but to {4, 3} with {0,
  // 1}.
  for (size_t j = rank; j-- > 0;) {
    if (j >= k) {
      size_t o = j - k;
      out[j] = old_sizes[o] == new_sizes[j] ? old_strides[o] : 0;
    } else if (new_sizes[j] == 1) {
      out[j] = j + 1 < rank ? new_sizes[j + 1] * out[j + 1] : 1;
    } else {
      out[j] = 0;
    }
  }
  return out;
}

Dims broadcast_stride(DimsView old_sizes, DimsView old_strides, DimsView new_sizes) {
  ONDREL_ASSERT(old_sizes.size() == old_strides.size() && old_sizes.size() <= new_sizes.size(),
                "broadcast_stride: one stride per dimension and no fewer new dimensions");
  const size_t k = new_sizes.size() - old_sizes.size();
  Dims out(new_sizes.size(), 0);
  // Added dimensions keep the initial 0 even at size 1: {3} with stride {1} over {1, 3} gives {0,
  // 1}, where expand_stride gives {3, 1}.
  for (size_t o = 0; o < old_sizes.size(); ++o)
    if (old_sizes[o] == new_sizes[k + o]) out[k + o] = old_strides[o];
  return out;
}

Dims elementwise_stride(DimsView shape, std::span<const Dims> operands, bool same_shape) {
  const size_t rank = shape.size();
  if (rank == 0 || operands.empty()) return {};
  if (rank == 1) return {1};
  for (const Dims& s : operands) ONDREL_ASSERT(s.size() == rank, "elementwise_stride: one stride per dimension");
  // Operands of the result's own shape that agree on a layout hand it on:
  // row-major first, then channels-last, then any other dense layout they
  // all share exactly.
  if (same_shape) {
    auto all = [&](auto&& test) { return std::all_of(operands.begin(), operands.end(), test); };
    // Row-major must be tested first, since shapes with a single channel can pass the
    // channels-last test as well.
    if (all([&](const Dims& s) { return is_contiguous(shape, s); })) return contiguous(shape);
    if (rank == 4 && all([&](const Dims& s) { return is_channels_last(shape, s, 4); })) return *channels_last(shape);
    if (all([&](const Dims& s) { return is_non_overlapping_and_dense(shape, s) && s == operands[0]; }))
      return operands[0];
  }
  // Insertion sort of the dimensions from innermost to outermost; the first
  // operand with distinct non-zero strides for a pair decides, equal strides
  // put the smaller dimension inside.
  std::vector<size_t> perm(rank);
  // Starting from row-major order means that undecided pairs stay row-major.
  for (size_t i = 0; i < rank; ++i) perm[i] = rank - 1 - i;
  auto compare = [&](size_t a, size_t b) -> int {  // 1 swap, -1 keep, 0 undecided
    for (const Dims& s : operands) {
      // A stride of 0 says nothing about order, so the next operand is asked.
      if (s[a] == 0 || s[b] == 0) continue;
      if (s[a] < s[b]) return -1;
      if (s[a] > s[b]) return 1;
      if (shape[a] > shape[b]) return 1;
    }
    return 0;
  };
  for (size_t i = 1; i < rank; ++i) {
    size_t d1 = i;
    // An undecided pair does not stop the search: `d1` stays put while dimensions further inside
    // are compared, and only a definite "keep" ends it.
    for (size_t d0 = i; d0-- > 0;) {
      int c = compare(perm[d0], perm[d1]);
      if (c > 0) {
        std::swap(perm[d0], perm[d1]);
        d1 = d0;
      } else if (c < 0) {
        break;
      }
    }
  }
  bool row_major = true;
  for (size_t i = 0; i < rank; ++i) row_major = row_major && perm[i] == rank - 1 - i;
  // contiguous treats a size of 0 as 1, which the loop below does not, so the two differ for empty
  // shapes.
  if (row_major) return contiguous(shape);
  // Dense in the sorted order; an empty dimension empties the strides outside it.
  Dims out(rank);
  uint64_t step = 1;
  // Gaps in the operands vanish here: shape {2, 3} with strides {2, 4} sorts dimension 0 innermost
  // and gives {1, 2}.
  for (size_t d : perm) {
    out[d] = step;
    step *= shape[d];
  }
  return out;
}

Dims preserve_format_stride(DimsView sizes, DimsView strides) {
  // Dense input keeps its exact strides, as does input with fewer than two elements. Otherwise the
  // order is kept where strides decide it and the result is packed: {4, 3} expanded with strides
  // {0, 1} gives {3, 1}.
  if (!sizes.empty() && is_non_overlapping_and_dense(sizes, strides)) return Dims(strides.begin(), strides.end());
  Dims only(strides.begin(), strides.end());
  return elementwise_stride(sizes, std::span<const Dims>(&only, 1));
}

}  // namespace torch_c::strides
