// The operator table: which handler serves each operator key.
//
// Every operator family lives in its own file and provides one function
//
//     void register_<family>_ops(OpTable& table);
//
// that adds its keys with `table.add(...)`; match.cpp lists those functions,
// one line per family. A key that no family has added yet is refused with
// the standard "aten op not implemented in torch._C shim: {}" refusal.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "python/py.hpp"

namespace torch_c::aten {

// The common handler signature: the operator key (label of messages and
// engine errors), the positional tuple and the keyword dictionary (or
// nullptr) of the call, and the selector the table fixes for the key.
using OpHandler = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);

// Whether a call belongs on the complex side of a routing arm.
using ComplexTest = bool (*)(PyObject* args, PyObject* kwargs);

class OpTable {
 public:
  // Serves `key` with `fn`, passing `sel`. The key must be one the match
  // recognises and not yet served; anything else is a broken invariant.
  void add(std::string_view key, OpHandler fn, uint32_t sel = 0);
  // Serves the complex-pair side of a key whose arm routes on complex
  // operands; `test` replaces the arm's own test where given.
  void add_complex(std::string_view key, OpHandler fn, ComplexTest test = nullptr);
};

using FamilyRegistration = void (*)(OpTable& table);

// The last step of the dispatcher on the engine road: hands the call to the
// handler of its key, or refuses it.
PyRef aten_dispatch_inner(std::string_view op, PyObject* args, PyObject* kwargs);
// The same with the key's index among the match's keys already found (-1
// when it is none of them).
PyRef aten_dispatch_inner_at(int entry, std::string_view op, PyObject* args, PyObject* kwargs);
// Index of the key among the keys the match recognises, or -1.
int op_key_index(std::string_view key);

// Whether the handler of `key` has been built (false also for unknown keys).
bool key_served(std::string_view key);

}  // namespace torch_c::aten

namespace torch_c::aten {
// Fills the operator table from every family (once).
void install_operator_families();
}  // namespace torch_c::aten
