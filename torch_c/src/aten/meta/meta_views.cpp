// Meta kernels of the views, reshapes, joins and pads: views share their
// base's storage and take the stride upstream gives from the input's own
// stride; copies are fresh meta tensors.
#include <algorithm>
#include <numeric>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/shape/view_support.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "aten/dispatch/promotion.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// Starting from 1 makes an empty shape, a 0-dim tensor, count as one element, while a zero in any
// dimension gives 0. The seed is a `std::size_t` because `accumulate` keeps its running product in
// the seed's type.
std::size_t numel(const Dims& s) {
  return std::accumulate(s.begin(), s.end(), std::size_t{1}, std::multiplies<>());
}

// Cuts `dim` into consecutive views that keep the strides in `l`; only the size of `dim` and the
// offset differ between pieces. With chunks {2, 3}, stride 4 along `dim` and offset 0, the pieces
// start at offsets 0 and 8. The chunk sizes are used as given, so the caller has to make them add
// up to the dimension first.
PyRef split_views(std::string_view op, const PyTensorBase& self, const Layout& l, std::size_t dim,
                  const std::vector<std::size_t>& chunks) {
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(chunks.size())));
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Dims shape = l.shape;
    shape[dim] = chunks[i];
    PyRef v = tensor::promote(view_result(op, self, shape, l.stride, l.offset + start * l.stride[dim]));
    // `PyTuple_SetItem` steals the reference, so `v` must give up its own with `release()` or the
    // view would be freed twice.
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), v.release());
    start += chunks[i];
  }
  return tuple;
}

// Works out the shape, dtype and memory format of the joined tensor from the inputs' layouts. The
// first input that is not skipped sets the rank and the sizes the others must match, and the sizes
// along `dim` are summed.
PyRef cat(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef list = required(op, args, kwargs, 0, "tensors");
  // -1 stands both for an argument that is no sequence and for a `PySequence_Size` call that
  // failed. The failed call leaves its own Python error set, which is cleared below so that the
  // TypeError takes its place.
  Py_ssize_t n = PySequence_Check(list.get()) ? PySequence_Size(list.get()) : -1;
  if (n < 0) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(op) + ": expected a sequence of Tensors for argument 'tensors'");
  }
  // `PySequence_GetItem` returns new references. `held` owns them while `items` keeps bare
  // pointers, so `held` has to live as long as `items` is used.
  std::vector<PyRef> held;
  if (n == 0) raise(PyExc_ValueError, "torch.cat(): expected a non-empty list of Tensors");
  std::vector<PyObject*> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    held.push_back(PyRef::checked(PySequence_GetItem(list.get(), i)));
    PyObject* o = held.back().get();
    if (!tensor::is_tensor(o))
      raise(PyExc_TypeError, std::string(op) + ": expected a sequence of Tensors for argument 'tensors'");
    items.push_back(o);
  }
  // Every input takes part in the dtype, including the empty ones that the shape checks below
  // skip.
  Tag dtype = promote_list(op, items);
  std::vector<Layout> layouts;
  for (PyObject* o : items) layouts.push_back(layout_of(op, *tensor::borrow(o)));
  // Only a 1-D tensor of length 0 is skipped, whatever the rank of the others. An empty tensor of
  // another shape, such as {0, 3}, still has to match in rank and sizes.
  auto skipped = [](const Layout& l) { return l.shape.size() == 1 && l.shape[0] == 0; };
  auto ref = std::find_if(layouts.begin(), layouts.end(), [&](const Layout& l) { return !skipped(l); });
  // With nothing but skipped inputs the result is an empty 1-D tensor. This returns before `dim`
  // is read, so `dim` is not checked in that case.
  if (ref == layouts.end()) return fresh({0}, dtype);
  // Only the reference input is tested here; a 0-dim tensor later in the list fails the rank
  // comparison in the loop instead.
  if (ref->shape.empty()) runtime("zero-dimensional tensor (at position " + std::to_string(ref - layouts.begin()) +
                                  ") cannot be concatenated");
  std::size_t rank = ref->shape.size();
  std::size_t dim = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), rank);
  Dims out = ref->shape;
  // The joined dimension starts at zero because the loop adds the reference input's size too.
  // Shapes {2, 3}, {0} and {4, 3} joined along 0 give {6, 3}.
  out[dim] = 0;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const Layout& l = layouts[i];
    if (skipped(l)) continue;
    if (l.shape.size() != rank)
      runtime("Tensors must have same number of dimensions: got " + std::to_string(rank) + " and " +
              std::to_string(l.shape.size()));
    for (std::size_t d = 0; d < rank; ++d)
      if (d != dim && l.shape[d] != ref->shape[d])
        runtime("Sizes of tensors must match except in dimension " + std::to_string(dim) + ". Expected size " +
                std::to_string(ref->shape[d]) + " but got size " + std::to_string(l.shape[d]) + " for tensor number " +
                std::to_string(i) + " in the list.");
    out[dim] += l.shape[dim];
  }
  // Skipped inputs count here as well: a 1-D empty tensor has neither 4 nor 5 dimensions, so one
  // of them in the list is enough to turn the channels-last result off.
  bool channels_last = std::all_of(layouts.begin(), layouts.end(), [](const Layout& l) {
    return (l.shape.size() == 4 || l.shape.size() == 5) && strides::strides_like_channels_last(l.shape, l.stride);
  });
  // The output strides are worked out anew for the joined shape. If `channels_last` has none to
  // give, control falls through to the plain `fresh` result.
  if (channels_last)
    if (auto cl = strides::channels_last(out)) return fresh_strided(out, Dims(cl->begin(), cl->end()), dtype);
  return fresh(out, dtype);
}

