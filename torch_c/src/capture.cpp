// Capture and eager-tape functions. Recording is not built yet: nothing is
// ever recording, so `_capture_active` answers False; every other entry
// refuses by name.
#include <iterator>

#include "unbuilt.hpp"

namespace torch_c::capture {
namespace {

// The answer is a constant: both arguments are ignored and no state is read, so Python gets False
// whatever ran before.
PyObject* capture_active(PyObject*, PyObject*) {
  return guarded([] { return py_bool(false); });
}

PyMethodDef kCaptureActive = {"_capture_active", capture_active, METH_NOARGS,
                              "_capture_active()\n--\n\nWhether a capture region is recording."};

// Each row pairs a Python name with doc text whose first line carries the signature that CPython
// splits off at the "--" marker. A row added here needs no other edit, since the array below and
// the count passed at registration both follow this table's length.
const unbuilt::Entry kRest[] = {
    {"_capture_reason", "_capture_reason(*args, **kwargs)\n--\n\n"},
    {"_capture_begin", "_capture_begin(*args, **kwargs)\n--\n\n"},
    {"_capture_abandon", "_capture_abandon(*args, **kwargs)\n--\n\n"},
    {"_capture_end", "_capture_end(*args, **kwargs)\n--\n\n"},
    {"_capture_value", "_capture_value(*args, **kwargs)\n--\n\n"},
    {"_eager_backward", "_eager_backward(*args, **kwargs)\n--\n\n"},
    {"_eager_reset", "_eager_reset(*args, **kwargs)\n--\n\n"},
    {"_eager_tape_size", "_eager_tape_size(*args, **kwargs)\n--\n\n"},
    {"_eager_reason", "_eager_reason(*args, **kwargs)\n--\n\n"},
    {"_eager_set_enabled", "_eager_set_enabled(*args, **kwargs)\n--\n\n"},
    {"_eager_enabled", "_eager_enabled(*args, **kwargs)\n--\n\n"},
    {"_eager_tape_bytes", "_eager_tape_bytes(*args, **kwargs)\n--\n\n"},
    {"_eager_max_nodes", "_eager_max_nodes(*args, **kwargs)\n--\n\n"},
    {"_eager_set_max_nodes", "_eager_set_max_nodes(*args, **kwargs)\n--\n\n"},
};
// CPython function objects keep a pointer to their PyMethodDef and do not copy it, so these
// records have static storage that outlives the functions. They start zeroed and go to
// add_functions together with the rows above.
PyMethodDef kRestDefs[std::size(kRest)];

}  // namespace

void register_module(PyObject* module) {
  module_add(module, "CaptureTrace",
             unbuilt::refusing_type(module, "torch._C.CaptureTrace", "A recorded trace of operator calls."));
  module_add(module, "CaptureValue",
             unbuilt::refusing_type(module, "torch._C.CaptureValue", "A value slot of a capture trace."));
  module_add(module, "_capture_active", make_function(&kCaptureActive, module));
  unbuilt::add_functions(module, kRestDefs, kRest, std::size(kRest));
}

}  // namespace torch_c::capture
