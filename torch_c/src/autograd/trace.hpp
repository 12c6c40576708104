// Finished graphs: the immutable capture trace (Python class CaptureTrace),
// value references as Python objects (CaptureValue), replay through the
// operator door with the trace's guards, and the freshness check of the
// tensors a trace holds by reference.
#pragma once
#include <Python.h>

#include <optional>
#include <vector>

#include "autograd/recorder.hpp"

namespace torch_c::autograd {

struct Trace {
  std::vector<Node> nodes;
  std::vector<TensorMeta> inputs;
  std::vector<TensorMeta> constants;
  std::vector<PyRef> constant_objects;
  std::vector<std::optional<Stamp>> constant_stamps;
  std::vector<Ref> outputs;
};

// A new CaptureTrace object owning the trace.
PyRef make_trace(Trace t);
// A new CaptureValue for a reference.
PyRef capture_value_of(const Ref& r);

// Replays every node on new inputs; the complete environment.
Env run(const Trace& t, PyObject* inputs);
// RuntimeError when a constant was written in place since its stamp.
void check_constants_are_fresh(const Trace& t);

// Calls `_aten_dispatch(op, *args, **kwargs)`; kwargs may be null.
PyRef door_call(std::string_view op, PyObject* args, PyObject* kwargs);

// Adds CaptureValue and CaptureTrace to the module, in that order.
void register_classes(PyObject* module);

}  // namespace torch_c::autograd
