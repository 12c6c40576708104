// Concatenation and splitting (cat, stack, split, split_with_sizes, chunk,
// prims.split_dim) and broadcasting (broadcast_tensors and the prims
// broadcast_in_dim and transpose). Joins build new storage in the promoted
// dtype; splits and broadcasts are views of their input.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "aten/shape/memory_format.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/gil.hpp"
#include "tensor/strides.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Gathers the dtype tags in list order and promotes them in one call. Both callers refuse an empty
// list first, so the promotion has at least one tag to work with.
Tag list_dtype(std::string_view op, const std::vector<PyTensorBase>& ts) {
  std::vector<Tag> tags;
  for (const PyTensorBase& t : ts) tags.push_back(tag_of(t));
  return promote_tag_list(op, tags);
}

// Parts with more storages to compare than this keep the interpreter lock.
constexpr std::size_t kJoinReleaseMaxParts = 64;

// join(parts): with the interpreter lock released when the parts are CPU
// tensors of distinct storages with enough elements between them. `parts`
// are this call's own handles, so nothing another thread rebinds meanwhile
// is read. The join reads its parts one storage lock at a time: two parts
// over one storage read with the lock held, so that another thread's
// in-place write (which needs the lock to start) cannot land between them.
template <class Join>
Tensor join_parts(std::string_view op, const std::vector<Tensor>& parts, Join join) {
  // The element counts are summed only while release still holds. Once a part rules it out the
  // loop stops, and the partial sum no longer matters because the final test needs both
  // conditions.
  std::size_t work = 0;
  // The pairwise storage comparison below grows with the square of the part count. At the limit of
  // 64 parts it makes at most 2016 comparisons, and a longer list goes straight to the locked
  // path.
  bool release = parts.size() <= kJoinReleaseMaxParts;
  for (std::size_t i = 0; i < parts.size() && release; ++i) {
    work += parts[i].elem_count();
    release = parts[i].device().is_cpu();
    for (std::size_t j = 0; j < i && release; ++j) release = !parts[i].same_storage(parts[j]);
  }
  // The same join runs on either path; the flag decides only whether the interpreter lock is held
  // meanwhile. The closure must therefore touch no Python object, and it gets nothing but the
  // engine tensors in parts.
  return ew::ok(op, maybe_without_gil(release && work >= kAllowThreadsMinWork, [&] { return join(parts); }));
}

// Whether the parts all suggest one channels-last format (their strides look
// channels-last at rank 4, or channels-last-3d at rank 5).
bool parts_suggest_channels_last(const std::vector<Tensor>& parts) {
  // One part of another rank or with other strides settles the answer as false. An empty list
  // would answer true, but joined_along has already read parts[0] by the time it asks.
  for (const Tensor& x : parts) {
    if (x.rank() != 4 && x.rank() != 5) return false;
    const std::vector<uint64_t> sizes(x.dims().begin(), x.dims().end());
    const std::vector<uint64_t> stride(x.layout().stride().begin(), x.layout().stride().end());
    if (!strides::strides_like_channels_last(sizes, stride)) return false;
  }
  return true;
}

