// Tensors made from a size and a dtype: filled with one value, with zeros or
// ones, uninitialised (the empty forms: an allocation only, as upstream's;
// bool storage alone is zeroed so that it holds only 0 and 1; deterministic
// mode fills them, uninit_fill.hpp), or as an
// identity matrix; also the new_* and *_like forms that take their defaults
// from another tensor. Every result is a fresh value outside the autograd
// graph, whatever the tensor it takes its defaults from.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/factories/uninit_fill.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/factories/ranges.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_util.hpp"
#include "vulkan/vulkan_factory.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Builds new tensors from a size, a dtype and a device label. A handler reads its arguments by
// position, refuses the options it does not support, and takes defaults either from the default
// float dtype and the CPU or from another tensor. A meta label ends in a result with shape and
// dtype but no data; other labels lead to an allocation on a device. Zeros, ones and unspecified
// contents go through zeros_or_ones_on and given values through filled, while the strided and
// identity forms work out their own layout or elements.
std::vector<std::size_t> dims_of(const PyTensorBase& t) {
  std::span<const std::size_t> d = t.dims();
  return {d.begin(), d.end()};
}

// What a factory's result holds: the selector of its row.
enum class Contents : uint32_t { Zeros = 0, Ones = 1, Uninit = 2 };
// Table rows carry the selector as a plain integer, so the enumerators are mirrored here.
// contents_of casts the integer straight back, which is correct only while the two sets of values
// agree.
constexpr uint32_t kZerosSel = 0, kOnesSel = 1, kUninitSel = 2;
static_assert(Contents(kOnesSel) == Contents::Ones && Contents(kUninitSel) == Contents::Uninit);

// Zeros, ones or unspecified contents of the shape on an engine device.
PyRef zeros_or_ones_on(std::string_view op, Contents what, std::vector<std::size_t> shape, Tag dtype,
                       const ondrel::Device& device) {
  // The storage type is looked up before the size is computed, so a dtype without storage on this
  // kind of device is refused ahead of any size error or allocation.
  DType storage = storage_for(op, dtype, device.kind());
  // This must be computed while shape still holds its values: both paths below move it away.
  std::size_t nbytes = checked_nbytes(shape, dtype);
  if (what == Contents::Uninit) {
    // An empty optional means that the contents may stay unspecified, and control falls through to
    // the plain allocation below.
    if (std::optional<FillNumber> fill = uninit_fill_value(dtype))
      return finish(allocating(nbytes, [&] { return filled_block(op, dtype, std::move(shape), device, *fill); }),
                    dtype);
  }
  ondrel::Shape s(std::move(shape));
  Tensor t = allocating(nbytes, [&] {
    if (what == Contents::Uninit && dtype != tag::kBool) {
      // The storage is allocated from s before s is moved into the tensor; the two steps cannot
      // change places.
      ondrel::Storage st = ew::ok(op, device.alloc_uninit(s, storage));
      return Tensor::from_storage(std::move(st), std::move(s), ondrel::BackpropOp::none(), false);
    }
    // Uninitialised bool arrives here together with zeros, which is why the test is for anything
    // but Ones.
    if (what != Contents::Ones) return ew::ok(op, Tensor::zeros_impl(std::move(s), storage, device, false));
    // Off the CPU, ones are the one-element host constant spread on the
    // device: not every storage type has a device fill kernel.
    if (!device.is_cpu()) return ew::ok(op, host_full(int64_t{1}, storage, std::vector<std::size_t>(s.dims()), device));
    return ew::ok(op, Tensor::ones_impl(std::move(s), storage, device, false));
  });
  return finish(std::move(t), dtype);
}

