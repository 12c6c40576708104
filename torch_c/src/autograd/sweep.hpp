// The reverse sweep over a recorded graph: seeds the outputs' gradients,
// walks the nodes from last to first through the derivative rules and sums
// the gradients that reach one value along several uses.
#pragma once
#include <Python.h>

#include <string_view>
#include <vector>

#include "autograd/trace.hpp"

namespace torch_c::autograd {

// Replays the trace on `inputs`, then sweeps. grad_outputs and wrt may be null.
PyRef sweep_backward(const Trace& t, PyObject* inputs, PyObject* grad_outputs, PyObject* wrt);
// Sweeps over an environment already holding every value, letting go of each
// node's results and their gradients once the sweep has passed the node (no
// earlier node reads them). The gradients of the node results in `wrt_nodes`
// come back under "nodes", in that order (None where none reached), and
// under "nodes_read" what their readers in the program passed them directly.
// With `first_reads`, each constant's entry becomes the first node that
// passed it a gradient (the last the sweep leaves); others keep theirs.
PyRef backward_in(const Trace& t, Env& env, PyObject* grad_outputs, PyObject* wrt,
                  const std::vector<Ref>& wrt_nodes = {}, std::vector<uint64_t>* first_reads = nullptr);
// Which operators a gradient would pass, with and without a rule.
PyRef differentiable_report(const Trace& t, PyObject* wrt);

// Whether the key has a derivative rule.
bool has_rule(std::string_view op);

// Adds _tape_rules to the module.
void register_tape_functions(PyObject* module);

}  // namespace torch_c::autograd
