#include "autograd/direct.hpp"

#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

using dtype::TorchDType;

// Attribute `name` of the module `module` once that module has been
// imported (borrowed, kept for the process in `slot`); none before.
PyObject* imported_attr(PyObject*& slot, const char* module, const char* name) {
  if (slot) return slot;
  PyObject* m = PyImport_GetModule(PyRef::checked(PyUnicode_FromString(module)).get());
  if (!m) {
    PyErr_Clear();
    return nullptr;
  }
  PyRef held = PyRef::steal(m);
  PyObject* c = PyObject_GetAttrString(held.get(), name);
  if (!c) {
    PyErr_Clear();
    return nullptr;
  }
  slot = c;
  return slot;
}

PyObject* torch_tensor_class() {
  static PyObject* cls = nullptr;
  return imported_attr(cls, "torch", "Tensor");
}

// torch.nn.Parameter: its __torch_function__ is switched off, so a door call
// sees a parameter as a plain tensor.
PyObject* parameter_class() {
  static PyObject* cls = nullptr;
  return imported_attr(cls, "torch.nn.parameter", "Parameter");
}

}  // namespace

bool direct_path_open() {
  static PyObject* const module_name = intern_name("torch.utils._python_dispatch");
  static PyObject* const flag_name = intern_name("_is_in_torch_dispatch_mode");
  PyObject* pd = PyImport_GetModule(module_name);
  if (!pd) {
    if (PyErr_Occurred()) PyErr_Clear();
    return torch_tensor_class() != nullptr;
  }
  PyRef mod = PyRef::steal(pd);
  PyRef flag = PyRef::steal(PyObject_GetAttr(mod.get(), flag_name));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  int on = PyObject_IsTrue(flag.get());
  if (on < 0) PyErr_Clear();
  return on == 0 && torch_tensor_class() != nullptr;
}

namespace {

// The engine tensor of a dense CPU tensor object of the dtype `tag`, of any
// tensor class.
std::optional<ondrel::Tensor> dense_cpu(PyObject* o, TorchDType tag) {
  if (!o || !tensor::is_tensor(o)) return std::nullopt;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense || !((*b)->dtype() == tag)) return std::nullopt;
  const ondrel::Tensor& t = (*b)->tensor();
  if (!t.device().is_cpu() || tensor::tag_of(t.dtype()) != std::optional<TorchDType>(tag)) return std::nullopt;
  return t;
}

}  // namespace

bool plain_class(PyObject* o) {
  if (!o || !tensor::is_tensor(o)) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  return type == torch_tensor_class() || Py_TYPE(o) == tensor::tensor_base_type() || type == parameter_class();
}

std::optional<ondrel::Tensor> plain_cpu(PyObject* o, TorchDType tag) {
  if (!plain_class(o)) return std::nullopt;
  return dense_cpu(o, tag);
}

std::optional<ondrel::DType> cpu_float_dtype(PyObject* o) {
  if (auto t = dense_cpu(o, TorchDType::Float32)) return t->dtype();
  if (auto t = dense_cpu(o, TorchDType::Float64)) return t->dtype();
  return std::nullopt;
}

std::optional<ondrel::Tensor> plain_cpu_float(PyObject* o) {
  if (auto t = plain_cpu(o, TorchDType::Float32)) return t;
  return plain_cpu(o, TorchDType::Float64);
}

PyRef wrap_result(ondrel::Tensor t) { return tensor::wrap_engine(std::move(t)); }

}  // namespace torch_c::autograd
