// Views of a tensor: new layouts over the same storage, and the shape
// changers that copy when the layout does not allow a view.
#include <algorithm>
#include <limits>
#include <string>

#include "ondrel/tensor.hpp"

namespace ondrel {

// Packs the elements in row-major order from offset 0 of a new storage. The shape may differ from
// this tensor's, as in reshape, but must have the same element count; the caller supplies the op
// to record.
Result<Tensor> Tensor::copy_to_new_storage(Shape shape, BackpropOp op) const {
  Storage dst = ONDREL_TRY(device().alloc_uninit(shape, dtype()));
  {
    StorageReadGuard src = storage();
    ONDREL_TRY(src->copy_strided_src(dst, 0, layout()));
  }
  return from_storage(std::move(dst), std::move(shape), std::move(op), false);
}

Result<Tensor> Tensor::narrow(std::size_t dim, std::size_t start, std::size_t len) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "narrow"));
  const std::size_t size = dims()[d];
  if (start > size)
    return Error::bt(Error(Error::NarrowArgs{"start > dim_len", shape(), d, start, len}));
  std::size_t end;
  // A wrapped sum is replaced by the largest value so that the next test refuses it. For size 5,
  // start 2 with len 3 ends at 5 and passes, and start 5 with len 0 passes as well.
  if (__builtin_add_overflow(start, len, &end)) end = std::numeric_limits<std::size_t>::max();
  if (end > size) return Error::bt(Error(Error::NarrowArgs{"start + len > dim_len", shape(), d, start, len}));
  // The full range returns the tensor itself, with no Narrow step recorded.
  if (start == 0 && len == size) return *this;
  BackpropOp op = BackpropOp::new1(*this, OpKind::Narrow, {d, start, len});
  Layout l = ONDREL_TRY(layout().narrow(d, start, len));
  return share_storage(std::move(l), std::move(op));
}

// A size other than 1 is no error: the tensor comes back unchanged. For a size of 1 the index
// along that axis is only ever 0, so dropping its stride moves no element.
Result<Tensor> Tensor::squeeze(std::size_t dim) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "squeeze"));
  if (dims()[d] != 1) return *this;
  std::vector<std::size_t> sizes = dims();
  std::vector<std::size_t> strides = layout().stride();
  sizes.erase(sizes.begin() + d);
  strides.erase(strides.begin() + d);
  BackpropOp op = BackpropOp::new1(*this, OpKind::Reshape);
  return share_storage(Layout(Shape(std::move(sizes)), std::move(strides), layout().start_offset()), std::move(op));
}

// One dimension goes through squeeze, which never copies. Several go through reshape, which copies
// a non-contiguous tensor and returns an error if dropping the listed sizes changes the element
// count. The list is matched against plain axis numbers, so it must be resolved.
Result<Tensor> Tensor::squeeze_dims(std::span<const std::size_t> list) const {
  if (list.empty()) return *this;
  if (list.size() == 1) return squeeze(list[0]);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rank(); ++i)
    if (std::find(list.begin(), list.end(), i) == list.end()) kept.push_back(dims()[i]);
  return reshape(Shape(std::move(kept)));
}

Result<Tensor> Tensor::unsqueeze(std::size_t dim) const {
  std::vector<std::size_t> sizes = dims();
  std::vector<std::size_t> strides = layout().stride();
  const std::size_t d = ONDREL_TRY(to_index_plus_one(dim, shape(), "unsqueeze"));
  // d may equal the rank, and then there is no stride to take over and 1 is used. Sizes {2, 3}
  // with strides {3, 1} and d = 1 become {2, 1, 3} with {3, 1, 1}.
  const std::size_t stride = d < strides.size() ? strides[d] : 1;
  sizes.insert(sizes.begin() + d, 1);
  strides.insert(strides.begin() + d, stride);
  BackpropOp op = BackpropOp::new1(*this, OpKind::Reshape);
  return share_storage(Layout(Shape(std::move(sizes)), std::move(strides), layout().start_offset()), std::move(op));
}

