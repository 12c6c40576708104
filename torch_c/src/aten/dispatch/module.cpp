// The dispatch functions of torch._C: the door, the implemented-key lists and
// the grad_fn names of the operator rows.
#include "aten/dispatch/module.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "autograd/recorder.hpp"
#include "aten/dispatch/door.hpp"
#include "aten/dispatch/door_op.hpp"
#include "aten/dispatch/function_modes.hpp"
#include "aten/elementwise/direct_calls.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/factories/uninit_fill.hpp"

namespace torch_c::aten {
namespace {

// The list starts with empty slots and the loop fills each one, so its length equals the number of
// keys and the order is that of `keys`. An empty span gives an empty list.
PyRef key_list(std::span<const std::string_view> keys) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (size_t i = 0; i < keys.size(); ++i) {
    PyRef s = py_str(std::string(keys[i]));
    // PyList_SetItem takes over the reference it is given, hence release(): keeping ownership in
    // `s` as well would drop the string's count once too often.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

PyObject* aten_dispatch_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // `nargsf` may carry a flag bit beside the count, which PyVectorcall_NARGS strips. The count
  // covers positional arguments only; the keyword values follow them in `args`, in the order of
  // `kwnames`.
  return guarded([&] { return aten_dispatch_vector(args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject* implemented_fn(PyObject*, PyObject*) {
  // The keys come out in the order of the fixed list; only _aten_all_implemented sorts.
  return guarded([] { return key_list(implemented_keys()); });
}

PyObject* awaiting_golden_fn(PyObject*, PyObject*) {
  return guarded([] { return key_list(implemented_awaiting_golden_keys()); });
}

PyObject* all_implemented_fn(PyObject*, PyObject*) {
  return guarded([] {
    // Copies views, not text: the characters stay in the fixed key lists while the vector is
    // merged and sorted.
    std::vector<std::string_view> all(implemented_keys().begin(), implemented_keys().end());
    // No step for duplicates is needed: the operator table's check panics when a key stands in
    // both lists.
    all.insert(all.end(), implemented_awaiting_golden_keys().begin(), implemented_awaiting_golden_keys().end());
    std::sort(all.begin(), all.end());
    return key_list(all);
  });
}

// The class name of the grad_fn of results produced by the operator key `op`.
PyObject* grad_fn_name_fn(PyObject*, PyObject* op) {
  // Three cases, tried in order: the copy-slices label has a fixed name; a key with a row gets the
  // name made when the table was built; a key without one gets a name from its text alone. So
  // aten.log_softmax.default, whether or not it has a row that names its own, always yields a
  // string and never an unknown-key error.
  return guarded([&] {
    const std::string key = str_of(op);
    if (key == autograd::kCopySlicesLabel) return py_str("CopySlices");
    const OpRow* row = op_row(key);
    return py_str(row ? std::string(row_grad_fn_name(*row)) : camel_case_grad_fn_name(key));
  });
}

PyObject* function_enabled_fn(PyObject*, PyObject*) {
  // States 1 and 2 both answer False here; function_all_disabled_fn tells them apart.
  return guarded([] { return py_bool(torch_function_state() == 0); });
}

PyObject* function_all_disabled_fn(PyObject*, PyObject*) {
  return guarded([] { return py_bool(torch_function_state() == 2); });
}

// The state it replaces; with an argument (0, 1 or 2) it also sets it.
PyObject* function_state_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs == 0) return py_int(torch_function_state());
    if (nargs != 1) raise(PyExc_TypeError, "_shim_torch_function_state(state=None)");
    long state = PyLong_AsLong(args[0]);
    // PyLong_AsLong returns -1 for a failed conversion and for a genuine -1. Only the first leaves
    // a Python error set; a genuine -1 goes on to the range check and becomes a ValueError.
    if (state == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (state < 0 || state > 2) raise(PyExc_ValueError, "torch-function state must be 0, 1 or 2");
    // The setter hands back the state it replaced, so a caller can keep that number and pass it in
    // again to restore it.
    return py_int(set_torch_function_state(state));
  });
}

// Calls func(*args, **kwargs) with the subclasses' overrides off, as
// torch.nn.Parameter's __torch_function__ does.
PyObject* disabled_function_impl_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // args[1], the types, is accepted for the __torch_function__ calling convention and not read.
  return guarded([&] {
    if (nargs < 3 || nargs > 4)
      raise(PyExc_TypeError, "_disabled_torch_function_impl(func, types, args=(), kwargs=None)");
    PyObject* call_args = args[2];
    // An explicit None counts as no keywords, the same as leaving the fourth argument out.
    PyObject* call_kwargs = nargs == 4 && args[3] != Py_None ? args[3] : nullptr;
    // Both argument checks come before the state changes, because either may throw and the
    // restoring line below would then be skipped. Any iterable is accepted and becomes the tuple
    // PyObject_Call requires.
    PyRef positional = PyRef::checked(PySequence_Tuple(call_args));
    if (call_kwargs && !PyDict_Check(call_kwargs)) raise(PyExc_TypeError, "kwargs must be a dict");
    const long old = torch_function_state();
    // Only state 0 is moved to 1. Under state 2 everything is already off, and setting 1 would
    // turn part of it back on for the length of the call.
    if (old == 0) set_torch_function_state(1);
    // Taken with steal, not checked: a failed call gives null here, and throwing at once would
    // leave this thread in state 1.
    PyRef result = PyRef::steal(PyObject_Call(args[0], positional.get(), call_kwargs));
    set_torch_function_state(old);
    // The callee's Python error is still set, so PyErrSet only carries the failure out to
    // `guarded`.
    if (!result) throw PyErrSet{};
    return result;
  });
}

PyObject* install_function_gate_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 3) raise(PyExc_TypeError, "_shim_install_torch_function_gate(pending, handler, type_overrides)");
    install_torch_function_gate(args[0], args[1], args[2]);
    return PyRef::borrow(Py_None);
  });
}