// Computes the padded shape and picks its strides; the fill value is not read, since only the
// layout and dtype matter here. Pairs in `pad` run from the last dimension backwards: shape {2, 3}
// with pad {1, 1, 0, 2} gives 3+1+1 = 5 for dimension 1 and 2+0+2 = 4 for dimension 0, so {4, 5}.
PyRef constant_pad(std::string_view op, const PyTensorBase& self, Layout l, PyObject* args, PyObject* kwargs) {
  auto pad = shape_arg(op, args, kwargs, 1, "pad");
  std::size_t rank = l.shape.size();
  if (pad.size() % 2 != 0) runtime("Length of pad must be even but instead it equals " + std::to_string(pad.size()));
  if (pad.size() / 2 > rank)
    runtime("Length of pad should be no more than twice the number of dimensions of the input. Pad length is " +
            std::to_string(pad.size()) + "while the input has " + std::to_string(rank) + "dimensions.");
  std::size_t pairs = pad.size() / 2;
  Tag dtype = ew::tag_of(self);
  // Signed copies let a size that negative padding drives below zero be noticed before the
  // conversion back to unsigned `Dims`.
  std::vector<int64_t> sizes(l.shape.begin(), l.shape.end());
  // True when no entry is positive, which includes an all-zero and an empty `pad`. It selects both
  // the error wording and the stride rule used for the result.
  bool shrinking = std::none_of(pad.begin(), pad.end(), [](int64_t p) { return p > 0; });
  // Counting `j` down visits the dimensions in ascending order, so when several are invalid the
  // error is about the lowest one. The `j-- > 0` form tests before it decrements, which ends the
  // loop at zero although `j` is unsigned.
  for (std::size_t j = pairs; j-- > 0;) {
    std::size_t d = rank - 1 - j;
    int64_t before = pad[2 * j], after = pad[2 * j + 1];
    if (shrinking) {
      // Each side is cut and checked in turn, as two narrowings would be. Neither entry is
      // positive here, so a size below zero cannot recover.
      for (int64_t cut : {before, after}) {
        sizes[d] += cut;
        if (sizes[d] < 0) runtime("narrow(): length must be non-negative.");
      }
    } else {
      // With mixed signs only the total is checked: size 3 with before -4 and after 2 gives 1 and
      // is accepted.
      int64_t n = sizes[d] + before + after;
      if (n < 0)
        runtime("The input size " + std::to_string(sizes[d]) + ", plus negative padding " + std::to_string(before) +
                " and " + std::to_string(after) + " resulted in a negative output size, which is invalid. Check "
                "dimension " + std::to_string(d) + " of your input.");
      sizes[d] = n;
    }
  }
  Dims out(sizes.begin(), sizes.end());
  // A pure crop derives its strides from the input's own stride order, whereas real padding below
  // chooses only between channels-last and the default layout.
  if (shrinking) {
    auto st = strides::preserve_format_stride(out, l.stride);
    return fresh_strided(out, Dims(st.begin(), st.end()), dtype);
  }
  if (strides::strides_like_channels_last(l.shape, l.stride))
    if (auto cl = strides::channels_last(out)) return fresh_strided(out, Dims(cl->begin(), cl->end()), dtype);
  return fresh(out, dtype);
}