// The fill value read by its own type and range-checked against the dtype;
// a zero-dimensional tensor is read on the host as the number it holds.
FillNumber fill_value(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, PyObject* fill,
                      Tag dtype, const std::vector<std::size_t>& shape) {
  if (tensor::is_tensor(fill)) {
    ScalarArg s = scalar_arg(op, args, kwargs, pos, "fill_value");
    const bool bool_fill = ew::tag_of_object(fill) == tag::kBool;
    const auto* i = std::get_if<int64_t>(&s);
    // checked_convert takes a Python object, so the number read from the tensor is rebuilt as a
    // bool, int or float of its own kind. A tensor holding the integer 300 is thus checked against
    // uint8 as an integer, just as a plain 300 would be.
    PyRef number = PyRef::steal(bool_fill ? PyBool_FromLong(i && *i != 0)
                                : i       ? PyLong_FromLongLong(*i)
                                          : PyFloat_FromDouble(std::get<double>(s)));
    if (!number) throw PyErrSet{};
    // The second argument says whether the number is an int, and a bool does not count as one
    // here. The last passes on whether the wrapped element count is 1, the same test as for a
    // plain number below.
    checked_convert(number.get(), i != nullptr && !bool_fill, dtype, wrapped_count(shape) == 1);
    // An integer is returned as int64 and not by way of double, which could not hold every value
    // above 2 to the power 53: 9007199254740993 would come back as 9007199254740992.
    if (i) return *i;
    return std::get<double>(s);
  }
  checked_convert(fill, is_int_fill(fill), dtype, wrapped_count(shape) == 1);
  return fill_number(fill);
}

// Common end of full, new_full and full_like. pos is the fill's position in the operator's own
// signature, 1 or 2, and is needed to read the number again when the fill is a tensor.
PyRef filled(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, PyObject* fill, Tag dtype,
             std::vector<std::size_t> shape, const device::PyDevice& label) {
  // A complex dtype is refused by name before its value is read.
  if (is_complex(dtype) && !is_meta_label(label)) (void)storage_for(op, dtype, engine_device_of(label).kind());
  // The value is read and checked before the meta branch, so a fill that the dtype refuses raises
  // for a meta result too, although nothing would be stored.
  FillNumber value = fill_value(op, args, kwargs, pos, fill, dtype, shape);
  if (is_meta_label(label)) return meta_result(shape, dtype);
  ondrel::Device device = engine_device_of(label);
  // Measured before the lambda runs, since the lambda moves shape away.
  std::size_t nbytes = checked_nbytes(shape, dtype);
  return finish(allocating(nbytes, [&] { return filled_block(op, dtype, std::move(shape), device, value); }), dtype);
}

// The dtype a complex fill value infers: complex128 under a float64 default, else complex64.
Tag default_complex() { return ew::default_float() == tag::kFloat64 ? tag::kComplex128 : tag::kComplex64; }

// The fill stays a Python object until the dtype is known, because its kind may decide that dtype
// and filled then checks its value against it.
PyRef full_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  std::vector<std::size_t> shape = size_list_arg(op, args, kwargs, 0, "size");
  PyRef fill = required(op, args, kwargs, 1, "fill_value");
  std::optional<Tag> given = dtype_arg(op, args, kwargs, 2, "dtype");
  reject_unsupported(op, args, kwargs, {{3, "layout"}, {5, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 4, "device", device::PyDevice::cpu());
  // The dtype follows the kind of number the fill is: numpy's scalars and
  // a zero-dimensional tensor count as the number they hold.
  Tag dtype = ew::default_float();
  // A dtype given by the caller wins over the inferred one. Without it 3 gives int64, True gives
  // bool, 2.5 keeps the default float, and 1j gives complex64 or complex128 according to the
  // default float.
  if (given) dtype = *given;
  else switch (scalar_kind(fill.get())) {
    case ScalarKind::Bool: dtype = tag::kBool; break;
    case ScalarKind::Int: dtype = tag::kInt64; break;
    // numpy's complex64 is no Python complex: upstream reads it as a float.
    case ScalarKind::Complex: dtype = PyComplex_Check(fill.get()) ? default_complex() : ew::default_float(); break;
    case ScalarKind::Float: break;
  }
  return filled(op, args, kwargs, 1, fill.get(), dtype, std::move(shape), label);
}

// The cast has no range check, so a row that leads here must use one of the three selector
// constants.
Contents contents_of(uint32_t sel) { return static_cast<Contents>(sel); }

// zeros, ones, empty.memory_format (`sel` says which).
PyRef zeros_or_ones(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  std::vector<std::size_t> shape = size_list_arg(op, args, kwargs, 0, "size");
  Tag dtype = dtype_arg(op, args, kwargs, 1, "dtype").value_or(ew::default_float());
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}, {5, "memory_format"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3, "device", device::PyDevice::cpu());
  if (is_meta_label(label)) return meta_result(shape, dtype);
  if (is_vulkan_label(label)) {
    // The Vulkan factory takes its contents as a single float. For the empty form that is the
    // required fill if there is one, brought from either number type through double to float, and
    // otherwise 0; the ones form passes 1 and the zeros form 0.
    const std::optional<FillNumber> fill = sel == kUninitSel ? uninit_fill_value(dtype) : std::nullopt;
    const float value = fill ? static_cast<float>(std::visit([](auto v) { return static_cast<double>(v); }, *fill))
                             : sel == kOnesSel ? 1.0f : 0.0f;
    return vulkan::factory(op, shape, dtype, value);
  }
  return zeros_or_ones_on(op, contents_of(sel), std::move(shape), dtype, engine_device_of(label));
}

