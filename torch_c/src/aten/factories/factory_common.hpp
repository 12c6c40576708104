// What the tensor-making operators share: reading sizes and fill values,
// choosing the dtype, and routing by the device argument (meta results,
// the Vulkan factory, engine devices).
#pragma once
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "ondrel/device.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"

namespace torch_c::aten {

// A size list of non-negative integers (a bare integer counts as one size);
// a `str` is refused with TypeError "Can't extract `str` to `Vec`", a
// negative size with upstream's RuntimeError.
std::vector<std::size_t> size_list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                       std::string_view name);

// The bytes a tensor of the shape and dtype needs; upstream's RuntimeError
// "Storage size calculation overflowed with sizes=[...]" when that count
// does not fit a signed 64-bit byte count (tensor::checked_storage_bytes),
// then "Stride calculation overflowed" when a
// row-major stride of the shape does not fit int64 (an empty tensor's too).
std::size_t checked_nbytes(const std::vector<std::size_t>& shape, Tag dtype);

[[noreturn]] void throw_alloc_failure(std::size_t nbytes);
// Runs `build` (which allocates about `nbytes`), turning an allocation
// failure into upstream's allocator RuntimeError.
template <class F>
auto allocating(std::size_t nbytes, F&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    throw_alloc_failure(nbytes);
  } catch (const std::length_error&) {
    throw_alloc_failure(nbytes);
  }
}
// The product of the sizes, wrapping on overflow.
std::size_t wrapped_count(const std::vector<std::size_t>& shape);

// A number read by its own Python type: a bool is 0 or 1, an int that fits
// 64 bits an integer, anything else (a larger int, a float, an object with
// __float__) a 64-bit float.
using FillNumber = std::variant<int64_t, double>;
FillNumber fill_number(PyObject* value);
// Whether `value` is an int (bool included) that fits 64 bits.
bool is_int_fill(PyObject* value);

// A fresh meta tensor of the shape and dtype with contiguous strides.
PyRef meta_result(const std::vector<std::size_t>& shape, Tag dtype);

// Where a new tensor goes: nowhere (a meta result was asked for), or an
// engine device. Vulkan is only routed by the callers that serve it.
bool is_meta_label(const device::PyDevice& label);
bool is_vulkan_label(const device::PyDevice& label);
ondrel::Device engine_device_of(const device::PyDevice& label);

// The value broadcast to the shape in the dtype's storage type on the
// device: integer storage takes the value truncated toward zero, floating
// storage takes it as a 64-bit float; bool stores whether the value is
// non-zero (NaN counts as non-zero).
ondrel::Tensor filled_block(std::string_view op, Tag dtype, std::vector<std::size_t> shape,
                            const ondrel::Device& device, FillNumber value);
// One element of that block on the CPU (converted the same way), or none
// for a storage-only type.
std::optional<ondrel::Scalar> fill_element(std::string_view op, Tag dtype, FillNumber value);

// zeros_like / ones_like / empty_like: `sel` 0 zeros, 1 ones, 2 uninitialised.
PyRef zeros_or_empty_like(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
// Their result on the device of the payload `self` in `dtype`, once the
// arguments are read: the tensor of `self`'s sizes, laid out row-major.
PyRef like_of(std::string_view op, uint32_t sel, const ondrel::Tensor& self, Tag dtype);

}  // namespace torch_c::aten