// One call of a view arm: the key, its arguments, and the input's layout,
// rank and dtype.
struct ViewCall {
  std::string_view op;
  PyObject* args;
  PyObject* kwargs;
  // A reference, so a `ViewCall` must not outlive the operand that `view_call` fetched for it.
  const PyTensorBase& self;
  // The call's own copy of the layout. Arms edit its shape and stride in place, and the two must
  // keep equal length.
  Layout l;
  // Taken from the input before the arm runs; it does not follow when an arm inserts or erases
  // dimensions in `l`.
  std::size_t rank;
  Tag dtype;
};

namespace view_arm {

PyRef same_view(ViewCall& c) {
  // The binding is by reference, here and in the other arms, so each name is a field of `c` and a
  // change to `l` changes `c.l`.
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  return view_result(op, self, l.shape, l.stride, l.offset);
}

// Only the shape and dtype are handed on, so the input's strides and offset have no influence on
// the result.
PyRef lift_fresh_copy(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  return fresh(l.shape, dtype);
}

// Hands back the receiver itself, not a new view, when it already has the requested layout;
// otherwise describes a new tensor of the same shape in that layout.
PyRef contiguous(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  const MemoryFormat f = memory_format_arg(op, args, kwargs, 1);
  if (f == MemoryFormat::ChannelsLast || f == MemoryFormat::ChannelsLast3d) {
    require_channels_last_rank(f, rank);
    if (strides::is_channels_last(l.shape, l.stride, f == MemoryFormat::ChannelsLast ? 4 : 5))
      return tensor_receiver(op, args, kwargs);
    // The optional is dereferenced without a test, which relies on the rank check above having run
    // first.
    const strides::Dims packed = *strides::channels_last(l.shape);
    return fresh_strided(l.shape, Dims(packed.begin(), packed.end()), dtype);
  }
  if (strides::is_contiguous(l.shape, l.stride)) return tensor_receiver(op, args, kwargs);
  return fresh(l.shape, dtype);
}

// Ranks 0 and 1 pass through as an unchanged view. A matrix swaps both size and stride: {2, 3}
// with strides {3, 1} becomes {3, 2} with strides {1, 3}.
PyRef t_view(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  if (rank > 2) runtime("t() expects a tensor with <= 2 dimensions, but self is " + std::to_string(rank) + "D");
  if (rank == 2) {
    std::swap(l.shape[0], l.shape[1]);
    std::swap(l.stride[0], l.stride[1]);
  }
  return view_result(op, self, l.shape, l.stride, l.offset);
}

PyRef transpose(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  std::size_t a = normalise_dim(op, required_int(op, args, kwargs, 1, "dim0"), rank);
  std::size_t b = normalise_dim(op, required_int(op, args, kwargs, 2, "dim1"), rank);
  // Size and stride have to move together so that each index still reaches the same element in the
  // shared storage.
  if (a != b) {
    std::swap(l.shape[a], l.shape[b]);
    std::swap(l.stride[a], l.stride[b]);
  }
  return view_result(op, self, l.shape, l.stride, l.offset);
}

// Output dimension `i` takes the size and stride of input dimension `dims[i]`. Shape {2, 3, 4}
// with strides {12, 4, 1} and dims {2, 0, 1} becomes {4, 2, 3} with strides {1, 12, 4}.
PyRef permute(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  auto dims = shape_arg(op, args, kwargs, 1, "dims");
  if (dims.size() != rank)
    runtime("permute(sparse_coo): number of dimensions in the tensor input does not match the length of the "
            "desired ordering of dimensions i.e. input.dim() = " + std::to_string(rank) +
            " is not equal to len(dims) = " + std::to_string(dims.size()));
  auto nd = normalise_dims(op, dims, rank);
  Dims shape, stride;
  for (std::size_t i = 0; i < nd.size(); ++i) {
    // Looks for `nd[i]` among the entries before it; finding none returns `nd.begin() + i`. The
    // dims are normalised first, so -1 and `rank - 1` count as the same one. Together with the
    // length check this makes `nd` a true permutation.
    if (std::find(nd.begin(), nd.begin() + i, nd[i]) != nd.begin() + i)
      runtime("permute(): duplicate dims are not allowed.");
    shape.push_back(l.shape[nd[i]]);
    stride.push_back(l.stride[nd[i]]);
  }
  return view_result(op, self, shape, stride, l.offset);
}

// `view` refuses a shape its operand's strides cannot take; reshape copies.
template <bool View>
PyRef view_or_reshape(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  auto requested = shape_arg(op, args, kwargs, 1, View ? "size" : "shape");
  std::size_t n = numel(l.shape);
  Dims sizes = resolve_shape(op, requested, n);
  // The count is compared after `resolve_shape`, on the final sizes, while the message prints the
  // shape as the caller wrote it.
  if (numel(sizes) != n) runtime("shape '" + python_list(requested) + "' is invalid for input of size " + std::to_string(n));
  // An empty result means that no set of strides can express the new shape over the existing
  // storage. That is where the two forms part: `view` raises, `reshape` goes on to a fresh tensor.
  if (auto st = strides::view_stride(l.shape, l.stride, sizes))
    return view_result(op, self, sizes, Dims(st->begin(), st->end()), l.offset);
  if (View)
    runtime("view size is not compatible with input tensor's size and stride (at least one dimension spans across "
            "two contiguous subspaces). Use .reshape(...) instead.");
  return fresh(sizes, dtype);
}

// Grows the shape without copying: the target shape is settled first, then strides are derived
// that let the existing storage serve it at the unchanged offset.
PyRef expand(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  std::vector<int64_t> size = shape_arg(op, args, kwargs, 1, "size");
  auto target = expand_target(op, l.shape, size, tag_of(self));
  auto st = strides::expand_stride(l.shape, l.stride, target);
  return view_result(op, self, target, Dims(st.begin(), st.end()), l.offset);
}

// Which dimensions a squeeze may drop: every one, the one `dim` or the list `dim`.
enum class SqueezeForm : uint8_t { Every, Dim, Dims };

// Collects the candidate dimensions for the chosen form, then removes those of size 1. A candidate
// of another size is left in place without an error.
template <SqueezeForm Form>
PyRef squeeze(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  std::vector<std::size_t> drop;
  if constexpr (Form == SqueezeForm::Every) {
    for (std::size_t d = 0; d < rank; ++d) drop.push_back(d);
  } else if constexpr (Form == SqueezeForm::Dim) {
    drop.push_back(normalise_dim(op, required_int(op, args, kwargs, 1, "dim"), rank));
  } else {
    std::vector<int64_t> listed = shape_arg(op, args, kwargs, 1, "dim");
    refuse_unmaskable_rank(rank);
    drop = unrepeated_dims(op, listed, rank);
  }
  // Sorting through reverse iterators puts the highest dimension first, so an erase never shifts
  // one still to be visited. Shape {1, 3, 1} visits 2, 1, 0 and goes {1, 3}, {1, 3}, {3}. The
  // bound test in the loop keeps the subscript from reaching into an empty shape.
  std::sort(drop.rbegin(), drop.rend());
  for (std::size_t d : drop)
    if (d < l.shape.size() && l.shape[d] == 1) {
      l.shape.erase(l.shape.begin() + d);
      l.stride.erase(l.stride.begin() + d);
    }
  return view_result(op, self, l.shape, l.stride, l.offset);
}

// Inserts a dimension of size 1 and gives it a stride that fits its neighbours; the offset stays
// the same.
PyRef unsqueeze(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  int64_t d = required_int(op, args, kwargs, 1, "dim");
  int64_t r = static_cast<int64_t>(rank);
  // There is one more place to insert than there are dimensions, so the range is wider by one than
  // `normalise_dim` would use for `rank`. At rank 2 it is [-3, 2], where -1 maps to 2, after the
  // last dimension, and -3 to 0.
  if (d < -(r + 1) || d > r)
    raise(PyExc_IndexError, std::string(op) + ": Dimension out of range (expected to be in range of [" +
                                std::to_string(-(r + 1)) + ", " + std::to_string(r) + "], but got " +
                                std::to_string(d) + ")");
  std::size_t at = static_cast<std::size_t>(d < 0 ? d + r + 1 : d);
  // Has to be computed from the layout before the inserts below, because `at` refers to positions
  // in the old shape.
  const std::optional<uint64_t> st = strides::inserted_stride(strides::Dims(l.shape.begin(), l.shape.end()),
                                                              strides::Dims(l.stride.begin(), l.stride.end()), at);
  if (!st) raise(PyExc_RuntimeError, std::string(op) + ": the new dimension's stride does not fit int64");
  l.shape.insert(l.shape.begin() + at, 1);
  l.stride.insert(l.stride.begin() + at, static_cast<std::size_t>(*st));
  return view_result(op, self, l.shape, l.stride, l.offset);
}

// Fixes one index along a dimension and drops that dimension. Shape {3, 4} with strides {4, 1},
// dim 0 and index 2 gives shape {4} at offset 8 from the input's own.
PyRef select(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  if (rank == 0) raise(PyExc_IndexError, "invalid index of a 0-dim tensor");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), rank);
  std::size_t i = normalise_index(op, required_int(op, args, kwargs, 2, "index"), l.shape[d]);
  // Must come before the erases, which remove the stride it needs.
  std::size_t off = l.offset + i * l.stride[d];
  l.shape.erase(l.shape.begin() + d);
  l.stride.erase(l.stride.begin() + d);
  return view_result(op, self, l.shape, l.stride, off);
}