Result<Tensor> Tensor::transpose(std::size_t dim1, std::size_t dim2) const {
  const std::size_t a = ONDREL_TRY(to_index(dim1, shape(), "transpose"));
  const std::size_t b = ONDREL_TRY(to_index(dim2, shape(), "transpose"));
  if (a == b) return *this;
  BackpropOp op = BackpropOp::new1(*this, OpKind::Transpose, {a, b});
  Layout l = ONDREL_TRY(layout().transpose(a, b));
  return share_storage(std::move(l), std::move(op));
}

// Swaps the last two axes and leaves leading batch axes alone, so a rank below 2 is an error.
Result<Tensor> Tensor::t() const {
  const std::size_t r = rank();
  if (r < 2) return Error::bt(Error(Error::RankMismatch{2, r, shape()}));
  return transpose(r - 2, r - 1);
}

Result<Tensor> Tensor::permute(std::span<const std::size_t> list) const {
  std::vector<std::size_t> idx = ONDREL_TRY(to_indexes(list, shape(), "permute"));
  Layout l = ONDREL_TRY(layout().permute(idx));
  BackpropOp op = BackpropOp::new1(*this, OpKind::Permute, idx);
  return share_storage(std::move(l), std::move(op));
}

Result<Tensor> Tensor::broadcast_as(const Shape& target) const {
  Layout l = ONDREL_TRY(layout().broadcast_as(target));
  BackpropOp op = BackpropOp::new1(*this, OpKind::Broadcast);
  return share_storage(std::move(l), std::move(op));
}

// Puts new axes in front: sizes {3, 4} with left_dims {5} give {5, 3, 4}, as a view.
Result<Tensor> Tensor::broadcast_left(std::span<const std::size_t> left_dims) const {
  std::vector<std::size_t> target(left_dims.begin(), left_dims.end());
  target.insert(target.end(), dims().begin(), dims().end());
  return broadcast_as(Shape(std::move(target)));
}

// A contiguous tensor becomes a view that keeps its start offset; another is packed into a new
// storage. Callers therefore cannot count on the result sharing memory with this tensor.
Result<Tensor> Tensor::reshape(const Shape& target) const {
  // The checked count keeps a target whose product wraps from matching by accident.
  std::optional<std::size_t> n = target.checked_elem_count();
  if (!n || *n != elem_count()) return Error::bt(Error(Error::BinaryShapeMismatch{"reshape", shape(), target}));
  BackpropOp op = BackpropOp::new1(*this, OpKind::Reshape);
  if (is_contiguous())
    return share_storage(Layout::contiguous_with_offset(target, layout().start_offset()), std::move(op));
  return copy_to_new_storage(target, std::move(op));
}

// Rank 1 returns as it is, even when strided; a scalar of rank 0 becomes a tensor of one element.
Result<Tensor> Tensor::flatten_all() const {
  if (rank() == 1) return *this;
  return reshape(Shape(std::vector<std::size_t>{elem_count()}));
}

Result<Tensor> Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  return copy_to_new_storage(shape(), BackpropOp::new1(*this, OpKind::Copy));
}

// Splits into views made by narrow. With fewer elements than chunks it gives one piece per
// element, so size 2 in 5 chunks yields 2 pieces and size 0 an empty list.
Result<std::vector<Tensor>> Tensor::chunk(std::size_t count, std::size_t dim) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "chunk"));
  if (count == 0) return Error::bt(Error::msg("chunk: the number of chunks must be at least 1"));
  const std::size_t size = dims()[d];
  std::vector<Tensor> pieces;
  if (size < count) {
    for (std::size_t i = 0; i < size; ++i) pieces.push_back(ONDREL_TRY(narrow(d, i, 1)));
    return pieces;
  }
  const std::size_t base = size / count, extra = size % count;
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The first extra pieces take one element more: size 7 in 3 chunks has base 2 and extra 1,
    // giving lengths 3, 2, 2 at starts 0, 3, 5. The lengths add up to size exactly.
    const std::size_t len = base + (i < extra ? 1 : 0);
    pieces.push_back(ONDREL_TRY(narrow(d, start, len)));
    start += len;
  }
  return pieces;
}

}  // namespace ondrel
