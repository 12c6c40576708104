// The optimiser's in-place updates served by the direct calls: lerp_,
// addcmul_, addcdiv_ and add_/sub_ with alpha, on a float32 or float64
// receiver (the first three, mul_ by a number and add_/sub_ of a number on
// float16/bfloat16 too)
// with tensor operands of its dtype and shape, each one engine pass
// (cpu::update_tensors). Each returns null, with no Python error set and
// nothing written, to decline: the caller then takes the general road.
#pragma once
#include <Python.h>

#include <cstdint>

#include "python/py.hpp"

namespace torch_c::aten::direct {

enum class Update : uint8_t { Lerp, AddCMul, AddCDiv, Add, Sub, Scale, AddNumber, SubNumber };

// self.lerp_(end, weight) (weight a float or a tensor), self.addcmul_(t1, t2,
// value=s), self.addcdiv_(t1, t2, value=s), self.add_(other, alpha=s),
// self.sub_(other, alpha=s), and self.mul_(number), self.add_(number),
// self.sub_(number) on a float16/bfloat16 receiver (computed in float32 with
// the number as the general road takes it -- a product's float32 value, a
// sum's or difference's value rounded to the receiver's type -- and rounded
// once; float32/float64 take the direct arithmetic): `args` the positional
// operands, `scalar` the keyword's value or null. The receiver itself after
// the write.
PyRef update_in_place(Update op, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* scalar);

}  // namespace torch_c::aten::direct