// Follows Python's slicing for bounds: negative ones count from the end and those out of range are
// clamped, not refused. The step has to be positive.
PyRef slice(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  if (rank == 0) raise(PyExc_IndexError, "slice() cannot be applied to a 0-dim tensor.");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), rank);
  int64_t n = static_cast<int64_t>(l.shape[d]);
  int64_t step = int_arg(op, args, kwargs, 4, "step").value_or(1);
  if (step < 1) raise(PyExc_ValueError, "step must be greater than zero, got " + std::to_string(step));
  int64_t start = int_arg(op, args, kwargs, 2, "start").value_or(0);
  // The clamp comes after the shift, so a start still negative once `n` is added becomes 0.
  if (start < 0) start += n;
  start = std::clamp<int64_t>(start, 0, n);
  auto e = int_arg(op, args, kwargs, 3, "end");
  int64_t end = n;
  // A missing end, or one at or past `n`, keeps the default of `n`.
  if (e && *e < n) end = std::clamp<int64_t>(*e < 0 ? *e + n : *e, 0, n);
  // An end before the start gives an empty slice instead of a negative length.
  int64_t len = std::max<int64_t>(end - start, 0);
  std::size_t off = l.offset + static_cast<std::size_t>(start) * l.stride[d];
  // Rounds up, since a last partial step still yields an element. Size 10 with start -7 and step 3
  // starts at 3 with length 7, and (7 + 2) / 3 = 3 elements, at 3, 6 and 9. The stride grows by
  // the step to match.
  l.shape[d] = static_cast<std::size_t>((len + step - 1) / step);
  l.stride[d] *= static_cast<std::size_t>(step);
  return view_result(op, self, l.shape, l.stride, off);
}

