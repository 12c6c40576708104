// A call of a Python autograd.Function on the eager tape: one node that reads
// the call's tensor inputs and produces its outputs, carrying the function's
// backward object (its ctx). The reverse sweep hands such a node to that
// object's Python side instead of a derivative rule.
#pragma once
#include <Python.h>

#include <string_view>

#include "autograd/derivative.hpp"

namespace torch_c::autograd {

// The key of a custom function's node. It is not an operator key: no row,
// key list or rule table names it.
inline constexpr std::string_view kCustomFunctionKey = "autograd.Function";

inline bool is_custom_function(std::string_view op) { return op == kCustomFunctionKey; }

// The gradients of a custom node's inputs: the backward object's
// _shim_run_backward, given one gradient (or None) per output.
Grads custom_function_derivative(const RuleCtx& ctx);

// While one lives, each custom node whose backward runs frees its saved
// tensors afterwards (the backward object's _shim_free_saved), as a backward
// without retain_graph frees every node's saved values: reading them again
// refuses.
class FreeingSaved {
 public:
  explicit FreeingSaved(bool on);
  ~FreeingSaved();
  FreeingSaved(const FreeingSaved&) = delete;
  FreeingSaved& operator=(const FreeingSaved&) = delete;

 private:
  bool was_;
};

// Adds _custom_function_record, _custom_function_ctx and _storage_version to the module.
void register_custom_function(PyObject* module);

}  // namespace torch_c::autograd
