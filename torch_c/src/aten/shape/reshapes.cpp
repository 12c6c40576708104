// Reshapes, windows and slices: view, reshape, _unsafe_view, view_as,
// reshape_as, unflatten, unfold, slice; the row of view.dtype (dtype_views.cpp).
//
// A reshape is a view whenever the new sizes can be laid over the input's
// strides (every new dimension falls inside one run of dimensions that are
// row-major among themselves); view refuses otherwise, reshape copies.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/shape/view_support.hpp"
#include "tensor/tensor_util.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

// Strides that lay `target` over the input's sizes and strides, when the
// input's runs of row-major dimensions allow it.
std::optional<std::vector<std::size_t>> view_strides(const std::vector<std::size_t>& sizes,
                                                     const std::vector<std::size_t>& strides,
                                                     const std::vector<std::size_t>& target) {
  // This product separates the two cases the run-matching below can't handle: an empty tensor, and
  // one with no dimensions, whose product is 1.
  std::size_t numel = 1;
  for (std::size_t s : sizes) numel *= s;
  // An empty tensor viewed under its own sizes keeps its strides; under
  // other sizes it takes row-major ones.
  if (numel == 0 && sizes == target) return ondrel::reused_copy(strides);
  // A tensor without dimensions has no strides.back() to start from, so it must leave here. Its
  // single element can be laid under row-major strides for a target such as [1, 1].
  if (sizes.empty() || numel == 0) return contiguous_strides(target);
  // The result becomes a layout's strides: its vector is one the engine reuses.
  std::vector<std::size_t> out = ondrel::reused_zeros(target.size());
  // Signed, because the walk goes from the last target dimension to the first and ends at -1 once
  // each of them has a stride.
  std::ptrdiff_t view_d = static_cast<std::ptrdiff_t>(target.size()) - 1;
  // base is the stride of the innermost dimension of the current run. tensor_numel counts the
  // input's elements gathered in that run and view_numel the target's elements laid over it, and
  // the two must meet before the next run starts.
  std::size_t base = strides.back(), tensor_numel = 1, view_numel = 1;
  for (std::size_t d = sizes.size(); d-- > 0;) {
    tensor_numel *= sizes[d];
    // A run goes on while the next outer stride equals the elements gathered times base. Sizes [2,
    // 3, 4] with strides [12, 4, 1] form one run: 4 = 4 * 1, then 12 = 12 * 1. An outer dimension
    // of size 1 never ends a run, since its stride is never stepped over.
    bool run_ends = d == 0 || (sizes[d - 1] != 1 && strides[d - 1] != tensor_numel * base);
    if (!run_ends) continue;
    // Target dimensions of size 1 are taken even when the run is already full. For input [6] and
    // target [1, 6], the 6 gets stride 1 and fills the run, then the 1 gets stride 6. Without that
    // clause the leading 1 would be left over and the view refused.
    while (view_d >= 0 && (view_numel < tensor_numel || target[static_cast<std::size_t>(view_d)] == 1)) {
      out[static_cast<std::size_t>(view_d)] = view_numel * base;
      view_numel *= target[static_cast<std::size_t>(view_d)];
      --view_d;
    }
    // A target dimension that reaches past its run has no single stride. Sizes [3, 2] with strides
    // [1, 3] make two runs, so target [6] lays 6 elements over a run of 2 and is refused, while
    // target [3, 2] gets strides [1, 3] back.
    if (view_numel != tensor_numel) return std::nullopt;
    if (d > 0) {
      base = strides[d - 1];
      tensor_numel = 1;
      view_numel = 1;
    }
  }
  // A dimension left over here isn't of size 1, so the target's element count differs from the
  // input's.
  if (view_d != -1) return std::nullopt;
  return out;
}