// split cuts chunks of one size, split_with_sizes (`BySize` false) the sizes listed.
template <bool BySize>
PyRef split(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  if (rank == 0) runtime("split expects at least a 1-dimensional tensor");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(0), rank);
  std::size_t n = l.shape[d];
  std::vector<std::size_t> chunks;
  if constexpr (BySize) {
    int64_t size = required_int(op, args, kwargs, 1, "split_size");
    if (size < 0) runtime("split expects split_size be non-negative, but got split_size=" + std::to_string(size));
    // Past this check a zero size occurs only with `n` equal to 0. Otherwise the loop below would
    // never advance `at`.
    if (size == 0 && n != 0)
      runtime("split_size can only be 0 if dimension size is 0, but got dimension size of " + std::to_string(n));
    // An empty dimension still gives one empty piece, so the tuple is not empty; the loop then
    // does not run.
    if (n == 0) chunks.push_back(0);
    // The last piece takes what remains: 7 cut by 3 gives 3, 3 and 1.
    for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(size))
      chunks.push_back(std::min<std::size_t>(static_cast<std::size_t>(size), n - at));
  } else {
    auto sizes = shape_arg(op, args, kwargs, 1, "split_sizes");
    int64_t sum = 0;
    for (int64_t s : sizes) sum += s;
    // Tested apart from the sum because negative entries can cancel out: {5, -1} adds up to 4. It
    // also has to precede the cast to unsigned below.
    bool negative = std::any_of(sizes.begin(), sizes.end(), [](int64_t s) { return s < 0; });
    if (sum != static_cast<int64_t>(n) || negative)
      runtime("split_with_sizes expects split_sizes to sum exactly to " + std::to_string(n) +
              " (input tensor's size at dimension " + std::to_string(d) + "), but got split_sizes=" +
              python_list(sizes));
    for (int64_t s : sizes) chunks.push_back(static_cast<std::size_t>(s));
  }
  return split_views(op, self, l, d, chunks);
}

