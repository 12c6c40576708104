/*
 * Builds functions and classes that exist by name but raise NotImplementedError when called.
 * add_functions fills the caller's method table at run time and binds each function's own name as
 * its self, which is how the one shared body, refuse, knows what was called. refusing_type gets
 * the same effect for a class through its tp_new.
 */
#include "python/unbuilt.hpp"

#include <string>

namespace torch_c::unbuilt {
namespace {

std::string refusal_text(const std::string& name) {
  return "torch._C." + name + ": not implemented in torch._C shim: this build does not carry it yet";
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyRef {
    // `type` is the class being constructed, so a subclass would be reported under its own name.
    PyRef n = PyRef::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    raise(PyExc_NotImplementedError, refusal_text(str_of(n.get())));
  });
}

}  // namespace

PyObject* refuse(PyObject* self, PyObject*, PyObject*) {
  // `self` is the function's own name, bound when the function was created.
  return guarded([&]() -> PyRef { raise(PyExc_NotImplementedError, refusal_text(str_of(self))); });
}

void add_functions(PyObject* module, PyMethodDef* defs, const Entry* entries, size_t count) {
  PyRef modname = PyRef::checked(PyModule_GetNameObject(module));
  for (size_t i = 0; i < count; ++i) {
    // The function object keeps a pointer to this slot, so `defs` must outlive the module's
    // functions and have room for `count` entries.
    PyMethodDef& d = defs[i];
    d.ml_name = entries[i].name;
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse));
    d.ml_flags = METH_VARARGS | METH_KEYWORDS;
    d.ml_doc = entries[i].doc;
    PyRef self = py_str(entries[i].name);
    module_add(module, entries[i].name, PyRef::checked(PyCFunction_NewEx(&d, self.get(), modname.get())));
  }
}

PyRef refusing_type(PyObject*, const char* qualified_name, const char* doc) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec spec = {qualified_name, 0, 0, Py_TPFLAGS_DEFAULT, slots};
  return PyRef::checked(PyType_FromSpec(&spec));
}

}  // namespace torch_c::unbuilt
