// The order top-k selections leave entries in (torch.topk and the
// multinomial race, which picks by top-k): ties between equal entries fall
// where the selection's exchanges put them, not in position order, so the
// selection is the exact sequence below: a quick-select down to the k-th
// entry followed by a sort of the entries before it, or, when k is small
// next to the lane, a heap of the first k entries that every later entry is
// offered to. `before(a, b)` is a strict weak order on the entries.
#pragma once
#include <cstddef>
#include <utility>

namespace ondrel::cpu::detail {

// Lanes at most this long are ordered by insertion alone.
inline constexpr std::ptrdiff_t kTopInsertionRun = 16;

inline std::ptrdiff_t top_floor_log2(std::ptrdiff_t n) {
  std::ptrdiff_t k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

// Moves the hole at `hole` towards the root while `v` ranks after the parent.
template <class It, class T, class Before>
void top_heap_raise(It first, std::ptrdiff_t hole, std::ptrdiff_t top, T v, Before& before) {
  std::ptrdiff_t parent = (hole - 1) / 2;
  while (hole > top && before(first[parent], v)) {
    first[hole] = std::move(first[parent]);
    hole = parent;
    parent = (hole - 1) / 2;
  }
  first[hole] = std::move(v);
}

// Fills the hole at `hole` of a heap of `len` entries (the entry ranking
// last on top) with `v`: the hole first sinks along the later-ranking
// children to a leaf, then `v` rises from there.
template <class It, class T, class Before>
void top_heap_fill(It first, std::ptrdiff_t hole, std::ptrdiff_t len, T v, Before& before) {
  const std::ptrdiff_t top = hole;
  std::ptrdiff_t child = hole;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    if (before(first[child], first[child - 1])) --child;
    first[hole] = std::move(first[child]);
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    first[hole] = std::move(first[child - 1]);
    hole = child - 1;
  }
  top_heap_raise(first, hole, top, std::move(v), before);
}

template <class It, class Before>
void top_heap_make(It first, It last, Before& before) {
  const std::ptrdiff_t len = last - first;
  if (len < 2) return;
  for (std::ptrdiff_t parent = (len - 2) / 2;; --parent) {
    auto v = std::move(first[parent]);
    top_heap_fill(first, parent, len, std::move(v), before);
    if (parent == 0) return;
  }
}

// The heap's top moves to `out`, whose entry takes its place in the heap.
template <class It, class Before>
void top_heap_pop(It first, It last, It out, Before& before) {
  auto v = std::move(*out);
  *out = std::move(*first);
  top_heap_fill(first, 0, last - first, std::move(v), before);
}

// [first, middle) ends holding the middle - first entries ranking first, in order.
template <class It, class Before>
void top_heap_select(It first, It middle, It last, Before& before) {
  top_heap_make(first, middle, before);
  for (It i = middle; i < last; ++i)
    if (before(*i, *first)) top_heap_pop(first, middle, i, before);
}

template <class It, class Before>
void top_heap_sort(It first, It middle, It last, Before& before) {
  top_heap_select(first, middle, last, before);
  while (middle - first > 1) {
    --middle;
    top_heap_pop(first, middle, middle, before);
  }
}

// Shifts the entry at `at` left over every entry it ranks before; some entry
// to its left stops it.
template <class It, class Before>
void top_insert_bounded(It at, Before& before) {
  auto v = std::move(*at);
  It prev = at - 1;
  while (before(v, *prev)) {
    *at = std::move(*prev);
    at = prev;
    --prev;
  }
  *at = std::move(v);
}

template <class It, class Before>
void top_insertion_sort(It first, It last, Before& before) {
  if (first == last) return;
  for (It i = first + 1; i != last; ++i) {
    if (before(*i, *first)) {
      auto v = std::move(*i);
      for (It j = i; j != first; --j) *j = std::move(*(j - 1));
      *first = std::move(v);
    } else {
      top_insert_bounded(i, before);
    }
  }
}

// The median of the entries after `first`, in the middle and at the end
// moves to `first`; the rest are split around it. The split point returns.
template <class It, class Before>
It top_partition(It first, It last, Before& before) {
  It a = first + 1, b = first + (last - first) / 2, c = last - 1;
  It median;
  if (before(*a, *b)) median = before(*b, *c) ? b : before(*a, *c) ? c : a;
  else median = before(*a, *c) ? a : before(*b, *c) ? c : b;
  std::swap(*first, *median);
  It lo = first + 1, hi = last;
  while (true) {
    while (before(*lo, *first)) ++lo;
    --hi;
    while (before(*first, *hi)) --hi;
    if (!(lo < hi)) return lo;
    std::swap(*lo, *hi);
    ++lo;
  }
}

template <class It, class Before>
void top_sort_runs(It first, It last, std::ptrdiff_t depth, Before& before) {
  while (last - first > kTopInsertionRun) {
    if (depth == 0) {
      top_heap_sort(first, last, last, before);
      return;
    }
    --depth;
    It cut = top_partition(first, last, before);
    top_sort_runs(cut, last, depth, before);
    last = cut;
  }
}

// [first, last) in order.
template <class It, class Before>
void top_sort(It first, It last, Before before) {
  if (first == last) return;
  top_sort_runs(first, last, 2 * top_floor_log2(last - first), before);
  if (last - first > kTopInsertionRun) {
    top_insertion_sort(first, first + kTopInsertionRun, before);
    for (It i = first + kTopInsertionRun; i != last; ++i) top_insert_bounded(i, before);
  } else {
    top_insertion_sort(first, last, before);
  }
}

// `nth` ends holding the entry that ranks there, none after it ranking
// before it and none before it ranking after it.
template <class It, class Before>
void top_select(It first, It nth, It last, Before before) {
  if (first == last || nth == last) return;
  std::ptrdiff_t depth = 2 * top_floor_log2(last - first);
  while (last - first > 3) {
    if (depth == 0) {
      top_heap_select(first, nth + 1, last, before);
      std::swap(*first, *nth);
      return;
    }
    --depth;
    It cut = top_partition(first, last, before);
    if (cut <= nth) first = cut;
    else last = cut;
  }
  top_insertion_sort(first, last, before);
}

// The first k entries of [first, last) become the k ranking first (k >= 1),
// in order when `sorted` or when k is small next to the lane.
template <class It, class Before>
void top_k_order(It first, It last, std::ptrdiff_t k, bool sorted, Before before) {
  if (k * 64 <= last - first) {
    top_heap_sort(first, first + k, last, before);
    return;
  }
  top_select(first, first + (k - 1), last, before);
  if (sorted) top_sort(first, first + (k - 1), before);
}

}  // namespace ondrel::cpu::detail
