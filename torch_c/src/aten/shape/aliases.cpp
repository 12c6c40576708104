// Aliases and strided views: alias, detach, prims.view_of, lift_fresh_copy,
// the refused in-place detach_, and as_strided over the input's storage.
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// One function serves alias, detach and prims.view_of. It wraps the input's own engine tensor
// under its tag and makes no copy call; `sel` only switches the argument's name to "a" for the
// prims row.
PyRef alias_like(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, sel ? "a" : "self");
  return finish(self.tensor(), tag_of(self));
}

PyRef lift_fresh_copy_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  // A contiguous input is copied explicitly, and any other is packed by contiguous_of, so that
  // either way a row-major tensor goes to finish.
  Tensor c = x.is_contiguous() ? ew::ok(op, x.compact_copy()) : contiguous_of(op, x);
  return finish(std::move(c), tag_of(self));
}

PyRef detach_inplace_refusal(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  // The receiver is read and then dropped, so that an error in reading it is raised ahead of the
  // refusal.
  tensor_receiver(op, args, kwargs);
  err::raise(err::not_implemented(
      std::string(op) + ": torch._C shim refuses this op by name rather than guessing at it "
      "(docs/kernels/INPLACE.md). Upstream sets requires_grad=False on a leaf receiver (is_leaf and grad_fn are "
      "already True/None for every tensor this shim has), but raises \"Can't detach views in-place. Use detach() "
      "instead.\" unconditionally for a view -- before touching either flag, and regardless of the view's "
      "requires_grad. This shim's TensorBase tracks no base/view relationship, so it cannot tell which case a given "
      "receiver is in; always taking the leaf branch would compute where upstream sometimes raises. Call the "
      "out-of-place detach() instead."));
}

// Strides and offset count elements, not bytes, and the offset is measured from the start of the
// storage rather than from the input's own first element. All checks come before the engine call.
PyRef as_strided_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> size = shape_arg(op, args, kwargs, 1, "size");
  std::vector<int64_t> stride = shape_arg(op, args, kwargs, 2, "stride");
  std::optional<int64_t> offset_arg = int_arg(op, args, kwargs, 3, "storage_offset");
  // The extent loop below indexes both lists by the same position, so their lengths must agree.
  if (size.size() != stride.size()) raise(PyExc_RuntimeError, "mismatch in length of strides and shape");
  // Negative values have to go before the unsigned casts below, where a stride of -1 would become
  // 2^64 - 1.
  for (int64_t s : stride)
    if (s < 0)
      raise(PyExc_RuntimeError,
            "as_strided: Negative strides are not supported at the moment, got strides: " + python_list(stride));
  for (int64_t s : size)
    if (s < 0)
      raise(PyExc_RuntimeError, "Storage size calculation overflowed with sizes=" + python_list(size) +
                                    " and strides=" + python_list(stride));
  const Tensor& x = self.tensor();
  // Without an offset the view starts where the input does; a given offset replaces that start and
  // is not added to it.
  int64_t o = offset_arg.value_or(static_cast<int64_t>(x.layout().start_offset()));
  if (o < 0) raise(PyExc_RuntimeError, "Tensor: invalid storage offset " + std::to_string(o));
  // One past the last element the view addresses, without wrapping.
  unsigned __int128 extent = static_cast<uint64_t>(o);
  bool empty = false;
  for (std::size_t i = 0; i < size.size(); ++i) {
    // A size of 0 is left out of the sum, since size - 1 would be -1, and it turns the bounds
    // check off. A size of 1 adds nothing whatever its stride.
    if (size[i] == 0) empty = true;
    else extent += static_cast<unsigned __int128>(size[i] - 1) * static_cast<uint64_t>(stride[i]);
  }
  if (!empty) extent += 1;
  // The bounds test compares element counts; the item size only turns them into bytes for the
  // message, so 12 elements of 4 bytes read as 48.
  const std::size_t item = tensor::element_size(self.dtype());
  const std::size_t held = x.storage_len();
  if (!empty && extent > held) {  // a view of no elements reads nothing, wherever it starts
    unsigned __int128 need = extent * item;
    // std::to_string has no 128-bit overload, so a need beyond 64 bits is put into words instead
    // of being cut short by the cast.
    std::string need_text = need > UINT64_MAX ? std::string("more than 2^64") : std::to_string(static_cast<uint64_t>(need));
    raise(PyExc_RuntimeError, "setStorage: sizes " + python_list(size) + ", strides " + python_list(stride) +
                                  ", storage offset " + std::to_string(o) + ", and itemsize " + std::to_string(item) +
                                  " requiring a storage size of " + need_text +
                                  " are out of bounds for storage of size " + std::to_string(held * item));
  }
  // The conversion to unsigned keeps every value, because negative sizes and strides were refused
  // above.
  std::vector<std::size_t> dims(size.begin(), size.end()), strides(stride.begin(), stride.end());
  return finish(ew::ok(op, x.as_strided(std::move(dims), std::move(strides), static_cast<std::size_t>(o))),
                tag_of(self));
}

}  // namespace

// The alias and detach rows run the same function; what sets them apart is the gradient side,
// where alias has the identity rule and detach its own rule and a Detaches mark.
std::span<const OpRow> alias_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.alias.default", .fn = alias_like, .complex = complex_side::passthrough, .meta = MetaStride::Kernel, .view = true, .rule = autograd::identity, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::same_view, .complex_op = true, .meta_kernel = meta::kernel::same_view},
      {.key = "aten.detach.default", .fn = alias_like,
        .complex = complex_side::passthrough, .meta = MetaStride::Kernel, .grad = GradMark::Detaches, .rule = autograd::detach_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::same_view, .complex_op = true, .meta_kernel = meta::kernel::same_view},
      {.key = "prims.view_of.default", .fn = alias_like, .sel = 1, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::view_of},
      {.key = "aten.lift_fresh_copy.default", .fn = lift_fresh_copy_default,
        .complex = complex_side::complex_clone, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::lift_fresh_copy},
      {.key = "aten.detach_.default", .fn = detach_inplace_refusal, .out_of_place = keys::detach},
      {.key = "aten.as_strided.default", .fn = as_strided_default, .meta = MetaStride::Kernel, .view = true, .meta_kernel = meta::kernel::as_strided},
  };
  return kRows;
}

}  // namespace torch_c::aten
