// Inference tensors (see inference.hpp).
#include "tensor/inference.hpp"

#include "python/thread_state.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::tensor {

// Keeps the inference flag in thread_state() and enforces the limits on tensors marked as
// inference. The Python setter writes the flag, and the write and requires_grad checks raise when
// they meet a marked tensor while it is off. Views take their mark from their base, which the
// write check later reads.
bool inference_mode_on() { return thread_state().inference; }

void refuse_inference_write(PyObject* t) {
  if (!t || thread_state().inference || !is_tensor(t)) return;
  std::optional<SharedBorrow> b = try_borrow(t);
  // A failed borrow lets the write through without an error, as does a detached alias of an
  // inference tensor.
  if (!b || !(*b)->inference() || (*b)->inference_alias()) return;
  raise(PyExc_RuntimeError,
        "Inplace update to inference tensor outside InferenceMode is not allowed.You can make a clone to get a "
        "normal tensor before doing inplace update.See https://github.com/pytorch/rfcs/pull/17 for more details.");
}

void refuse_inference_requires_grad(const PyTensorBase& t) {
  if (t.inference() && !thread_state().inference)
    raise(PyExc_RuntimeError, "Setting requires_grad=True on inference tensor outside InferenceMode is not allowed.");
}

// Raises unconditionally, so the caller must first establish that the tensor is an inference one.
void refuse_saved_inference() {
  raise(PyExc_RuntimeError,
        "Inference tensors cannot be saved for backward. Please do not use Tensors created in inference mode in "
        "computation tracked by autograd. To work around this, you can make a clone to get a normal tensor and use "
        "it in autograd, or use `torch.no_grad()` instead of `torch.inference_mode()`.");
}

void inherit_inference(const PyTensorBase& base, const MetaBorrow& view, bool detached_alias) {
  // The alias bit needs an inference base: a normal base with detached_alias true stores (false,
  // false).
  view.set_inference(base.inference(), base.inference() && detached_alias);
}

PyObject* fn_shim_set_inference_flag(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"value", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_set_inference_flag", const_cast<char**>(kw), &v))
      throw PyErrSet{};
    require_arg(PyBool_Check(v), v, "_shim_set_inference_flag", "value", "bool");
    // Comparing identity is enough because the check above admits just the two bool singletons.
    thread_state().inference = v == Py_True;
    return PyRef::borrow(Py_None);
  });
}

}  // namespace torch_c::tensor
