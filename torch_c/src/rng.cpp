// Generator streams (not built yet: each function refuses by name).
#include <iterator>

#include "unbuilt.hpp"

namespace torch_c::rng {
namespace {
const unbuilt::Entry kEntries[] = {
    {"_shim_gen_new", "_shim_gen_new(*args, **kwargs)\n--\n\n"},
    {"_shim_gen_free", "_shim_gen_free(*args, **kwargs)\n--\n\n"},
    {"_shim_gen_manual_seed", "_shim_gen_manual_seed(*args, **kwargs)\n--\n\n"},
    {"_shim_gen_initial_seed", "_shim_gen_initial_seed(*args, **kwargs)\n--\n\n"},
    {"_shim_gen_reseed", "_shim_gen_reseed(*args, **kwargs)\n--\n\n"},
    {"_shim_manual_seed", "_shim_manual_seed(*args, **kwargs)\n--\n\n"},
    {"_shim_initial_seed", "_shim_initial_seed(*args, **kwargs)\n--\n\n"},
    {"_shim_reseed", "_shim_reseed(*args, **kwargs)\n--\n\n"},
};
PyMethodDef kDefs[std::size(kEntries)];
}  // namespace

void register_module(PyObject* module) { unbuilt::add_functions(module, kDefs, kEntries, std::size(kEntries)); }

}  // namespace torch_c::rng
