// Copies and joins of tensors: copy, flip, concatenation, stacking, zero
// padding and the in-place writes of one tensor into a slice of another or
// into a view of equally spaced runs.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ondrel/cpu_backend/indexing/element_visit.hpp"
#include "ondrel/cpu_backend/indexing/flip.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {
namespace {

// The checks every input of a concatenation meets against the first:
// element type and device (when `types` is set), rank, and every size but
// the one at `dim`.
Status cat_input_checks(const Tensor& first, const Tensor& t, std::size_t position, std::size_t dim, bool types) {
  if (types) {
    if (t.dtype() != first.dtype())
      return Error::bt(Error(Error::BinaryDTypeMismatch{"cat", first.dtype(), t.dtype()}));
    if (!(t.device().location() == first.device().location()))
      return Error::bt(Error(Error::BinaryDeviceMismatch{"cat", first.device().location(), t.device().location()}));
  }
  if (t.rank() != first.rank()) return Error::bt(Error(Error::RankMismatch{first.rank(), t.rank(), t.shape()}));
  for (std::size_t j = 0; j < first.rank(); ++j) {
    // The ranks are known to be equal here, so t.dims()[j] exists for each j. The error numbers
    // inputs from one: the second tensor, at position 1, is reported as 2.
    if (j != dim && t.dims()[j] != first.dims()[j])
      return Error::bt(Error(Error::CatShapeMismatch{j, first.shape(), position + 1, t.shape()}));
  }
  return {};
}

// A joined size above this limit would turn negative when read as int64_t, which is why cat
// refuses it.
constexpr std::size_t kLargestSize = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());

// Tells whether t can be read along dim as equally long rows a fixed distance apart.
// cat_contiguous dereferences the same outer stride without testing it, so a tensor that fails
// here must be made contiguous, or go through cat0, before it gets there.
bool block_copyable(const Tensor& t, std::size_t dim) {
  return t.is_contiguous() || t.layout().outer_stride_for_dim(dim).has_value();
}

}  // namespace

// Clones the storage and keeps this tensor's layout, so strides and start offset carry over to the
// result. compact_copy and contiguous differ: they pack the elements into a new row-major storage.
Result<Tensor> Tensor::copy() const {
  BackpropOp op = BackpropOp::new1(*this, OpKind::Copy);
  // The lambda confines the read guard to the clone; the lock is gone before the result is
  // unpacked and wrapped.
  Result<Storage> r = [&] {
    StorageReadGuard self = storage();
    return self->try_clone(layout());
  }();
  Storage s = ONDREL_TRY(std::move(r));
  return from_parts(std::move(s), layout(), std::move(op), dtype(), device());
}

// An empty list hands back the same tensor without a copy. Otherwise the element type decides
// between one direct reversed copy and a chain of index selections.
Result<Tensor> Tensor::flip(std::span<const std::size_t> list) const {
  if (list.empty()) return *this;
  // Copied in reverse straight into the result; the packed sub-byte types
  // go through a selection by a reversed index along each dimension.
  if (cpu::visit_element(dtype(), [](auto) { return true; })) return cpu::flipped(*this, list);
  Tensor result = *this;
  // Each pass selects from the result of the pass before, so the fallback makes one full copy per
  // listed dimension.
  for (std::size_t d : list) {
    const std::size_t size = ONDREL_TRY(result.dim(d));
    HostVec<int64_t> idx = host_vec_uninit<int64_t>(size);
    // A size of 4 gives the indexes 3, 2, 1, 0. With a size of 0 the loop body is not entered, so
    // size - 1 - i cannot wrap.
    for (std::size_t i = 0; i < size; ++i) idx[i] = static_cast<int64_t>(size - 1 - i);
    Storage s = ONDREL_TRY(result.device().storage_owned(std::move(idx)));
    Tensor ids = from_storage(std::move(s), Shape(std::vector<std::size_t>{size}), BackpropOp::none(), false);
    result = ONDREL_TRY(result.index_select(ids, d));
  }
  return result;
}