// `parts` joined along `d` in the `storage` type, over storage of its own:
// channels-last when every part suggests that format, row-major otherwise.
Tensor joined_along(std::string_view op, const std::vector<Tensor>& parts, std::size_t d, ondrel::DType storage) {
  // The joined size is the sizes' sum in 64 bits (a sum of 2**64 is 0); one
  // past int64 is refused as upstream words it, the sum read as signed.
  if (d < parts[0].rank()) {
    // Example: two parts of size 2**62 along d sum to 2**63, which exceeds int64 and is reported
    // as -9223372036854775808. The test has to come before the conversions and the join, which
    // would otherwise start work on an impossible size.
    uint64_t total = 0;
    // A part of another rank is left out of the sum, since it may have no dimension d to read.
    for (const Tensor& x : parts)
      if (x.rank() == parts[0].rank()) total += x.dims()[d];
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      std::vector<int64_t> dims(parts[0].dims().begin(), parts[0].dims().end());
      dims[d] = static_cast<int64_t>(total);
      raise(PyExc_RuntimeError, "Trying to create tensor with negative dimension " + std::to_string(dims[d]) + ": " +
                                    python_list(dims));
    }
  }
  std::vector<Tensor> converted;
  // Conversion comes before the join so that the parts reach cat in one engine type. The converted
  // handles are also what join_parts compares for shared storage, not the caller's tensors.
  for (const Tensor& x : parts) converted.push_back(ew::ok(op, reduced::to_dtype(x, storage)));
  Tensor joined =
      contiguous_of(op, join_parts(op, converted, [d](const std::vector<Tensor>& p) { return Tensor::cat(p, d); }));
  // The result is promised storage of its own, so the joined tensor is checked against the first
  // converted part before its layout is settled.
  Tensor own = unshared(op, std::move(joined), converted[0]);
  // The format question goes to the original parts, not the converted ones, because the layout to
  // follow is the one the caller's tensors had before any dtype change.
  if (parts_suggest_channels_last(parts)) return keep_memory_format(op, std::move(own), parts[0]);
  // Row-major, with upstream's strides on its dimensions of size 1 as well.
  const std::vector<uint64_t> sizes(own.dims().begin(), own.dims().end());
  // Example: sizes (2, 1, 3) want strides (3, 3, 1). A tensor can count as contiguous with another
  // stride on the middle dimension, because its only index there is 0. Rewriting that stride moves
  // no element, so a new view over the same storage and offset is enough.
  const strides::Dims wanted = strides::contiguous(sizes);
  if (!own.is_contiguous() || std::ranges::equal(own.layout().stride(), wanted)) return own;
  return ew::ok(op, own.as_strided(own.dims(), std::vector<std::size_t>(wanted.begin(), wanted.end()),
                                   own.layout().start_offset()));
}

// Promotes the dtype over the whole list, drops the parts of shape (0), and hands the rest to
// joined_along. The order matters: the dtype is taken before parts are dropped, and the dimension
// is resolved after.
PyRef cat_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  std::vector<PyTensorBase> ts = tensor_list_arg(op, args, kwargs, 0, "tensors");
  if (ts.empty()) raise(PyExc_ValueError, "torch.cat(): expected a non-empty list of Tensors");
  for (std::size_t i = 0; i < ts.size(); ++i)
    if (ts[i].tensor().rank() == 0)
      raise(PyExc_RuntimeError, "zero-dimensional tensor (at position " + std::to_string(i) + ") cannot be concatenated");
  // The tags come from the full list, so an empty one-dimensional part still counts in the
  // promoted dtype even though it adds no elements.
  Tag tag = list_dtype(op, ts);
  ondrel::DType storage = storage_type(op, tag);
  // One-dimensional empty parts take no part in the join.
  std::vector<Tensor> kept;
  for (const PyTensorBase& t : ts) {
    const Tensor& x = t.tensor();
    // Only the exact shape (0) is dropped. A part of shape (0, 3) stays, and its rank and other
    // sizes still take part in the join.
    if (!(x.rank() == 1 && x.dims()[0] == 0)) kept.push_back(x);
  }
  // With nothing left to join, the result is a fresh tensor of shape (0) in the promoted dtype on
  // the first tensor's device. The dim argument is not read on this path.
  if (kept.empty()) {
    Tensor empty = ew::ok(op, Tensor::zeros_impl(ondrel::Shape({0}), storage, ts[0].tensor().device(), false));
    return finish(std::move(empty), tag);
  }
  // The rank comes from the first kept part, since ts[0] may be one of the dropped ones. For
  // shapes (0) and (2, 3) with dim -1, the join runs along dimension 1 of the second part.
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), kept[0].rank());
  return finish(joined_along(op, kept, d, storage), tag);
}

