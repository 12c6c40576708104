// Inference tensors: the tensors made while the calling thread's inference
// mode is on, and the views, detached aliases and `.data` of them
// (PyTensorBase::inference). Outside the mode such a tensor takes no
// in-place write (a detached alias of one does), cannot be made to require
// grad and cannot be saved for backward; each refusal is upstream's
// RuntimeError. `is_inference()` keeps answering False.
#pragma once
#include <Python.h>

#include "tensor/tensor.hpp"

namespace torch_c::tensor {

bool inference_mode_on();

// RuntimeError when `t` (any object; only a tensor is looked at) is an
// inference tensor that may not be written outside the mode, and the mode
// is off.
void refuse_inference_write(PyObject* t);
// RuntimeError when `t` is an inference tensor and the mode is off: it
// cannot be made to require grad.
void refuse_inference_requires_grad(const PyTensorBase& t);
// RuntimeError: the value a derivative rule reads is an inference tensor.
[[noreturn]] void refuse_saved_inference();

// A view made of `base`: an inference tensor exactly when its base is one,
// whatever the mode (detach and `.data` aliases take writes, views do not).
void inherit_inference(const PyTensorBase& base, const MetaBorrow& view, bool detached_alias);

// _shim_set_inference_flag(value): the calling thread's inference mode.
PyObject* fn_shim_set_inference_flag(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::tensor
