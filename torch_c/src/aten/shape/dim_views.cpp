// Dimension views: select, unbind, squeeze, unsqueeze, transpose, permute,
// t, t_ and expand. Every result shares the input's storage.
#include <algorithm>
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
#include "tensor/strides.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Turns a Python call into a new layout over the operand's storage: a handler reads its arguments,
// brings negative dims into range, asks the engine for the view and wraps it under the operand's
// own tag. Argument checks run before the engine call, so a bad dim or index raises a Python error
// first. Several handlers leave early for a 0-dim operand, which has no axis to index. t_inplace
// differs in that it swaps the new view into the receiver and returns that same object. The
// handlers share no state and are reached through the table at the end, keyed by operator name.
PyRef select_int(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  // Must come before the size lookup below: a 0-dim tensor has empty dims, so no value of d could
  // index them.
  if (x.rank() == 0)
    raise(PyExc_IndexError,
          "invalid index of a 0-dim tensor. Use `tensor.item()` in Python or `tensor.item<T>()` in C++ to convert a "
          "0-dim tensor to a number");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(0), x.rank());
  int64_t index = required_int(op, args, kwargs, 2, "index");
  const int64_t size = static_cast<int64_t>(x.dims()[d]);
  // Valid indices run from -size to size - 1, so an axis of size 0 refuses every index. The
  // message quotes the index as the caller gave it, before wrapping.
  if (index < -size || index >= size)
    raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for dimension " +
                                std::to_string(d) + " with size " + std::to_string(size));
  // With size 3, index -1 becomes 2 and index -3 becomes 0.
  std::size_t i = static_cast<std::size_t>(index < 0 ? index + size : index);
  // narrow leaves axis d in place with size 1, and squeeze then drops just that axis, so other
  // axes of size 1 stay in the result.
  Tensor v = ew::ok(op, ew::ok(op, x.narrow(d, i, 1)).squeeze(d));
  return finish(std::move(v), tag_of(self));
}

PyRef unbind_int(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  int64_t dim = dim_arg(op, args, kwargs, 1, "dim").value_or(0);
  // The loop indexes dims with d and nothing earlier turns away a 0-dim operand, so this call has
  // to yield an axis that exists.
  std::size_t d = normalise_axis_dim(op, dim, x.rank());
  std::vector<PyRef> items;
  // One view per position along d, in order; an axis of size 0 gives an empty list. Each item is
  // made by the same narrow and squeeze as in select_int.
  for (std::size_t i = 0; i < x.dims()[d]; ++i)
    items.push_back(promoted(ew::ok(op, ew::ok(op, x.narrow(d, i, 1)).squeeze(d)), tag_of(self)));
  return py_list(std::move(items));
}

PyRef squeeze_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::size_t d = normalise_dim(op, required_int(op, args, kwargs, 1, "dim"), x.rank());
  // Tested after the dim is normalised, so an unacceptable dim is still reported for a 0-dim
  // tensor instead of being ignored.
  if (x.rank() == 0) return finish(x, tag_of(self));
  return finish(ew::ok(op, x.squeeze(d)), tag_of(self));
}

// Removes the listed dims of size 1, from the highest down.
Tensor squeeze_listed(std::string_view op, Tensor x, std::vector<std::size_t> dims) {
  // Removing an axis renumbers only those above it, so descending order keeps the remaining
  // entries valid. For shape [1, 3, 1] and dims {0, 2}, axis 2 goes first, giving [1, 3], then
  // axis 0, giving [3]; ascending order would leave index 2 past the end. Entries must be
  // distinct, or a repeat would test whichever axis had moved into the freed place.
  std::sort(dims.begin(), dims.end());
  // The decrement inside the condition lets the unsigned k reach 0 and stop without wrapping, and
  // an empty list skips the loop.
  for (std::size_t k = dims.size(); k-- > 0;)
    if (x.dims()[dims[k]] == 1) x = ew::ok(op, x.squeeze(dims[k]));
  return x;
}

PyRef squeeze_dims(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::vector<int64_t> list = shape_arg(op, args, kwargs, 1, "dim");
  refuse_unmaskable_rank(x.rank());
  // Supplies the distinct, non-negative axes that squeeze_listed depends on.
  std::vector<std::size_t> dims = unrepeated_dims(op, list, x.rank());
  // squeeze_listed reads the size of each listed axis, which a 0-dim tensor cannot provide.
  if (x.rank() == 0) return finish(x, tag_of(self));
  return finish(squeeze_listed(op, x, std::move(dims)), tag_of(self));
}