// The parts joined along `d` and that dimension split in two (the parts'
// count outside), so the result keeps the parts' own layout rule; at the
// end (d equal to the rank) the parts are joined with a new last dimension.
PyRef stack_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  std::vector<PyTensorBase> ts = tensor_list_arg(op, args, kwargs, 0, "tensors");
  if (ts.empty()) raise(PyExc_RuntimeError, "stack expects a non-empty TensorList");
  Tag tag = list_dtype(op, ts);
  ondrel::DType storage = storage_type(op, tag);
  // Copied as the reference shape. Equal shapes are what allow the joined dimension to be split
  // back evenly into the part count and the part size.
  const std::vector<std::size_t> first(ts[0].tensor().dims());
  for (std::size_t i = 1; i < ts.size(); ++i)
    if (ts[i].tensor().dims() != first)
      raise(PyExc_RuntimeError, "stack expects each tensor to be equal size, but got " + tensor::dims_text(first) +
                                    " at entry 0 and " + tensor::dims_text(ts[i].tensor().dims()) + " at entry " +
                                    std::to_string(i));
  const int64_t rank = static_cast<int64_t>(first.size());
  int64_t dim = dim_arg(op, args, kwargs, 1, "dim").value_or(0);
  // The result has one more dimension than the parts, so negative values count from rank + 1. For
  // rank 2 the range is [-3, 2], and -1 becomes 2, the new last dimension.
  int64_t d = dim < 0 ? dim + rank + 1 : dim;
  if (d < 0 || d > rank)
    raise(PyExc_IndexError, std::string(op) + ": Dimension out of range (expected to be in range of [" +
                                std::to_string(-(rank + 1)) + ", " + std::to_string(rank) + "], but got " +
                                std::to_string(dim) + ")");
  const std::size_t at = static_cast<std::size_t>(d);
  // The parts' sizes along the joined dimension add up in 64 bits: a count
  // of elements beyond that is refused, as upstream's element count is.
  std::size_t joined_size = 0;
  if (at < first.size() && __builtin_mul_overflow(ts.size(), first[at], &joined_size))
    raise(PyExc_RuntimeError, "numel: integer multiplication overflow");
  std::vector<Tensor> parts;
  for (const PyTensorBase& t : ts)
    parts.push_back(at == first.size() ? ew::ok(op, t.tensor().unsqueeze(at)) : t.tensor());
  // Example: three parts of shape (2, 4) stacked at dim 1 are joined along dimension 1 to (2, 12),
  // then viewed as (2, 3, 4). Index (i, p, j) of the view is element (i, 4p + j) of the join,
  // which is element (i, j) of part p.
  Tensor joined = joined_along(op, parts, at, storage);
  if (at == first.size()) return finish(std::move(joined), tag);
  std::vector<std::size_t> dims = first;
  // The count goes in front of the part's own size at this position. Swapping the two would give a
  // shape with the same element count but mix up elements of different parts.
  dims.insert(dims.begin() + d, ts.size());
  const std::vector<uint64_t> old_sizes(joined.dims().begin(), joined.dims().end());
  const std::vector<uint64_t> old_strides(joined.layout().stride().begin(), joined.layout().stride().end());
  const std::vector<uint64_t> new_sizes(dims.begin(), dims.end());
  // Asks whether the joined strides can express the split shape without a copy. For (2, 12) with
  // strides (12, 1) the answer for (2, 3, 4) is (12, 4, 1). When there is no such answer, reshape
  // produces the result instead.
  std::optional<strides::Dims> split = strides::view_stride(old_sizes, old_strides, new_sizes);
  if (!split) return finish(ew::ok(op, joined.reshape(ondrel::Shape(dims))), tag);
  std::vector<std::size_t> st(split->begin(), split->end());
  return finish(ew::ok(op, joined.as_strided(dims, std::move(st), joined.layout().start_offset())), tag);
}

// Views of consecutive pieces of one dimension, as re-classed objects.
std::vector<PyRef> pieces(std::string_view op, const Tensor& x, std::size_t d, const std::vector<std::size_t>& sizes,
                          Tag tag) {
  // The sizes must be non-negative and must not run past the end of dimension d. The callers see
  // to this: the even splits clip their last piece, and split_with_sizes requires an exact sum. A
  // size of 0 gives an empty view and leaves the start where it was.
  std::vector<PyRef> out;
  std::size_t start = 0;
  for (std::size_t len : sizes) {
    out.push_back(promoted(ew::ok(op, x.narrow(d, start, len)), tag));
    start += len;
  }
  return out;
}

