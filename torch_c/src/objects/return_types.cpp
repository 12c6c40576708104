/*
 * Creates named tuple types at run time and builds values of them. A Python snippet, compiled
 * once, supplies the factory; return_type() calls it on the first request for a name and caches
 * the result, and return_value() calls such a type with its values packed in one tuple.
 */
#include "objects/return_types.hpp"

#include <map>
#include <string>

#include "python/py.hpp"

namespace torch_c::objects {
namespace {

// `fields` has to be a sequence of names, since n counts its items: the single string "values
// indices" would count as 14. Strings and bytes are refused as values because they are iterable,
// and "ab" would otherwise fill a two-field type.
constexpr const char* kMaker = R"py(
import collections

def make(name, fields):
    t = collections.namedtuple(name, fields, module="torch.return_types")
    n = len(fields)

    # Made from one sequence of the fields' values, as upstream's are.
    def __new__(cls, sequence):
        if isinstance(sequence, (str, bytes)) or not hasattr(sequence, "__iter__"):
            raise TypeError("constructor requires a sequence")
        values = tuple(sequence)
        if len(values) != n:
            raise TypeError(f"torch.return_types.{name}() takes a {n}-sequence ({len(values)}-sequence given)")
        return tuple.__new__(cls, values)
    t.__new__ = __new__
    def __repr__(self):
        named = ",\n".join(f"{k}={v!r}" for k, v in zip(self._fields, self))
        return f"torch.return_types.{type(self).__name__}(\n{named})"
    t.__repr__ = __repr__
    return t
)py";

PyObject* maker() {
  static PyObject* make = [] {
    PyRef code = PyRef::checked(Py_CompileString(kMaker, "return_types", Py_file_input));
    PyRef ns = PyRef::checked(PyDict_New());
    if (PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw PyErrSet{};
    PyRef done = PyRef::checked(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    // The lookup gives a borrowed reference, so one is taken for the static. The function keeps
    // its globals alive, so `collections` stays reachable after ns is dropped.
    return PyRef::borrow(PyDict_GetItemString(ns.get(), "make")).release();
  }();
  return make;
}

}  // namespace

PyRef return_value(PyObject* type, std::initializer_list<PyObject*> values) {
  PyRef items = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  Py_ssize_t i = 0;
  // PyTuple_SetItem steals a reference, so each value gets a new one and the caller keeps its own.
  for (PyObject* v : values) PyTuple_SetItem(items.get(), i++, PyRef::borrow(v).release());
  return PyRef::checked(PyObject_CallFunctionObjArgs(type, items.get(), nullptr));
}

PyObject* return_type(const std::string& name, const std::vector<std::string>& fields) {
  // Filled under the GIL, kept for the life of the process.
  static std::map<std::string, PyObject*> types;
  // The name alone is the key: a later call with other fields gets the first type back. The cache
  // owns the returned pointer.
  auto at = types.find(name);
  if (at != types.end()) return at->second;
  PyRef names = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  Py_ssize_t i = 0;
  for (const std::string& f : fields)
    if (PyTuple_SetItem(names.get(), i++, PyRef::checked(PyUnicode_FromString(f.c_str())).release()) < 0)
      throw PyErrSet{};
  PyRef type = PyRef::checked(PyObject_CallFunction(maker(), "sO", name.c_str(), names.get()));
  return types.emplace(name, type.release()).first->second;
}

PyObject* return_type(const char* name, std::initializer_list<const char*> fields) {
  // The explicit conversions select the overload above; passing the arguments unchanged would call
  // this function again.
  return return_type(std::string(name), std::vector<std::string>(fields.begin(), fields.end()));
}

}  // namespace torch_c::objects