PyRef squeeze_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::vector<std::size_t> dims;
  // Lists each axis once. For a 0-dim tensor the list stays empty and squeeze_listed hands x back
  // unchanged, so no separate exit is needed.
  for (std::size_t d = 0; d < x.rank(); ++d) dims.push_back(d);
  return finish(squeeze_listed(op, x, std::move(dims)), tag_of(self));
}

PyRef unsqueeze_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  int64_t dim = required_int(op, args, kwargs, 1, "dim");
  int64_t r = static_cast<int64_t>(x.rank());
  // A tensor of rank r has r + 1 insertion points, hence the extra 1 and the wider range than for
  // existing axes. With rank 2, dim -1 becomes 2 (append) and dim -3 becomes 0 (prepend).
  int64_t d = dim < 0 ? dim + r + 1 : dim;
  if (d < 0 || d > r)
    raise(PyExc_IndexError, std::string(op) + ": Dimension out of range (expected to be in range of [" +
                                std::to_string(-(r + 1)) + ", " + std::to_string(r) + "], but got " +
                                std::to_string(dim) + ")");
  // The new dimension's stride is the one that steps over the dimension
  // behind it (1 at the end), as upstream lays it out.
  const std::size_t at = static_cast<std::size_t>(d);
  std::vector<std::size_t> dims(x.dims()), strides(x.layout().stride());
  // Computed before the inserts, while position `at` still names the dimension that will follow
  // the new one. For dims [2, 3] with strides [3, 1], inserting at 1 gives 3 * 1 = 3, so the
  // result is dims [2, 1, 3] with strides [3, 3, 1].
  const std::optional<uint64_t> stride = torch_c::strides::inserted_stride(
      torch_c::strides::Dims(dims.begin(), dims.end()), torch_c::strides::Dims(strides.begin(), strides.end()), at);
  if (!stride) raise(PyExc_RuntimeError, std::string(op) + ": the new dimension's stride does not fit int64");
  dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(at), 1);
  strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(*stride));
  // The start offset carries over because an axis of size 1 reaches no further elements.
  return finish(ew::ok(op, x.as_strided(std::move(dims), std::move(strides), x.layout().start_offset())),
                tag_of(self));
}

PyRef transpose_int(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::size_t d0 = normalise_dim(op, required_int(op, args, kwargs, 1, "dim0"), x.rank());
  std::size_t d1 = normalise_dim(op, required_int(op, args, kwargs, 2, "dim1"), x.rank());
  // Both dims are checked above even for a 0-dim tensor, whose axes there is nothing to swap.
  if (x.rank() == 0) return finish(x, tag_of(self));
  return finish(ew::ok(op, x.transpose(d0, d1)), tag_of(self));
}

PyRef permute_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::vector<int64_t> list = shape_arg(op, args, kwargs, 1, "dims");
  // Equal length here, together with the in-range and duplicate checks below, proves the list is a
  // full permutation: n distinct axes out of n leave none out.
  if (list.size() != x.rank())
    raise(PyExc_RuntimeError,
          "permute(sparse_coo): number of dimensions in the tensor input does not match the length of the desired "
          "ordering of dimensions i.e. input.dim() = " +
              std::to_string(x.rank()) + " is not equal to len(dims) = " + std::to_string(list.size()));
  std::vector<std::size_t> dims;
  for (int64_t d : list) {
    // Normalising before the search makes different spellings of one axis collide: for rank 2,
    // dims (0, -2) both become 0 and are refused.
    std::size_t n = normalise_dim(op, d, x.rank());
    if (std::find(dims.begin(), dims.end(), n) != dims.end())
      raise(PyExc_RuntimeError, "permute(): duplicate dims are not allowed.");
    dims.push_back(n);
  }
  // The lengths matched, so an empty list means a 0-dim operand.
  if (dims.empty()) return finish(x, tag_of(self));
  return finish(ew::ok(op, x.permute(dims)), tag_of(self));
}

PyRef t_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  if (x.rank() >= 3)
    raise(PyExc_RuntimeError,
          "t() expects a tensor with <= 2 dimensions, but self is " + std::to_string(x.rank()) + "D");
  if (x.rank() < 2) return finish(x, tag_of(self));
  return finish(ew::ok(op, x.transpose(0, 1)), tag_of(self));
}

