// fill_ and zero_: every element of the receiver's view overwritten with one
// value. A contiguous CPU receiver takes the value, converted once, straight
// into its elements; any other receiver gets fresh contents of its shape
// written back through its view. Every check runs before the first write,
// so a refused call leaves the receiver unchanged.
#include <string>

#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "objects/dtype.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

struct Receiver {
  Tag dtype;
  std::vector<std::size_t> shape;
  ondrel::Device device;
};

Receiver read_receiver(PyObject* obj) {
  auto b = tensor::borrow(obj);
  const Tensor& t = b->tensor();
  std::span<const std::size_t> d = b->dims();
  return {static_cast<Tag>(b->dtype().code()), {d.begin(), d.end()}, t.device()};
}

// Stores the value in every element of a contiguous CPU receiver; false
// (nothing written) for any other receiver.
bool fill_dense(std::string_view op, PyObject* receiver, const Receiver& r, FillNumber value) {
  if (!r.device.is_cpu() || !ondrel::is_computable(storage_for(op, r.dtype, r.device.kind()))) return false;
  std::optional<ondrel::Scalar> element = fill_element(op, r.dtype, value);
  return element && tensor::write_dense(*tensor::borrow(receiver), op, *element);
}

PyRef zero_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Receiver r = read_receiver(receiver.get());
  if (fill_dense(op, receiver.get(), r, int64_t{0})) return receiver;
  DType storage = ew::storage_of(op, r.dtype);
  Tensor zeros = allocating(checked_nbytes(r.shape, r.dtype), [&] {
    return ew::ok(op, Tensor::zeros_impl(ondrel::Shape(r.shape), storage, r.device, false));
  });
  write_back(keys::zero_, receiver.get(), tagged(std::move(zeros), r.dtype));
  return receiver;
}

// The value tensor (zero-dimensional, on another device than the CPU) in the
// receiver's storage type, broadcast to its shape on its device.
Tensor from_device_value(std::string_view op, const Receiver& r, const Tensor& value) {
  Tensor v = ew::ok(op, value.to_device(r.device));
  if (r.dtype == tag::kBool) v = ew::ok(op, v.cmp(0.0, ondrel::ComparisonOp::NotEqual));
  else v = ew::ok(op, reduced::to_dtype(v, ew::storage_of(op, r.dtype)));
  v = ew::ok(op, v.broadcast_as(ondrel::Shape(r.shape)));
  return ew::ok(op, v.contiguous());
}

PyRef fill_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyRef value = required(op, args, kwargs, 1, "value");
  Receiver r = read_receiver(receiver.get());
  std::optional<Tensor> device_value;
  if (tensor::is_tensor(value.get())) {
    auto b = tensor::borrow(value.get());
    const Tensor& t = b->tensor();
    if (!t.device().is_cpu()) {
      if (t.rank() != 0)
        raise(PyExc_TypeError, std::string(op) + ": argument 'value' as a tensor must be zero-dim, got " +
                                   std::to_string(t.rank()) + "D");
      device_value = t;
    }
  } else {
    std::size_t count = wrapped_count(r.shape);
    checked_convert(value.get(), PyLong_Check(value.get()) != 0, r.dtype, count == 1);
  }
  std::optional<FillNumber> number;
  if (!device_value) {
    ScalarArg s = PyComplex_Check(value.get()) ? ScalarArg(complex_fill_real(value.get()))
                                                : scalar_arg(op, args, kwargs, 1, "value");
    if (std::holds_alternative<std::monostate>(s))
      raise(PyExc_TypeError, std::string(op) + ": argument 'value' must be a number, got NoneType");
    number = std::holds_alternative<int64_t>(s) ? FillNumber(std::get<int64_t>(s)) : FillNumber(std::get<double>(s));
  }
  // Reading the value may have run Python code that replaced the receiver's
  // contents: the new contents follow the receiver as it is now.
  r = read_receiver(receiver.get());
  if (number && fill_dense(op, receiver.get(), r, *number)) return receiver;
  std::size_t nbytes = checked_nbytes(r.shape, r.dtype);
  Tensor contents = allocating(nbytes, [&] {
    return device_value ? from_device_value(op, r, *device_value) : filled_block(op, r.dtype, r.shape, r.device, *number);
  });
  write_back(op, receiver.get(), tagged(std::move(contents), r.dtype));
  return receiver;
}

}  // namespace

std::span<const OpRow> fill_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.fill_.Scalar", .fn = fill_inplace, .meta = MetaStride::Kernel, .overlapping_write = true, .rule = autograd::fill_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::fill_in_place, .meta_kernel = meta::kernel::write_receiver, .grad_fn = "FillBackward2"},
      {.key = "aten.fill_.Tensor", .fn = fill_inplace, .rule = autograd::fill_rule, .reads = autograd::Reads::Nothing, .any_device_source = true, .grad_fn = "FillBackward3"},
      {.key = "aten.zero_.default", .fn = zero_inplace, .meta = MetaStride::Kernel, .overlapping_write = true, .rule = autograd::zero_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::zero_in_place, .meta_kernel = meta::kernel::write_receiver},
  };
  return kRows;
}

}  // namespace torch_c::aten