// Serves new_zeros, new_ones and new_empty by selector. The size must come from the call, while
// dtype and device fall back to those of self.
PyRef new_ones_or_zeros(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<std::size_t> shape = size_list_arg(op, args, kwargs, 1, "size");
  Tag dtype = dtype_arg(op, args, kwargs, 2, "dtype").value_or(ew::tag_of(self));
  reject_unsupported(op, args, kwargs, {{3, "layout"}, {5, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 4, "device", self.device_label());
  if (is_meta_label(label)) return meta_result(shape, dtype);
  return zeros_or_ones_on(op, contents_of(sel), std::move(shape), dtype, engine_device_of(label));
}

// The default dtype is that of self and does not follow the kind of the fill, as it does in
// full_default: 2.5 for an int64 self is checked against int64.
PyRef new_full_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<std::size_t> shape = size_list_arg(op, args, kwargs, 1, "size");
  PyRef fill = required(op, args, kwargs, 2, "fill_value");
  Tag dtype = dtype_arg(op, args, kwargs, 3, "dtype").value_or(ew::tag_of(self));
  reject_unsupported(op, args, kwargs, {{4, "layout"}, {6, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 5, "device", self.device_label());
  return filled(op, args, kwargs, 2, fill.get(), dtype, std::move(shape), label);
}

// Sizes, dtype and device default to those of self. The tensor is first made by filled and, for a
// named channels-last format, given its strides afterwards.
PyRef full_like_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyRef fill = required(op, args, kwargs, 1, "fill_value");
  Tag dtype = dtype_arg(op, args, kwargs, 2, "dtype").value_or(ew::tag_of(self));
  reject_unsupported(op, args, kwargs, {{3, "layout"}, {5, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 4, "device", self.device_label());
  // The preserved format is laid out by the dispatcher's layout rule; a
  // channels-last format asked for by name is laid out here.
  const MemoryFormat format = memory_format_arg(op, args, kwargs, 6);
  // A format that does not suit the number of dimensions is refused before filled allocates
  // anything.
  if (format == MemoryFormat::ChannelsLast || format == MemoryFormat::ChannelsLast3d)
    require_channels_last_rank(format, self.dims().size());
  PyRef result = filled(op, args, kwargs, 1, fill.get(), dtype, dims_of(self), label);
  if (format != MemoryFormat::ChannelsLast && format != MemoryFormat::ChannelsLast3d) return result;
  auto b = tensor::borrow(result.get());
  // Only a dense result holds an engine tensor that can be given other strides; a meta result is
  // returned as filled made it.
  if (b->kind() != tensor::ReprKind::Dense) return result;
  // The sizes of self are also those of the result, which was made from dims_of(self). For sizes
  // [2, 3, 4, 5] the channels-last strides are [60, 1, 15, 3]: the second dimension varies
  // fastest, then the last, then the third.
  const std::vector<uint64_t> sizes(self.dims().begin(), self.dims().end());
  return finish(with_strides(op, b->tensor(), *strides::channels_last(sizes)), dtype);
}

// Strides that amount to row-major order are handed to zeros_or_ones_on. Others, on the CPU,
// become a view over a flat storage whose length is worked out from sizes and strides.
PyRef empty_strided_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  // Sizes and strides are read as signed numbers so that negative ones can be seen and refused;
  // converted to size_t first, -1 would turn into a huge positive value.
  std::vector<int64_t> sizes = shape_arg(op, args, kwargs, 0, "size");
  std::vector<int64_t> strides = shape_arg(op, args, kwargs, 1, "stride");
  Tag dtype = dtype_arg(op, args, kwargs, 2, "dtype").value_or(ew::default_float());
  reject_layout(op, args, kwargs, 3);
  reject_unsupported(op, args, kwargs, {{5, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 4, "device", device::PyDevice::cpu());
  // The loops below index strides with the positions of sizes, so equal lengths must be
  // established first.
  if (strides.size() != sizes.size()) raise(PyExc_RuntimeError, "mismatch in length of strides and shape");
  for (int64_t s : sizes)
    if (s < 0)
      raise(PyExc_RuntimeError, "Trying to create tensor with negative dimension: sizes=" + python_list(sizes));
  for (int64_t s : strides)
    if (s < 0)
      raise(PyExc_RuntimeError,
            "empty_strided: Negative strides are not supported at the moment, got strides: " + python_list(strides));
  std::vector<std::size_t> shape(sizes.begin(), sizes.end());
  dtype::TorchDType torch_dtype(static_cast<dtype::TorchDType::Code>(dtype));
  // A meta result records the strides just as given and returns before the comparison with
  // row-major order and before the storage length is computed.
  if (is_meta_label(label))
    return tensor::create(PyTensorBase::meta_fresh(shape, tensor::Dims(strides.begin(), strides.end()), torch_dtype));
  std::vector<int64_t> contiguous(sizes.size());
  int64_t step = 1;
  // Row-major strides are built from the last dimension to the first: sizes [2, 3, 4] give [12, 4,
  // 1]. A size of 0 counts as 1, so the strides in front of it do not collapse to 0: [2, 0, 4]
  // gives [4, 4, 1]. The index is compared before it is decremented, so position 0 is included and
  // the unsigned counter does not wrap inside the loop.
  for (std::size_t i = sizes.size(); i-- > 0;) {
    contiguous[i] = step;
    step *= std::max<int64_t>(sizes[i], 1);
  }
  bool dense = true;
  // A dimension of size 0 or 1 never steps to a second element, so its stride is not compared:
  // sizes [1, 3] with strides [7, 1] still count as dense at this point, although the row-major
  // strides are [3, 1].
  for (std::size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] > 1 && strides[i] != contiguous[i]) dense = false;
  ondrel::Device device = engine_device_of(label);
  // A tensor on the CPU keeps every stride it is given, as upstream's does:
  // also those of an empty tensor and of dimensions of size 1, which a copy
  // preserving the layout (and a tensor over an array) carries on.
  if (device.is_cpu() && strides != contiguous) dense = false;
  (void)dtype::PyDtype::storage(torch_dtype, op);
  // Reached with strides equal to the row-major ones, or off the CPU with a difference only in
  // dimensions of size 0 or 1. The new tensor is made from the shape alone.
  if (dense) return zeros_or_ones_on(op, Contents::Uninit, std::move(shape), dtype, device);
  // Other strides: a view with those strides over a fresh storage just long
  // enough for the last element they address.
  if (!device.is_cpu())
    err::raise(err::not_implemented(
        "not implemented in torch._C shim: " + std::string(op) + " with size=" + python_list(sizes) +
        " and the non-contiguous stride=" + python_list(strides) + " on " + label.str() +
        " -- a tensor off the CPU holds row-major strides only; make it on the CPU and move it, or ask for the "
        "contiguous stride " + python_list(contiguous)));
  // The length is the position of the last addressed element plus one: sizes [2, 3] with strides
  // [10, 2] need 1 + 1 * 10 + 2 * 2 = 15 elements, and size 4 with stride 0 needs just 1. A
  // product of two int64 values fits in 128 bits, where 64 bits could wrap and pass the limit
  // check below.
  unsigned __int128 extent = 1;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // One empty dimension means that no element is addressed, so the length drops to 0 and the
    // loop stops. Stopping also keeps sizes[i] - 1 from becoming -1, which the unsigned cast would
    // turn into an enormous number.
    if (sizes[i] == 0) extent = 0;
    if (extent == 0) break;
    extent += static_cast<unsigned __int128>(sizes[i] - 1) * static_cast<uint64_t>(strides[i]);
  }
  // This bound also guarantees that the narrowing to size_t on the way to the flat shape loses
  // nothing.
  if (extent > static_cast<unsigned __int128>(INT64_MAX))
    raise(PyExc_RuntimeError, "Storage size calculation overflowed with sizes=" + python_list(sizes) +
                                  " and strides=" + python_list(strides));
  // The storage is allocated as one dimension of that length; the requested shape is laid over it
  // only by as_strided at the end.
  std::vector<std::size_t> flat{static_cast<std::size_t>(extent)};
  DType storage = storage_for(op, dtype, device.kind());
  std::size_t nbytes = checked_nbytes(flat, dtype);
  Tensor t = allocating(nbytes, [&] {
    ondrel::Shape s(std::move(flat));
    // The zeros cover the whole flat storage, including elements in the gaps that no index of the
    // view reaches.
    if (dtype == tag::kBool) return ew::ok(op, Tensor::zeros_impl(std::move(s), storage, device, false));
    ondrel::Storage st = ew::ok(op, device.alloc_uninit(s, storage));
    return Tensor::from_storage(std::move(st), std::move(s), ondrel::BackpropOp::none(), false);
  });
  // Negative strides were refused above, so this conversion keeps every value. The view starts at
  // offset 0, which the length computation assumes.
  std::vector<std::size_t> view_strides(strides.begin(), strides.end());
  return finish(ew::ok(op, t.as_strided(std::move(shape), std::move(view_strides), 0)), dtype);
}

// An argument that yields no number raises the missing-argument error, so callers get a plain
// integer.
int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  if (!v) throw missing(op, name);
  return *v;
}

// eye.default (sel 0: m = n) and eye.m (sel 1).
PyRef eye_factory(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  int64_t n = required_int(op, args, kwargs, 0, "n");
  // The sign is tested while n is still signed, ahead of the conversion to size_t for the shape; m
  // gets the same test below.
  if (n < 0) raise(PyExc_RuntimeError, "n must be greater or equal to 0, got " + std::to_string(n));
  int64_t m = n;
  // eye.m has one more argument in front, which moves every later position by one: dtype is at 1
  // for eye.default and at 2 for eye.m.
  Py_ssize_t shift = sel ? 1 : 0;
  if (sel) {
    m = required_int(op, args, kwargs, 1, "m");
    if (m < 0) raise(PyExc_RuntimeError, "m must be greater or equal to 0, got " + std::to_string(m));
  }
  Tag dtype = dtype_arg(op, args, kwargs, 1 + shift, "dtype").value_or(ew::default_float());
  reject_unsupported(op, args, kwargs, {{2 + shift, "layout"}, {4 + shift, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3 + shift, "device", device::PyDevice::cpu());
  std::vector<std::size_t> shape{static_cast<std::size_t>(n), static_cast<std::size_t>(m)};
  if (is_meta_label(label)) return meta_result(shape, dtype);
  // This comes after the meta return, so a meta result of these dtypes is not refused by this
  // test.
  if (dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64)
    err::raise(err::not_implemented(std::string("\"eye\" not implemented for '") + scalar_type_name(dtype) + "'"));
  ondrel::Device device = engine_device_of(label);
  (void)dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  // This size check has to come first, because the product of the two dimensions inside the lambda
  // is a plain multiplication that could wrap.
  std::size_t nbytes = checked_nbytes(shape, dtype);
  Tensor t = allocating(nbytes, [&] {
    // The argument only carries the element type; its value is not used. The matrix is built in
    // host memory as double or int64, and host_result is then given the requested dtype and
    // device.
    auto fill = [&](auto zero) {
      using T = decltype(zero);
      // The buffer starts as all zeros and may be rectangular: n = 2 and m = 3 take six elements.
      ondrel::HostVec<T> v(shape[0] * shape[1], T{});
      ondrel::cpu::eye_fill<T>(v.data(), shape[0], shape[1]);
      return host_result(op, red::host_tensor<T>(op, std::move(v), shape), dtype, device);
    };
    // Dtypes that are not floating, bool among them, are built as int64.
    return is_float_kind(dtype) ? fill(double{}) : fill(int64_t{});
  });
  return finish(std::move(t), dtype);
}

}  // namespace

// Serves ones_like as well as the two forms in its name, chosen by the selector. Only the sizes of
// self are copied here, not its strides.
PyRef zeros_or_empty_like(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag dtype = dtype_arg(op, args, kwargs, 1, "dtype").value_or(ew::tag_of(self));
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}});
  reject_memory_format(op, args, kwargs, 5);
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3, "device", self.device_label());
  std::vector<std::size_t> shape = dims_of(self);
  if (is_meta_label(label)) return meta_result(shape, dtype);
  return zeros_or_ones_on(op, contents_of(sel), std::move(shape), dtype, engine_device_of(label));
}

