// Walks over the storage offsets of strided views: element by element
// (StridedIndex) and in runs of consecutive elements (StridedBlockPlan).
// The joint walk of two views is NdIter (nditer.hpp).
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace ondrel {

// The storage offset of every element of a view, in row-major order. The
// sizes and strides are borrowed: the layout must outlive the index.
class StridedIndex {
 public:
  StridedIndex(std::span<const std::size_t> dims, std::span<const std::size_t> stride, std::size_t start_offset)
      : position_(dims.size(), 0), dims_(dims), stride_(stride) {
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    remaining_ = count;
    if (count > 0) next_offset_ = start_offset;
  }

  std::optional<std::size_t> next() {
    if (!next_offset_) return std::nullopt;
    std::size_t current = *next_offset_;
    std::size_t next = current;
    bool advanced = false;
    for (std::size_t d = dims_.size(); d-- > 0;) {
      if (position_[d] + 1 < dims_[d]) {
        ++position_[d];
        next += stride_[d];
        advanced = true;
        break;
      }
      next -= position_[d] * stride_[d];
      position_[d] = 0;
    }
    next_offset_ = advanced ? std::optional<std::size_t>(next) : std::nullopt;
    --remaining_;
    return current;
  }

  // Exact number of offsets still to come.
  std::size_t remaining() const { return remaining_; }

  struct Sentinel {};
  class Iterator {
   public:
    Iterator(StridedIndex* idx) : idx_(idx), cur_(idx->next()) {}
    std::size_t operator*() const { return *cur_; }
    Iterator& operator++() {
      cur_ = idx_->next();
      return *this;
    }
    bool operator==(Sentinel) const { return !cur_.has_value(); }

   private:
    StridedIndex* idx_;
    std::optional<std::size_t> cur_;
  };
  Iterator begin() { return Iterator(this); }
  Sentinel end() { return {}; }

 private:
  std::optional<std::size_t> next_offset_;
  std::vector<std::size_t> position_;
  std::span<const std::size_t> dims_;
  std::span<const std::size_t> stride_;
  std::size_t remaining_ = 0;
};

// A view split into runs of consecutive storage elements. Taken in order, each
// run read from its first element to its last, the runs visit the view's
// elements in row-major order.
struct StridedBlockPlan {
  // The whole view is one run.
  struct Single {
    std::size_t start;
    std::size_t len;
  };
  // `count` runs of `block_len`, run i starting at start + i * block_stride.
  struct Rows {
    std::size_t start;
    std::size_t block_len;
    std::size_t count;
    std::size_t block_stride;
  };
  // One run of `block_len` at each offset `index` yields.
  struct Indexed {
    StridedIndex index;
    std::size_t block_len;
  };

  std::variant<Single, Rows, Indexed> plan;

  // Calls f(start, len) for every run, in order.
  template <class F>
  void for_each_block(F&& f) {
    if (auto* s = std::get_if<Single>(&plan)) {
      f(s->start, s->len);
    } else if (auto* r = std::get_if<Rows>(&plan)) {
      for (std::size_t i = 0; i < r->count; ++i) f(r->start + i * r->block_stride, r->block_len);
    } else {
      auto& ix = std::get<Indexed>(plan);
      while (auto o = ix.index.next()) f(*o, ix.block_len);
    }
  }
};

// Lock-step walk of three indices over views of one shape (condition, value
// if true, value if false); ends as soon as one of them ends.
inline std::optional<std::array<std::size_t, 3>> next_lock_step(StridedIndex& a, StridedIndex& b, StridedIndex& c) {
  auto x = a.next();
  if (!x) return std::nullopt;
  auto y = b.next();
  if (!y) return std::nullopt;
  auto z = c.next();
  if (!z) return std::nullopt;
  return std::array<std::size_t, 3>{*x, *y, *z};
}

}  // namespace ondrel