PyRef split_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  if (x.rank() == 0) raise(PyExc_RuntimeError, "split expects at least a 1-dimensional tensor");
  std::optional<int64_t> split = int_arg(op, args, kwargs, 1, "split_size");
  if (!split) throw missing(op, "split_size");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(0), x.rank());
  const std::size_t n = x.dims()[d];
  // Must come before the cast to an unsigned step below, where a negative size would turn into a
  // huge one.
  if (*split < 0)
    raise(PyExc_RuntimeError, "split expects split_size be non-negative, but got split_size=" + std::to_string(*split));
  if (*split == 0 && n != 0)
    raise(PyExc_RuntimeError,
          "split_size can only be 0 if dimension size is 0, but got dimension size of " + std::to_string(n));
  // An empty dimension gives one piece, the whole tensor, whatever the split size. Returning here
  // also means the loop below cannot see a step of 0, which would never advance.
  if (n == 0) return py_list({promoted(x, tag_of(self))});
  std::vector<std::size_t> sizes;
  const std::size_t step = static_cast<std::size_t>(*split);
  // Example: size 7 with step 3 starts at 0, 3 and 6 and gives 3, 3 and 1. A step larger than the
  // dimension gives a single piece of the full size.
  for (std::size_t start = 0; start < n; start += step) sizes.push_back(std::min(step, n - start));
  return py_list(pieces(op, x, d, sizes, tag_of(self)));
}

PyRef split_with_sizes(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  if (x.rank() == 0) raise(PyExc_RuntimeError, "split expects at least a 1-dimensional tensor");
  std::vector<int64_t> sizes = int_list_arg(op, args, kwargs, 1, "split_sizes");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(0), x.rank());
  const std::size_t n = x.dims()[d];
  for (int64_t s : sizes)
    if (s < 0)
      raise(PyExc_RuntimeError,
            "split_with_sizes expects split_sizes have only non-negative entries, but got split_sizes=" +
                python_list(sizes));
  // The sum is kept in 128 bits so that it cannot wrap round to a matching size. In 64 bits, two
  // entries of 2**63 - 1 and one of 2 would add up to 0 and pass for an empty dimension.
  unsigned __int128 sum = 0;
  for (int64_t s : sizes) sum += static_cast<uint64_t>(s);
  if (sum != n)
    raise(PyExc_RuntimeError, "split_with_sizes expects split_sizes to sum exactly to " + std::to_string(n) +
                                  " (input tensor's size at dimension " + std::to_string(d) +
                                  "), but got split_sizes=" + python_list(sizes));
  // The cast to unsigned sizes relies on the negative check above. An empty list passes only for a
  // dimension of size 0 and returns an empty list.
  return py_list(pieces(op, x, d, std::vector<std::size_t>(sizes.begin(), sizes.end()), tag_of(self)));
}

PyRef chunk_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  if (x.rank() == 0) raise(PyExc_RuntimeError, "chunk expects at least a 1-dimensional tensor");
  std::optional<int64_t> chunks = int_arg(op, args, kwargs, 1, "chunks");
  if (!chunks) throw missing(op, "chunks");
  if (*chunks <= 0)
    raise(PyExc_RuntimeError, "chunk expects `chunks` to be greater than 0, got: " + std::to_string(*chunks));
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(0), x.rank());
  const std::size_t n = x.dims()[d];
  const std::size_t k = static_cast<std::size_t>(*chunks);
  std::vector<std::size_t> sizes;
  // An empty dimension returns exactly k empty views, so here the request alone sets how many
  // objects are made; hence the limit of 2**24. Otherwise the piece count is bounded by the
  // dimension's size.
  if (n == 0) {
    if (k > (std::size_t{1} << 24))
      raise(PyExc_RuntimeError, std::string(op) + ": " + std::to_string(k) + " empty chunks are too many to return");
    sizes.assign(k, 0);
  } else {
    // The piece size is n / k rounded up, so fewer than k pieces may come back. Size 10 in 4
    // chunks gives 3, 3, 3 and 1; size 5 in 4 chunks gives 2, 2 and 1, three pieces in all.
    const std::size_t piece = n / k + (n % k != 0);
    for (std::size_t start = 0; start < n; start += piece) sizes.push_back(std::min(piece, n - start));
  }
  return py_tuple(pieces(op, x, d, sizes, tag_of(self)));
}

[[noreturn]] void assertion(const std::string& message) { raise(PyExc_AssertionError, message); }