// For callers that already hold an engine tensor: there are no arguments to read and no meta or
// Vulkan label to test, and the device is taken straight from self.
PyRef like_of(std::string_view op, uint32_t sel, const Tensor& self, Tag dtype) {
  return zeros_or_ones_on(op, contents_of(sel), std::vector<std::size_t>(self.dims()), dtype, self.device());
}

// The selector means two things in this table: the contents for the zeros, ones and empty forms,
// but for eye whether a separate m is passed. The handlers of the four like forms work from the
// sizes of self, and their rows set layout_preserve so that the dispatcher can apply its layout
// rule.
std::span<const OpRow> factory_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.full.default", .fn = full_default, .grad = GradMark::Unmarked},
      {.key = "aten.zeros.default", .fn = zeros_or_ones, .sel = kZerosSel, .grad = GradMark::Unmarked},
      {.key = "aten.ones.default", .fn = zeros_or_ones, .sel = kOnesSel, .grad = GradMark::Unmarked},
      {.key = "aten.empty.memory_format", .fn = zeros_or_ones, .sel = kUninitSel, .grad = GradMark::Unmarked},
      {.key = "aten.new_zeros.default", .fn = new_ones_or_zeros, .sel = kZerosSel, .meta = MetaStride::Kernel, .grad = GradMark::Unmarked, .meta_kernel = meta::kernel::new_form},
      {.key = "aten.new_ones.default", .fn = new_ones_or_zeros, .sel = kOnesSel, .meta = MetaStride::Kernel, .grad = GradMark::Unmarked, .meta_kernel = meta::kernel::new_form},
      {.key = "aten.new_empty.default", .fn = new_ones_or_zeros, .sel = kUninitSel, .meta = MetaStride::Kernel, .grad = GradMark::Unmarked, .meta_kernel = meta::kernel::new_form},
      {.key = "aten.new_full.default", .fn = new_full_default, .grad = GradMark::Unmarked},
      {.key = "aten.full_like.default", .fn = full_like_default, .meta = MetaStride::Elementwise, .grad = GradMark::Unmarked, .layout_preserve = true},
      {.key = "aten.zeros_like.default", .fn = zeros_or_empty_like, .sel = kZerosSel, .meta = MetaStride::Elementwise, .grad = GradMark::Unmarked, .vulkan = vulkan::entry::zeros_like_fill, .meta_kernel = meta::kernel::zeros_like, .layout_preserve = true},
      {.key = "aten.ones_like.default", .fn = zeros_or_empty_like, .sel = kOnesSel, .meta = MetaStride::Elementwise, .grad = GradMark::Unmarked, .vulkan = vulkan::entry::ones_like_fill, .layout_preserve = true},
      {.key = "aten.empty_like.default", .fn = zeros_or_empty_like, .sel = kUninitSel, .meta = MetaStride::Elementwise, .grad = GradMark::Unmarked, .meta_kernel = meta::kernel::empty_like, .layout_preserve = true},
      {.key = "aten.empty_strided.default", .fn = empty_strided_default, .grad = GradMark::Unmarked},
      {.key = "aten.eye.default", .fn = eye_factory, .sel = 0, .grad = GradMark::Unmarked},
      {.key = "aten.eye.m", .fn = eye_factory, .sel = 1, .grad = GradMark::Unmarked},
  };
  return kRows;
}

}  // namespace torch_c::aten
