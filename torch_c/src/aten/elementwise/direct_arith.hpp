// The arithmetic served by the direct calls: add, sub, mul and div of a
// float32 or float64 CPU tensor with a tensor of the same dtype and shape or
// with a Python float or int, out of place and in place, the negation and
// the sum of every element of such a tensor, and item(). Each
// returns null, with no Python error set and nothing written, to decline:
// the caller then takes the general road.
#pragma once
#include <Python.h>

#include <cstdint>

#include "python/py.hpp"

namespace torch_c::aten::direct {

enum class Arith : uint8_t { Add, Sub, Mul, Div };

// A new result.
PyRef arith(Arith op, PyObject* self, PyObject* other);
// self + alpha * other (Add) or self - alpha * other (Sub) for a Python int
// or float alpha other than 1, a new result.
PyRef arith_alpha(Arith op, PyObject* self, PyObject* other, PyObject* alpha);
// The receiver itself after the write.
PyRef arith_in_place(Arith op, PyObject* self, PyObject* other);
// -self, a new result.
PyRef neg(PyObject* self);
// The sum of every element of self, a new 0-dim result of its dtype.
PyRef sum(PyObject* self);
// The Python value of a one-element tensor.
PyRef item(PyObject* self);

}  // namespace torch_c::aten::direct