// Replaces dimension dim with the pair (outer, length / outer). Dim 0 is accepted for a rank 0
// tensor, which is treated as having length 1 and keeps its empty shape.
PyRef prims_split_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "a");
  int64_t dim = required_int(op, args, kwargs, 1, "dim");
  int64_t outer = required_int(op, args, kwargs, 2, "outer_length");
  std::vector<std::size_t> dims(a.dims().begin(), a.dims().end());
  const int64_t rank = static_cast<int64_t>(dims.size());
  if (dim < 0 || (dim != 0 && dim >= rank))
    assertion("idx " + std::to_string(dim) + " is out of bounds for rank " + std::to_string(rank));
  if (outer < 0)
    raise(PyExc_RuntimeError,
          "Expected cond to be True, but got False.  (Could this error message be improved?  If so, please report an "
          "enhancement request to PyTorch.)");
  // Has to be ruled out before the remainder below, where a zero divisor is undefined behaviour in
  // C++. Python's own exception type is raised instead.
  if (outer == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  // A scalar's length of 1 leaves only an outer length of 1, as any larger one gives a remainder.
  const std::size_t len = rank == 0 ? 1 : dims[static_cast<std::size_t>(dim)];
  const std::size_t o = static_cast<std::size_t>(outer);
  if (len % o != 0)
    raise(PyExc_ValueError, "Attempting to split dimension of length " + std::to_string(len) + ", but outer length of " +
                                std::to_string(outer) + " divides it with a remainder!");
  // Example: shape (2, 6) with dim 1 and outer 3 becomes (2, 2) and then (2, 3, 2). The inner
  // length is written before the insert because inserting may move the vector's elements and
  // invalidate the iterator.
  if (rank > 0) {
    auto at = dims.begin() + dim;
    *at = len / o;
    dims.insert(at, o);
  }
  const Tensor& x = a.tensor();
  Tensor c = ew::ok(op, x.contiguous());
  return finish(ew::ok(op, c.reshape(ondrel::Shape(dims))), tag_of(a));
}

PyRef broadcast_tensors_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  std::vector<PyTensorBase> ts = tensor_list_arg(op, args, kwargs, 0, "tensors");
  if (ts.empty()) return py_list({});
  // The common shape is built up by folding the operands in one at a time: (3, 1) and (1, 4) give
  // (3, 4). It must be complete before any result is made, since a later operand can still enlarge
  // it.
  std::vector<std::size_t> target(ts[0].tensor().dims());
  for (std::size_t i = 1; i < ts.size(); ++i) target = broadcast_shape(op, target, ts[i].tensor().dims());
  // An operand that has the common shape already is its own result.
  PyRef given = required(op, args, kwargs, 0, "tensors");
  std::vector<PyRef> out;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    // An operand that already fits is fetched again from the caller's sequence, so the caller gets
    // back the very same Python object. The others come back as broadcast views carrying their own
    // dtype tag.
    const PyTensorBase& t = ts[i];
    if (std::ranges::equal(t.tensor().dims(), target))
      out.push_back(PyRef::checked(PySequence_GetItem(given.get(), static_cast<Py_ssize_t>(i))));
    else
      out.push_back(promoted(ew::ok(op, t.tensor().broadcast_as(ondrel::Shape(target))), tag_of(t)));
  }
  return py_list(std::move(out));
}

