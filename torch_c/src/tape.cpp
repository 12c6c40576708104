// Derivative-rule table of the eager tape (not built yet: refuses by name).
#include <iterator>

#include "unbuilt.hpp"

namespace torch_c::tape {
namespace {
const unbuilt::Entry kEntries[] = {{"_tape_rules", "_tape_rules(*args, **kwargs)\n--\n\n"}};
PyMethodDef kDefs[std::size(kEntries)];
}  // namespace

void register_module(PyObject* module) { unbuilt::add_functions(module, kDefs, kEntries, std::size(kEntries)); }

}  // namespace torch_c::tape
