// Placeholder layout until the engine's own lands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace ondrel {

class StridedIndex {
 public:
  StridedIndex(std::vector<std::size_t> dims, std::vector<std::size_t> stride, std::size_t start)
      : dims_(std::move(dims)), stride_(std::move(stride)), position_(dims_.size(), 0) {
    std::size_t n = 1;
    for (auto d : dims_) n *= d;
    if (n > 0) next_ = start;
  }
  std::optional<std::size_t> next() {
    if (!next_) return std::nullopt;
    std::size_t c = *next_;
    bool advanced = false;
    for (std::size_t i = dims_.size(); i-- > 0;) {
      if (position_[i] + 1 < dims_[i]) {
        ++position_[i];
        *next_ += stride_[i];
        advanced = true;
        break;
      }
      *next_ -= position_[i] * stride_[i];
      position_[i] = 0;
    }
    if (!advanced) next_.reset();
    return c;
  }

 private:
  std::vector<std::size_t> dims_, stride_, position_;
  std::optional<std::size_t> next_;
};

struct StridedBlockPlan {
  struct Single { std::size_t start, len; };
  struct Rows { std::size_t start, block_len, count, block_stride; };
  struct Indexed { StridedIndex index; std::size_t block_len; };
  std::variant<Single, Rows, Indexed> form;
};

class Layout {
 public:
  Layout(std::vector<std::size_t> dims, std::vector<std::size_t> stride, std::size_t start)
      : dims_(std::move(dims)), stride_(std::move(stride)), start_(start) {}
  const std::vector<std::size_t>& dims() const { return dims_; }
  const std::vector<std::size_t>& stride() const { return stride_; }
  std::size_t start_offset() const { return start_; }
  std::size_t elem_count() const {
    std::size_t n = 1;
    for (auto d : dims_) n *= d;
    return n;
  }
  StridedBlockPlan strided_blocks() const {
    std::size_t block_len = 1;
    std::size_t k = dims_.size();
    while (k > 0) {
      std::size_t d = dims_[k - 1];
      if (d == 1) { --k; continue; }
      if (stride_[k - 1] == block_len) { block_len *= d; --k; continue; }
      break;
    }
    if (k == 0) return {StridedBlockPlan::Single{start_, block_len}};
    if (k == 1) return {StridedBlockPlan::Rows{start_, block_len, dims_[0], stride_[0]}};
    return {StridedBlockPlan::Indexed{
        StridedIndex({dims_.begin(), dims_.begin() + k}, {stride_.begin(), stride_.begin() + k}, start_),
        block_len}};
  }

 private:
  std::vector<std::size_t> dims_, stride_;
  std::size_t start_;
};

}  // namespace ondrel