// Entry i of broadcast_dimensions names the result dimension that input dimension i lands on.
// Result dimensions not named there are added with size 1 and then expanded. Example: shape (3)
// with target (2, 3) and dimensions (1) becomes (1, 3), then (2, 3).
PyRef prims_broadcast_in_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "a");
  std::vector<int64_t> shape = shape_arg(op, args, kwargs, 1, "shape");
  std::vector<int64_t> bdims = shape_arg(op, args, kwargs, 2, "broadcast_dimensions");
  std::vector<std::size_t> dims(a.dims().begin(), a.dims().end());
  const std::size_t rank = dims.size();
  if (rank != bdims.size())
    assertion("a.ndim (" + std::to_string(rank) + ") != len(broadcast_dimensions) (" + std::to_string(bdims.size()) +
              ")");
  if (shape.size() < rank)
    assertion("len(shape) (" + std::to_string(shape.size()) + ") must be >= a.ndim (" + std::to_string(rank) + ")");
  // Starting at -1 lets the ascending test refuse negative entries as well. Strict order also
  // rules out duplicates, so two input dimensions cannot claim one result dimension.
  int64_t previous = -1;
  for (int64_t b : bdims) {
    if (b <= previous)
      assertion("broadcast_dimensions must be strictly ascending: " + std::to_string(b) + " <= " +
                std::to_string(previous));
    if (b >= static_cast<int64_t>(shape.size()))
      assertion("broadcast_dimension " + std::to_string(b) + " out of bounds for shape of length " +
                std::to_string(shape.size()));
    previous = b;
  }
  // An input dimension must have size 1 or match its target exactly. Indexing shape here relies on
  // the bounds check made for bdims above.
  for (std::size_t i = 0; i < rank; ++i) {
    int64_t target = shape[static_cast<std::size_t>(bdims[i])];
    if (dims[i] != 1 && static_cast<int64_t>(dims[i]) != target)
      raise(PyExc_RuntimeError, std::to_string(dims[i]) + " must be broadcastable to " + std::to_string(target));
  }
  // A size 1 dimension passes the previous check with any target, so negative sizes are caught
  // here, before the cast to unsigned sizes below.
  for (int64_t s : shape)
    if (s < 0) raise(PyExc_RuntimeError, std::string(op) + ": invalid broadcast size " + std::to_string(s));
  // Going through j in ascending order puts each new dimension straight at its final position,
  // because those before it are already in place. After the loop x has the rank of shape.
  Tensor x = a.tensor();
  for (std::size_t j = 0; j < shape.size(); ++j)
    if (std::find(bdims.begin(), bdims.end(), static_cast<int64_t>(j)) == bdims.end())
      x = ew::ok(op, x.unsqueeze(j));
  std::vector<std::size_t> target(shape.begin(), shape.end());
  return finish(ew::ok(op, x.broadcast_as(ondrel::Shape(target))), tag_of(a));
}

PyRef prims_transpose(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "a");
  std::vector<int64_t> perm = shape_arg(op, args, kwargs, 1, "permutation");
  const Tensor& x = a.tensor();
  if (perm.size() != x.rank())
    raise(PyExc_ValueError, "Attempting to permute a tensor of rank " + std::to_string(x.rank()) +
                                ", but received a permutation of length " + std::to_string(perm.size()) + "!");
  // Sorting a copy and comparing it with 0, 1, 2 and so on finds duplicates, negatives and
  // out-of-range entries in one pass: (0, 2, 2) fails at position 1. The original order is kept
  // for the message and the permute.
  std::vector<int64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int64_t>(i))
      raise(PyExc_ValueError, "Received an invalid permutation, " + python_list(perm) + "!");
  if (perm.empty()) return finish(x, tag_of(a));
  return finish(ew::ok(op, x.permute(std::vector<std::size_t>(perm.begin(), perm.end()))), tag_of(a));
}

}  // namespace

// The span points into a static array, so it stays valid after the return. Each key is bound here
// to the function that serves it.
std::span<const OpRow> join_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.cat.default", .fn = cat_default, .meta = MetaStride::Kernel, .rule = autograd::cat_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::cat},
      {.key = "aten.stack.default", .fn = stack_default, .rule = autograd::stack_rule, .reads = autograd::Reads::Nothing},
      {.key = "aten.split.Tensor", .fn = split_tensor, .meta = MetaStride::Kernel, .view = true, .multi_view = true, .rule = autograd::split_rule, .reads = autograd::Reads::Nothing, .rule_keeps_results = true, .meta_kernel = meta::kernel::split},
      {.key = "aten.split_with_sizes.default", .fn = split_with_sizes, .meta = MetaStride::Kernel, .view = true, .multi_view = true, .meta_kernel = meta::kernel::split_with_sizes},
      {.key = "aten.chunk.default", .fn = chunk_default},
      {.key = "prims.split_dim.default", .fn = prims_split_dim, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::split_dim},
      {.key = "aten.broadcast_tensors.default", .fn = broadcast_tensors_default, .result_per_operand = true, .rule = autograd::broadcast_tensors_rule, .reads = autograd::Reads::Nothing, .grad_fn = "ExpandBackward0"},
      {.key = "prims.broadcast_in_dim.default", .fn = prims_broadcast_in_dim},
      {.key = "prims.transpose.default", .fn = prims_transpose},
  };
  return kRows;
}

}  // namespace torch_c::aten