// Shared end of the reshaping handlers below. target holds the final sizes, while requested is
// used for the error text alone and may still hold the caller's -1. may_copy decides what happens
// when no strides fit: a copy, or an error.
ondrel::Tensor reshaped(std::string_view op, const ondrel::Tensor& x, const std::vector<std::size_t>& target,
                        const std::vector<int64_t>& requested, bool may_copy) {
  // Checked before view_strides runs, so the strides are worked out just for a target with as many
  // elements as the input. A count that can't be given is refused like a wrong one.
  std::optional<std::size_t> count = ondrel::Shape::checked_elem_count(target);
  if (!count || *count != x.elem_count())
    raise(PyExc_RuntimeError,
          "shape '" + python_list(requested) + "' is invalid for input of size " + std::to_string(x.elem_count()));
  // The start offset is passed along because the strides say nothing about where in the storage
  // the input begins.
  if (auto strides = view_strides(x.dims(), x.layout().stride(), target))
    return ew::ok(op, x.as_strided(target, std::move(*strides), x.layout().start_offset()));
  if (!may_copy)
    raise(PyExc_RuntimeError,
          "view size is not compatible with input tensor's size and stride (at least one dimension spans across two "
          "contiguous subspaces). Use .reshape(...) instead.");
  // The copy has to come before the reshape, as the input's own strides have just been found
  // unable to carry the target.
  return ew::ok(op, ew::ok(op, x.compact_copy()).reshape(ondrel::Shape(target)));
}

namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Passed to the handlers through a row's sel. kView alone forbids the copy; kReshape and
// kUnsafeView both allow it and differ in the argument name that reshape_like reads.
enum ReshapeKind : uint32_t { kView = 0, kReshape = 1, kUnsafeView = 2 };

PyRef reshape_like(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t kind) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> sizes = shape_arg(op, args, kwargs, 1, kind == kReshape ? "shape" : "size");
  const Tensor& x = self.tensor();
  // The sizes as given are kept beside the resolved ones, so that an error from reshaped quotes
  // the caller's own list.
  std::vector<std::size_t> target = resolve_shape(op, sizes, x.elem_count());
  return finish(reshaped(op, x, target, sizes, kind != kView), tag_of(self));
}

// Takes the sizes from other and nothing else of it: neither its strides nor its element type
// plays a part. The kind decides whether a copy may stand in for a view, as in reshape_like.
PyRef reshape_as(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t kind) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  const Tensor& x = self.tensor();
  std::vector<std::size_t> target(other.tensor().dims());
  std::vector<int64_t> requested(target.begin(), target.end());
  return finish(reshaped(op, x, target, requested, kind != kView), tag_of(self));
}

// Replaces one dimension by several whose product is its size, with at most one -1 to be inferred.
// For input [2, 12], dim 1 and sizes [3, -1], the known product is 3, 12 divides by it, and the
// target becomes [2, 3, 4].
PyRef unflatten_int(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::optional<int64_t> dim_given = dim_arg(op, args, kwargs, 1, "dim");
  if (!dim_given) throw missing(op, "dim");
  // A zero-dimensional tensor has no dimension to unflatten.
  if (x.rank() == 0)
    raise(PyExc_RuntimeError, "unflatten got an unexpected error:\nDimension specified as " +
                                  std::to_string(*dim_given) + " but tensor has no dimensions");
  std::size_t d = normalise_dim(op, *dim_given, x.rank());
  std::vector<int64_t> sizes = shape_arg(op, args, kwargs, 2, "sizes");
  if (sizes.empty()) raise(PyExc_RuntimeError, "unflatten: sizes must be non-empty");
  const std::size_t m = x.rank() == 0 ? 1 : x.dims()[d];
  std::optional<std::size_t> infer;
  unsigned __int128 f = 1;
  // The running product is held at 2^64, which is above any 64-bit dimension and so can't match
  // one by wrapping round. Each factor is below 2^63, so the next multiplication still fits 128
  // bits, and a later 0 still brings the product down to 0.
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == -1) {
      if (infer) raise(PyExc_RuntimeError, "only one dimension can be inferred");
      infer = i;
    } else if (sizes[i] < 0) {
      raise(PyExc_RuntimeError, std::string(op) + ": invalid shape dimension " + std::to_string(sizes[i]));
    } else {
      f = std::min(f * static_cast<uint64_t>(sizes[i]), cap);
    }
  }
  // With a -1, the order of the tests matters: f must be nonzero and below the cap before it is
  // narrowed to 64 bits and used as a divisor. A dimension of size 0 with sizes [3, -1] passes and
  // infers 0. Without a -1 the product must equal the size exactly.
  bool fits = infer ? (f != 0 && f < cap && m % static_cast<uint64_t>(f) == 0) : f == m;
  if (!fits)
    raise(PyExc_RuntimeError, "unflatten: Provided sizes " + python_list(sizes) +
                                  " don't multiply up to the size of dim " + std::to_string(d) + " (" +
                                  std::to_string(m) + ") in the input tensor");
  std::vector<std::size_t> resolved(sizes.size());
  // The one negative value that can get this far is the single -1, which takes the quotient, for
  // example 12 / 3 = 4.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    resolved[i] = sizes[i] < 0 ? m / static_cast<uint64_t>(f) : static_cast<std::size_t>(sizes[i]);
  std::vector<std::size_t> target;
  if (x.rank() == 0) {
    target = resolved;
  } else {
    // Dimensions before and after d keep their sizes, so the element count is unchanged.
    target.assign(x.dims().begin(), x.dims().begin() + static_cast<std::ptrdiff_t>(d));
    target.insert(target.end(), resolved.begin(), resolved.end());
    target.insert(target.end(), x.dims().begin() + static_cast<std::ptrdiff_t>(d) + 1, x.dims().end());
  }
  std::vector<int64_t> requested(target.begin(), target.end());
  return finish(reshaped(op, x, target, requested, true), tag_of(self));
}

