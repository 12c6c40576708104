// torch._C.get_num_threads / set_num_threads: the thread count of the
// engine's parallel kernels.
#include <cstdint>
#include <string>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "python/py.hpp"

namespace torch_c::threads {
namespace {

// Reads and sets the engine's parallel thread count from Python. The setter checks the argument's
// type, then its C int range, then its sign, and hands the count to the engine only after all
// three, so a refused call changes nothing. type_name supplies the type error's text and falls
// back to "object" when the name cannot be read.
std::string type_name(PyObject* o) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    // Drops the pending exception, so that the caller can raise its own error.
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

PyObject* f_get_num_threads(PyObject*, PyObject*) {
  return guarded([] {
    return PyRef::checked(PyLong_FromSize_t(ondrel::cpu::parallel_threads()));
  });
}

PyObject* f_set_num_threads(PyObject*, PyObject* arg) {
  return guarded([arg] {
    // A Python bool is a subclass of int and passes PyLong_Check, so it is tested first; otherwise
    // True would set one thread.
    if (PyBool_Check(arg) || !PyLong_Check(arg))
      raise(PyExc_RuntimeError, "set_num_threads expects an int, but got " + type_name(arg));
    // The count is a C int: upstream refuses anything wider before its sign.
    const int64_t n = int64_of(arg);
    // -3000000000 ends here as an overflow, while -1 passes on to the sign check.
    if (n > INT32_MAX || n < INT32_MIN) raise(PyExc_ValueError, "Overflow when unpacking long");
    if (n <= 0) raise(PyExc_RuntimeError, "set_num_threads expects a positive integer");
    const std::size_t count = static_cast<std::size_t>(n);
    ondrel::cpu::set_parallel_threads(count);
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef kGet = {"get_num_threads", f_get_num_threads, METH_NOARGS,
                    "get_num_threads()\n--\n\nThe number of threads used for parallel work."};
PyMethodDef kSet = {"set_num_threads", f_set_num_threads, METH_O,
                    "set_num_threads(n)\n--\n\nSets the number of threads used for parallel work."};

}  // namespace

void register_module(PyObject* module) {
  module_add(module, "get_num_threads", make_function(&kGet, module));
  module_add(module, "set_num_threads", make_function(&kSet, module));
}

}  // namespace torch_c::threads
