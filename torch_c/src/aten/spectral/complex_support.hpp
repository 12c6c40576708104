// Shared pieces of the complex-pair operators and the Fourier transforms.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "aten/dispatch/scans.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// The dtype upstream gives a binary operation of a and b, at least one of
// them complex: a zero-dimensional operand next to one with dimensions counts
// only when it is complex and the other is not.
Tag complex_result_dtype(const tensor::PyTensorBase& a, const tensor::PyTensorBase& b);
// A new complex TensorBase object over the two planes.
PyRef finish_complex(ondrel::Tensor re, ondrel::Tensor im);
// The planes of an element-wise complex result (of one shape) as a new
// complex TensorBase object laid out as upstream lays out the element-wise
// result of `operands`: tensors by their strides (a complex one's in complex
// elements), a Python number as a zero-dimensional operand; an operand of
// another dtype than the other's promoted one counts as its dense copy.
PyRef finish_elementwise_complex(std::string_view op, ondrel::Tensor re, ondrel::Tensor im,
                                 std::initializer_list<PyObject*> operands);
// The planes of the complex tensor `obj` interleaved in one storage
// (tensor::interleaved): its own when they are (a complex tensor made from
// fresh planes always is, so this never re-lays a tensor out and takes only a
// shared borrow, beside other threads' readers); else a copy, with writes
// into it and into the tensor's planes refused for `reason` while the copy
// or anything over its memory lives.
tensor::ComplexRepr interleaved_planes(std::string_view op, PyObject* obj, const char* reason);

// The complex-pair sides of operator rows (op_table.hpp), each with the
// operator handler's signature.
namespace complex_side {
// complex_arith.cpp: products and sums, out of place and in place.
PyRef mul(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef add(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef sub(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef mul_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef add_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef sub_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
// Whether self or a tensor `other` holds a complex pair.
bool arith_reaches_complex(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
// Upstream's refusal of abs_ on a complex tensor.
PyRef abs_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_abs(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef unsqueeze(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef passthrough(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_clone(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_contiguous(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef copy_replacement(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_view(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_unsafe_view(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_slice(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
PyRef complex_to_copy(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);
// Whether a copy reaches the complex side: a complex operand or a complex dtype.
bool to_copy_reaches_complex(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
}  // namespace complex_side

}  // namespace torch_c::aten