PyRef t_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  // Takes a Tensor of its own instead of a reference into the receiver, so the borrow ends with
  // this statement and x stays usable when the receiver is replaced below.
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  if (x.rank() >= 3)
    raise(PyExc_RuntimeError,
          "t_() expects a tensor with <= 2 dimensions, but self is " + std::to_string(x.rank()) + "D");
  // Below two dimensions there is nothing to swap, so the receiver goes back untouched, with no
  // replacement made.
  if (x.rank() < 2) return receiver;
  PyTensorBase moved = tagged(ew::ok(op, x.transpose(0, 1)), own);
  // The receiver keeps its Python identity and takes on the transposed layout, so other references
  // to the object see the swapped axes too.
  tensor::borrow_mut(receiver.get())->replace_with(std::move(moved));
  return receiver;
}

PyRef expand_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::vector<int64_t> size = shape_arg(op, args, kwargs, 1, "size");
  // Resolves the requested sizes against the current ones before the engine sees them; the
  // broadcast below works from this target, not from the raw list.
  std::vector<std::size_t> target = expand_target(op, x.dims(), size, tag_of(self));
  return finish(ew::ok(op, x.broadcast_as(ondrel::Shape(target))), tag_of(self));
}

}  // namespace

// Aligns the two shapes at their last dimension, so input axis k faces target axis m - n + k. The
// target must have at least as many dimensions as the input, or that unsigned index would wrap,
// and requested needs an entry for each target axis. The leading m - n target sizes are new axes
// and go unchecked.
void check_expand_extents(std::span<const std::size_t> input, std::span<const std::size_t> target,
                          const std::vector<int64_t>& requested) {
  const std::size_t n = input.size(), m = target.size();
  // From the last dim, as upstream reports the innermost mismatch.
  for (std::size_t k = n; k-- > 0;) {
    // An input axis of size 1 may stretch to any size; others must match exactly. Input [3, 1]
    // fits target [2, 3, 4], while input [3, 2] fails at target dimension 2. The comparison uses
    // target, but the message quotes requested, the signed sizes.
    if (target[m - n + k] != input[k] && input[k] != 1)
      raise(PyExc_RuntimeError, "The expanded size of the tensor (" + std::to_string(requested[m - n + k]) +
                                    ") must match the existing size (" + std::to_string(input[k]) +
                                    ") at non-singleton dimension " + std::to_string(m - n + k) +
                                    ".  Target sizes: " + python_list(requested) +
                                    ".  Tensor sizes: " + tensor::dims_text(input));
  }
}

std::span<const OpRow> dim_view_rows() {
  // Static storage is required because the returned span only points at these rows. Designated
  // initialisers must follow the order of OpRow's fields, and a field left out takes its default,
  // so a new row should name each property that differs from it.
  static constexpr OpRow kRows[] = {
      {.key = "aten.select.int", .fn = select_int, .meta = MetaStride::Kernel, .view = true, .rule = autograd::select_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::select_view, .meta_kernel = meta::kernel::select},
      {.key = "aten.unbind.int", .fn = unbind_int, .view = true, .multi_view = true, .rule = autograd::unbind_rule, .reads = autograd::Reads::Nothing, .rule_keeps_results = true},
      {.key = "aten.squeeze.dim", .fn = squeeze_dim, .meta = MetaStride::Kernel, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::squeeze_dim, .grad_fn = "SqueezeBackward1"},
      {.key = "aten.squeeze.dims", .fn = squeeze_dims, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::squeeze_dims, .grad_fn = "SqueezeBackward2"},
      {.key = "aten.squeeze.default", .fn = squeeze_default, .meta = MetaStride::Kernel, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::squeeze},
      {.key = "aten.unsqueeze.default", .fn = unsqueeze_default,
        .complex = complex_side::unsqueeze, .meta = MetaStride::Kernel, .view = true, .rule = autograd::view_rule, .reads = autograd::Reads::Nothing, .complex_op = true, .meta_kernel = meta::kernel::unsqueeze},
      {.key = "aten.transpose.int", .fn = transpose_int, .meta = MetaStride::Kernel, .view = true, .rule = autograd::transpose_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::transpose_view, .meta_kernel = meta::kernel::transpose},
      {.key = "aten.permute.default", .fn = permute_default, .meta = MetaStride::Kernel, .view = true, .rule = autograd::permute_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::permute},
      {.key = "aten.t.default", .fn = t_default, .meta = MetaStride::Kernel, .view = true, .rule = autograd::t_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::t_view, .meta_kernel = meta::kernel::t_view},
      {.key = "aten.t_.default", .fn = t_inplace, .out_of_place = keys::t, .grad_fn = "TBackward1"},
      {.key = "aten.expand.default", .fn = expand_default, .meta = MetaStride::Kernel, .view = true, .rule = autograd::expand_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::expand_view, .meta_kernel = meta::kernel::expand},
  };
  return kRows;
}

}  // namespace torch_c::aten