// The detour through void (*)() lets a function with another parameter list sit in a PyMethodDef.
// The cast hides any mismatch from the compiler, so the METH_ flags of the entry must match the
// real signature, since CPython picks the call form from them.
template <class F>
PyCFunction fast_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// CPython's function objects point at their PyMethodDef instead of copying it, so these entries
// need static storage. The "--" line in each docstring ends the signature that inspect reads.
PyMethodDef kFunctionEnabled = {"_is_torch_function_enabled", function_enabled_fn, METH_NOARGS,
                                "_is_torch_function_enabled()\n--\n\nWhether subclasses' __torch_function__ "
                                "overrides are consulted on this thread."};
PyMethodDef kFunctionAllDisabled = {"_is_torch_function_all_disabled", function_all_disabled_fn, METH_NOARGS,
                                    "_is_torch_function_all_disabled()\n--\n\nWhether DisableTorchFunction holds "
                                    "on this thread."};
PyMethodDef kFunctionState = {"_shim_torch_function_state", fast_cfunction(function_state_fn), METH_FASTCALL,
                              "_shim_torch_function_state(state=None)\n--\n\nThis thread's torch-function state "
                              "(0 enabled, 1 subclasses off, 2 all off); sets a new one when given."};
PyMethodDef kDisabledImpl = {"_disabled_torch_function_impl", fast_cfunction(disabled_function_impl_fn),
                             METH_FASTCALL,
                             "_disabled_torch_function_impl(func, types, args=(), kwargs=None)\n--\n\nCalls "
                             "func with the subclasses' __torch_function__ overrides off."};
PyMethodDef kInstallGate = {"_shim_install_torch_function_gate", fast_cfunction(install_function_gate_fn),
                            METH_FASTCALL,
                            "_shim_install_torch_function_gate(pending, handler, type_overrides)\n--\n\n"
                            "The exception the door raises for an operand asking for __torch_function__, and the "
                            "bootstrap functions that answer it."};

// METH_KEYWORDS adds the `kwnames` parameter, which is why this handler takes four parameters and
// the other fast ones three.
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
// METH_O passes the single argument directly, so `op` is the key itself and not a tuple.
PyMethodDef kGradFnName = {"_shim_grad_fn_name", grad_fn_name_fn, METH_O,
                           "_shim_grad_fn_name(op)\n--\n\nThe grad_fn class name of the operator key's results."};

}  // namespace

void register_module(PyObject* module) {
  // Building the operator table here, before anything is added to the module, makes a row that
  // breaks its rules panic at registration and not at the first operator call.
  install_operator_families();
  meta::install();
  module_add(module, "_aten_dispatch", make_function(&kDispatch, module));
  module_add(module, "_aten_implemented", make_function(&kImplementedFn, module));
  module_add(module, "_aten_implemented_awaiting_golden", make_function(&kAwaitingGolden, module));
  module_add(module, "_aten_all_implemented", make_function(&kAllImplemented, module));
  module_add(module, "_shim_grad_fn_name", make_function(&kGradFnName, module));
  module_add(module, "_is_torch_function_enabled", make_function(&kFunctionEnabled, module));
  module_add(module, "_is_torch_function_all_disabled", make_function(&kFunctionAllDisabled, module));
  module_add(module, "_shim_torch_function_state", make_function(&kFunctionState, module));
  module_add(module, "_disabled_torch_function_impl", make_function(&kDisabledImpl, module));
  module_add(module, "_shim_install_torch_function_gate", make_function(&kInstallGate, module));
  register_door_op(module);
  register_function_mode_stack(module);
  register_direct_calls(module);
  register_uninit_fill(module);
}

}  // namespace torch_c::aten