// Reads an integer that has no default: an absent one is a TypeError here, whereas slice_tensor
// falls back to a default for its integers.
int64_t unfold_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  if (!v) raise(PyExc_TypeError, std::string(op) + ": missing argument '" + std::string(name) + "'");
  return *v;
}

// Windows of `size` elements every `step` elements along one dimension, as a
// view: the dimension's stride times `step` between windows, its own stride
// within a window (a new last dimension).
PyRef unfold_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dimension = unfold_int(op, args, kwargs, 1, "dimension");
  int64_t size = unfold_int(op, args, kwargs, 2, "size");
  int64_t step = unfold_int(op, args, kwargs, 3, "step");
  const Tensor& x = self.tensor();
  // A zero-dimensional input is treated as having one dimension, so both 0 and -1 are accepted for
  // it.
  const int64_t r = static_cast<int64_t>(x.rank()), p = std::max<int64_t>(r, 1);
  int64_t d = dimension < 0 ? dimension + p : dimension;
  if (d < 0 || d >= p)
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-p) + ", " +
                                std::to_string(std::max<int64_t>(r - 1, 0)) + "], but got " +
                                std::to_string(dimension) + ")");
  if (size < 0) raise(PyExc_RuntimeError, "size is " + std::to_string(size) + " but must be >= 0");
  const int64_t v = r == 0 ? 1 : static_cast<int64_t>(x.dims()[static_cast<std::size_t>(d)]);
  // Together with the check on step below, this keeps the window count valid: v - size can't be
  // negative and the divisor can't be zero.
  if (v < size)
    raise(PyExc_RuntimeError, "maximum size for tensor at dimension " + std::to_string(d) + " is " +
                                  std::to_string(v) + " but size is " + std::to_string(size));
  if (step <= 0) raise(PyExc_RuntimeError, "step is " + std::to_string(step) + " but must be > 0");
  // The strides the input reports: an empty input's row-major strides are upstream's, not the engine's.
  std::vector<std::size_t> dims(x.dims()), strides(self.layout_stride());
  // Counts just the windows that fit whole. With 10 elements, size 4 and step 3 it is 6 / 3 + 1 =
  // 3, starting at 0, 3 and 6. A size of 0 is allowed too: step 1 then gives 11 empty windows.
  const std::size_t windows = static_cast<std::size_t>((v - size) / step + 1);
  if (r == 0) {
    // The lone element gives a single dimension of size 0 or 1 and no dimension counting windows,
    // so step has no effect on the result.
    dims = {static_cast<std::size_t>(size)};
    strides = {1};
  } else {
    // Read before the entry is overwritten, because the new last dimension needs the original
    // stride. Row-major [2, 10] unfolded along dimension 1 with size 4 and step 3 becomes sizes
    // [2, 3, 4] with strides [10, 3, 1]. Where step is smaller than size, neighbouring windows
    // share elements of the input.
    const std::size_t ds = strides[static_cast<std::size_t>(d)];
    dims[static_cast<std::size_t>(d)] = windows;
    strides[static_cast<std::size_t>(d)] = ds * static_cast<std::size_t>(step);
    dims.push_back(static_cast<std::size_t>(size));
    strides.push_back(ds);
  }
  return finish(ew::ok(op, x.as_strided(std::move(dims), std::move(strides), x.layout().start_offset())),
                tag_of(self));
}