// Checks the shapes, bounds the joined size, then picks one of three routes: row copies when each
// input has usable rows, cat0 for other inputs joined at dimension 0, and row copies of repacked
// inputs for the rest. A single input is returned as it is, before dim is looked at.
Result<Tensor> Tensor::cat(std::span<const Tensor> tensors, std::size_t dim) {
  if (tensors.empty()) return Error::bt(Error(Error::NeedsOneTensor{"cat"}));
  if (tensors.size() == 1) return tensors[0];
  const Tensor& first = tensors[0];
  const std::size_t d = ONDREL_TRY(to_index(dim, first.shape(), "cat"));
  for (const Tensor& t : tensors) ONDREL_TRY(t.check_dim(d, "cat"));
  // Types and devices are left out here and compared later by cat_contiguous or cat0, which pass
  // true. A shape mismatch in a late input is therefore reported ahead of a type mismatch in an
  // early one.
  for (std::size_t i = 0; i < tensors.size(); ++i) ONDREL_TRY(cat_input_checks(first, tensors[i], i, d, false));
  // The joined size is the sizes' sum in 64 bits, as upstream adds them
  // (so a sum of 2**64 is 0); one beyond int64's largest is refused.
  std::size_t total = 0;
  for (const Tensor& t : tensors) total += t.dims()[d];
  if (total > kLargestSize) {
    // Refused as upstream words it: the sum read as a signed size.
    std::string dims;
    // Shape {2, 3} joined at dimension 0 to a total of 2**63 prints as [-9223372036854775808, 3].
    for (std::size_t j = 0; j < first.rank(); ++j)
      dims += (j ? ", " : "") + std::to_string(j == d ? static_cast<int64_t>(total) : static_cast<int64_t>(first.dims()[j]));
    return Error::bt(Error::msg("Trying to create tensor with negative dimension " +
                                std::to_string(static_cast<int64_t>(total)) + ": [" + dims + "]"));
  }
  bool all_blocks = true;
  for (const Tensor& t : tensors) all_blocks = all_blocks && block_copyable(t, d);
  if (all_blocks) return cat_contiguous(tensors, d);
  // Joined at dimension 0, each input fills one unbroken range of the result, so cat0 can pack a
  // source of arbitrary strides straight into place with no intermediate copy.
  if (d == 0) return cat0(tensors);
  // Inputs whose rows along `d` are not blocks are made contiguous first:
  // both copies then move whole rows on the worker pool, where writing
  // through a transposed view of the result walks it element by element.
  std::vector<Tensor> blocks;
  blocks.reserve(tensors.size());
  // Inputs that already have usable rows are passed on uncopied. For the others contiguous()
  // records a Copy step, so the Cat recorded next refers to the copies and reaches the originals
  // through them.
  for (const Tensor& t : tensors) blocks.push_back(block_copyable(t, d) ? t : ONDREL_TRY(t.contiguous()));
  return cat_contiguous(blocks, d);
}

// Treats each input as a table of rows and lays the tables side by side. Joining 2x3 and 2x2 at
// dimension 1 gives block 1, total 5 and 2 rows: the first input writes 3 elements per row from
// offset 0, the second writes 2 per row from offset 3, and result rows start 5 apart. The list
// must not be empty, and each input must satisfy block_copyable.
Result<Tensor> Tensor::cat_contiguous(std::span<const Tensor> tensors, std::size_t dim) {
  const Tensor& first = tensors[0];
  std::vector<std::size_t> out_dims = first.dims();
  out_dims[dim] = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    ONDREL_TRY(cat_input_checks(first, tensors[i], i, dim, true));
    out_dims[dim] += tensors[i].dims()[dim];
  }
  // The total is saved and block computed while out_dims still holds its sizes; it is moved into
  // the shape below.
  const std::size_t total = out_dims[dim];
  std::size_t block = 1;
  for (std::size_t j = dim + 1; j < out_dims.size(); ++j) block *= out_dims[j];
  BackpropOp op = BackpropOp::new_n(tensors, OpKind::Cat, {dim});
  Shape out_shape(std::move(out_dims));
  // The memory starts uninitialised. The row lengths of the inputs add up to block * total, so
  // together the copies below cover each row of the result.
  Storage out = ONDREL_TRY(first.device().alloc_uninit(out_shape, first.dtype()));
  std::size_t dst_offset = 0;
  for (const Tensor& t : tensors) {
    std::size_t rows = 1;
    for (std::size_t j = 0; j < dim; ++j) rows *= t.dims()[j];
    const std::size_t row_len = block * t.dims()[dim];
    // A contiguous source has its rows end to end, so the row length is also the stride. For other
    // sources the stride must exist, as block_copyable established.
    const std::size_t src_stride = t.is_contiguous() ? row_len : *t.layout().outer_stride_for_dim(dim);
    {
      StorageReadGuard src = t.storage();
      ONDREL_TRY(src->copy2d(out, rows, row_len, src_stride, block * total, t.layout().start_offset(), dst_offset));
    }
    dst_offset += row_len;
  }
  return from_storage(std::move(out), std::move(out_shape), std::move(op), false);
}