// Takes size and stride straight from the caller; the input's own shape and strides are ignored,
// and its offset serves only as the default. Negative values are refused before the conversions to
// unsigned.
PyRef as_strided(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  auto size = shape_arg(op, args, kwargs, 1, "size");
  auto stride = shape_arg(op, args, kwargs, 2, "stride");
  if (size.size() != stride.size()) runtime("mismatch in length of strides and shape");
  if (std::any_of(stride.begin(), stride.end(), [](int64_t s) { return s < 0; }))
    runtime("as_strided: Negative strides are not supported at the moment, got strides: " + python_list(stride));
  if (std::any_of(size.begin(), size.end(), [](int64_t s) { return s < 0; }))
    runtime("numel: integer multiplication overflow");
  int64_t off = int_arg(op, args, kwargs, 3, "storage_offset").value_or(static_cast<int64_t>(l.offset));
  if (off < 0) runtime("Tensor: invalid storage offset " + std::to_string(off));
  return view_result(op, self, Dims(size.begin(), size.end()), Dims(stride.begin(), stride.end()),
                     static_cast<std::size_t>(off));
}

// Lines the repeats up with the trailing dimensions; extra leading ones become new dimensions.
// Shape {2, 3} with repeats {4, 1, 2} gives {4, 2, 6}. The result is a fresh tensor, not a view.
PyRef repeat(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  auto reps = shape_arg(op, args, kwargs, 1, "repeats");
  if (reps.size() < rank)
    runtime("Number of dimensions of repeat dims can not be smaller than number of dimensions of tensor");
  std::vector<int64_t> out;
  std::size_t lead = reps.size() - rank;
  for (std::size_t i = 0; i < reps.size(); ++i)
    out.push_back(i < lead ? reps[i] : reps[i] * static_cast<int64_t>(l.shape[i - lead]));
  // The check is on the products, not the repeats, so a negative repeat of a dimension of size 0
  // gives 0 and passes.
  for (int64_t s : out)
    if (s < 0)
      runtime("Trying to create tensor with negative dimension " + std::to_string(s) + ": " + python_list(out));
  return fresh(Dims(out.begin(), out.end()), dtype);
}

PyRef pad(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  return constant_pad(op, self, l, args, kwargs);
}

// Splits dimension `d` into `outer` by `n / outer` as a view. Negative dims are refused, not
// counted from the end.
PyRef split_dim(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  int64_t d = required_int(op, args, kwargs, 1, "dim");
  int64_t outer = required_int(op, args, kwargs, 2, "outer_length");
  // Dimension 0 is accepted even at rank 0, where the tensor is treated as having length 1.
  if (d < 0 || (d != 0 && static_cast<std::size_t>(d) >= rank))
    raise(PyExc_AssertionError, "idx " + std::to_string(d) + " is out of bounds for rank " + std::to_string(rank));
  if (outer < 0)
    runtime("Expected cond to be True, but got False.  (Could this error message be improved?  If so, please "
            "report an enhancement request to PyTorch.)");
  // Must precede the modulo below, which is undefined in C++ for a zero divisor.
  if (outer == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  std::size_t n = rank == 0 ? 1 : l.shape[static_cast<std::size_t>(d)];
  std::size_t o = static_cast<std::size_t>(outer);
  if (n % o != 0)
    raise(PyExc_ValueError, "Attempting to split dimension of length " + std::to_string(n) + ", but outer length of " +
                                std::to_string(o) + " divides it with a remainder!");
  std::size_t inner = n / o;
  // A 0-dim input has length 1, which only an outer length of 1 divides, so this always gives
  // shape {1, 1} with strides {1, 1}.
  if (rank == 0) return view_result(op, self, {o, inner}, {inner, 1}, l.offset);
  // The old stride stays with the inner part, and the outer part steps over a whole inner run.
  // Length 6 with stride 2 and outer 2 becomes {2, 3} with strides {6, 2}.
  std::size_t at = static_cast<std::size_t>(d), st = l.stride[at];
  l.shape[at] = inner;
  l.shape.insert(l.shape.begin() + at, o);
  l.stride.insert(l.stride.begin() + at, st * inner);
  return view_result(op, self, l.shape, l.stride, l.offset);
}

// Merges the dimensions from `start` to `end`, both included, into one without copying, and raises
// if the strides do not allow it.
PyRef collapse_view(ViewCall& c) {
  auto& [op, args, kwargs, self, l, rank, dtype] = c;
  int64_t start = required_int(op, args, kwargs, 1, "start");
  int64_t end = required_int(op, args, kwargs, 2, "end");
  // At rank 0 the bound is 1, so index 0 is still valid for a 0-dim tensor.
  int64_t bound = static_cast<int64_t>(std::max<std::size_t>(rank, 1));
  for (int64_t i : {start, end})
    if (i < 0 || i >= bound)
      raise(PyExc_AssertionError, "idx " + std::to_string(i) + " is out of bounds for rank " + std::to_string(bound));
  if (end < start)
    raise(PyExc_ValueError, "Attempting to collapse but end, " + std::to_string(end) + ", is less than start, " +
                                std::to_string(start) + "!");
  auto r = strides::collapse_view(l.shape, l.stride, static_cast<uint64_t>(start), static_cast<uint64_t>(end));
  // The first alternative of the variant holds the new shape and stride as a pair; `get_if` gives
  // null when the result is the other one, meaning no view exists.
  auto* ok = std::get_if<0>(&r);
  if (!ok) runtime("Attempting to view a collapsed tensor, but no such view exists!");
  return view_result(op, self, Dims(ok->first.begin(), ok->first.end()), Dims(ok->second.begin(), ok->second.end()),
                     l.offset);
}

}  // namespace view_arm