// Takes every step-th element of [start, end) along one dimension, as a view. Out-of-range bounds
// are clamped rather than refused; a step below 1 is an error.
PyRef slice_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), x.rank());
  // Has to come before the size is read, since a zero-dimensional tensor has no entry to index.
  if (x.rank() == 0) raise(PyExc_IndexError, "slice() cannot be applied to a 0-dim tensor.");
  const int64_t n = static_cast<int64_t>(x.dims()[d]);
  int64_t step = int_arg(op, args, kwargs, 4, "step").value_or(1);
  if (step < 1) raise(PyExc_ValueError, "step must be greater than zero, got " + std::to_string(step));
  int64_t start = int_arg(op, args, kwargs, 2, "start").value_or(0);
  // Negative starts count from the end, and the clamp follows the shift. For n = 10, -3 becomes 7,
  // -15 becomes 0 and 20 becomes 10.
  if (start < 0) start += n;
  start = std::clamp<int64_t>(start, 0, n);
  std::optional<int64_t> end_arg = int_arg(op, args, kwargs, 3, "end");
  int64_t end = n;
  // An absent end, or one at or past n, leaves the slice running to the end. For n = 10, -1 gives
  // 9 and -20 gives 0.
  if (end_arg && *end_arg < n) end = std::clamp<int64_t>(*end_arg < 0 ? *end_arg + n : *end_arg, 0, n);
  // An end before the start means an empty slice. Without the max, the negative difference would
  // turn into a huge unsigned length.
  const std::size_t len = static_cast<std::size_t>(std::max<int64_t>(end - start, 0));
  if (step == 1 && x.elem_count() > 0) return finish(ew::ok(op, x.narrow(d, static_cast<std::size_t>(start), len)), tag_of(self));
  // A strided view of the input: its strides (as upstream reports them, also
  // over a zero extent) and the start's offset stay when it holds no element.
  std::vector<std::size_t> dims(x.dims()), strides(self.layout_stride());
  // Uses the stride before it is multiplied by step below, because start counts elements of the
  // input, not of the result.
  const std::size_t offset = x.layout().start_offset() + static_cast<std::size_t>(start) * strides[d];
  // Rounds up, so a last partial step still yields its element. Start 2, end 9 and step 3 give (7
  // + 2) / 3 = 3 elements, at 2, 5 and 8. The sum is unsigned and both terms fit int64, so even
  // the largest step doesn't wrap it.
  dims[d] = (len + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step);
  strides[d] *= static_cast<std::size_t>(step);
  return finish(ew::ok(op, x.as_strided(std::move(dims), std::move(strides), offset)), tag_of(self));
}

}  // namespace

// Gives the table that ties each operator key to its handler and to the traits that go with it.
// One handler can serve several keys, told apart by sel, so a new ReshapeKind needs both a row
// here and a look at the tests on kind above.
std::span<const OpRow> reshape_rows() {
  // Static, so that the returned span still points at live rows after the function returns.
  static constexpr OpRow kRows[] = {
      {.key = "aten.view.default", .fn = reshape_like,
        .sel = kView, .complex = complex_side::complex_view, .meta = MetaStride::Kernel, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::reshaped_view, .complex_op = true, .meta_kernel = meta::kernel::view},
      {.key = "aten.reshape.default", .fn = reshape_like, .sel = kReshape, .meta = MetaStride::Kernel, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::reshaped_view, .meta_kernel = meta::kernel::reshape, .grad_fn = "ViewBackward0"},
      {.key = "aten._unsafe_view.default", .fn = reshape_like,
        .sel = kUnsafeView, .complex = complex_side::complex_unsafe_view, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::reshaped_view, .complex_op = true},
      {.key = "aten.view_as.default", .fn = reshape_as, .sel = kView, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .grad_fn = "ViewBackward0"},
      {.key = "aten.reshape_as.default", .fn = reshape_as, .sel = kReshape, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .grad_fn = "ViewBackward0"},
      {.key = "aten.unflatten.int", .fn = unflatten_int, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .grad_fn = "ViewBackward0"},
      {.key = "aten.unfold.default", .fn = unfold_default, .view = true},
      {.key = "aten.slice.Tensor", .fn = slice_tensor,
        .complex = complex_side::complex_slice, .meta = MetaStride::Kernel, .view = true, .rule = autograd::slice_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::slice_view, .complex_op = true, .meta_kernel = meta::kernel::slice},
      {.key = "aten.view.dtype", .fn = view_dtype, .complex = view_dtype, .readback = HostReadback::Refused, .grad = GradMark::Detaches, .complex_op = true},
  };
  return kRows;
}

}  // namespace torch_c::aten