// Packs each input into its own range of the result. Inputs of 2x3 and 4x3 get the offsets 0 and
// 6, and the result is 6x3.
Result<Tensor> Tensor::cat0(std::span<const Tensor> tensors) {
  if (tensors.empty()) return Error::bt(Error(Error::NeedsOneTensor{"cat"}));
  if (tensors.size() == 1) return tensors[0];
  const Tensor& first = tensors[0];
  std::vector<std::size_t> out_dims = first.dims();
  out_dims[0] = 0;
  // Running sums of the element counts, one entry longer than the input list. The last entry is
  // the full element count and is not used as a copy target.
  std::vector<std::size_t> offsets{0};
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    ONDREL_TRY(cat_input_checks(first, tensors[i], i, 0, true));
    out_dims[0] += tensors[i].dims()[0];
    offsets.push_back(offsets.back() + tensors[i].elem_count());
  }
  BackpropOp op = BackpropOp::new_n(tensors, OpKind::Cat, {0});
  Shape out_shape(std::move(out_dims));
  Storage out = ONDREL_TRY(first.device().alloc_uninit(out_shape, first.dtype()));
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    StorageReadGuard src = tensors[i].storage();
    // The source is read through its own layout and written packed from offsets[i], so transposed
    // or otherwise strided inputs need no preparation.
    ONDREL_TRY(src->copy_strided_src(out, offsets[i], tensors[i].layout()));
  }
  return from_storage(std::move(out), std::move(out_shape), std::move(op), false);
}

// Gives each input a new axis of size 1 at d and joins along it: three 2x3 tensors stacked at
// dimension 1 become 2x1x3 each, then 2x3x3. Differing shapes are caught by the checks in cat.
// With one input cat returns the unsqueezed view itself, so the result shares the input's storage.
Result<Tensor> Tensor::stack(std::span<const Tensor> tensors, std::size_t dim) {
  if (tensors.empty()) return Error::bt(Error(Error::NeedsOneTensor{"stack"}));
  // The new axis may also go after the last one, so dim may equal the rank of the first tensor.
  const std::size_t d = ONDREL_TRY(to_index_plus_one(dim, tensors[0].shape(), "stack"));
  std::vector<Tensor> expanded;
  expanded.reserve(tensors.size());
  for (const Tensor& t : tensors) expanded.push_back(ONDREL_TRY(t.unsqueeze(d)));
  return cat(expanded, d);
}

// Joins blocks of zeros to either side with cat. Shape 2x3 padded at dimension 1 with left 1 and
// right 2 joins 2x1, 2x3 and 2x2 into 2x6. No block is built for a side of zero width, and with
// both widths zero the tensor returns as it is, before dim is checked.
Result<Tensor> Tensor::pad_with_zeros(std::size_t dim, std::size_t left, std::size_t right) const {
  if (left == 0 && right == 0) return *this;
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "pad_with_zeros"));
  auto zeros_block = [&](std::size_t count) -> Result<Tensor> {
    std::vector<std::size_t> sizes = dims();
    sizes[d] = count;
    return zeros_impl(Shape(std::move(sizes)), dtype(), device(), false);
  };
  if (left == 0) {
    Tensor r = ONDREL_TRY(zeros_block(right));
    return cat(std::array<Tensor, 2>{*this, r}, d);
  }
  Tensor l = ONDREL_TRY(zeros_block(left));
  if (right == 0) return cat(std::array<Tensor, 2>{l, *this}, d);
  Tensor r = ONDREL_TRY(zeros_block(right));
  return cat(std::array<Tensor, 3>{l, *this, r}, d);
}

