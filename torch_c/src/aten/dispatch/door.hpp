// The operator door `_aten_dispatch`: dispatch modes and tensor subclasses
// with their own __torch_dispatch__ get their turn before the native
// dispatcher.
#pragma once
#include <Python.h>

#include "python/py.hpp"
#include "python/thread_state.hpp"

namespace torch_c::aten {

// The door: args[0] is the operator key, the rest its arguments.
PyRef aten_dispatch_entry(PyObject* args, PyObject* kwargs);
// The same over a vector call: `n` positional arguments, then the values of
// the keywords named by `kwnames` (a tuple, or null for none).
PyRef aten_dispatch_vector(PyObject* const* args, Py_ssize_t n, PyObject* kwnames);
// The same with the key `op` (a str) and its arguments `rest` (a tuple) apart.
PyRef door_call(PyObject* op, PyObject* rest, PyObject* kwargs);

// Whether the door would hand a call whose operands are all like `o` to the
// native dispatcher untouched, as far as `o` decides it: `o` is exactly
// torch.Tensor, which no __torch_dispatch__ override can claim.
bool plain_for_door(PyObject* o);
// Whether `o` is exactly a torch.nn.Parameter: a subclass whose
// __torch_function__ is switched off and which has no __torch_dispatch__, so
// that the door treats it as it treats torch.Tensor.
bool exact_parameter(PyObject* o);
// Whether no torch-dispatch mode is held by any thread (stack, infrastructure
// slot or pre-dispatch): the door then consults none.
bool dispatch_modes_quiet();
// Counts a mode taken (+1) or given back (-1); the mode-stack functions call it.
void note_dispatch_mode(long delta);

// The calling thread's torch-function state: 0 enabled, 1 subclasses'
// overrides off, 2 all off. The setter answers the state it replaces.
long torch_function_state();
long set_torch_function_state(long state);
// Gives the door the exception type it raises when an operand asks for its
// type's __torch_function__, the bootstrap's handler(public, args, kwargs)
// that consults the overrides, and its type_overrides(type), which says
// whether a type's instances ask (a type whose __torch_function__ is
// _disabled_torch_function_impl does not).
void install_torch_function_gate(PyObject* pending, PyObject* handler, PyObject* type_overrides);
// Calls the handler for the public function `public_fn` (args a tuple,
// kwargs a dict or null).
PyRef hand_to_torch_function(PyObject* public_fn, PyObject* args, PyObject* kwargs);
// Whether `x`, a torch.Tensor subclass instance, asks for its type's
// __torch_function__ on this thread (the native properties' slow path).
bool receiver_asks_torch_function(PyObject* x);
// Whether a positional argument or keyword value (or a tensor in a list or
// tuple one) asks for its type's __torch_function__ on this thread: an
// operator overload hands such a call to the overrides before it binds.
bool operands_ask_torch_function(PyObject* args, PyObject* kwargs);
// Clears the exception set when it is that signal; false (nothing cleared)
// for any other.
bool take_torch_function_pending();
// Whether a torch-function mode is active and not switched off on this thread
// (DisableTorchFunction): every public entry then hands its call to the
// innermost mode. One read of the calling thread's stack length
// (function_modes.hpp); no Python code runs.
bool function_modes_active();
// The same from the calling thread's state, already looked up.
bool function_modes_active(const ThreadState& s);

// The pieces of the door, exposed for the tests of this layer.
bool dispatch_suppressed();
PyRef op_overload(PyObject* op);
PyRef overriding_types(PyObject* args, PyObject* kwargs);
bool is_schema_default(PyObject* argument, PyObject* value);
PyRef reshape_to_schema(PyRef result, PyObject* func);

}  // namespace torch_c::aten
