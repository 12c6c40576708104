// The dispatch functions of torch._C: the door, the implemented-key lists and
// the grad_fn names of the operator rows.
#include "aten/dispatch/module.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "autograd/recorder.hpp"
#include "aten/dispatch/door.hpp"
#include "aten/dispatch/door_op.hpp"
#include "aten/elementwise/direct_calls.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/factories/uninit_fill.hpp"

namespace torch_c::aten {
namespace {

PyRef key_list(std::span<const std::string_view> keys) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (size_t i = 0; i < keys.size(); ++i) {
    PyRef s = py_str(std::string(keys[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

PyObject* aten_dispatch_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] { return aten_dispatch_vector(args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject* implemented_fn(PyObject*, PyObject*) {
  return guarded([] { return key_list(implemented_keys()); });
}

PyObject* awaiting_golden_fn(PyObject*, PyObject*) {
  return guarded([] { return key_list(implemented_awaiting_golden_keys()); });
}

PyObject* all_implemented_fn(PyObject*, PyObject*) {
  return guarded([] {
    std::vector<std::string_view> all(implemented_keys().begin(), implemented_keys().end());
    all.insert(all.end(), implemented_awaiting_golden_keys().begin(), implemented_awaiting_golden_keys().end());
    std::sort(all.begin(), all.end());
    return key_list(all);
  });
}

// The class name of the grad_fn of results produced by the operator key `op`.
PyObject* grad_fn_name_fn(PyObject*, PyObject* op) {
  return guarded([&] {
    const std::string key = str_of(op);
    if (key == autograd::kCopySlicesLabel) return py_str("CopySlices");
    const OpRow* row = op_row(key);
    return py_str(row ? std::string(row_grad_fn_name(*row)) : camel_case_grad_fn_name(key));
  });
}

PyMethodDef kDispatch = {
    "_aten_dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aten_dispatch_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "_aten_dispatch(*args, **kwargs)\n--\n\nRuns the operator named by the key in args[0] on the remaining arguments."};
PyMethodDef kImplementedFn = {"_aten_implemented", implemented_fn, METH_NOARGS,
                            "_aten_implemented()\n--\n\nOperator keys implemented and compared against upstream."};
PyMethodDef kAwaitingGolden = {
    "_aten_implemented_awaiting_golden", awaiting_golden_fn, METH_NOARGS,
    "_aten_implemented_awaiting_golden()\n--\n\nOperator keys implemented and awaiting comparison against upstream."};
PyMethodDef kAllImplemented = {"_aten_all_implemented", all_implemented_fn, METH_NOARGS,
                               "_aten_all_implemented()\n--\n\nEvery implemented operator key, sorted."};
PyMethodDef kGradFnName = {"_shim_grad_fn_name", grad_fn_name_fn, METH_O,
                           "_shim_grad_fn_name(op)\n--\n\nThe grad_fn class name of the operator key's results."};

}  // namespace

void register_module(PyObject* module) {
  install_operator_families();
  meta::install();
  module_add(module, "_aten_dispatch", make_function(&kDispatch, module));
  module_add(module, "_aten_implemented", make_function(&kImplementedFn, module));
  module_add(module, "_aten_implemented_awaiting_golden", make_function(&kAwaitingGolden, module));
  module_add(module, "_aten_all_implemented", make_function(&kAllImplemented, module));
  module_add(module, "_shim_grad_fn_name", make_function(&kGradFnName, module));
  register_door_op(module);
  register_direct_calls(module);
  register_uninit_fill(module);
}

}  // namespace torch_c::aten