// Overwrites part of this tensor's storage in place. It can be const because the handle and layout
// stay the same while the elements change, and other tensors that share the storage see the new
// values. No backprop step is recorded.
Status Tensor::slice_set(const Tensor& src, std::size_t dim, std::size_t offset) const {
  const std::size_t d = ONDREL_TRY(to_index(dim, shape(), "slice-set"));
  // Both strides passed to copy2d are worked out from the shapes alone, which holds only for
  // contiguous layouts.
  if (!is_contiguous() || !src.is_contiguous()) return Error::bt(Error(Error::NotContiguous{"slice-set"}));
  // The copy reads src under a read lock while writing self under a write lock, so the two must be
  // separate storages.
  if (same_storage(src)) return Error::bt(Error::msg("cannot use slice_set when self and src share their storage"));
  if (dtype() != src.dtype()) return Error::bt(Error(Error::BinaryDTypeMismatch{"slice-set", dtype(), src.dtype()}));
  if (!(device().location() == src.device().location()))
    return Error::bt(Error(Error::BinaryDeviceMismatch{"slice-set", device().location(), src.device().location()}));
  if (rank() != src.rank()) return Error::bt(Error(Error::RankMismatch{rank(), src.rank(), shape()}));
  for (std::size_t i = 0; i < rank(); ++i) {
    const std::size_t ds = dims()[i], ss = src.dims()[i];
    if (i == d) {
      std::size_t end;
      // For a destination size of 5 and a source size of 2, offset 3 ends at 5 and fits, while
      // offset 4 ends at 6 and is refused. The overflow test stops a huge offset from wrapping
      // round to a small end that would pass.
      if (__builtin_add_overflow(ss, offset, &end) || end > ds)
        return Error::bt(Error::msg("shape mismatch on target dim, dst: " + std::to_string(ds) +
                                    ", src: " + std::to_string(ss) + " + " + std::to_string(offset)));
    } else if (ds != ss) {
      return Error::bt(Error::msg("shape mismatch on dim " + std::to_string(i) + ", " + std::to_string(ds) +
                                  " <> " + std::to_string(ss)));
    }
  }
  std::size_t block = 1, rows = 1;
  for (std::size_t j = d + 1; j < src.rank(); ++j) block *= src.dims()[j];
  for (std::size_t j = 0; j < d; ++j) rows *= src.dims()[j];
  const std::size_t row_len = block * src.dims()[d];
  StorageLocks locks{{&src}, {this, StorageLocks::Mode::Write}};
  // Writing a 4x2 source into a 4x5 tensor at dimension 1, offset 3, copies 4 rows of 2 elements;
  // destination rows start 5 apart, the first at 3 past the tensor's own start.
  return locks.read(0).copy2d(locks.write(1), rows, row_len, row_len, block * dims()[d], src.layout().start_offset(),
                   layout().start_offset() + offset * block);
}

// Looks for a way to see this tensor as equally spaced runs and copies src into them in place.
// Splits are tried from d = 1 upwards, so the first one accepted has the longest runs. A non-empty
// tensor of rank 0 or 1 has no split to try and ends in the NotContiguous error.
Status Tensor::runs_set(const Tensor& src) const {
  if (!src.is_contiguous()) return Error::bt(Error(Error::NotContiguous{"runs-set"}));
  if (same_storage(src)) return Error::bt(Error::msg("cannot use runs_set when self and src share their storage"));
  if (dtype() != src.dtype()) return Error::bt(Error(Error::BinaryDTypeMismatch{"runs-set", dtype(), src.dtype()}));
  if (!(device().location() == src.device().location()))
    return Error::bt(Error(Error::BinaryDeviceMismatch{"runs-set", device().location(), src.device().location()}));
  if (dims() != src.dims()) return Error::bt(Error(Error::BinaryShapeMismatch{"runs-set", shape(), src.shape()}));
  if (elem_count() == 0) return {};
  for (std::size_t d = 1; d < rank(); ++d) {
    const std::optional<std::size_t> outer = layout().outer_stride_for_dim(d);
    std::size_t rows = 1, row_len = 1;
    // Sizes before d multiply into rows, the rest into row_len. Shape {3, 2, 4} gives 3 rows of 8
    // at d = 1 and 6 rows of 4 at d = 2.
    for (std::size_t j = 0; j < rank(); ++j) (j < d ? rows : row_len) *= dims()[j];
    // Runs closer than their length would overlap.
    if (!outer || (rows > 1 && *outer < row_len)) continue;
    StorageLocks locks{{&src}, {this, StorageLocks::Mode::Write}};
    return locks.read(0).copy2d(locks.write(1), rows, row_len, row_len, *outer, src.layout().start_offset(),
                                layout().start_offset());
  }
  return Error::bt(Error(Error::NotContiguous{"runs-set"}));
}

}  // namespace ondrel
