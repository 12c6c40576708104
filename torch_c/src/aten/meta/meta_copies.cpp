// Meta kernels of the copies, in-place fills, factory-like forms and the
// value queries.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/broadcast_refusal.hpp"
#include "python/err.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// The like forms on a meta input: a meta result, or the dense handler's
// tensor when the device names a dense device.
PyRef like(std::string_view op, PyObject* args, PyObject* kwargs) {
  // The shape comes from self, and so does the dtype unless the call names one. No element is
  // read, so a meta self is enough even when the result is to be dense.
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag dtype = dtype_arg(op, args, kwargs, 1, "dtype").value_or(ew::tag_of(self));
  // These options are refused before the device is looked at, so a call that ends up in the dense
  // handler is held to the same limits as one answered here.
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}, {5, "memory_format"}});
  // Without a device argument the label defaults to meta, so the result stays on the device of the
  // input.
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3, "device", device::PyDevice::meta());
  if (is_meta_label(label)) return fresh(shape_of(self), dtype);
  return aten_dispatch_inner(op, args, kwargs);
}

// Here self supplies no more than a default dtype; the extents come from the size argument. A
// label that is not meta sends the unchanged arguments back through dispatch.
PyRef new_form(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto size = size_list_arg(op, args, kwargs, 1, "size");
  Tag dtype = dtype_arg(op, args, kwargs, 2, "dtype").value_or(ew::tag_of(self));
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 4, "device", device::PyDevice::meta());
  if (is_meta_label(label)) return fresh(size, dtype);
  return aten_dispatch_inner(op, args, kwargs);
}

// A conversion can change the dtype but not the shape. Since the source has no elements to carry
// over, a target device other than meta raises instead of being dispatched again as in the forms
// above.
PyRef to_copy(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag dtype = dtype_arg(op, args, kwargs, 1, "dtype").value_or(ew::tag_of(self));
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}});
  reject_memory_format(op, args, kwargs, 6);
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3, "device", device::PyDevice::meta());
  if (!is_meta_label(label)) err::raise(err::not_implemented("Cannot copy out of meta tensor; no data!"));
  return fresh(shape_of(self), dtype);
}

}  // namespace

namespace kernel {

using tensor::PyTensorBase;

// Nothing is written: the kernel checks the call and returns the receiver with its own shape and
// dtype, whatever those of the source are.
PyRef copy_into(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyTensorBase src = tensor_arg(op, args, kwargs, 1, "src");
  // The receiver must be meta itself. This comes before the shape check, so for a dense receiver
  // this error wins over a broadcast refusal.
  if (!tensor::borrow(receiver.get())->as_meta())
    err::raise(err::not_implemented("Cannot copy out of meta tensor; no data!"));
  // The source must broadcast to the receiver's shape, as on any device.
  if (auto refusal = err::broadcast_into_refusal(shape_of(*tensor::borrow(receiver.get())), shape_of(src)))
    err::raise(std::move(*refusal));
  return receiver;
}

// An in-place fill changes neither shape nor dtype and there are no elements to set, so the
// receiver itself is the answer and the fill arguments are not read here.
PyRef write_receiver(std::string_view op, PyObject* args, PyObject* kwargs) {
  return tensor_receiver(op, args, kwargs);
}
PyRef clone(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  return fresh(shape_of(self), ew::tag_of(self));
}

// Same result as clone, but this operator calls its input "a", and the argument lookup needs that
// name.
PyRef prims_clone(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "a");
  return fresh(shape_of(self), ew::tag_of(self));
}

PyRef to_copy(std::string_view op, PyObject* args, PyObject* kwargs) { return meta::to_copy(op, args, kwargs); }
PyRef new_form(std::string_view op, PyObject* args, PyObject* kwargs) { return meta::new_form(op, args, kwargs); }
PyRef empty_like(std::string_view op, PyObject* args, PyObject* kwargs) { return like(op, args, kwargs); }
PyRef zeros_like(std::string_view op, PyObject* args, PyObject* kwargs) {
  return zeros_or_empty_like(op, args, kwargs, 0);
}
// The dtype alone decides the answer, so this query works on a tensor without data.
PyRef is_floating_point(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  return PyRef::borrow(is_float_kind(ew::tag_of(self)) ? Py_True : Py_False);
}

// The value would have to be read from data, which does not exist here. The function has no return
// statement because runtime raises.
PyRef local_scalar_dense(std::string_view op, PyObject* args, PyObject* kwargs) {
  runtime("Tensor.item() cannot be called on meta tensors");
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