// Lays out the one input of a view arm and hands the call to it.
// The primitives name their operand "a".
PyRef view_call(std::string_view op, PyObject* args, PyObject* kwargs, PyRef (*arm)(ViewCall& c),
                const char* self_name = "self") {
  auto self = tensor_arg(op, args, kwargs, 0, self_name);
  Layout l = layout_of(op, self);
  // Read before `l` is moved into the call below, after which its shape can no longer be relied
  // on.
  std::size_t rank = l.shape.size();
  // Aggregate initialisation goes by position, so this list has to follow the field order of
  // `ViewCall`.
  ViewCall c{op, args, kwargs, self, std::move(l), rank, ew::tag_of(self)};
  return arm(c);
}

}  // namespace

namespace kernel {

// The `meta::` qualifier is needed: a bare `cat` would find this function itself and recurse
// without end.
PyRef cat(std::string_view op, PyObject* args, PyObject* kwargs) { return meta::cat(op, args, kwargs); }
PyRef same_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::same_view);
}
// Uses the same arm as `same_view`; only the name under which the operand is looked up differs.
PyRef view_of(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::same_view, "a");
}
// Goes through `view_call` although the result is no view, because the arm needs the operand's
// shape and dtype read in the same way.
PyRef lift_fresh_copy(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::lift_fresh_copy);
}
PyRef contiguous(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::contiguous);
}
PyRef t_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::t_view);
}
PyRef transpose(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::transpose);
}
PyRef permute(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::permute);
}
// The template flag decides what happens when the strides do not fit: true raises, while false,
// used by `reshape`, yields a fresh tensor.
PyRef view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::view_or_reshape<true>);
}
PyRef reshape(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::view_or_reshape<false>);
}
PyRef expand(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::expand);
}
// This form takes no `dim` argument; the two below read theirs as a single integer and as a list.
PyRef squeeze(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::squeeze<view_arm::SqueezeForm::Every>);
}
PyRef squeeze_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::squeeze<view_arm::SqueezeForm::Dim>);
}
PyRef squeeze_dims(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::squeeze<view_arm::SqueezeForm::Dims>);
}
PyRef unsqueeze(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::unsqueeze);
}
PyRef select(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::select);
}
PyRef slice(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::slice);
}
PyRef split(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::split<true>);
}
PyRef split_with_sizes(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::split<false>);
}
PyRef as_strided(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::as_strided);
}
PyRef repeat(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::repeat);
}
// Reaches `constant_pad` through its arm, which passes the layout by value.
PyRef pad(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::pad);
}
PyRef split_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::split_dim, "a");
}
PyRef collapse_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return view_call(op, args, kwargs, view_arm::collapse_view, "a");
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
